// SPDX-License-Identifier: MIT
// The ELF reader on files cut or bent at the places where a reader reads out of bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_file.h"

namespace {

// Checks elf_read on a hand-built 32-bit little-endian ARM image, first whole and then damaged in
// one place at a time. small_elf lays out the ELF header, a two-entry program header table and the
// data bytes, writing most fields through put16 and put32. Neither helper grows the vector, so the
// bytes must exist before a field is written. The refusal test bends a fresh image per case and
// expects -1, a fitting message and no segments.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}

constexpr size_t PHOFF = 52;
constexpr size_t DATA = PHOFF + 2 * 32;

// An ARM executable with two program headers: a PT_LOAD of 8 bytes at 0x08000000 and a
// PT_NOTE, and the 8 bytes after the table.
std::vector<uint8_t> small_elf() {
  // The file is 124 bytes: 52 of header, 64 of table (so DATA is 116, or 0x74) and 8 of data. The
  // zero fill supplies the fields not set below.
  std::vector<uint8_t> b(DATA + 8, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
  put16(b, 16, 2);   // ET_EXEC
  put16(b, 18, 40);  // EM_ARM
  put32(b, 28, PHOFF);
  put16(b, 42, 32);
  put16(b, 44, 2);
  const size_t p = PHOFF;
  put32(b, p, 1);
  put32(b, p + 4, DATA);
  // The virtual and physical addresses differ, so a reader that swapped them would fail the test.
  put32(b, p + 8, 0x20000000);
  put32(b, p + 12, 0x08000000);
  put32(b, p + 16, 8);
  put32(b, p + 20, 8);
  put32(b, p + 32, 4);  // PT_NOTE
  for (size_t i = 0; i < 8; ++i) b[DATA + i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

TEST(elf_reader, ReadsTheLoadSegmentAtItsPhysicalAddress) {
  const std::vector<uint8_t> elf = small_elf();
  std::vector<elf_segment> segs;
  std::string error;
  ASSERT_EQ(elf_read(elf, &segs, &error), 0) << error;
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].index, 0u);
  EXPECT_EQ(segs[0].paddr, 0x08000000u);
  EXPECT_EQ(segs[0].vaddr, 0x20000000u);
  // The segment points into the input instead of holding a copy, so the file's vector must outlive
  // the segments.
  EXPECT_EQ(segs[0].data.data(), elf.data() + DATA);
  EXPECT_EQ(segs[0].data.size(), 8u);
}

TEST(elf_reader, RefusesWhatLeavesTheFile) {
  struct bent {
    const char *what;
    void (*change)(std::vector<uint8_t> &);
    const char *message;
  };
  // The limits are missed narrowly where that matters: 9 bytes at 116 end at 125 in a file of 124.
  // Offsets near the top catch sums done in 32 bits, where 0xFFFFFFFC + 8 would wrap to 4 and seem
  // to fit.
  const bent cases[] = {
      {"cut in the header", [](auto &b) { b.resize(40); }, "cut short inside its ELF header"},
      {"cut in the ident", [](auto &b) { b.resize(6); }, "cut short inside its ELF header"},
      {"table past the end", [](auto &b) { put16(b, 44, 200); }, "runs past the end of the file"},
      {"table offset past the end", [](auto &b) { put32(b, 28, 0xFFFFFFF0); },
       "runs past the end of the file"},
      {"entries too small", [](auto &b) { put16(b, 42, 16); }, "fewer than 32"},
      {"segment past the end", [](auto &b) { put32(b, PHOFF + 16, 9), put32(b, PHOFF + 20, 9); },
       "segment 0 (9 bytes at offset 0x74) runs past the end of the file"},
      {"offset wraps", [](auto &b) { put32(b, PHOFF + 4, 0xFFFFFFFC); },
       "runs past the end of the file"},
      {"more file bytes than memory", [](auto &b) { put32(b, PHOFF + 20, 4); },
       "holds 8 file bytes, more than its 4 bytes in memory"},
      {"past the address space", [](auto &b) { put32(b, PHOFF + 12, 0xFFFFFFFC); },
       "runs past the 32-bit address space"},
      {"nothing to load", [](auto &b) { put32(b, PHOFF, 6); }, "has no loadable segment"},
      {"no table", [](auto &b) { put16(b, 44, 0); }, "has no program header table"},
      {"an object file", [](auto &b) { put16(b, 16, 1); }, "is a relocatable object file"},
      {"not ELF", [](auto &b) { b[1] = 'X'; }, "is not an ELF file"},
  };
  for (const bent &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> elf = small_elf();
    c.change(elf);
    std::vector<elf_segment> segs;
    std::string error;
    EXPECT_EQ(elf_read(elf, &segs, &error), -1);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(segs.empty());
  }
}

}  // namespace
