// SPDX-License-Identifier: MIT
// The ELF segment reader on any bytes. Either the file is refused with a message and no
// segments; or every segment is a PT_LOAD entry of the file's table whose bytes lie inside the
// file at the offset and size that entry declares, and the segments are sorted by physical
// address, inside the 32-bit space, and overlap nowhere.
#include <span>
#include <string>
#include <vector>

#include "elf_file.h"
#include "fuzz_stream.h"

namespace {

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  std::vector<elf_segment> segments;
  std::string error;
  const int32_t result = elf_read(file, &segments, &error);
  fuzz_check(result == 0 || result == -1, "result neither 0 nor -1");
  if (result != 0) {
    fuzz_check(!error.empty() && segments.empty(), "refusal without a message, or with segments");
    return 0;
  }
  fuzz_check(!segments.empty(), "accepted without segments");
  const uint32_t phoff = le32(file, 28);
  const uint32_t phentsize = file[42] | file[43] << 8;
  const uint32_t phnum = file[44] | file[45] << 8;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const elf_segment &s = segments[i];
    fuzz_check(s.index < phnum, "segment index outside the table");
    const size_t at = phoff + size_t{s.index} * phentsize;
    fuzz_check(at + 32 <= size, "table entry outside the file");
    fuzz_check(le32(file, at) == 1, "segment that is no PT_LOAD entry");
    fuzz_check(s.paddr == le32(file, at + 12) && s.vaddr == le32(file, at + 8), "wrong address");
    fuzz_check(s.data.data() == data + le32(file, at + 4) && s.data.size() == le32(file, at + 16),
               "bytes not where the entry puts them");
    fuzz_check(s.data.data() + s.data.size() <= data + size, "bytes past the end of the file");
    const uint64_t end = uint64_t{s.paddr} + s.data.size();
    fuzz_check(end <= uint64_t{1} << 32, "segment past the address space");
    fuzz_check(i == 0 || s.paddr >= previous_end, "segments unsorted or overlapping");
    previous_end = end;
  }
  return 0;
}
