// SPDX-License-Identifier: MIT
// The loadable segments of a 32-bit little-endian ARM ELF file, as a linker leaves them for a
// Cortex-M chip: every PT_LOAD entry of the program header table with file bytes, at its
// physical (load) address. Initialised data whose run address lies in SRAM is loaded from its
// physical address in flash, where the startup code copies it from.
//
// The reader is a pure function over the file's bytes: no I/O, no logging, no global state.
// Every offset and size in the file is checked against the file's length before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The four bytes that begin every ELF file.
[[nodiscard]] bool elf_has_magic(std::span<const uint8_t> file);

// One loadable segment: its index in the program header table and its bytes in the file.
struct elf_segment {
  uint32_t index;
  uint32_t paddr;  // where the bytes are loaded
  uint32_t vaddr;  // where the code expects them at run time
  std::span<const uint8_t> data;
};

// Reads the segments of `file`, sorted by physical address. Returns 0 with *segments filled,
// or -1 with *error saying what is wrong: a file that is no ELF file, a 64-bit or big-endian
// one, one for another machine, a table or segment that leaves the file, segments that overlap
// (naming both segments and their ranges), or no loadable bytes at all. The spans point into
// `file`.
[[nodiscard]] int32_t elf_read(std::span<const uint8_t> file, std::vector<elf_segment> *segments,
                               std::string *error);
