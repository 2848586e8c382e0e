// SPDX-License-Identifier: MIT
// The GDB server's host services that read structures out of target memory, fed memory and
// arguments from the input: semihosting calls (the operation, its argument and the blocks
// and buffers it points at), and RTT control blocks (counts, buffer addresses, sizes and
// offsets). Checked: no write outside the target's memory is ever asked for, console text
// and RTT bytes stay within a round's bound, and nothing is opened on the host.
#include <array>
#include <cstring>
#include <span>

#include "fuzz_stream.h"
#include "logging.h"
#include "rtt.h"
#include "semihost.h"

namespace {

constexpr uint32_t BASE = 0x20000000;
constexpr uint32_t SIZE = 0x800;
constexpr size_t MAX_CONSOLE = 4096;
constexpr int MAX_CALLS = 16;

struct target_memory {
  std::array<uint8_t, SIZE> bytes{};
};

bool inside(uint32_t addr, size_t len) {
  return addr >= BASE && uint64_t{addr} + len <= uint64_t{BASE} + SIZE;
}

int32_t mem_read(void *ctx, uint32_t addr, std::span<uint8_t> out) {
  if (!inside(addr, out.size())) return -1;
  memcpy(out.data(), static_cast<target_memory *>(ctx)->bytes.data() + (addr - BASE), out.size());
  return 0;
}

int32_t mem_write(void *ctx, uint32_t addr, std::span<const uint8_t> data) {
  fuzz_check(inside(addr, data.size()), "a write outside the target's memory");
  memcpy(static_cast<target_memory *>(ctx)->bytes.data() + (addr - BASE), data.data(), data.size());
  return 0;
}

bool mem_valid(void *, uint32_t addr, uint32_t len) { return inside(addr, len); }

// An argument near the memory, at its edges, or anywhere.
uint32_t pick_address(fuzz_stream &in) {
  const uint8_t how = in.byte();
  switch (how % 4) {
    case 0: return BASE + in.u16() % SIZE;
    case 1: return BASE + SIZE - (in.byte() % 16);
    case 2: return BASE - (in.byte() % 16);
    default: return in.u32();
  }
}

void fuzz_semihosting(fuzz_stream &in, target_memory &mem) {
  semihost_state state;
  if (semihost_init(&state, nullptr) != 0) fuzz_finding("semihosting setup failed");
  state.input_fd = -1;
  const semihost_memory m{&mem, mem_read, mem_write, mem_valid};
  static constexpr std::array<uint32_t, 17> OPS = {
      SYS_OPEN,  SYS_CLOSE,   SYS_WRITEC, SYS_WRITE0,        SYS_WRITE, SYS_READ,
      SYS_READC, SYS_ISERROR, SYS_ISTTY,  SYS_SEEK,          SYS_FLEN,  SYS_CLOCK,
      SYS_TIME,  SYS_ERRNO,   SYS_EXIT,   SYS_EXIT_EXTENDED, 0x99};
  for (int i = 0; i < MAX_CALLS && !in.empty(); ++i) {
    const uint32_t op = OPS[in.byte() % OPS.size()];
    const uint32_t arg = pick_address(in);
    // The block the argument points at, where it lies in memory.
    if (inside(arg, 12)) {
      for (int w = 0; w < 3; ++w) {
        const uint32_t word = (in.byte() & 1) != 0 ? pick_address(in) : in.u32() % 64;
        memcpy(mem.bytes.data() + (arg - BASE) + 4 * w, &word, 4);
      }
    }
    const semihost_result r = semihost_call(&state, m, op, arg);
    fuzz_check(r.console.size() <= MAX_CONSOLE, "console text beyond a call's bound");
  }
  semihost_release(&state);
}

void fuzz_rtt(fuzz_stream &in, target_memory &mem) {
  // A control block at an offset the input names, its header and descriptors from the input.
  static constexpr char ID[16] = "SEGGER RTT";
  const uint32_t at = in.u16() % (SIZE - 16);
  memcpy(mem.bytes.data() + at, ID, 16);
  for (uint32_t w = 0; w < 14 && at + 16 + 4 * (w + 1) <= SIZE; ++w) {
    uint32_t word = 0;
    switch (in.byte() % 3) {
      case 0: word = in.byte() % 8; break;
      case 1: word = pick_address(in); break;
      default: word = in.u32(); break;
    }
    memcpy(mem.bytes.data() + at + 16 + 4 * w, &word, 4);
  }
  rtt_state rtt;
  rtt_init(&rtt, (in.byte() & 1) != 0 ? BASE + at : 0, BASE, SIZE);
  const semihost_memory m{&mem, mem_read, mem_write, mem_valid};
  for (int round = 0; round < 8 && !in.empty(); ++round) {
    if (rtt_attach(&rtt, m) != 0) continue;
    std::string up;
    const size_t max = in.byte() + 1;
    (void)rtt_read_up(&rtt, m, up, max);
    fuzz_check(up.size() <= max, "more up-buffer bytes than asked for");
    std::array<uint8_t, 64> down{};
    const size_t n = in.take(down.data(), in.byte() % down.size());
    const int32_t taken = rtt_write_down(&rtt, m, std::span(down).first(n));
    fuzz_check(taken <= static_cast<int32_t>(n), "the down-buffer took more than it was given");
    // The firmware moves its offsets meanwhile.
    const uint32_t poke = at + 16 + 4 * (in.byte() % 14);
    if (poke + 4 <= SIZE) {
      const uint32_t word = in.u32();
      memcpy(mem.bytes.data() + poke, &word, 4);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_stream in{data, size, 0};
  static target_memory mem;
  mem = {};
  log_init(0);
  const uint8_t service = in.byte();
  in.take(mem.bytes.data(), in.byte());
  if ((service & 1) == 0) {
    fuzz_semihosting(in, mem);
  } else {
    fuzz_rtt(in, mem);
  }
  log_init(LOG_DEBUG);
  return 0;
}
