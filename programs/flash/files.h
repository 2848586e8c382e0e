// SPDX-License-Identifier: MIT
// The files of corvek-flash. Inputs are opened without waiting and must be regular files, so
// that a FIFO or a device is refused rather than waited on. Outputs replace a regular file (or
// make a new one) through a temporary file beside it that is renamed into place, so that a
// failed read leaves no partial file; a device node or a FIFO is written straight into; a
// symlink is followed to the file it names; a directory is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// No image is larger than any flash by this much; a bigger file is refused before reading.
inline constexpr size_t MAX_IMAGE_FILE = 64u << 20;

// Reads a whole regular file. -1 with a message on stderr naming the path.
[[nodiscard]] int32_t read_whole_file(const char *path, std::vector<uint8_t> *out);

// What a file holds, told from its first bytes.
enum file_kind : int32_t {
  FILE_RAW = 0,   // anything else: a raw image
  FILE_IHEX = 1,  // a first line of a colon and hexadecimal digits
  FILE_ELF = 2,   // the ELF magic
};

[[nodiscard]] file_kind file_kind_of(std::span<const uint8_t> bytes);
// "an ELF file", "an Intel HEX file", "a raw image".
[[nodiscard]] const char *file_kind_name(file_kind kind);

// The kind of a regular file from its first bytes; -1 (and no message) when it cannot be
// opened or is no regular file.
[[nodiscard]] int32_t peek_file_kind(const char *path, file_kind *kind);

// A file being written.
struct output_file {
  std::string path;  // the file written: a symlink given is followed to its target
  std::string temp;  // "<path>.XXXXXX" beside it while it is written; empty when straight
  int fd;
  bool straight;  // an existing device node or FIFO, written into as it is
};

// Prepares the output before anything is read: a directory, a symlink loop, or a path whose
// folder cannot take the temporary file is refused here. -1 with a message naming the path.
[[nodiscard]] int32_t output_open(output_file *f, const char *path);
// Writes the bytes and closes; a temporary is renamed into place. -1 with a message; the
// temporary is gone.
[[nodiscard]] int32_t output_commit(output_file *f, std::span<const uint8_t> bytes);
// Removes the temporary file (after a failure); a straight output is closed.
void output_discard(output_file *f);

// Removes the temporary file of the output being written, if any. Async-signal-safe: a
// signal handler calls it before the process ends.
void output_remove_temp_now();
// Until the output is committed or discarded, SIGINT, SIGTERM and SIGHUP remove its temporary
// file and end the process as the signal would. A handler installed already is kept.
void output_guard_signals();
