// SPDX-License-Identifier: MIT
#include "corvek_target.h"

#include <algorithm>
#include <cstring>

#include "flash_geometry.h"
#include "flashing.h"
#include "logging.h"
#include "thumb_store.h"

CORVEK_LOG_TAG("corvek_target.cpp");

namespace {

// The largest piece of one memory command: the adapter's data buffer holds far more, and a
// few KiB keep each command's round trip short. The backend's transfer limits (corvek_limits)
// may make the pieces smaller; byte writes move as many bytes as its limit allows.
constexpr uint32_t MEM_CHUNK = 0x1000;
constexpr uint32_t FPB_V1_CODE_LIMIT = 0x20000000;

gdb_corvek_target &self(void *target) { return *static_cast<gdb_corvek_target *>(target); }

// ---------------------------------------------------------------------------------------------
// Registers and memory

// The SRAM area of the Cortex-M memory map: no flash, flash controller or debug register of
// any supported chip lies in it, so that writes there cannot change what flash reads return.
constexpr uint64_t SRAM_AREA_START = 0x20000000;
constexpr uint64_t SRAM_AREA_END = 0x40000000;
constexpr uint32_t XPSR_IPSR = 0x1FF;

void drop_flash(gdb_corvek_target &t) {
  std::fill(t.flash_line.begin(), t.flash_line.end(), false);
}

// Everything kept of a halted core goes: it is about to run, or something changed it.
void drop_kept(gdb_corvek_target &t) {
  drop_flash(t);
  t.pc_code_len = 0;
  t.regs_valid = false;
  t.halted = false;
}

int32_t read_regs(void *target, std::span<uint32_t, GDB_REG_COUNT> regs) {
  gdb_corvek_target &t = self(target);
  if (t.regs_valid) {
    std::copy(t.regs.begin(), t.regs.end(), regs.begin());
    return 0;
  }
  corvek_regs all{};
  if (CORVEK_BACKEND_CALL(t.sl, corvek_read_all_regs, &all) != 0) return -1;
  std::copy(std::begin(all.r), std::end(all.r), regs.begin());
  regs[16] = all.xpsr;
  regs[17] = all.main_sp;
  regs[18] = all.process_sp;
  // PRIMASK, BASEPRI, FAULTMASK and CONTROL: the bytes of the adapter's special-register word
  // (register 20), PRIMASK in the lowest.
  for (uint32_t i = 0; i < 4; ++i) regs[GDB_REG_PRIMASK + i] = all.rw2 >> (8 * i) & 0xFF;
  if (t.halted) {
    std::copy(regs.begin(), regs.end(), t.regs.begin());
    t.regs_valid = true;
  }
  return 0;
}

int32_t write_reg(void *target, uint32_t index, uint32_t value) {
  if (index >= GDB_REG_COUNT) return -1;
  corvek *sl = self(target).sl;
  self(target).regs_valid = false;
  if (index < GDB_REG_PRIMASK) {
    return CORVEK_BACKEND_CALL(sl, corvek_write_reg, value, static_cast<int32_t>(index));
  }
  corvek_regs all{};
  if (CORVEK_BACKEND_CALL(sl, corvek_read_reg, CORVEK_REG_RW2, &all) != 0) return -1;
  const uint32_t shift = 8 * (index - GDB_REG_PRIMASK);
  const uint32_t word = (all.rw2 & ~(0xFFu << shift)) | (value & 0xFF) << shift;
  return CORVEK_BACKEND_CALL(sl, corvek_write_reg, word, CORVEK_REG_RW2);
}

// Word reads cover the asked bytes; the words' extra bytes are dropped.
int32_t read_direct(corvek *sl, uint32_t addr, std::span<uint8_t> out) {
  const uint32_t chunk = std::min(MEM_CHUNK, corvek_limits(sl).read_mem32 & ~3u);
  if (chunk == 0) return out.empty() ? 0 : -1;
  uint64_t at = addr;
  const uint64_t end = static_cast<uint64_t>(addr) + out.size();
  while (at < end) {
    const uint64_t word = at & ~3ULL;
    const uint64_t stop = std::min<uint64_t>((end + 3) & ~3ULL, word + chunk);
    const auto len = static_cast<uint32_t>(stop - word);
    if (corvek_read_mem32(sl, static_cast<uint32_t>(word), len) != 0) return -1;
    const uint64_t take = std::min(stop, end) - at;
    memcpy(out.data() + (at - addr), sl->data_buf + (at - word), take);
    at += take;
  }
  return 0;
}

bool in_flash(const gdb_corvek_target &t, uint32_t addr, size_t len) {
  const corvek *sl = t.sl;
  return sl->flash_size != 0 && addr >= sl->flash_base &&
         uint64_t{addr} - sl->flash_base + len <= sl->flash_size;
}

// Flash through the lines kept while halted: the missing ones are read, consecutive ones
// in one read, and then the bytes come from the lines.
int32_t read_flash_kept(gdb_corvek_target &t, uint32_t addr, std::span<uint8_t> out) {
  const corvek *sl = t.sl;
  const size_t lines = (sl->flash_size + FLASH_CACHE_LINE - 1) / FLASH_CACHE_LINE;
  if (t.flash_line.size() != lines || t.flash_cache.size() != sl->flash_size) {
    t.flash_line.assign(lines, false);
    t.flash_cache.assign(sl->flash_size, 0);
  }
  const size_t offset = addr - sl->flash_base;
  const size_t last = (offset + out.size() - 1) / FLASH_CACHE_LINE;
  for (size_t line = offset / FLASH_CACHE_LINE; line <= last;) {
    if (t.flash_line[line]) {
      ++line;
      continue;
    }
    size_t end = line;
    while (end <= last && !t.flash_line[end]) ++end;
    const size_t from = line * FLASH_CACHE_LINE;
    const size_t to = std::min<size_t>(end * FLASH_CACHE_LINE, sl->flash_size);
    if (read_direct(t.sl, static_cast<uint32_t>(sl->flash_base + from),
                    std::span(t.flash_cache).subspan(from, to - from)) != 0) {
      return -1;
    }
    std::fill(t.flash_line.begin() + static_cast<ptrdiff_t>(line),
              t.flash_line.begin() + static_cast<ptrdiff_t>(end), true);
    line = end;
  }
  std::copy_n(t.flash_cache.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return 0;
}

// Reads of flash while the core is halted are served from the lines kept since it halted:
// flash changes only by a load, a write outside the SRAM or the firmware's own run.
int32_t read_mem(void *target, uint32_t addr, std::span<uint8_t> out) {
  gdb_corvek_target &t = self(target);
  int32_t status = 0;
  if (t.halted && !out.empty() && in_flash(t, addr, out.size())) {
    status = read_flash_kept(t, addr, out);
  } else {
    status = read_direct(t.sl, addr, out);
  }
  // A read of the instruction at the PC: its bytes for the next step's look.
  const uint32_t pc = t.regs[GDB_REG_PC];
  if (status == 0 && t.halted && t.regs_valid && pc >= addr &&
      uint64_t{pc} + 2 <= uint64_t{addr} + out.size()) {
    t.pc_code_len = static_cast<uint32_t>(std::min<uint64_t>(4, uint64_t{addr} + out.size() - pc));
    std::copy_n(out.begin() + (pc - addr), t.pc_code_len, t.pc_code.begin());
    t.pc_code_at = pc;
  }
  return status;
}

// The two half-words at addr from the flash lines kept; false when they are not there.
bool kept_halfwords(const gdb_corvek_target &t, uint32_t addr, uint16_t *hw1, uint16_t *hw2) {
  if (addr % 2 != 0 || !in_flash(t, addr, 4) || t.flash_line.empty()) return false;
  const size_t offset = addr - t.sl->flash_base;
  if (!t.flash_line[offset / FLASH_CACHE_LINE] || !t.flash_line[(offset + 3) / FLASH_CACHE_LINE]) {
    return false;
  }
  const uint8_t *p = t.flash_cache.data() + offset;
  *hw1 = static_cast<uint16_t>(p[0] | p[1] << 8);
  *hw2 = static_cast<uint16_t>(p[2] | p[3] << 8);
  return true;
}

// The instruction at the PC: from the flash lines kept, else from the client's read of it
// during this stop (a 32-bit one needs both half-words).
bool instruction_at_pc(const gdb_corvek_target &t, uint16_t *hw1, uint16_t *hw2) {
  const uint32_t pc = t.regs[GDB_REG_PC];
  if (kept_halfwords(t, pc, hw1, hw2)) return true;
  if (t.pc_code_len < 2 || t.pc_code_at != pc) return false;
  *hw1 = static_cast<uint16_t>(t.pc_code[0] | t.pc_code[1] << 8);
  *hw2 = static_cast<uint16_t>(t.pc_code[2] | t.pc_code[3] << 8);
  return !thumb_is_32bit(*hw1) || t.pc_code_len == 4;
}

int32_t write_bytes(corvek *sl, uint32_t addr, std::span<const uint8_t> data) {
  const uint32_t chunk = corvek_limits(sl).write_mem8;
  if (chunk == 0) return data.empty() ? 0 : -1;
  for (size_t done = 0; done < data.size();) {
    const auto len = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - done));
    memcpy(sl->data_buf, data.data() + done, len);
    if (CORVEK_BACKEND_CALL(sl, corvek_write_mem8, static_cast<uint32_t>(addr + done), len) != 0)
      return -1;
    done += len;
  }
  return 0;
}

// Words where the address allows, bytes at an unaligned start or end. A write anywhere but
// the SRAM may reach the flash controller or the core's debug registers: what was kept of
// the halted core goes.
int32_t write_mem(void *target, uint32_t addr, std::span<const uint8_t> data) {
  gdb_corvek_target &t = self(target);
  corvek *sl = t.sl;
  const uint64_t end = uint64_t{addr} + data.size();
  if (!data.empty() && (sl->sram_size == 0 || addr < sl->sram_base ||
                        end > uint64_t{sl->sram_base} + sl->sram_size)) {
    drop_kept(t);
  }
  t.pc_code_len = 0;
  const uint32_t chunk = std::min(MEM_CHUNK, corvek_limits(sl).write_mem32 & ~3u);
  const size_t head = std::min<size_t>((4 - addr % 4) % 4, data.size());
  if (write_bytes(sl, addr, data.first(head)) != 0) return -1;
  size_t done = head;
  while (data.size() - done >= 4) {
    if (chunk == 0) return -1;
    const auto len = static_cast<uint32_t>(std::min<size_t>(chunk, (data.size() - done) & ~3u));
    memcpy(sl->data_buf, data.data() + done, len);
    if (CORVEK_BACKEND_CALL(sl, corvek_write_mem32, static_cast<uint32_t>(addr + done), len) != 0)
      return -1;
    done += len;
  }
  return write_bytes(sl, static_cast<uint32_t>(addr + done), data.subspan(done));
}

// ---------------------------------------------------------------------------------------------
// Run control

int32_t read_dhcsr(corvek *sl, uint32_t *dhcsr) {
  return corvek_read_debug32(sl, CORTEX_M_DHCSR, dhcsr);
}

int32_t halt(void *target) {
  corvek *sl = self(target).sl;
  self(target).regs_valid = false;
  if (CORVEK_BACKEND_CALL(sl, corvek_force_debug) != 0) return -1;
  sl->core_state = CORE_HALTED;
  return 0;
}

// The exceptions a fault's vector catch halts in: HardFault, MemManage, BusFault, UsageFault
// and the secure fault. The reset's catch halts in thread mode, on the reset vector.
bool in_fault_exception(uint32_t xpsr) {
  const uint32_t ipsr = xpsr & XPSR_IPSR;
  return ipsr >= 3 && ipsr <= 7;
}

uint32_t comparator_address(uint32_t i, uint32_t offset) {
  return DWT_COMP0 + DWT_STRIDE * i + offset;
}

// The watchpoint that a halt with DFSR.DWTTRAP came from: the first one whose comparator
// shows MATCHED (reading FUNCTION clears it), else the only one set.
void find_watch_hit(gdb_corvek_target &t, gdb_stop_state *state) {
  const dwt_comparator *only = nullptr;
  uint32_t set = 0;
  for (uint32_t i = 0; i < t.dwt_count; ++i) {
    const dwt_comparator &c = t.dwt[i];
    if (!c.used || !c.first) continue;
    ++set;
    only = &c;
    uint32_t function = 0;
    if (corvek_read_debug32(t.sl, comparator_address(i, DWT_FUNCTION_OFFSET), &function) == 0 &&
        (function & DWT_FUNCTION_MATCHED) != 0) {
      state->watch = c.kind;
      state->watch_addr = c.addr;
      return;
    }
  }
  if (set == 1) {
    state->watch = only->kind;
    state->watch_addr = only->addr;
  }
}

// Clears the sticky halt reasons so that the next stop shows only its own.
void clear_stop_reasons(corvek *sl) {
  if (corvek_write_debug32(sl, CORTEX_M_DFSR, CORTEX_M_DFSR_ALL) != 0) {
    WLOG("cannot clear the debug fault status\n");
  }
}

bool watch_armed(const gdb_corvek_target &t) {
  return std::any_of(t.dwt.begin(), t.dwt.begin() + t.dwt_count,
                     [](const dwt_comparator &c) { return c.used; });
}

// After a plain step the halt reasons need no look: the step halted the core unless the PC
// stayed (a BKPT), an exception came in, a watchpoint is armed, or the instruction may have
// written outside the SRAM (a reset request, a debug register). The registers are read
// here and kept for the stop reply.
bool plain_step_halt(gdb_corvek_target &t) {
  if (!t.stepping || !t.step_known || t.step_stores || watch_armed(t)) return false;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  if (read_regs(&t, regs) != 0) return false;
  if ((regs[16] & XPSR_IPSR) != t.step_ipsr) {
    drop_flash(t);  // the exception's entry stacked a frame, which is a write
    return false;
  }
  return regs[GDB_REG_PC] != t.step_pc;
}

// The exception numbers that a vector catch halts on: the faults (and, on ARMv8-M, the
// secure fault); in thread mode or an interrupt's handler no catch can have halted the core.
bool in_fault_handler(uint32_t xpsr) {
  const uint32_t ipsr = xpsr & XPSR_IPSR;
  return ipsr >= 2 && ipsr < 16;
}

bool at_hw_breakpoint(const gdb_corvek_target &t, uint32_t pc) {
  const bool v1 = t.fpb_revision == 0;
  const uint32_t key = v1 ? pc & ~3u : pc;
  const uint8_t half = v1 ? static_cast<uint8_t>((pc & 2) != 0 ? 2 : 1) : 1;
  return std::any_of(t.fpb.begin(), t.fpb.begin() + t.fpb_count, [&](const fpb_comparator &c) {
    return (c.halves & half) != 0 && c.addr == key;
  });
}

// A halt after a run at one of the comparators' addresses, outside a fault handler, with no
// watchpoint armed, is that breakpoint: its reasons need no look (they are cleared before
// the next run). The registers are read here and kept for the stop reply.
bool breakpoint_halt(gdb_corvek_target &t) {
  if (t.stepping || t.fpb_count == 0 || watch_armed(t)) return false;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  if (read_regs(&t, regs) != 0) return false;
  return !in_fault_handler(regs[16]) && at_hw_breakpoint(t, regs[GDB_REG_PC]);
}

// A halt by a vector catch in a fault's handler stopped on a fault (the catch of the fault or
// of the hard fault it escalated to), not on a debug event. The handler's exception number
// tells it on every core (ARMv6-M has no fault status registers), and the registers read for
// it serve the stop reply, so the look costs no adapter command of its own.
bool stopped_on_fault(gdb_corvek_target &t, uint32_t dfsr) {
  if ((dfsr & CORTEX_M_DFSR_VCATCH) == 0) return false;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  return read_regs(&t, regs) == 0 && in_fault_exception(regs[16]);
}

int32_t poll(void *target, gdb_stop_state *state) {
  gdb_corvek_target &t = self(target);
  corvek *sl = t.sl;
  uint32_t dhcsr = 0;
  if (read_dhcsr(sl, &dhcsr) != 0) return -1;
  state->signal = GDB_SIGTRAP;
  state->halted = (dhcsr & CORTEX_M_DHCSR_S_HALT) != 0;
  if (state->halted) t.halted = true;
  if (!state->halted && (dhcsr & CORTEX_M_DHCSR_S_LOCKUP) != 0) {
    // A core locked up by a fault runs no more; halt it so that its state can be read.
    t.stepping = false;
    drop_flash(t);
    if (halt(target) != 0) return -1;
    state->halted = true;
    state->signal = GDB_SIGSEGV;
  } else if (state->halted && plain_step_halt(t)) {
    state->breakpoint = false;
  } else if (state->halted && breakpoint_halt(t)) {
    state->breakpoint = true;
    t.reasons_unread = true;
  } else if (state->halted) {
    uint32_t dfsr = 0;
    if (corvek_read_debug32(sl, CORTEX_M_DFSR, &dfsr) != 0) dfsr = 0;
    // The reasons are sticky: cleared once read, so that the next stop shows only its own
    // (HALTED, which every halt and step sets, may stay).
    if ((dfsr & CORTEX_M_DFSR_ALL & ~CORTEX_M_DFSR_HALTED) != 0) clear_stop_reasons(sl);
    t.reasons_unread = false;
    state->breakpoint = (dfsr & CORTEX_M_DFSR_BKPT) != 0;
    if (stopped_on_fault(t, dfsr)) {
      state->signal = GDB_SIGSEGV;
    } else if ((dfsr & CORTEX_M_DFSR_DWTTRAP) != 0) {
      find_watch_hit(t, state);
    }
  }
  if (state->halted) {
    sl->core_state = CORE_HALTED;
    t.halted = true;
    t.stepping = false;
  }
  return 0;
}

// DHCSR with the core kept halted, interrupts masked or not. C_MASKINTS may change only
// while the core is halted, so it is set before a step and cleared before a run.
int32_t set_step_mask(gdb_corvek_target &t, bool masked) {
  if (t.step_masked == masked) return 0;
  const uint32_t value = CORTEX_M_DHCSR_HALT | (masked ? CORTEX_M_DHCSR_C_MASKINTS : 0);
  if (corvek_write_debug32(t.sl, CORTEX_M_DHCSR, value) != 0) return -1;
  t.step_masked = masked;
  return 0;
}

int32_t run(void *target) {
  gdb_corvek_target &t = self(target);
  corvek *sl = t.sl;
  if (set_step_mask(t, false) != 0) WLOG("cannot unmask interrupts after a step\n");
  drop_kept(t);
  t.stepping = false;
  if (t.reasons_unread) clear_stop_reasons(sl);
  t.reasons_unread = false;
  if (CORVEK_BACKEND_CALL(sl, corvek_run) != 0) return -1;
  sl->core_state = CORE_RUNNING;
  return 0;
}

// A single step with interrupts masked, so that it never lands in a handler. The halt
// reasons of the previous stop were cleared when the poll read them.
//
// The flash lines kept stay when the instruction, read from them, writes nothing outside the
// SRAM area (its registers from the stop); any other step drops them.
int32_t step(void *target) {
  gdb_corvek_target &t = self(target);
  if (set_step_mask(t, true) != 0) WLOG("cannot mask interrupts for a step\n");
  t.step_known = t.regs_valid && t.halted;
  t.step_stores = true;
  uint16_t hw1 = 0;
  uint16_t hw2 = 0;
  if (t.step_known) {
    t.step_pc = t.regs[GDB_REG_PC];
    t.step_ipsr = t.regs[16] & XPSR_IPSR;
    if (instruction_at_pc(t, &hw1, &hw2)) {
      const thumb_store st = thumb_store_of(hw1, hw2, std::span(t.regs).first<16>());
      t.step_stores =
          st.kind == THUMB_STORE_ANY ||
          (st.kind == THUMB_STORE_WINDOW && (st.lo < SRAM_AREA_START || st.hi > SRAM_AREA_END));
    }
  }
  if (t.step_stores) drop_flash(t);
  t.pc_code_len = 0;
  t.regs_valid = false;
  t.halted = false;
  t.stepping = true;
  return CORVEK_BACKEND_CALL(t.sl, corvek_step);
}

// ---------------------------------------------------------------------------------------------
// Breakpoint unit

uint32_t comparator_value(const gdb_corvek_target &t, const fpb_comparator &c) {
  if (c.halves == 0) return 0;
  return cortex_m_fpb_comparator(t.fpb_revision, c.addr, c.halves);
}

int32_t write_comparator(gdb_corvek_target &t, size_t i) {
  return corvek_write_debug32(t.sl, CORTEX_M_FP_COMP0 + 4 * static_cast<uint32_t>(i),
                              comparator_value(t, t.fpb[i]));
}

// Enables the unit and writes every comparator from the record.
int32_t fpb_sync(gdb_corvek_target &t) {
  if (t.fpb_count == 0) return 0;
  if (corvek_write_debug32(t.sl, CORTEX_M_FP_CTRL, CORTEX_M_FP_CTRL_ENABLE) != 0) return -1;
  for (size_t i = 0; i < t.fpb_count; ++i) {
    if (write_comparator(t, i) != 0) return -1;
  }
  return 0;
}

int32_t fpb_probe(gdb_corvek_target &t) {
  uint32_t ctrl = 0;
  t.fpb_count = 0;
  t.fpb = {};
  if (corvek_read_debug32(t.sl, CORTEX_M_FP_CTRL, &ctrl) != 0) return -1;
  const uint32_t count = cortex_m_fpb_code_comparators(ctrl);
  t.fpb_count = std::min(count, FPB_MAX_COMPARATORS);
  t.fpb_revision = cortex_m_fpb_revision(ctrl);
  DLOG("breakpoint unit revision %u with %u code comparators\n", t.fpb_revision + 1, count);
  return fpb_sync(t);
}

int32_t hw_breakpoint(void *target, uint32_t addr, bool insert) {
  gdb_corvek_target &t = self(target);
  const bool v1 = t.fpb_revision == 0;
  if (addr % 2 != 0 || (v1 && addr >= FPB_V1_CODE_LIMIT)) return -1;
  const uint32_t key = v1 ? addr & ~3u : addr;
  const uint8_t half = v1 ? static_cast<uint8_t>((addr & 2) != 0 ? 2 : 1) : 1;
  const auto used = std::span(t.fpb).first(t.fpb_count);
  auto it = std::find_if(used.begin(), used.end(),
                         [&](const fpb_comparator &c) { return c.halves != 0 && c.addr == key; });
  if (!insert) {
    if (it == used.end()) return 0;
    it->halves = static_cast<uint8_t>(it->halves & ~half);
    return write_comparator(t, static_cast<size_t>(it - used.begin()));
  }
  if (it == used.end()) {
    it = std::find_if(used.begin(), used.end(),
                      [](const fpb_comparator &c) { return c.halves == 0; });
    if (it == used.end()) return -1;
    it->addr = key;
  }
  it->halves = static_cast<uint8_t>(it->halves | half);
  return write_comparator(t, static_cast<size_t>(it - used.begin()));
}

// ---------------------------------------------------------------------------------------------
// Data watchpoint unit

int32_t write_dwt(corvek *sl, uint32_t i, const dwt_setting &v, bool with_mask) {
  // FUNCTION last when arming, first when disarming, so that no half-set comparator halts.
  if (v.function == 0 &&
      corvek_write_debug32(sl, comparator_address(i, DWT_FUNCTION_OFFSET), 0) != 0) {
    return -1;
  }
  if (corvek_write_debug32(sl, comparator_address(i, 0), v.comp) != 0) return -1;
  if (with_mask && corvek_write_debug32(sl, comparator_address(i, DWT_MASK_OFFSET), v.mask) != 0) {
    return -1;
  }
  if (v.function == 0) return 0;
  return corvek_write_debug32(sl, comparator_address(i, DWT_FUNCTION_OFFSET), v.function);
}

// Enables the unit (DEMCR.TRCENA), counts its comparators, finds how far MASK reaches, and
// turns every comparator off: a previous session may have left some set.
int32_t dwt_probe(gdb_corvek_target &t) {
  corvek *sl = t.sl;
  t.dwt_count = 0;
  t.dwt = {};
  uint32_t cpuid = 0;
  uint32_t demcr = 0;
  uint32_t ctrl = 0;
  if (corvek_read_debug32(sl, CORTEX_M_CPUID, &cpuid) != 0 ||
      corvek_read_debug32(sl, CORTEX_M_DEMCR, &demcr) != 0 ||
      corvek_write_debug32(sl, CORTEX_M_DEMCR, demcr | CORTEX_M_DEMCR_TRCENA) != 0 ||
      corvek_read_debug32(sl, DWT_CTRL, &ctrl) != 0) {
    return -1;
  }
  t.dwt_architecture = dwt_arch_for_cpuid(cpuid);
  const uint32_t count = std::min(ctrl >> 28, DWT_MAX_COMPARATORS);
  const bool has_mask = t.dwt_architecture != DWT_ARCH_V8M;
  for (uint32_t i = 0; i < count; ++i) {
    if (write_dwt(sl, i, {0, 0, 0}, has_mask) != 0) return -1;
  }
  t.dwt_max_mask = 0;
  if (has_mask && count > 0) {
    uint32_t mask = 0;
    if (corvek_write_debug32(sl, comparator_address(0, DWT_MASK_OFFSET), 0x1F) != 0 ||
        corvek_read_debug32(sl, comparator_address(0, DWT_MASK_OFFSET), &mask) != 0 ||
        corvek_write_debug32(sl, comparator_address(0, DWT_MASK_OFFSET), 0) != 0) {
      return -1;
    }
    t.dwt_max_mask = mask & 0x1F;
  }
  t.dwt_count = count;
  DLOG("data watchpoint unit (ARMv%c-M) with %u comparators, masks up to %u bits\n",
       t.dwt_architecture == DWT_ARCH_V6M   ? '6'
       : t.dwt_architecture == DWT_ARCH_V7M ? '7'
                                            : '8',
       count, t.dwt_max_mask);
  return 0;
}

// The first free comparator (of an even index and the one above it, for two); -1 for none.
int32_t free_comparators(const gdb_corvek_target &t, uint32_t count) {
  for (uint32_t i = 0; i + count <= t.dwt_count; i += count) {
    if (!t.dwt[i].used && (count == 1 || !t.dwt[i + 1].used)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t remove_watchpoint(gdb_corvek_target &t, gdb_watch_kind kind, uint32_t addr, uint32_t len) {
  for (uint32_t i = 0; i < t.dwt_count; ++i) {
    dwt_comparator &c = t.dwt[i];
    if (!c.used || !c.first || c.kind != kind || c.addr != addr || c.len != len) continue;
    const bool has_mask = t.dwt_architecture != DWT_ARCH_V8M;
    int32_t status = 0;
    for (uint32_t j = i; j < t.dwt_count && t.dwt[j].used && (j == i || !t.dwt[j].first); ++j) {
      if (write_dwt(t.sl, j, {0, 0, 0}, has_mask) != 0) status = -1;
      t.dwt[j] = {};
    }
    return status;
  }
  return 0;  // not there: already out
}

int32_t watchpoint(void *target, gdb_watch_kind kind, uint32_t addr, uint32_t len, bool insert) {
  gdb_corvek_target &t = self(target);
  if (!insert) return remove_watchpoint(t, kind, addr, len);
  dwt_program program;
  if (dwt_encode(t.dwt_architecture, t.dwt_max_mask, kind, addr, len, &program) != 0) {
    ILOG("a watchpoint of %u bytes at 0x%08x does not fit the data watchpoint unit\n", len, addr);
    return -1;
  }
  const int32_t at = free_comparators(t, program.count);
  if (at < 0) {
    ILOG("no free comparator of the data watchpoint unit for 0x%08x\n", addr);
    return -1;
  }
  const auto first = static_cast<uint32_t>(at);
  const bool has_mask = t.dwt_architecture != DWT_ARCH_V8M;
  for (uint32_t k = 0; k < program.count; ++k) {
    uint32_t back = 0;
    const uint32_t i = first + k;
    // A comparator that does not keep what it was given (a limit it does not have) refuses.
    if (write_dwt(t.sl, i, program.regs[k], has_mask) != 0 ||
        corvek_read_debug32(t.sl, comparator_address(i, DWT_FUNCTION_OFFSET), &back) != 0 ||
        (back & 0xFFF) != (program.regs[k].function & 0xFFF)) {
      for (uint32_t j = first; j <= i; ++j) (void)write_dwt(t.sl, j, {0, 0, 0}, has_mask);
      return -1;
    }
  }
  for (uint32_t k = 0; k < program.count; ++k) {
    t.dwt[first + k] = {true, k == 0, kind, addr, len};
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Attach and reset

int32_t attach(void *target) {
  gdb_corvek_target &t = self(target);
  if (halt(target) != 0) return -1;
  const bool halted = cortex_m_wait_halt(t.sl, CORTEX_M_HALT_TIMEOUT_MS) == 0;
  if (!halted) WLOG("the core does not show that it halted\n");
  if (fpb_probe(t) != 0) WLOG("the breakpoint unit cannot be used: hardware breakpoints off\n");
  if (dwt_probe(t) != 0) WLOG("the data watchpoint unit cannot be used: watchpoints off\n");
  clear_stop_reasons(t.sl);  // what an earlier session left
  t.reasons_unread = false;
  t.step_masked = true;  // unknown: cleared before the first run
  t.flash_line.clear();  // the flash may have changed between sessions
  t.flash_cache.clear();
  t.regs_valid = false;
  t.stepping = false;
  t.halted = halted;  // nothing is kept of a core not seen halted
  return 0;
}

int32_t reset(void *target, bool halt_after) {
  gdb_corvek_target &t = self(target);
  drop_kept(t);
  t.stepping = false;
  if (corvek_reset(t.sl, halt_after ? RESET_SYSRESETREQ_HALT : RESET_SYSRESETREQ) != 0) return -1;
  // The reset may clear the breakpoint unit; the client's breakpoints stay in.
  if (fpb_sync(t) != 0) WLOG("cannot restore the hardware breakpoints after the reset\n");
  if (halt_after) {
    t.sl->core_state = CORE_HALTED;
    t.halted = true;
    return 0;
  }
  return run(target);
}

// ---------------------------------------------------------------------------------------------
// Flash loading

// The byte range [addr, addr + len) of the flash as offsets; false outside it.
bool flash_offsets(gdb_corvek_target &t, uint32_t addr, uint64_t len, size_t *offset) {
  const corvek *sl = t.sl;
  if (addr < sl->flash_base || addr - sl->flash_base + len > sl->flash_size) return false;
  if (t.image.size() != sl->flash_size) {
    t.image.assign(sl->flash_size, 0xFF);
    t.marks.assign(sl->flash_size, 0);
  }
  *offset = addr - sl->flash_base;
  return true;
}

void mark(gdb_corvek_target &t, size_t offset, size_t len, uint8_t what) {
  for (size_t i = offset; i < offset + len; ++i) t.marks[i] |= what;
}

int32_t flash_erase(void *target, uint32_t addr, uint32_t len) {
  gdb_corvek_target &t = self(target);
  size_t offset = 0;
  if (!flash_offsets(t, addr, len, &offset)) return -1;
  mark(t, offset, len, FLASH_MARK_ERASE);
  return 0;
}

int32_t flash_write(void *target, uint32_t addr, std::span<const uint8_t> data) {
  gdb_corvek_target &t = self(target);
  size_t offset = 0;
  if (!flash_offsets(t, addr, data.size(), &offset)) return -1;
  std::copy(data.begin(), data.end(), t.image.begin() + static_cast<ptrdiff_t>(offset));
  mark(t, offset, data.size(), FLASH_MARK_WRITE);
  return 0;
}

// Calls fn(offset, length) for every run of bytes carrying `what`.
template <typename Fn>
int32_t for_runs(const std::vector<uint8_t> &marks, uint8_t what, Fn fn) {
  for (size_t i = 0; i < marks.size();) {
    if ((marks[i] & what) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < marks.size() && (marks[end] & what) != 0) ++end;
    if (fn(i, end - i) != 0) return -1;
    i = end;
  }
  return 0;
}

// Erases the units that the load asked to erase and wrote nothing into: the write below
// erases only the units that it programs.
int32_t erase_unwritten_units(const gdb_corvek_target &t, flash_target *ft) {
  const uint32_t base = t.sl->flash_base;
  for (size_t at = 0; at < t.marks.size();) {
    flash_unit unit{};
    if (flash_unit_at(&ft->geometry, base + static_cast<uint32_t>(at), &unit) != 0) {
      ELOG("0x%08zx lies in no erase unit of the flash\n", base + at);
      return -1;
    }
    const size_t end = std::min(t.marks.size(), size_t{unit.address - base} + unit.size);
    uint8_t seen = 0;
    for (size_t i = at; i < end; ++i) seen |= t.marks[i];
    if (seen == FLASH_MARK_ERASE && flash_erase_range(ft, unit.address, unit.size) != 0) {
      return -1;
    }
    at = end;
  }
  return 0;
}

// The whole load in one write through the flash module, as the flash tool writes an image:
// every unit that the written bytes touch erased, programmed, verified, locked again.
int32_t program_load(const gdb_corvek_target &t, flash_target *ft) {
  const uint32_t base = t.sl->flash_base;
  std::vector<flash_segment> segments;
  (void)for_runs(t.marks, FLASH_MARK_WRITE, [&](size_t at, size_t len) {
    segments.push_back({base + static_cast<uint32_t>(at), std::span(t.image).subspan(at, len)});
    return 0;
  });
  if (erase_unwritten_units(t, ft) != 0) return -1;
  if (segments.empty()) return 0;
  return ::flash_write(ft, segments, {false, true});
}

int32_t flash_done(void *target) {
  gdb_corvek_target &t = self(target);
  if (t.image.empty()) return 0;
  drop_kept(t);
  flash_target ft{};
  int32_t status = flash_attach(&ft, t.sl, 0);
  ft.keep_sram = true;  // GDB has written the RAM sections already
  if (status == 0) status = program_load(t, &ft);
  t.image.clear();
  t.marks.clear();
  if (status != 0) ELOG("loading the flash failed\n");
  return status;
}

}  // namespace

const gdb_target_ops gdb_corvek_ops = {
    attach, read_regs, write_reg,     read_mem,   write_mem,   run,         step,       halt,
    poll,   reset,     hw_breakpoint, watchpoint, flash_erase, flash_write, flash_done,
};

namespace {

bool overlaps_any(std::span<const gdb_region> have, const gdb_region &r) {
  return std::any_of(have.begin(), have.end(), [&](const gdb_region &o) {
    return r.start < uint64_t{o.start} + o.length && o.start < uint64_t{r.start} + r.length;
  });
}

// Adds a region unless it is empty, leaves the address space or overlaps one already there:
// the client drops a map with overlapping regions.
void add_region(std::span<gdb_region> out, size_t *n, const gdb_region &r) {
  if (r.length == 0 || *n == out.size()) return;
  if (uint64_t{r.start} + r.length > 0x100000000ULL) return;
  if (overlaps_any(out.first(*n), r)) return;
  out[(*n)++] = r;
}

}  // namespace

size_t gdb_corvek_regions(const corvek *sl, std::span<gdb_region> out) {
  size_t n = 0;
  // Flash with its erase units: pages, or sectors of several sizes.
  // The layout of the family's row, from the page size and flags that identification made.
  flash_geometry geometry{};
  const chip_params *chip = sl->chip_id != 0 ? find_chip_params(sl->chip_id) : nullptr;
  flash_layout_params p = flash_layout_params_of(chip, sl->flash_size);
  if (sl->flash_pagesize != 0) p.page_size = sl->flash_pagesize;
  p.chip_flags = static_cast<int32_t>(sl->chip_flags);
  if (chip != nullptr && flash_family_geometry(&geometry, p) == 0) {
    for (uint32_t i = 0; i < geometry.region_count; ++i) {
      const flash_region &f = geometry.regions[i];
      add_region(out, &n, {GDB_REGION_FLASH, f.address, f.unit_size * f.count, f.unit_size});
    }
  } else if (sl->flash_pagesize != 0) {
    add_region(out, &n, {GDB_REGION_FLASH, sl->flash_base, sl->flash_size, sl->flash_pagesize});
  }
  add_region(out, &n, {GDB_REGION_RAM, sl->sram_base, sl->sram_size, 0});
  add_region(out, &n, {GDB_REGION_ROM, sl->bootrom_base, sl->bootrom_size, 0});
  add_region(out, &n, {GDB_REGION_RAM, 0x40000000, 0x20000000, 0});  // peripherals
  add_region(out, &n, {GDB_REGION_RAM, 0xE0000000, 0x20000000, 0});  // the core's system area
  // Option bytes in a memory of their own; where they are registers among the peripherals
  // (the sector family's OPTCR), the peripheral area already holds them.
  add_region(out, &n, {GDB_REGION_ROM, sl->option_base, sl->option_size, 0});
  // The boot alias of the flash at 0, where the vector table is fetched and where a call
  // through a null pointer lands: readable, so that a backtrace or a look at it works there.
  if (chip != nullptr && chip_flash_at_zero(*chip) && sl->flash_base != 0) {
    add_region(out, &n, {GDB_REGION_ROM, 0, std::min(sl->flash_size, sl->flash_base), 0});
  }
  return n;
}
