// SPDX-License-Identifier: MIT
#include "memory_map.h"

#include <algorithm>
#include <cstdio>

namespace {

// Every Cortex-M chip puts its peripherals and the core's own registers here.
constexpr uint32_t PERIPHERAL_BASE = 0x40000000;
constexpr uint32_t PERIPHERAL_SIZE = 0x20000000;
constexpr uint32_t CORE_SYSTEM_BASE = 0xE0000000;
constexpr uint32_t CORE_SYSTEM_SIZE = 0x20000000;

// Leaves out an area of size zero, so a part that the chip lacks never shows up in the map, and
// one that would run past the 32-bit address space. The sum is made in 64 bits: 0xE0000000 +
// 0x20000000 is exactly 1 << 32 and is kept.
void add(std::vector<memory_area> &map, const char *name, uint32_t base, uint64_t size) {
  if (size == 0 || uint64_t{base} + size > uint64_t{1} << 32) return;
  map.push_back({name, base, size});
}

}  // namespace

std::vector<memory_area> memory_map_of(const flash_target &t) {
  std::vector<memory_area> map;
  add(map, "flash", t.flash_base, t.flash_size);
  add(map, "SRAM", t.sram_base, t.sram_size);
  add(map, "system memory", t.bootrom_base, t.bootrom_size);
  add(map, "option bytes", t.option_base, t.option_size);
  add(map, "peripheral space", PERIPHERAL_BASE, PERIPHERAL_SIZE);
  add(map, "core system area", CORE_SYSTEM_BASE, CORE_SYSTEM_SIZE);
  // The order matters when areas overlap, because memory_area_at returns the first match. Areas
  // with the same base keep the order of the add calls above.
  std::stable_sort(map.begin(), map.end(),
                   [](const memory_area &a, const memory_area &b) { return a.base < b.base; });
  return map;
}

const memory_area *memory_area_at(const std::vector<memory_area> &map, uint32_t addr) {
  for (const memory_area &a : map) {
    // In 32 bits the end of the core system area would wrap to 0 and no address would match. The
    // pointer returned leads into the vector and is good only while the vector is unchanged.
    if (addr >= a.base && uint64_t{addr} < uint64_t{a.base} + a.size) return &a;
  }
  return nullptr;
}

std::string memory_map_text(const std::vector<memory_area> &map) {
  std::string text;
  for (const memory_area &a : map) {
    char line[80];
    snprintf(line, sizeof line, "%s%s 0x%08x-0x%08llx", text.empty() ? "" : ", ", a.name, a.base,
             static_cast<unsigned long long>(uint64_t{a.base} + a.size - 1));
    text += line;
  }
  return text;
}

std::string memory_range_fault(const std::vector<memory_area> &map, uint32_t addr, uint64_t len) {
  const memory_area *area = memory_area_at(map, addr);
  if (area == nullptr) {
    char head[64];
    snprintf(head, sizeof head, "0x%08x is not in the chip's memory map: ", addr);
    return head + memory_map_text(map);
  }
  if (flash_range_inside(addr, len, area->base, area->size)) return "";
  return flash_range_outside(addr, len, area->name, area->base, area->size);
}
