// SPDX-License-Identifier: MIT
// The areas of the identified chip that corvek-flash reads and compares: its flash, SRAM,
// system memory and option bytes as the chip table gives them, the peripheral space and the
// core's system area. Anything else is not mapped and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flashing.h"

struct memory_area {
  const char *name;  // "flash", "SRAM", "system memory", "option bytes", ...
  uint32_t base;
  uint64_t size;
};

// In address order; an area that lies inside another (the option bytes that are registers
// among the peripherals) is found as the one that begins first.
[[nodiscard]] std::vector<memory_area> memory_map_of(const flash_target &t);

// The area that holds addr, or null.
[[nodiscard]] const memory_area *memory_area_at(const std::vector<memory_area> &map, uint32_t addr);

// "flash 0x08000000-0x0801ffff, SRAM 0x20000000-0x20004fff, ..."
[[nodiscard]] std::string memory_map_text(const std::vector<memory_area> &map);

// Why [addr, addr + len) cannot be taken as one area of the map, or "" when it can: an address
// that no area holds is refused naming every area; a range that leaves the area of its start
// is refused naming that area.
[[nodiscard]] std::string memory_range_fault(const std::vector<memory_area> &map, uint32_t addr,
                                             uint64_t len);
