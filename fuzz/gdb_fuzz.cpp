// SPDX-License-Identifier: MIT
// The GDB remote protocol server on any byte stream from a client, over a fake target whose
// operations fail as the input says. Checked: every byte the server sends is an
// acknowledgement or a well-framed packet with a good checksum and a bounded body, there are
// at most two replies per thing the client sent (and one per poll), no target access is larger
// than a packet can carry, and the breakpoint unit is left empty at the disconnect.
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "fuzz_stream.h"
#include "gdb_server.h"
#include "logging.h"

namespace {

// The largest reply body: a packet's worth of memory as hex, with escapes.
constexpr size_t MAX_REPLY_BODY = 2 * RSP_PACKET_SIZE + 64;
constexpr int MAX_POLLS = 64;

constexpr uint32_t FLASH_BASE = 0x08000000, FLASH_SIZE = 0x10000;
constexpr uint32_t RAM_BASE = 0x20000000, RAM_SIZE = 0x5000;

enum op_bit : uint16_t {
  FAIL_ATTACH = 1 << 0,
  FAIL_READ_REGS = 1 << 1,
  FAIL_WRITE_REG = 1 << 2,
  FAIL_READ_MEM = 1 << 3,
  FAIL_WRITE_MEM = 1 << 4,
  FAIL_RUN = 1 << 5,
  FAIL_STEP = 1 << 6,
  FAIL_HALT = 1 << 7,
  FAIL_POLL = 1 << 8,
  FAIL_RESET = 1 << 9,
  FAIL_BREAKPOINT = 1 << 10,
  FAIL_WATCHPOINT = 1 << 11,
  FAIL_FLASH = 1 << 12,
};

struct fake_target {
  uint16_t failing = 0;
  int polls_to_halt = 0;
  int polls = 0;
  bool running = false;
  int hw_breakpoints = 0;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  std::array<uint8_t, FLASH_SIZE> flash{};
  std::array<uint8_t, RAM_SIZE> ram{};
};

fake_target &fake(void *t) { return *static_cast<fake_target *>(t); }
int32_t status(void *t, uint16_t bit) { return (fake(t).failing & bit) != 0 ? -1 : 0; }

// The target memory that [addr, addr + len) names, or null.
uint8_t *memory_at(fake_target &t, uint32_t addr, size_t len) {
  fuzz_check(len <= MAX_REPLY_BODY, "target access larger than a packet");
  const uint64_t end = uint64_t{addr} + len;
  if (addr >= FLASH_BASE && end <= uint64_t{FLASH_BASE} + FLASH_SIZE) {
    return t.flash.data() + (addr - FLASH_BASE);
  }
  if (addr >= RAM_BASE && end <= uint64_t{RAM_BASE} + RAM_SIZE)
    return t.ram.data() + (addr - RAM_BASE);
  return nullptr;
}

int32_t attach(void *t) {
  fake(t).running = false;
  return status(t, FAIL_ATTACH);
}
int32_t read_regs(void *t, std::span<uint32_t, GDB_REG_COUNT> regs) {
  std::copy(fake(t).regs.begin(), fake(t).regs.end(), regs.begin());
  return status(t, FAIL_READ_REGS);
}
int32_t write_reg(void *t, uint32_t index, uint32_t value) {
  if (index >= GDB_REG_COUNT) return -1;
  fake(t).regs[index] = value;
  return status(t, FAIL_WRITE_REG);
}
int32_t read_mem(void *t, uint32_t addr, std::span<uint8_t> out) {
  uint8_t *m = memory_at(fake(t), addr, out.size());
  if (m == nullptr || status(t, FAIL_READ_MEM) != 0) return -1;
  memcpy(out.data(), m, out.size());
  return 0;
}
int32_t write_mem(void *t, uint32_t addr, std::span<const uint8_t> data) {
  uint8_t *m = memory_at(fake(t), addr, data.size());
  if (m == nullptr || status(t, FAIL_WRITE_MEM) != 0) return -1;
  memcpy(m, data.data(), data.size());
  return 0;
}
int32_t run(void *t) {
  if (status(t, FAIL_RUN) != 0) return -1;
  fake(t).running = true;
  fake(t).polls = 0;
  return 0;
}
int32_t step(void *t) { return status(t, FAIL_STEP); }
int32_t halt(void *t) {
  if (status(t, FAIL_HALT) != 0) return -1;
  fake(t).running = false;
  return 0;
}
int32_t poll(void *t, gdb_stop_state *state) {
  fake_target &f = fake(t);
  if (f.running && ++f.polls >= f.polls_to_halt) f.running = false;
  *state = {!f.running, (f.polls & 1) != 0 ? GDB_SIGTRAP : GDB_SIGSEGV};
  state->breakpoint = (f.polls & 2) == 0;  // maybe a semihosting call, if the PC says so
  return status(t, FAIL_POLL);
}
int32_t reset(void *t, bool) { return status(t, FAIL_RESET); }
int32_t hw_breakpoint(void *t, uint32_t, bool insert) {
  if (status(t, FAIL_BREAKPOINT) != 0) return -1;
  fake(t).hw_breakpoints += insert ? 1 : -1;
  fuzz_check(fake(t).hw_breakpoints >= 0, "removed a breakpoint that was never inserted");
  return 0;
}
int32_t watchpoint(void *t, gdb_watch_kind, uint32_t, uint32_t, bool) {
  return status(t, FAIL_WATCHPOINT);
}
int32_t flash_erase(void *t, uint32_t addr, uint32_t len) {
  uint8_t *m = memory_at(fake(t), addr, 0);
  if (m == nullptr || status(t, FAIL_FLASH) != 0) return -1;
  (void)len;  // an erase names a range, not a buffer: any length is the target's to refuse
  return 0;
}
int32_t flash_write(void *t, uint32_t addr, std::span<const uint8_t> data) {
  uint8_t *m = memory_at(fake(t), addr, data.size());
  if (m == nullptr || status(t, FAIL_FLASH) != 0) return -1;
  memcpy(m, data.data(), data.size());
  return 0;
}
int32_t flash_done(void *t) { return status(t, FAIL_FLASH); }

constexpr gdb_target_ops FAKE_OPS = {
    attach, read_regs, write_reg,     read_mem,   write_mem,   run,         step,      halt,
    poll,   reset,     hw_breakpoint, watchpoint, flash_erase, flash_write, flash_done};
constexpr gdb_target_ops FAKE_OPS_NO_WATCH = {
    attach, read_regs, write_reg,     read_mem, write_mem,   run,         step,      halt,
    poll,   reset,     hw_breakpoint, nullptr,  flash_erase, flash_write, flash_done};

constexpr gdb_region REGIONS[] = {
    {GDB_REGION_FLASH, FLASH_BASE, FLASH_SIZE, 0x400},
    {GDB_REGION_RAM, RAM_BASE, RAM_SIZE, 0},
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks what the server sent; returns the number of packets other than console output.
size_t check_replies(const std::string &out) {
  size_t packets = 0;
  size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '+' || c == '-') {
      ++i;
      continue;
    }
    fuzz_check(c == '$', "reply byte outside a packet");
    const size_t hash = out.find('#', i + 1);
    fuzz_check(hash != std::string::npos && hash + 3 <= out.size(), "packet without its checksum");
    uint8_t sum = 0;
    for (size_t k = i + 1; k < hash; ++k) {
      fuzz_check(out[k] != '$', "unescaped '$' in a reply");
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(out[k]));
    }
    const int hi = hex(out[hash + 1]), lo = hex(out[hash + 2]);
    fuzz_check(hi >= 0 && lo >= 0 && (hi << 4 | lo) == sum, "reply with a bad checksum");
    fuzz_check(hash - i - 1 <= MAX_REPLY_BODY, "reply body beyond its bound");
    const std::string_view body(out.data() + i + 1, hash - i - 1);
    packets += body.starts_with('O') && body != "OK" ? 0 : 1;
    i = hash + 3;
  }
  return packets;
}

// What the client sent that may earn a reply: packets ('$'), NACKs and interrupts.
size_t reply_occasions(std::span<const uint8_t> in) {
  size_t n = 0;
  for (uint8_t b : in) n += b == '$' || b == '-' || b == RSP_INTERRUPT_BYTE;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_stream in{data, size, 0};
  static fake_target target;  // 84 KiB of memory: not on the stack
  target = {};
  target.failing = in.u16();
  target.polls_to_halt = in.byte() % 8;
  const bool watch = (in.byte() & 1) == 0;
  log_init(0);  // the server's own complaints would only slow the run

  gdb_server s;
  gdb_server_init(&s, watch ? &FAKE_OPS : &FAKE_OPS_NO_WATCH, &target, REGIONS);
  semihost_state semihost;  // no host files; no input
  (void)semihost_init(&semihost, nullptr);
  semihost.input_fd = -1;
  s.semihost = &semihost;
  (void)gdb_server_connect(&s);
  const std::span<const uint8_t> stream(data + in.pos, size - in.pos);
  std::string out;
  gdb_server_feed(&s, stream, out);
  int polls = 0;
  while (gdb_server_running(&s) && !s.closed && polls < MAX_POLLS) {
    gdb_server_poll(&s, out);
    ++polls;
  }
  const size_t packets = check_replies(out);
  // Console output (monitor commands, semihosting) is not counted.
  fuzz_check(packets <= 2 * reply_occasions(stream) + static_cast<size_t>(polls) + 1,
             "more replies than the client asked for");
  gdb_server_disconnect(&s);
  fuzz_check(target.hw_breakpoints == 0 || (target.failing & FAIL_BREAKPOINT) != 0,
             "a hardware breakpoint stayed in after the disconnect");
  semihost_release(&semihost);
  log_init(LOG_DEBUG);
  return 0;
}
