// SPDX-License-Identifier: MIT
// The data watchpoint and trace unit (DWT) of the emulated core: its control register and its
// comparators, encoded as the core's architecture gives them.
//  - ARMv6-M (Cortex-M0, M0+): two comparators; FUNCTION 0b0101/0b0110/0b0111 watch reads,
//    writes or both at COMP, with MASK ignoring low address bits.
//  - ARMv7-M (Cortex-M3, M4, M7): four comparators; the same FUNCTION values and MASK, and
//    DATAVMATCH (bit 8) for value matching, which this model does not match on.
//  - ARMv8-M (Cortex-M33): four comparators without MASK; FUNCTION holds MATCH (bits 3:0),
//    ACTION (bits 5:4, 0b01 halts) and DATAVSIZE (bits 11:10, the watched size); an odd
//    comparator with MATCH 0b0111 is the inclusive upper limit of the range that the one
//    below it starts.
// A comparator that matches a data access sets its MATCHED bit (24, cleared when FUNCTION is
// read) and, when DEMCR.TRCENA enables the unit, the core halts with DFSR.DWTTRAP.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t EMU_DWT_BASE = 0xE0001000;
inline constexpr uint32_t EMU_DWT_MAX_COMPARATORS = 4;
inline constexpr uint32_t EMU_DFSR_DWTTRAP = 1u << 2;
inline constexpr uint32_t EMU_DEMCR_TRCENA = 1u << 24;

enum emu_dwt_arch : uint8_t { EMU_DWT_V6M, EMU_DWT_V7M, EMU_DWT_V8M };

struct emu_dwt {
  emu_dwt_arch arch = EMU_DWT_V7M;
  uint32_t count = 4;
  std::array<uint32_t, EMU_DWT_MAX_COMPARATORS> comp{};
  std::array<uint32_t, EMU_DWT_MAX_COMPARATORS> mask{};
  std::array<uint32_t, EMU_DWT_MAX_COMPARATORS> function{};
  uint32_t generation = 0;  // counts changes of the comparators, for the core to notice
};

// The unit of a core with this CPUID, all comparators off.
void emu_dwt_init(emu_dwt *dwt, uint32_t cpuid);
// A register of the unit: true when addr is one (a read of a reserved word gives 0).
bool emu_dwt_read(emu_dwt *dwt, uint32_t addr, uint32_t *value);
bool emu_dwt_write(emu_dwt *dwt, uint32_t addr, uint32_t value);
// Whether any comparator watches data accesses and halts on them.
[[nodiscard]] bool emu_dwt_watching(const emu_dwt *dwt);
// A data access by the core of `size` bytes at addr: true when a comparator that halts the
// core matched it (MATCHED is set on every comparator that matched).
bool emu_dwt_data_access(emu_dwt *dwt, uint32_t addr, uint32_t size, bool write);
