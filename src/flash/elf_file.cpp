// SPDX-License-Identifier: MIT
#include "elf_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// ELF identification and header fields used here (all little-endian once EI_DATA says so).
constexpr size_t EI_CLASS = 4;
constexpr size_t EI_DATA = 5;
constexpr size_t EI_NIDENT = 16;
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t ELFDATA2MSB = 2;
constexpr uint16_t ET_REL = 1;
constexpr uint16_t EM_ARM = 40;
constexpr size_t EHDR32_SIZE = 52;
constexpr size_t PHDR32_SIZE = 32;
constexpr uint32_t PT_LOAD = 1;

// Unchecked read: the caller must already have shown that at + 1 lies inside b.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before its shift, because a byte of 0x80 or more moved up 24 bits would
  // not fit a signed int.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

int32_t fail(std::string *error, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Returns -1 so that a check can report and leave in one statement. Text beyond 199 characters is
// cut off.
int32_t fail(std::string *error, const char *format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *error = text;
  return -1;
}

// The end is inclusive: 0x400 bytes at 0x08000000 give 0x08000000-0x080003ff. size must not be 0,
// or the end would fall before the start.
std::string range_text(uint32_t addr, size_t size) {
  char text[48];
  snprintf(text, sizeof text, "0x%08x-0x%08llx", addr,
           static_cast<unsigned long long>(uint64_t{addr} + size - 1));
  return text;
}

int32_t check_header(std::span<const uint8_t> file, std::string *error) {
  if (!elf_has_magic(file)) return fail(error, "is not an ELF file");
  // The magic test vouches for four bytes only, and the class and byte order sit at offsets 4 and
  // 5.
  if (file.size() < EI_NIDENT) return fail(error, "is cut short inside its ELF header");
  if (file[EI_CLASS] == ELFCLASS64) {
    return fail(error, "is a 64-bit ELF file; Cortex-M images are 32-bit ELF files");
  }
  if (file[EI_CLASS] != ELFCLASS32) {
    return fail(error, "is an ELF file of unknown class %u", file[EI_CLASS]);
  }
  if (file[EI_DATA] == ELFDATA2MSB) {
    return fail(error, "is a big-endian ELF file; Cortex-M images are little-endian");
  }
  if (file[EI_DATA] != ELFDATA2LSB) {
    return fail(error, "is an ELF file of unknown byte order %u", file[EI_DATA]);
  }
  // Tested after class and byte order, so that a short file of the wrong kind is reported as such.
  // The fixed offsets below and in elf_read rely on these 52 bytes.
  if (file.size() < EHDR32_SIZE) return fail(error, "is cut short inside its ELF header");
  const uint16_t machine = le16(file, 18);
  if (machine != EM_ARM) {
    return fail(error, "is an ELF file for machine %u, not for ARM (%u)", machine, EM_ARM);
  }
  if (le16(file, 16) == ET_REL) {
    return fail(error, "is a relocatable object file, not a linked image");
  }
  return 0;
}

}  // namespace

bool elf_has_magic(std::span<const uint8_t> file) {
  return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

int32_t elf_read(std::span<const uint8_t> file, std::vector<elf_segment> *segments,
                 std::string *error) {
  // Cleared first and filled only at the end, so a failure leaves the caller with an empty list.
  segments->clear();
  if (check_header(file, error) != 0) return -1;
  const uint32_t phoff = le32(file, 28);
  const uint16_t phentsize = le16(file, 42);
  const uint16_t phnum = le16(file, 44);
  if (phnum == 0) return fail(error, "has no program header table: nothing to load");
  // Larger entries are accepted: phentsize is the stride, and only fields within the first 32
  // bytes are read.
  if (phentsize < PHDR32_SIZE) {
    return fail(error, "has program header entries of %u bytes, fewer than %zu", phentsize,
                PHDR32_SIZE);
  }
  // The sum is 64 bits wide: in 32 bits, offset 0xFFFFFFF0 plus one 32-byte entry would wrap to
  // 0x10 and pass. This test covers every le32 in the loop below.
  if (uint64_t{phoff} + uint64_t{phnum} * phentsize > file.size()) {
    return fail(error, "has a program header table that runs past the end of the file");
  }
  std::vector<elf_segment> found;
  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t at = phoff + size_t{i} * phentsize;
    const uint32_t type = le32(file, at);
    const uint32_t offset = le32(file, at + 4);
    const uint32_t vaddr = le32(file, at + 8);
    const uint32_t paddr = le32(file, at + 12);
    const uint32_t filesz = le32(file, at + 16);
    const uint32_t memsz = le32(file, at + 20);
    // Entries without file bytes, such as zero-initialised data, are dropped before their offsets
    // are checked. The non-empty ranges that remain are what range_text needs.
    if (type != PT_LOAD || filesz == 0) continue;
    if (filesz > memsz) {
      return fail(error, "segment %u holds %u file bytes, more than its %u bytes in memory", i,
                  filesz, memsz);
    }
    if (uint64_t{offset} + filesz > file.size()) {
      return fail(error, "segment %u (%u bytes at offset 0x%x) runs past the end of the file", i,
                  filesz, offset);
    }
    // Ending exactly at 2^32 is allowed: 0x100 bytes at 0xFFFFFF00 pass, 0x101 do not.
    if (uint64_t{paddr} + filesz > uint64_t{1} << 32) {
      return fail(error, "segment %u (%u bytes at 0x%08x) runs past the 32-bit address space", i,
                  filesz, paddr);
    }
    found.push_back({i, paddr, vaddr, file.subspan(offset, filesz)});
  }
  if (found.empty()) return fail(error, "has no loadable segment with bytes in the file");
  // A stable sort keeps table order among equal addresses, so the overlap message names the later
  // entry first.
  std::stable_sort(found.begin(), found.end(),
                   [](const elf_segment &a, const elf_segment &b) { return a.paddr < b.paddr; });
  for (size_t i = 1; i < found.size(); ++i) {
    const elf_segment &a = found[i - 1];
    const elf_segment &b = found[i];
    // Comparing neighbours is enough, since the list is sorted and the earlier pairs are already
    // known to be disjoint. Touching segments pass: 0x100 bytes at 0x08000000 may be followed by a
    // segment at 0x08000100.
    if (uint64_t{a.paddr} + a.data.size() > b.paddr) {
      return fail(error, "segment %u at %s overlaps segment %u at %s", b.index,
                  range_text(b.paddr, b.data.size()).c_str(), a.index,
                  range_text(a.paddr, a.data.size()).c_str());
    }
  }
  *segments = std::move(found);
  return 0;
}
