// SPDX-License-Identifier: MIT
#include "fake_target.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// A simulated debug target whose callbacks work on one fake_target, passed to each of them as an
// opaque pointer. Register and memory accesses go to plain arrays, while run control, breakpoint,
// watchpoint and flash calls also append a line of text to calls, so a test can check what was
// requested and in which order. Run-control callbacks record the request and change the state
// before they consult fail_all, so a failing call still leaves its trace.
fake_target &self(void *t) { return *static_cast<fake_target *>(t); }

// The bytes behind [addr, addr + len), or null outside both memories.
uint8_t *memory(fake_target &t, uint32_t addr, size_t len) {
  auto in = [&](uint32_t base, std::vector<uint8_t> &mem) -> uint8_t * {
    // Comparing offsets instead of computing addr + len keeps the test free of 32-bit wraparound.
    // With the 0x10000-byte RAM, 8 bytes at 0x2000fffc have offset 0xfffc and only 4 bytes left,
    // so the result is null.
    if (addr < base || addr - base > mem.size() || len > mem.size() - (addr - base)) return nullptr;
    return mem.data() + (addr - base);
  };
  uint8_t *p = in(fake_target::FLASH_BASE, t.flash);
  return p != nullptr ? p : in(fake_target::RAM_BASE, t.ram);
}

void note(fake_target &t, std::string text) { t.calls.push_back(std::move(text)); }

// Pads to eight digits, so 0x400 becomes "00000400"; hex_short gives "400". Expected strings in
// tests depend on this difference.
std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string hex_short(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%x", value);
  return text;
}

int32_t attach(void *t) {
  self(t).halted = true;
  return self(t).fail_all ? -1 : 0;
}

int32_t read_regs(void *t, std::span<uint32_t, GDB_REG_COUNT> regs) {
  if (self(t).fail_all) return -1;
  std::copy(self(t).regs.begin(), self(t).regs.end(), regs.begin());
  return 0;
}

int32_t write_reg(void *t, uint32_t index, uint32_t value) {
  if (self(t).fail_all || index >= GDB_REG_COUNT) return -1;
  self(t).regs[index] = value;
  return 0;
}

int32_t read_mem(void *t, uint32_t addr, std::span<uint8_t> out) {
  const uint8_t *p = memory(self(t), addr, out.size());
  if (self(t).fail_all || p == nullptr) return -1;
  std::copy_n(p, out.size(), out.begin());
  return 0;
}

int32_t write_mem(void *t, uint32_t addr, std::span<const uint8_t> data) {
  uint8_t *p = memory(self(t), addr, data.size());
  if (self(t).fail_all || p == nullptr) return -1;
  std::copy(data.begin(), data.end(), p);
  return 0;
}

int32_t run(void *t) {
  note(self(t), "run");
  self(t).halted = false;
  return self(t).fail_all ? -1 : 0;
}

int32_t step(void *t) {
  note(self(t), "step");
  self(t).regs[GDB_REG_PC] += 2;
  return self(t).fail_all ? -1 : 0;
}

int32_t halt(void *t) {
  note(self(t), "halt");
  self(t).halted = true;
  return self(t).fail_all ? -1 : 0;
}

int32_t poll(void *t, gdb_stop_state *state) {
  fake_target &f = self(t);
  if (f.fail_all) return -1;
  // The count drops only while the core runs. Starting at 2, two polls report running and the
  // third halts; the count is then -1, so a later run does not stop by itself.
  if (!f.halted && f.polls_until_halt >= 0 && f.polls_until_halt-- == 0) f.halted = true;
  *state = {f.halted, GDB_SIGTRAP};
  if (f.halted) {
    state->watch = f.stop_watch;
    state->watch_addr = f.stop_watch_addr;
  }
  return 0;
}

int32_t reset(void *t, bool halt_after) {
  note(self(t), halt_after ? "reset halt" : "reset");
  self(t).halted = halt_after;
  return self(t).fail_all ? -1 : 0;
}

int32_t hw_breakpoint(void *t, uint32_t addr, bool insert) {
  note(self(t), (insert ? "hw+ " : "hw- ") + hex(addr));
  return self(t).fail_all ? -1 : 0;
}

int32_t watchpoint(void *t, gdb_watch_kind kind, uint32_t addr, uint32_t len, bool insert) {
  note(self(t), (insert ? "watch+ " : "watch- ") + std::to_string(kind) + " " + hex(addr) + " " +
                    hex_short(len));
  // A length above 4 is refused, yet the request is already in calls.
  return self(t).fail_all || len > 4 ? -1 : 0;
}

int32_t flash_erase(void *t, uint32_t addr, uint32_t len) {
  note(self(t), "erase " + hex(addr) + " " + hex_short(len));
  return 0;
}

int32_t flash_write(void *t, uint32_t addr, std::span<const uint8_t> data) {
  note(self(t), "write " + hex(addr) + " " + hex_short(static_cast<uint32_t>(data.size())));
  std::copy(data.begin(), data.end(), memory(self(t), addr, data.size()));
  return 0;
}

int32_t flash_done(void *t) {
  note(self(t), "done");
  return 0;
}

}  // namespace

// Initialised by position, so the order must follow the members of gdb_target_ops.
const gdb_target_ops fake_target::ops = {
    attach, read_regs, write_reg,     read_mem,   write_mem,   run,         step,       halt,
    poll,   reset,     hw_breakpoint, watchpoint, flash_erase, flash_write, flash_done,
};

std::array<gdb_region, 2> fake_target::regions() {
  return {
      {{GDB_REGION_FLASH, FLASH_BASE, FLASH_SIZE, 0x400}, {GDB_REGION_RAM, RAM_BASE, RAM_SIZE, 0}}};
}
