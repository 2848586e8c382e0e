// SPDX-License-Identifier: MIT
// SysTick and the clock of scheduled interrupts (see exceptions.h). The counter is brought
// up to date when it is read or written and when the core reaches the count of its next
// event, never per instruction.
#include <algorithm>

#include "exceptions.h"

namespace {

constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CALIB = 0xE000E01C;
constexpr uint32_t CSR_ENABLE = 1u << 0;
constexpr uint32_t CSR_TICKINT = 1u << 1;
constexpr uint32_t CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t CSR_COUNTFLAG = 1u << 16;
constexpr uint32_t COUNTER_MASK = 0x00FFFFFF;
// No reference clock (the counter runs on the core clock) and no exact 10 ms value.
constexpr uint32_t CALIB_VALUE = 0xC0000000;

uint64_t scale(const emu_exc &x) { return std::max<uint32_t>(x.systick_scale, 1); }

}  // namespace

void emu_systick_update(emu_exc &x) {
  if ((x.st_csr & CSR_ENABLE) == 0) {
    x.st_time = x.icount;
    return;
  }
  // The clock may stand behind the counter: the core counts a block before it runs, and takes
  // the count back when an exception that falls due within the block is taken first. The
  // counter has counted those instructions already, and does not count them again when the
  // block runs after the handler.
  if (x.icount < x.st_time) return;
  uint64_t clocks = (x.icount - x.st_time) / scale(x);
  if (clocks == 0) return;
  x.st_time += clocks * scale(x);
  // Each clock counts down by one; from 0 the next clock loads the reload value. Reaching 0
  // from 1 is the event that sets COUNTFLAG and pends the exception.
  bool wrapped = false;
  if (clocks <= x.st_cvr) {
    x.st_cvr -= static_cast<uint32_t>(clocks);
    wrapped = x.st_cvr == 0;
  } else {
    wrapped = x.st_cvr != 0;
    clocks -= x.st_cvr;
    if (x.st_rvr != 0) {
      const uint64_t period = uint64_t{x.st_rvr} + 1;
      const uint64_t rest = clocks % period;
      if (clocks >= period) wrapped = true;
      x.st_cvr = rest == 0 ? 0 : static_cast<uint32_t>(period - rest);
      if (rest == 0) wrapped = true;
    } else {
      x.st_cvr = 0;
    }
  }
  if (!wrapped) return;
  x.st_csr |= CSR_COUNTFLAG;
  if ((x.st_csr & CSR_TICKINT) != 0) emu_exc_set_pending(x, EMU_EXC_SYSTICK);
}

bool emu_systick_read(emu_exc &x, uint32_t addr, uint32_t *value) {
  emu_systick_update(x);
  switch (addr) {
    case SYST_CSR:
      *value = x.st_csr | CSR_CLKSOURCE;
      x.st_csr &= ~CSR_COUNTFLAG;  // cleared by the read
      return true;
    case SYST_RVR: *value = x.st_rvr; return true;
    case SYST_CVR: *value = x.st_cvr; return true;
    case SYST_CALIB: *value = CALIB_VALUE; return true;
    default: return false;
  }
}

bool emu_systick_write(emu_exc &x, uint32_t addr, uint32_t value) {
  emu_systick_update(x);
  switch (addr) {
    case SYST_CSR:
      x.st_csr = (x.st_csr & CSR_COUNTFLAG) | (value & (CSR_ENABLE | CSR_TICKINT));
      break;
    case SYST_RVR: x.st_rvr = value & COUNTER_MASK; break;
    case SYST_CVR:  // any write clears the counter and COUNTFLAG
      x.st_cvr = 0;
      x.st_csr &= ~CSR_COUNTFLAG;
      break;
    case SYST_CALIB: break;
    default: return false;
  }
  x.st_time = x.icount;
  x.dirty = true;  // the core looks again at whether it must count
  return true;
}

bool emu_exc_clock_needed(const emu_exc &x) {
  return (x.st_csr & CSR_ENABLE) != 0 || x.next_scheduled < x.schedule.size();
}

uint64_t emu_exc_next_event(const emu_exc &x) {
  uint64_t next = UINT64_MAX;
  if (x.next_scheduled < x.schedule.size()) next = x.schedule[x.next_scheduled].at;
  if ((x.st_csr & (CSR_ENABLE | CSR_TICKINT)) == (CSR_ENABLE | CSR_TICKINT)) {
    uint64_t clocks = x.st_cvr;
    if (clocks == 0) clocks = x.st_rvr == 0 ? 0 : uint64_t{x.st_rvr} + 1;
    if (clocks != 0) next = std::min(next, x.st_time + clocks * scale(x));
  }
  return next;
}

void emu_exc_run_events(emu_exc &x) {
  emu_systick_update(x);
  while (x.next_scheduled < x.schedule.size() && x.schedule[x.next_scheduled].at <= x.icount) {
    emu_exc_set_pending(x, EMU_EXC_IRQ0 + x.schedule[x.next_scheduled].irq);
    ++x.next_scheduled;
  }
}
