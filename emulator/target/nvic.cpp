// SPDX-License-Identifier: MIT
// The NVIC and the exception registers of the system control block (see exceptions.h), and
// the rules that pick the exception to take.
#include <algorithm>

#include "corvek.h"
#include "exceptions.h"

namespace {

constexpr uint32_t ICTR = 0xE000E004;
// ISER, then ICER, ISPR, ICPR and IABR, each 0x80 bytes after the one before.
constexpr uint32_t NVIC_ISER = 0xE000E100;
constexpr uint32_t NVIC_IPR = 0xE000E400;
// The priority registers of the largest NVIC the architecture allows; those of interrupts
// that are not implemented read as zero and ignore writes.
constexpr uint32_t NVIC_IPR_END = NVIC_IPR + 0x1F0;
constexpr uint32_t SCB_ICSR = 0xE000ED04;
constexpr uint32_t SCB_VTOR = 0xE000ED08;
constexpr uint32_t SCB_SCR = 0xE000ED10;
constexpr uint32_t SCB_CCR = 0xE000ED14;
constexpr uint32_t SCB_SHPR1 = 0xE000ED18;
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t SCB_SHCSR = 0xE000ED24;
constexpr uint32_t SCB_MMFAR = 0xE000ED34;
constexpr uint32_t STIR = 0xE000EF00;
constexpr uint32_t SYSTICK_FIRST = 0xE000E010;
constexpr uint32_t SYSTICK_LAST = 0xE000E01C;
// The ITM's stimulus ports, the first block of the private peripheral bus (ARMv7-M and up).
constexpr uint32_t ITM_STIM_BASE = 0xE0000000;
constexpr uint32_t ITM_STIM_END = 0xE0000400;

constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11;

// SHCSR: the active and pending bits of the system handlers, by exception number.
struct shcsr_bit {
  uint32_t bit;
  uint32_t exception;
  bool pending;  // a pending bit, else an active bit
};
constexpr shcsr_bit SHCSR_BITS[] = {
    {0, EMU_EXC_MEMMANAGE, false}, {1, EMU_EXC_BUSFAULT, false},   {3, EMU_EXC_USAGEFAULT, false},
    {7, EMU_EXC_SVCALL, false},    {8, EMU_EXC_DEBUGMON, false},   {10, EMU_EXC_PENDSV, false},
    {11, EMU_EXC_SYSTICK, false},  {12, EMU_EXC_USAGEFAULT, true}, {13, EMU_EXC_MEMMANAGE, true},
    {14, EMU_EXC_BUSFAULT, true},  {15, EMU_EXC_SVCALL, true},
};
constexpr uint32_t SHCSR_ENABLES =
    EMU_SHCSR_MEMFAULTENA | EMU_SHCSR_BUSFAULTENA | EMU_SHCSR_USGFAULTENA;

bool v6(const emu_exc &x) { return x.arch == 6; }

// Whether exception n exists on this core (reset, 1, is never taken).
bool exists(const emu_exc &x, uint32_t n) {
  if (n >= EMU_EXC_IRQ0) return n - EMU_EXC_IRQ0 < x.irqs;
  switch (n) {
    case EMU_EXC_NMI:
    case EMU_EXC_HARDFAULT:
    case EMU_EXC_SVCALL:
    case EMU_EXC_PENDSV:
    case EMU_EXC_SYSTICK: return true;
    case EMU_EXC_MEMMANAGE:
    case EMU_EXC_BUSFAULT:
    case EMU_EXC_USAGEFAULT: return !v6(x);
    default: return false;
  }
}

// One bit per interrupt of a 32-interrupt NVIC word: the word index and the bits that exist.
uint32_t irq_word_mask(const emu_exc &x, uint32_t word) {
  const uint32_t first = word * 32;
  if (first >= x.irqs) return 0;
  const uint32_t count = std::min<uint32_t>(32, x.irqs - first);
  return count == 32 ? 0xFFFFFFFF : (1u << count) - 1;
}

uint32_t irq_bits(const emu_exc &x, uint32_t word, bool from_pending, bool from_active) {
  uint32_t value = 0;
  const uint32_t mask = irq_word_mask(x, word);
  for (uint32_t i = 0; i < 32; ++i) {
    if ((mask >> i & 1u) == 0) continue;
    const uint32_t irq = word * 32 + i;
    bool set = false;
    if (from_pending)
      set = x.pending.test(EMU_EXC_IRQ0 + irq);
    else if (from_active)
      set = x.active.test(EMU_EXC_IRQ0 + irq);
    else
      set = x.enabled.test(irq);
    if (set) value |= 1u << i;
  }
  return value;
}

// The four priority bytes of a register whose first byte is exception `first`.
uint32_t priority_word(const emu_exc &x, uint32_t first) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t n = first + i;
    if (n < EMU_EXC_COUNT && n >= EMU_EXC_MEMMANAGE && exists(x, n)) {
      value |= uint32_t{x.priority[n]} << (8 * i);
    }
  }
  return value;
}

void set_priority_word(emu_exc &x, uint32_t first, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t n = first + i;
    if (n < EMU_EXC_COUNT && n >= EMU_EXC_MEMMANAGE && exists(x, n)) {
      x.priority[n] = static_cast<uint8_t>((value >> (8 * i)) & x.prio_mask);
    }
  }
  x.dirty = true;
}

uint32_t group_mask(const emu_exc &x) { return (0xFFu << (x.prigroup + 1)) & 0xFFu; }

// The most urgent pending exception that is enabled, 0 when none.
uint32_t highest_pending(const emu_exc &x, bool maskints) {
  if (x.pending.none()) return 0;  // the common case, without a look at each exception
  uint32_t best = 0;
  int32_t best_prio = EMU_PRIO_THREAD;
  for (uint32_t n = EMU_EXC_NMI; n < EMU_EXC_IRQ0 + x.irqs; ++n) {
    if (!x.pending.test(n)) continue;
    if (n >= EMU_EXC_IRQ0 && !x.enabled.test(n - EMU_EXC_IRQ0)) continue;
    if (maskints && (n == EMU_EXC_PENDSV || n == EMU_EXC_SYSTICK || n >= EMU_EXC_IRQ0)) continue;
    const int32_t prio = emu_exc_priority(x, n);
    if (best == 0 || prio < best_prio) {
      best = n;
      best_prio = prio;
    }
  }
  return best;
}

int32_t active_priority(const emu_exc &x) {
  int32_t prio = EMU_PRIO_THREAD;
  for (uint32_t n = EMU_EXC_NMI; n < EMU_EXC_COUNT; ++n) {
    if (x.active.test(n)) prio = std::min(prio, emu_exc_group_priority(x, n));
  }
  return prio;
}

uint32_t icsr_value(const emu_exc &x) {
  uint32_t value = x.ipsr & 0x1FF;
  value |= (highest_pending(x, false) & 0x1FF) << 12;
  // Only implemented interrupts are ever pended.
  if ((x.pending >> EMU_EXC_IRQ0).any()) value |= ICSR_ISRPENDING;
  if (x.ipsr != 0 && emu_exc_active_count(x) <= 1) value |= ICSR_RETTOBASE;
  if (x.pending.test(EMU_EXC_NMI)) value |= ICSR_NMIPENDSET;
  if (x.pending.test(EMU_EXC_PENDSV)) value |= ICSR_PENDSVSET;
  if (x.pending.test(EMU_EXC_SYSTICK)) value |= ICSR_PENDSTSET;
  return value;
}

void icsr_write(emu_exc &x, uint32_t value) {
  // With both the set and the clear bit written, the clear wins.
  if ((value & ICSR_NMIPENDSET) != 0) x.pending.set(EMU_EXC_NMI);
  if ((value & ICSR_PENDSVSET) != 0) x.pending.set(EMU_EXC_PENDSV);
  if ((value & ICSR_PENDSVCLR) != 0) x.pending.reset(EMU_EXC_PENDSV);
  if ((value & ICSR_PENDSTSET) != 0) x.pending.set(EMU_EXC_SYSTICK);
  if ((value & ICSR_PENDSTCLR) != 0) x.pending.reset(EMU_EXC_SYSTICK);
  x.dirty = true;
}

uint32_t shcsr_value(const emu_exc &x) {
  uint32_t value = v6(x) ? 0 : x.shcsr_ena;
  for (const shcsr_bit &b : SHCSR_BITS) {
    if (!exists(x, b.exception) || (v6(x) && !(b.pending && b.exception == EMU_EXC_SVCALL))) {
      continue;
    }
    if ((b.pending ? x.pending : x.active).test(b.exception)) value |= 1u << b.bit;
  }
  return value;
}

void shcsr_write(emu_exc &x, uint32_t value) {
  if (!v6(x)) x.shcsr_ena = value & SHCSR_ENABLES;
  for (const shcsr_bit &b : SHCSR_BITS) {
    if (!exists(x, b.exception) || (v6(x) && !(b.pending && b.exception == EMU_EXC_SVCALL))) {
      continue;
    }
    (b.pending ? x.pending : x.active).set(b.exception, (value >> b.bit & 1u) != 0);
  }
  x.dirty = true;
}

uint32_t ccr_write_mask(const emu_exc &x) {
  if (v6(x)) return 0;  // fixed: STKALIGN and UNALIGN_TRP set
  // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, and STKALIGN before
  // ARMv8-M, where both NONBASETHRDENA and STKALIGN are fixed at one.
  return x.arch == 7 ? 0x31Bu | EMU_CCR_STKALIGN : 0x31Au;
}

}  // namespace

void emu_exc_reset(emu_exc &x, uint32_t cpuid) {
  const uint32_t part = (cpuid >> 4) & 0xFFF;
  const bool small = part == CORTEX_M0_PART || part == CORTEX_M0PLUS_PART;
  x.arch = small ? 6 : part == CORTEX_M33_PART ? 8 : 7;
  x.irqs = small ? 32 : EMU_MAX_IRQS;
  x.prio_mask = small ? 0xC0 : 0xF0;
  x.has_vtor = part != CORTEX_M0_PART;
  x.has_unprivileged = part != CORTEX_M0_PART;
  x.pending.reset();
  x.active.reset();
  x.enabled.reset();
  std::fill(std::begin(x.priority), std::end(x.priority), uint8_t{0});
  x.vtor = 0;
  x.ccr = EMU_CCR_STKALIGN | (small ? EMU_CCR_UNALIGN_TRP : 0) |
          (x.arch == 8 ? EMU_CCR_NONBASETHRDENA : 0);
  x.shcsr_ena = 0;
  x.prigroup = 0;
  x.mmfar = 0;
  x.ipsr = 0;
  x.tbit_clear = false;
  x.dirty = true;
  x.st_csr = 0;
  x.st_rvr = 0;
  x.st_cvr = 0;
  x.st_time = x.icount;
  // The clock and the scheduled interrupts go on through a reset.
}

uint32_t emu_exc_special_bits(const emu_exc &x) {
  // CONTROL: nPRIV (not on the M0), SPSEL, and FPCA from ARMv7-M on; BASEPRI: its implemented
  // priority bits.
  const uint32_t control = v6(x) ? (x.has_unprivileged ? 0x3u : 0x2u) : 0x7u;
  const uint32_t faultmask = v6(x) ? 0 : 1;
  const uint32_t basepri = v6(x) ? 0 : x.prio_mask;
  return control << 24 | faultmask << 16 | basepri << 8 | 1u;
}

int32_t emu_exc_priority(const emu_exc &x, uint32_t n) {
  if (n <= 1) return -3;
  if (n == EMU_EXC_NMI) return EMU_PRIO_NMI;
  if (n == EMU_EXC_HARDFAULT) return EMU_PRIO_HARDFAULT;
  return n < EMU_EXC_COUNT ? x.priority[n] : EMU_PRIO_THREAD;
}

int32_t emu_exc_group_priority(const emu_exc &x, uint32_t n) {
  const int32_t prio = emu_exc_priority(x, n);
  return prio < 0 ? prio : static_cast<int32_t>(static_cast<uint32_t>(prio) & group_mask(x));
}

int32_t emu_exc_execution_priority(const emu_exc &x, const emu_masks &m) {
  int32_t prio = active_priority(x);
  if (!v6(x)) {
    const uint32_t basepri = m.basepri & x.prio_mask;
    if (basepri != 0) prio = std::min(prio, static_cast<int32_t>(basepri & group_mask(x)));
    if ((m.faultmask & 1u) != 0) prio = std::min(prio, EMU_PRIO_HARDFAULT);
  }
  if ((m.primask & 1u) != 0) prio = std::min(prio, 0);
  return prio;
}

uint32_t emu_exc_to_take(const emu_exc &x, int32_t execution_priority, bool maskints) {
  const uint32_t n = highest_pending(x, maskints);
  return n != 0 && emu_exc_group_priority(x, n) < execution_priority ? n : 0;
}

bool emu_exc_masked_pending(const emu_exc &x, const emu_masks &m, bool maskints) {
  const uint32_t n = highest_pending(x, maskints);
  return n != 0 && emu_exc_group_priority(x, n) < active_priority(x) &&
         emu_exc_group_priority(x, n) >= emu_exc_execution_priority(x, m);
}

size_t emu_exc_active_count(const emu_exc &x) { return x.active.count(); }

void emu_exc_set_pending(emu_exc &x, uint32_t n) {
  if (n < EMU_EXC_COUNT && exists(x, n)) {
    x.pending.set(n);
    x.dirty = true;
  }
}

bool emu_scs_read(emu_exc &x, uint32_t addr, uint32_t *value) {
  if (addr >= SYSTICK_FIRST && addr <= SYSTICK_LAST) return emu_systick_read(x, addr, value);
  if (addr == ICTR && !v6(x)) {
    *value = (x.irqs + 31) / 32 - 1;
  } else if (addr >= NVIC_ISER && addr < NVIC_IPR) {
    const uint32_t word = (addr - NVIC_ISER) % 0x80 / 4;
    const uint32_t block = (addr - NVIC_ISER) / 0x80;  // set/clear enable, pending, active
    *value = block == 4 && v6(x) ? 0 : irq_bits(x, word, block == 2 || block == 3, block == 4);
    if (block > 4) *value = 0;
  } else if (addr >= NVIC_IPR && addr < NVIC_IPR_END) {
    *value = priority_word(x, EMU_EXC_IRQ0 + (addr - NVIC_IPR));
  } else if (addr == SCB_ICSR) {
    *value = icsr_value(x);
  } else if (addr == SCB_VTOR) {
    *value = x.has_vtor ? x.vtor : 0;
  } else if (addr == SCB_SCR) {
    *value = x.scr;
  } else if (addr == SCB_CCR) {
    *value = x.ccr;
  } else if (addr >= SCB_SHPR1 && addr <= SCB_SHPR3) {
    *value = priority_word(x, 4 + (addr - SCB_SHPR1));
  } else if (addr == SCB_SHCSR) {
    *value = shcsr_value(x);
  } else if (addr == SCB_MMFAR && !v6(x)) {
    *value = x.mmfar;
  } else if (addr == STIR && !v6(x)) {
    *value = 0;  // write-only
  } else {
    return false;
  }
  return true;
}

bool emu_ppb_unprivileged_ok(const emu_exc &x, uint32_t addr) {
  // ARMv6-M has neither STIR nor an ITM: its whole system space is privileged.
  if (v6(x)) return false;
  if (addr >= ITM_STIM_BASE && addr < ITM_STIM_END) return true;
  return (addr & ~3u) == STIR && (x.ccr & EMU_CCR_USERSETMPEND) != 0;
}

bool emu_scs_write(emu_exc &x, uint32_t addr, uint32_t value) {
  if (addr >= SYSTICK_FIRST && addr <= SYSTICK_LAST) return emu_systick_write(x, addr, value);
  if (addr == ICTR && !v6(x)) {
    // read-only
  } else if (addr >= NVIC_ISER && addr < NVIC_IPR) {
    const uint32_t word = (addr - NVIC_ISER) % 0x80 / 4;
    const uint32_t block = (addr - NVIC_ISER) / 0x80;
    const uint32_t bits = value & irq_word_mask(x, word);
    for (uint32_t i = 0; i < 32; ++i) {
      if ((bits >> i & 1u) == 0) continue;
      const uint32_t irq = word * 32 + i;
      if (block == 0) x.enabled.set(irq);
      if (block == 1) x.enabled.reset(irq);
      if (block == 2) x.pending.set(EMU_EXC_IRQ0 + irq);
      if (block == 3) x.pending.reset(EMU_EXC_IRQ0 + irq);
    }
    x.dirty = true;
  } else if (addr >= NVIC_IPR && addr < NVIC_IPR_END) {
    set_priority_word(x, EMU_EXC_IRQ0 + (addr - NVIC_IPR), value);
  } else if (addr == SCB_ICSR) {
    icsr_write(x, value);
  } else if (addr == SCB_VTOR) {
    if (x.has_vtor) x.vtor = value & 0xFFFFFF80u;
  } else if (addr == SCB_SCR) {
    x.scr = value & 0x16u;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND: kept, without effect
  } else if (addr == SCB_CCR) {
    const uint32_t mask = ccr_write_mask(x);
    x.ccr = (x.ccr & ~mask) | (value & mask);
  } else if (addr >= SCB_SHPR1 && addr <= SCB_SHPR3) {
    set_priority_word(x, 4 + (addr - SCB_SHPR1), value);
  } else if (addr == SCB_SHCSR) {
    shcsr_write(x, value);
  } else if (addr == SCB_MMFAR && !v6(x)) {
    x.mmfar = value;
  } else if (addr == STIR && !v6(x)) {
    emu_exc_set_pending(x, EMU_EXC_IRQ0 + (value & 0x1FF));
  } else {
    return false;
  }
  return true;
}
