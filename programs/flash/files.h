// SPDX-License-Identifier: MIT
// The files of corvek-flash: images read whole, results written under a temporary name and
// renamed into place, so that a failed read leaves no partial file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// No image is larger than any flash by this much; a bigger file is refused before reading.
inline constexpr size_t MAX_IMAGE_FILE = 64u << 20;

// Reads a whole file. -1 with a message on stderr naming the path.
[[nodiscard]] int32_t read_whole_file(const char *path, std::vector<uint8_t> *out);

// A file being written: created as "<path>.XXXXXX" beside its final name.
struct output_file {
  std::string path;
  std::string temp;
  int fd;
};

// Creates the temporary file. -1 with a message naming the path.
[[nodiscard]] int32_t output_open(output_file *f, const char *path);
// Writes the bytes, closes and renames into place. -1 with a message; the temporary is gone.
[[nodiscard]] int32_t output_commit(output_file *f, std::span<const uint8_t> bytes);
// Removes the temporary file (after a failure).
void output_discard(output_file *f);
