// SPDX-License-Identifier: MIT
// The exception model of the emulated Cortex-M core: the state of every exception (pending,
// active, enabled, priority), the NVIC and the system control block registers that hold it,
// SysTick, and the clock that drives SysTick and the scheduled interrupts.
//
// The state lives in the target (emu_target::exc), so that the debugger's accesses and the
// core's own loads and stores reach the same registers. nvic.cpp and systick.cpp hold the
// registers and the rules for choosing an exception; exceptions.cpp carries out entry, return
// and faults on the executing core.
//
// The model:
//  - ARMv6-M (Cortex-M0/M0+): 32 external interrupts, 2 priority bits, HardFault for every
//    fault, no BASEPRI and FAULTMASK; the M0 has no unprivileged mode (CONTROL.nPRIV is
//    RAZ/WI), the M0+ is taken with its unprivileged extension;
//  - ARMv7-M (M3, M4, M7) and ARMv8-M Mainline without the security extension (M33):
//    96 external interrupts, 4 priority bits, AIRCR.PRIGROUP, MemManage, BusFault and
//    UsageFault with escalation to HardFault;
//  - time is the count of executed instructions: one SysTick clock is `systick_scale`
//    instructions, and scheduled interrupts fire at an instruction count.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

inline constexpr uint32_t EMU_EXC_NMI = 2;
inline constexpr uint32_t EMU_EXC_HARDFAULT = 3;
inline constexpr uint32_t EMU_EXC_MEMMANAGE = 4;
inline constexpr uint32_t EMU_EXC_BUSFAULT = 5;
inline constexpr uint32_t EMU_EXC_USAGEFAULT = 6;
inline constexpr uint32_t EMU_EXC_SVCALL = 11;
inline constexpr uint32_t EMU_EXC_DEBUGMON = 12;
inline constexpr uint32_t EMU_EXC_PENDSV = 14;
inline constexpr uint32_t EMU_EXC_SYSTICK = 15;
inline constexpr uint32_t EMU_EXC_IRQ0 = 16;
inline constexpr uint32_t EMU_MAX_IRQS = 96;
inline constexpr uint32_t EMU_EXC_COUNT = EMU_EXC_IRQ0 + EMU_MAX_IRQS;

// Execution priorities below every configurable one.
inline constexpr int32_t EMU_PRIO_NMI = -2;
inline constexpr int32_t EMU_PRIO_HARDFAULT = -1;
inline constexpr int32_t EMU_PRIO_THREAD = 256;  // no exception active, no mask

// SHCSR enable bits of the configurable faults.
inline constexpr uint32_t EMU_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr uint32_t EMU_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr uint32_t EMU_SHCSR_USGFAULTENA = 1u << 18;

// CCR bits.
inline constexpr uint32_t EMU_CCR_NONBASETHRDENA = 1u << 0;
inline constexpr uint32_t EMU_CCR_USERSETMPEND = 1u << 1;
inline constexpr uint32_t EMU_CCR_UNALIGN_TRP = 1u << 3;
inline constexpr uint32_t EMU_CCR_DIV_0_TRP = 1u << 4;
inline constexpr uint32_t EMU_CCR_STKALIGN = 1u << 9;

// An external interrupt that the scenario raises at an instruction count.
struct emu_irq_event {
  uint64_t at = 0;
  uint32_t irq = 0;
};

struct emu_exc {
  // The core's architecture: 6 (ARMv6-M), 7 (ARMv7-M) or 8 (ARMv8-M Mainline).
  uint32_t arch = 7;
  uint32_t irqs = EMU_MAX_IRQS;
  uint32_t prio_mask = 0xF0;     // the implemented priority bits
  bool has_vtor = true;          // all but the Cortex-M0
  bool has_unprivileged = true;  // thread mode can drop its privilege: all but the Cortex-M0

  std::bitset<EMU_EXC_COUNT> pending;
  std::bitset<EMU_EXC_COUNT> active;
  std::bitset<EMU_MAX_IRQS> enabled;
  uint8_t priority[EMU_EXC_COUNT] = {};  // configurable priorities (exceptions 4 and up)
  uint32_t vtor = 0;
  uint32_t ccr = EMU_CCR_STKALIGN;
  uint32_t shcsr_ena = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
  uint32_t prigroup = 0;
  uint32_t mmfar = 0;
  uint32_t scr = 0;
  uint32_t ipsr = 0;           // the exception the core is in, as the core last showed it
  bool tbit_clear = false;     // the core was sent to code with EPSR.T clear: INVSTATE next
  bool nmi_faultmask = false;  // FAULTMASK when NMI was entered

  // The core looks at the exceptions again before it goes on (something was pended, enabled
  // or unmasked through a register).
  bool dirty = false;

  // SysTick: control and status, reload and current value as of `st_time`, an instruction
  // count on a SysTick clock edge.
  uint32_t st_csr = 0;
  uint32_t st_rvr = 0;
  uint32_t st_cvr = 0;
  uint64_t st_time = 0;
  uint32_t systick_scale = 1;  // instructions per SysTick clock

  // The clock: executed instructions, counted while something waits for a count.
  uint64_t icount = 0;
  std::vector<emu_irq_event> schedule;  // in order of their count
  size_t next_scheduled = 0;
};

// The exception state after a reset, for a core of this CPUID.
void emu_exc_reset(emu_exc &x, uint32_t cpuid);

// The system control space registers of the model (NVIC, SCB, SysTick). False for an address
// that is not one of them; the caller then handles it.
[[nodiscard]] bool emu_scs_read(emu_exc &x, uint32_t addr, uint32_t *value);
[[nodiscard]] bool emu_scs_write(emu_exc &x, uint32_t addr, uint32_t value);
// Whether unprivileged code may make its own access to this address of the private
// peripheral bus (0xE0000000-0xE00FFFFF), where every other unprivileged access is refused
// with a bus error: STIR while CCR.USERSETMPEND is set, and the ITM's stimulus ports, whose
// own privilege mask the model does not have. The debugger's accesses are never refused.
[[nodiscard]] bool emu_ppb_unprivileged_ok(const emu_exc &x, uint32_t addr);

// The bits of the special registers' word (CONTROL, FAULTMASK, BASEPRI, PRIMASK from the top
// byte down, as DCRSR selector 20 gives them) that this core has; the others read as zero and
// ignore writes.
uint32_t emu_exc_special_bits(const emu_exc &x);

// The priority of an exception (-3 to 255; group priority for preemption).
int32_t emu_exc_priority(const emu_exc &x, uint32_t n);
int32_t emu_exc_group_priority(const emu_exc &x, uint32_t n);

// The masks that the special registers hold (BASEPRI: its implemented bits).
struct emu_masks {
  uint32_t primask = 0;
  uint32_t basepri = 0;
  uint32_t faultmask = 0;
};

// The current execution priority: the most urgent active exception and the masks.
int32_t emu_exc_execution_priority(const emu_exc &x, const emu_masks &m);
// The pending exception that preempts at this execution priority, or 0. With `maskints`
// (DHCSR C_MASKINTS) PendSV, SysTick and external interrupts are held off.
uint32_t emu_exc_to_take(const emu_exc &x, int32_t execution_priority, bool maskints);
// Whether an exception is pending that the masks alone hold off.
bool emu_exc_masked_pending(const emu_exc &x, const emu_masks &m, bool maskints);
// The number of active exceptions.
size_t emu_exc_active_count(const emu_exc &x);

void emu_exc_set_pending(emu_exc &x, uint32_t n);

// SysTick and the scheduled interrupts: whether the clock must run, the instruction count of
// the next event (UINT64_MAX: none), and the events due at the current count carried out.
bool emu_exc_clock_needed(const emu_exc &x);
uint64_t emu_exc_next_event(const emu_exc &x);
void emu_exc_run_events(emu_exc &x);
// SysTick's registers, brought up to the current count.
void emu_systick_update(emu_exc &x);
[[nodiscard]] bool emu_systick_read(emu_exc &x, uint32_t addr, uint32_t *value);
[[nodiscard]] bool emu_systick_write(emu_exc &x, uint32_t addr, uint32_t value);
