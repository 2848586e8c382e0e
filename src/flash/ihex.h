// SPDX-License-Identifier: MIT
// Intel HEX: records 00 (data), 01 (end of file), 02 (extended segment address), 03 (start
// segment address), 04 (extended linear address) and 05 (start linear address).
//
// The reader is a pure function over the file's bytes: no I/O, no logging, no global state.
// It refuses a malformed line, a bad checksum, data that overlaps earlier data, and data
// outside an allowed address range, naming the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Consecutive bytes from addr on; the segments of an image are sorted, none overlaps or
// touches another.
struct ihex_segment {
  uint32_t addr;
  std::vector<uint8_t> data;
};

struct ihex_image {
  std::vector<ihex_segment> segments;
  bool has_start;  // a record 03 or 05 was read
  uint32_t start;  // 05: the linear address; 03: CS << 16 | IP
};

struct ihex_error {
  size_t line;  // 1-based; 0 when the fault belongs to no line (such as a missing end record)
  char message[160];
};

// Accepted addresses: [lo, lo + size). The default allows the whole 32-bit space.
struct ihex_range {
  uint32_t lo = 0;
  uint64_t size = uint64_t{1} << 32;
};

// Reads a whole file. Lines end in LF or CR LF; empty lines are skipped. Returns 0 with *image
// filled, or -1 with *error filled and *image cleared.
[[nodiscard]] int32_t ihex_read(std::span<const uint8_t> text, const ihex_range &range,
                                ihex_image *image, ihex_error *error);

// Formats bytes starting at addr as records of up to 16 data bytes, with a record 04
// wherever the upper 16 address bits change, and the end record.
[[nodiscard]] std::string ihex_write(uint32_t addr, std::span<const uint8_t> data);
