// SPDX-License-Identifier: MIT
#include "corvek_target.h"

#include <algorithm>
#include <cstring>

#include "flash_geometry.h"
#include "flashing.h"
#include "logging.h"

namespace {

// The largest piece of one memory command: the adapter's data buffer holds far more, and a
// few KiB keep each command's round trip short. The backend's transfer limits (corvek_limits)
// may make the pieces smaller; byte writes move as many bytes as its limit allows.
constexpr uint32_t MEM_CHUNK = 0x1000;
constexpr uint32_t FPB_V1_CODE_LIMIT = 0x20000000;
constexpr uint32_t FPB_V1_REPLACE_LOWER = 0x40000000;
constexpr uint32_t FPB_V1_REPLACE_UPPER = 0x80000000;
constexpr uint32_t FPB_V1_ADDR_MASK = 0x1FFFFFFC;
constexpr int HALT_POLLS = 50;

gdb_corvek_target &self(void *target) { return *static_cast<gdb_corvek_target *>(target); }

// Calls a backend slot that the library has no operation for; -1 when the slot is absent.
template <auto Slot, typename... Args>
int32_t call_slot(corvek *sl, const char *name, Args... args) {
  const auto entry = sl->backend != nullptr ? sl->backend->*Slot : nullptr;
  if (entry == nullptr) {
    ELOG("The adapter backend has no %s operation\n", name);
    return -1;
  }
  return entry(sl, args...);
}
#define SLOT(sl, op, ...) call_slot<&corvek_backend_ops::op>((sl), #op __VA_OPT__(, ) __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// Registers and memory

int32_t read_regs(void *target, std::span<uint32_t, GDB_REG_COUNT> regs) {
  corvek_regs all{};
  if (SLOT(self(target).sl, corvek_read_all_regs, &all) != 0) return -1;
  std::copy(std::begin(all.r), std::end(all.r), regs.begin());
  regs[16] = all.xpsr;
  regs[17] = all.main_sp;
  regs[18] = all.process_sp;
  return 0;
}

int32_t write_reg(void *target, uint32_t index, uint32_t value) {
  if (index >= GDB_REG_COUNT) return -1;
  return SLOT(self(target).sl, corvek_write_reg, value, static_cast<int32_t>(index));
}

// Word reads cover the asked bytes; the words' extra bytes are dropped.
int32_t read_mem(void *target, uint32_t addr, std::span<uint8_t> out) {
  corvek *sl = self(target).sl;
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

int32_t write_bytes(corvek *sl, uint32_t addr, std::span<const uint8_t> data) {
  const uint32_t chunk = corvek_limits(sl).write_mem8;
  if (chunk == 0) return data.empty() ? 0 : -1;
  for (size_t done = 0; done < data.size();) {
    const auto len = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - done));
    memcpy(sl->data_buf, data.data() + done, len);
    if (SLOT(sl, corvek_write_mem8, static_cast<uint32_t>(addr + done), len) != 0) return -1;
    done += len;
  }
  return 0;
}

// Words where the address allows, bytes at an unaligned start or end.
int32_t write_mem(void *target, uint32_t addr, std::span<const uint8_t> data) {
  corvek *sl = self(target).sl;
  const uint32_t chunk = std::min(MEM_CHUNK, corvek_limits(sl).write_mem32 & ~3u);
  const size_t head = std::min<size_t>((4 - addr % 4) % 4, data.size());
  if (write_bytes(sl, addr, data.first(head)) != 0) return -1;
  size_t done = head;
  while (data.size() - done >= 4) {
    if (chunk == 0) return -1;
    const auto len = static_cast<uint32_t>(std::min<size_t>(chunk, (data.size() - done) & ~3u));
    memcpy(sl->data_buf, data.data() + done, len);
    if (SLOT(sl, corvek_write_mem32, static_cast<uint32_t>(addr + done), len) != 0) return -1;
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
  if (SLOT(sl, corvek_force_debug) != 0) return -1;
  sl->core_state = CORE_HALTED;
  return 0;
}

// A core halted by a vector catch with fault status pending stopped on a fault (the catch of
// the hard fault that a fault escalates to), not on a debug event.
bool stopped_on_fault(corvek *sl) {
  uint32_t dfsr = 0;
  uint32_t cfsr = 0;
  uint32_t hfsr = 0;
  if (corvek_read_debug32(sl, CORTEX_M_DFSR, &dfsr) != 0 || (dfsr & CORTEX_M_DFSR_VCATCH) == 0) {
    return false;
  }
  return (corvek_read_debug32(sl, CORTEX_M_CFSR, &cfsr) == 0 && cfsr != 0) ||
         (corvek_read_debug32(sl, CORTEX_M_HFSR, &hfsr) == 0 && hfsr != 0);
}

int32_t poll(void *target, gdb_stop_state *state) {
  corvek *sl = self(target).sl;
  uint32_t dhcsr = 0;
  if (read_dhcsr(sl, &dhcsr) != 0) return -1;
  state->signal = GDB_SIGTRAP;
  state->halted = (dhcsr & CORTEX_M_DHCSR_S_HALT) != 0;
  if (!state->halted && (dhcsr & CORTEX_M_DHCSR_S_LOCKUP) != 0) {
    // A core locked up by a fault runs no more; halt it so that its state can be read.
    if (halt(target) != 0) return -1;
    state->halted = true;
    state->signal = GDB_SIGSEGV;
  } else if (state->halted && stopped_on_fault(sl)) {
    state->signal = GDB_SIGSEGV;
  }
  if (state->halted) sl->core_state = CORE_HALTED;
  return 0;
}

// Clears the sticky halt reasons so that the next stop shows only its own.
void clear_stop_reasons(corvek *sl) {
  if (corvek_write_debug32(sl, CORTEX_M_DFSR, CORTEX_M_DFSR_ALL) != 0) {
    WLOG("cannot clear the debug fault status\n");
  }
}

int32_t run(void *target) {
  corvek *sl = self(target).sl;
  clear_stop_reasons(sl);
  if (SLOT(sl, corvek_run) != 0) return -1;
  sl->core_state = CORE_RUNNING;
  return 0;
}

int32_t step(void *target) {
  corvek *sl = self(target).sl;
  clear_stop_reasons(sl);
  return SLOT(sl, corvek_step);
}

// ---------------------------------------------------------------------------------------------
// Breakpoint unit

uint32_t comparator_value(const gdb_corvek_target &t, const fpb_comparator &c) {
  if (c.halves == 0) return 0;
  if (t.fpb_revision != 0) return c.addr | 1;
  uint32_t value = (c.addr & FPB_V1_ADDR_MASK) | 1;
  if ((c.halves & 1) != 0) value |= FPB_V1_REPLACE_LOWER;
  if ((c.halves & 2) != 0) value |= FPB_V1_REPLACE_UPPER;
  return value;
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
  const uint32_t count = ((ctrl >> 8) & 0x70) | ((ctrl >> 4) & 0xF);
  t.fpb_count = std::min(count, FPB_MAX_COMPARATORS);
  t.fpb_revision = ctrl >> 28;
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
// Attach and reset

int32_t wait_halted(corvek *sl) {
  for (int i = 0; i < HALT_POLLS; ++i) {
    uint32_t dhcsr = 0;
    if (read_dhcsr(sl, &dhcsr) == 0 && (dhcsr & CORTEX_M_DHCSR_S_HALT) != 0) return 0;
  }
  return -1;
}

int32_t attach(void *target) {
  gdb_corvek_target &t = self(target);
  if (halt(target) != 0) return -1;
  if (wait_halted(t.sl) != 0) WLOG("the core does not show that it halted\n");
  if (fpb_probe(t) != 0) WLOG("the breakpoint unit cannot be used: hardware breakpoints off\n");
  return 0;
}

int32_t reset(void *target, bool halt_after) {
  gdb_corvek_target &t = self(target);
  if (corvek_reset(t.sl, halt_after ? RESET_SYSRESETREQ_HALT : RESET_SYSRESETREQ) != 0) return -1;
  // The reset may clear the breakpoint unit; the client's breakpoints stay in.
  if (fpb_sync(t) != 0) WLOG("cannot restore the hardware breakpoints after the reset\n");
  if (halt_after) {
    t.sl->core_state = CORE_HALTED;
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
    attach,      read_regs,   write_reg,  read_mem, write_mem,     run,
    step,        halt,        poll,       reset,    hw_breakpoint,
    nullptr,  // hardware watchpoints: refused; the client can watch by single-stepping
    flash_erase, flash_write, flash_done,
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
  flash_geometry geometry{};
  if (flash_geometry_for_id(&geometry, sl->chip_id, sl->flash_size) == 0) {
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
  return n;
}
