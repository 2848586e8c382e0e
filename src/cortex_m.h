// SPDX-License-Identifier: MIT
// The Cortex-M debug architecture as the host sees it: the system control space and debug
// registers with their bits, named once for every program, and the run-control sequences
// built on them (halt, wait for a halt, step masks, connect under reset, the breakpoint
// unit's comparator encodings). The values come from the ARMv6-M, ARMv7-M and ARMv8-M
// architecture manuals. The emulated target keeps its own model of the same registers, so
// that it stays an independent check of this one.
#pragma once

#include <cstdint>

struct corvek;

// ---------------------------------------------------------------------------------------------
// System control block
inline constexpr uint32_t CORTEX_M_CPUID = 0xE000ED00;
inline constexpr uint32_t CORTEX_M_ICSR = 0xE000ED04;
inline constexpr uint32_t CORTEX_M_VTOR = 0xE000ED08;
inline constexpr uint32_t CORTEX_M_AIRCR = 0xE000ED0C;
inline constexpr uint32_t CORTEX_M_CCR = 0xE000ED14;
inline constexpr uint32_t CORTEX_M_SHCSR = 0xE000ED24;
inline constexpr uint32_t CORTEX_M_CFSR = 0xE000ED28;  // configurable fault status (v7-M, v8-M)
inline constexpr uint32_t CORTEX_M_HFSR = 0xE000ED2C;  // hard fault status
inline constexpr uint32_t CORTEX_M_DFSR = 0xE000ED30;  // debug fault status
inline constexpr uint32_t CORTEX_M_MMFAR = 0xE000ED34;
inline constexpr uint32_t CORTEX_M_BFAR = 0xE000ED38;
inline constexpr uint32_t CORTEX_M_MPU_TYPER = 0xE000ED90;

inline constexpr uint32_t CORTEX_M_AIRCR_VECTKEY = 0x05FA0000;
inline constexpr uint32_t CORTEX_M_AIRCR_SYSRESETREQ = 0x05FA0004;  // key 0x05FA, SYSRESETREQ

// DFSR: why the core halted. The bits are sticky and cleared by writing them.
inline constexpr uint32_t CORTEX_M_DFSR_HALTED = 1u << 0;
inline constexpr uint32_t CORTEX_M_DFSR_BKPT = 1u << 1;
inline constexpr uint32_t CORTEX_M_DFSR_DWTTRAP = 1u << 2;
inline constexpr uint32_t CORTEX_M_DFSR_VCATCH = 1u << 3;
inline constexpr uint32_t CORTEX_M_DFSR_EXTERNAL = 1u << 4;
inline constexpr uint32_t CORTEX_M_DFSR_ALL = 0x1F;

// ---------------------------------------------------------------------------------------------
// Debug control block
inline constexpr uint32_t CORTEX_M_DHCSR = 0xE000EDF0;  // debug halting control and status
inline constexpr uint32_t CORTEX_M_DCRSR = 0xE000EDF4;  // core register selector
inline constexpr uint32_t CORTEX_M_DCRDR = 0xE000EDF8;  // core register data
inline constexpr uint32_t CORTEX_M_DEMCR = 0xE000EDFC;  // exception and monitor control

// DHCSR: writes take the key in bits 31-16; the status bits read in the same place.
inline constexpr uint32_t CORTEX_M_DHCSR_DBGKEY = 0xA05F0000;
inline constexpr uint32_t CORTEX_M_DHCSR_C_DEBUGEN = 1u << 0;
inline constexpr uint32_t CORTEX_M_DHCSR_C_HALT = 1u << 1;
inline constexpr uint32_t CORTEX_M_DHCSR_C_STEP = 1u << 2;
inline constexpr uint32_t CORTEX_M_DHCSR_C_MASKINTS = 1u << 3;
inline constexpr uint32_t CORTEX_M_DHCSR_S_REGRDY = 1u << 16;
inline constexpr uint32_t CORTEX_M_DHCSR_S_HALT = 1u << 17;
inline constexpr uint32_t CORTEX_M_DHCSR_S_SLEEP = 1u << 18;
inline constexpr uint32_t CORTEX_M_DHCSR_S_LOCKUP = 1u << 19;
inline constexpr uint32_t CORTEX_M_DHCSR_S_RETIRE_ST = 1u << 24;
inline constexpr uint32_t CORTEX_M_DHCSR_S_RESET_ST = 1u << 25;
// The write that halts the core: key, C_HALT, C_DEBUGEN.
inline constexpr uint32_t CORTEX_M_DHCSR_HALT =
    CORTEX_M_DHCSR_DBGKEY | CORTEX_M_DHCSR_C_HALT | CORTEX_M_DHCSR_C_DEBUGEN;

// DEMCR: the vector catches and the trace enable that the DWT needs.
inline constexpr uint32_t CORTEX_M_DEMCR_VC_CORERESET = 1u << 0;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_MMERR = 1u << 4;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_NOCPERR = 1u << 5;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_CHKERR = 1u << 6;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_STATERR = 1u << 7;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_BUSERR = 1u << 8;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_INTERR = 1u << 9;
inline constexpr uint32_t CORTEX_M_DEMCR_VC_HARDERR = 1u << 10;
inline constexpr uint32_t CORTEX_M_DEMCR_TRCENA = 1u << 24;

// DCRSR selectors beyond r0-r15 (REGSEL; bit 16 REGWnR makes the transfer a write).
inline constexpr uint32_t CORTEX_M_REGSEL_XPSR = 16;
inline constexpr uint32_t CORTEX_M_REGSEL_MSP = 17;
inline constexpr uint32_t CORTEX_M_REGSEL_PSP = 18;
// CONTROL in bits 31-24, FAULTMASK 23-16, BASEPRI 15-8, PRIMASK 7-0.
inline constexpr uint32_t CORTEX_M_REGSEL_SPECIAL = 20;
inline constexpr uint32_t CORTEX_M_DCRSR_REGWNR = 1u << 16;

// ---------------------------------------------------------------------------------------------
// Flash patch and breakpoint unit (FPB)
inline constexpr uint32_t CORTEX_M_FP_CTRL = 0xE0002000;
inline constexpr uint32_t CORTEX_M_FP_COMP0 = 0xE0002008;
inline constexpr uint32_t CORTEX_M_FP_CTRL_ENABLE = 0x3;  // KEY and ENABLE

// FP_CTRL bits 31-28 give the unit's revision: 0 for the first (ARMv6-M, ARMv7-M: code
// region only, a comparator matches one or both half-words of a word), 1 for the second
// (ARMv7-M later cores, ARMv8-M: any address, one comparator per breakpoint).
[[nodiscard]] constexpr uint32_t cortex_m_fpb_revision(uint32_t fp_ctrl) { return fp_ctrl >> 28; }
// The number of code comparators, NUM_CODE in bits 14-12 and 7-4.
[[nodiscard]] constexpr uint32_t cortex_m_fpb_code_comparators(uint32_t fp_ctrl) {
  return ((fp_ctrl >> 8) & 0x70) | ((fp_ctrl >> 4) & 0xF);
}
// The comparator word that breaks at addr. Revision 1: the word's address with REPLACE
// naming the half-words (bit 30 the lower, bit 31 the upper, both for a breakpoint on each)
// and ENABLE; halves is a mask of 1 (lower) and 2 (upper). Revision 2: the address with
// BE (bit 0), halves ignored.
[[nodiscard]] constexpr uint32_t cortex_m_fpb_comparator(uint32_t revision, uint32_t addr,
                                                         uint32_t halves) {
  if (revision != 0) return (addr & ~1u) | 1u;
  return (addr & 0x1FFFFFFCu) | (halves << 30) | 1u;
}

// ---------------------------------------------------------------------------------------------
// Cortex-M part numbers (CPUID bits 15-4).
inline constexpr uint32_t CORTEX_M0_PART = 0xC20;
inline constexpr uint32_t CORTEX_M0PLUS_PART = 0xC60;
inline constexpr uint32_t CORTEX_M3_PART = 0xC23;
inline constexpr uint32_t CORTEX_M4_PART = 0xC24;
inline constexpr uint32_t CORTEX_M7_PART = 0xC27;
inline constexpr uint32_t CORTEX_M33_PART = 0xD21;

// ---------------------------------------------------------------------------------------------
// Run control. Each returns 0, or -1 when an access failed or the bound passed; a failure is
// logged by the caller, which knows what it was doing.

// Whether the core is halted (DHCSR S_HALT); *dhcsr, when given, gets the whole word.
[[nodiscard]] int32_t cortex_m_halted(corvek *sl, bool *halted, uint32_t *dhcsr = nullptr);
// Waits up to timeout_ms for S_HALT, reading DHCSR without pause: every read is an adapter
// round trip, which paces the loop.
[[nodiscard]] int32_t cortex_m_wait_halt(corvek *sl, uint32_t timeout_ms);
// Requests a halt through DHCSR and waits up to timeout_ms for it.
[[nodiscard]] int32_t cortex_m_halt(corvek *sl, uint32_t timeout_ms);

// The time a halt request is given before a program calls the core unresponsive.
inline constexpr uint32_t CORTEX_M_HALT_TIMEOUT_MS = 500;

// Connect under reset: the reset line is held while the debug port comes up and the halt on
// the reset vector is armed (DEMCR TRCENA | VC_CORERESET | extra_catches), then let go, so
// that no instruction of the firmware runs. Where the line reaches no core (the core has not
// halted within CORTEX_M_HALT_TIMEOUT_MS), a system reset with the vector catch takes its
// place. 0 when the core is halted at the end.
[[nodiscard]] int32_t cortex_m_connect_under_reset(corvek *sl, uint32_t extra_catches);
