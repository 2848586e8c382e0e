// SPDX-License-Identifier: MIT
// The GDB remote protocol server for one Cortex-M core: the command handlers over a table of
// target operations. Bytes from the client go in, bytes for the client come out; sockets and
// the adapter stay outside, so the whole server runs on byte strings with any target table.
//
// Use per connection:
//   gdb_server_connect(&s);                 // fresh session state; halts the target
//   gdb_server_feed(&s, bytes, out);        // for every read from the client; send out
//   gdb_server_poll(&s, out);               // while gdb_server_running(), at a bounded rate
//   if (s.closed) ...                       // the client detached or killed: end the link
//   gdb_server_disconnect(&s);              // after the link ended, however it ended
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rsp.h"
#include "semihost.h"

// Registers as the client numbers them: r0-r15, then xPSR, MSP and PSP. The numbering is the
// adapter's own register index order.
// r0-r15, xPSR, MSP, PSP, then PRIMASK, BASEPRI, FAULTMASK and CONTROL.
inline constexpr uint32_t GDB_REG_COUNT = 23;
inline constexpr uint32_t GDB_REG_PRIMASK = 19;
inline constexpr uint32_t GDB_REG_SP = 13;
inline constexpr uint32_t GDB_REG_PC = 15;

// Signal numbers of the protocol's stop replies.
inline constexpr int32_t GDB_SIGINT = 2;
inline constexpr int32_t GDB_SIGTRAP = 5;
inline constexpr int32_t GDB_SIGSEGV = 11;

enum gdb_region_kind : uint8_t { GDB_REGION_RAM, GDB_REGION_FLASH, GDB_REGION_ROM };

// One entry of the memory map that the client gets; block_size is the erase unit of flash.
struct gdb_region {
  gdb_region_kind kind;
  uint32_t start;
  uint32_t length;
  uint32_t block_size;
};

inline constexpr size_t GDB_MAX_REGIONS = 16;

enum gdb_watch_kind : uint8_t { GDB_WATCH_WRITE = 2, GDB_WATCH_READ = 3, GDB_WATCH_ACCESS = 4 };

struct gdb_stop_state {
  bool halted;
  int32_t signal;  // GDB_SIGTRAP, or GDB_SIGSEGV for a core locked up by a fault
  // A halt on a data watchpoint: its kind (0: none) and the address that it watches.
  uint8_t watch = 0;
  uint32_t watch_addr = 0;
  bool breakpoint = false;  // a BKPT instruction or comparator halted it (DFSR BKPT)
};

// What the server needs of a target. Every status is 0 or -1. `target` is the table's own
// record. watchpoint may be null: the client then hears that watchpoints are unsupported.
struct gdb_target_ops {
  int32_t (*attach)(void *target);  // halt the core and make the debug units usable
  int32_t (*read_regs)(void *target, std::span<uint32_t, GDB_REG_COUNT> regs);
  int32_t (*write_reg)(void *target, uint32_t index, uint32_t value);
  int32_t (*read_mem)(void *target, uint32_t addr, std::span<uint8_t> out);
  int32_t (*write_mem)(void *target, uint32_t addr, std::span<const uint8_t> data);
  int32_t (*run)(void *target);
  int32_t (*step)(void *target);  // one instruction
  int32_t (*halt)(void *target);
  int32_t (*poll)(void *target, gdb_stop_state *state);
  int32_t (*reset)(void *target, bool halt);  // halt: stop on the reset vector
  int32_t (*hw_breakpoint)(void *target, uint32_t addr, bool insert);
  int32_t (*watchpoint)(void *target, gdb_watch_kind kind, uint32_t addr, uint32_t len,
                        bool insert);
  // Flash loading: erases and writes of one load, then done. The target may keep them until
  // done; done reports whether all of them took effect.
  int32_t (*flash_erase)(void *target, uint32_t addr, uint32_t len);
  int32_t (*flash_write)(void *target, uint32_t addr, std::span<const uint8_t> data);
  int32_t (*flash_done)(void *target);
};

// A breakpoint the server inserted: a BKPT patched into RAM (with the half-word it replaced),
// or a comparator of the target's breakpoint unit.
struct gdb_breakpoint {
  uint32_t addr;
  bool hardware;
  std::array<uint8_t, 2> saved;
};

inline constexpr size_t GDB_MAX_BREAKPOINTS = 64;

// A watchpoint the target took, to be taken out when the client goes.
struct gdb_watchpoint {
  gdb_watch_kind kind;
  uint32_t addr;
  uint32_t len;
};

inline constexpr size_t GDB_MAX_WATCHPOINTS = 16;

struct gdb_server {
  const gdb_target_ops *ops = nullptr;
  void *target = nullptr;
  std::array<gdb_region, GDB_MAX_REGIONS> regions{};
  size_t region_count = 0;

  // Session state, reset by gdb_server_connect.
  rsp_decoder decoder;
  bool no_ack = false;
  bool running = false;
  bool closed = false;      // the client detached or killed the session
  int32_t stop_signal = 0;  // signal of a stop that the server caused (interrupt)
  std::string last_reply;   // framed, for a retransmission after '-'
  std::array<gdb_breakpoint, GDB_MAX_BREAKPOINTS> breakpoints{};
  size_t breakpoint_count = 0;
  std::array<gdb_watchpoint, GDB_MAX_WATCHPOINTS> watchpoints{};
  size_t watchpoint_count = 0;

  // Semihosting (null: off, a BKPT 0xAB halts like any other). A call that waits for input
  // keeps the core at its BKPT and is asked again at each poll.
  semihost_state *semihost = nullptr;
  bool semihost_waiting = false;
  uint32_t semihost_op = 0;
  uint32_t semihost_arg = 0;
  uint32_t semihost_pc = 0;
  bool background_quiet = false;  // without a client: the halt seen is not a semihosting call

  // Work to do while the core runs (RTT), at every poll and in the background; it returns
  // whether it moved anything, kept in `serviced` for the caller's poll backoff.
  bool (*service)(void *ctx) = nullptr;
  void *service_ctx = nullptr;
  bool serviced = false;
};

// Binds the server to a target and its memory map (at most GDB_MAX_REGIONS are kept).
void gdb_server_init(gdb_server *s, const gdb_target_ops *ops, void *target,
                     std::span<const gdb_region> regions);

// Starts a session for a new client: fresh protocol state, the target halted.
[[nodiscard]] int32_t gdb_server_connect(gdb_server *s);

// Takes bytes from the client and appends everything to send back to out.
void gdb_server_feed(gdb_server *s, std::span<const uint8_t> in, std::string &out);

// While the target runs: one look at its state; a halt appends the stop reply to out.
void gdb_server_poll(gdb_server *s, std::string &out);

[[nodiscard]] inline bool gdb_server_running(const gdb_server *s) { return s->running; }

// The target's memory as semihosting and RTT reach it: reads and writes inside the memory
// map only, never into flash.
[[nodiscard]] semihost_memory gdb_server_memory(gdb_server *s);

// Without a client: services a semihosting call that halted the core, its output on the
// standard output. Returns true when it carried one out or one waits for input.
bool gdb_server_background(gdb_server *s);

// After the connection ended: takes out the breakpoints and watchpoints the client left in.
void gdb_server_disconnect(gdb_server *s);

// The target description (an M-profile core with MSP and PSP) that qXfer:features serves.
[[nodiscard]] std::string_view gdb_target_xml();
// The memory map that qXfer:memory-map serves.
[[nodiscard]] std::string gdb_memory_map_xml(std::span<const gdb_region> regions);
