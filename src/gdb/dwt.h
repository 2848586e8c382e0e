// SPDX-License-Identifier: MIT
// Data watchpoints on the core's data watchpoint and trace unit (DWT): which comparators a
// watchpoint takes and what goes into them, for the three encodings of the architecture.
//  - ARMv6-M and ARMv7-M: FUNCTION 5 (reads), 6 (writes) or 7 (both) on one comparator, with
//    MASK ignoring the low address bits of an aligned power-of-two range, as far as the unit's
//    MASK field reaches.
//  - ARMv8-M: MATCH 6 (reads), 5 (writes) or 4 (both) with ACTION 1 (halt) and DATAVSIZE for
//    1, 2 or 4 bytes; a longer range takes an even comparator and the odd one above it with
//    MATCH 7, the inclusive limit. There is no MASK.
#pragma once

#include <array>
#include <cstdint>

#include "cortex_m.h"
#include "gdb_server.h"

inline constexpr uint32_t DWT_CTRL = 0xE0001000;
inline constexpr uint32_t DWT_COMP0 = 0xE0001020;
inline constexpr uint32_t DWT_STRIDE = 0x10;
inline constexpr uint32_t DWT_MASK_OFFSET = 4;
inline constexpr uint32_t DWT_FUNCTION_OFFSET = 8;
inline constexpr uint32_t DWT_FUNCTION_MATCHED = 1u << 24;
inline constexpr uint32_t DWT_MAX_COMPARATORS = 16;

enum dwt_arch : uint8_t { DWT_ARCH_V6M, DWT_ARCH_V7M, DWT_ARCH_V8M };

// The architecture from the CPUID register: ARMv6-M by its architecture field, ARMv8-M by
// the part numbers of its cores (0xD2x, 0xD3x), ARMv7-M otherwise.
[[nodiscard]] dwt_arch dwt_arch_for_cpuid(uint32_t cpuid);

// What one watchpoint writes: `count` comparators from an index that the caller picks (even
// when count is 2), each with its COMP, MASK and FUNCTION values.
struct dwt_setting {
  uint32_t comp;
  uint32_t mask;
  uint32_t function;
};
struct dwt_program {
  uint32_t count = 0;
  std::array<dwt_setting, 2> regs{};
};

// The comparators for a watchpoint of `len` bytes at addr; -1 when the unit cannot watch
// exactly that range. max_mask is the largest MASK value the unit takes (ARMv6/7-M).
[[nodiscard]] int32_t dwt_encode(dwt_arch arch, uint32_t max_mask, gdb_watch_kind kind,
                                 uint32_t addr, uint32_t len, dwt_program *out);
