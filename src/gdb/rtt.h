// SPDX-License-Identifier: MIT
// Real-time transfer (RTT): a control block in the target's SRAM, found by its 16-byte
// identifier, describes ring buffers that the firmware writes (up) and reads (down) while it
// runs. The host moves their bytes by memory accesses alone:
//   control block: char id[16]; int32 max_up; int32 max_down; then max_up up-buffer and
//   max_down down-buffer descriptors of six words each:
//   name, buffer, size, write offset, read offset, flags.
// The host reads an up-buffer from the read to the write offset and then stores the read
// offset; it writes a down-buffer at the write offset and then stores the write offset. Every
// value from the target is checked before use: a block whose counts, buffers or offsets are
// out of range is ignored with one warning and never followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "semihost.h"  // semihost_memory: target memory through callbacks

inline constexpr uint32_t RTT_MAX_BUFFERS = 32;
// A look at up-buffer 0 whose descriptor lies below its buffer reads the offsets and the
// whole ring in one read when they span at most this much. An adapter command costs about a
// millisecond whatever its size up to 16 KiB on the emulated adapter; at full-speed USB's
// bulk rate 2 KiB take about as long as one more command, so one read of all never costs
// more than the two it replaces.
inline constexpr uint32_t RTT_ONE_READ_MAX = 0x800;
inline constexpr uint32_t RTT_MAX_BUFFER_SIZE = 0x100000;

struct rtt_ring {
  uint32_t desc;    // address of the descriptor
  uint32_t buffer;  // the ring's bytes
  uint32_t size;
};

struct rtt_state {
  uint32_t fixed_address = 0;  // --rtt-address; 0: search the SRAM
  uint32_t sram_base = 0;
  uint32_t sram_size = 0;
  uint32_t block = 0;  // the control block found; 0: none yet
  rtt_ring up{};
  rtt_ring down{};
  bool has_down = false;
  bool warned = false;  // the one warning about a corrupt block was given
  // Idle backoff: the next look is due at `next`, and the wait doubles while nothing moves.
  std::chrono::steady_clock::time_point next{};
  std::chrono::microseconds wait{0};
  std::vector<uint8_t> look;  // the bytes of a look's one read
};

// Where to look: a fixed address, or the SRAM.
void rtt_init(rtt_state *s, uint32_t fixed_address, uint32_t sram_base, uint32_t sram_size);
// Looks for the control block (when none is known) and checks it; 0 when usable.
[[nodiscard]] int32_t rtt_attach(rtt_state *s, const semihost_memory &mem);
// Moves up to max bytes of up-buffer 0 into out. -1 when the block is no longer usable.
[[nodiscard]] int32_t rtt_read_up(rtt_state *s, const semihost_memory &mem, std::string &out,
                                  size_t max);
// Writes as much of data as down-buffer 0 has room for; the count taken, or -1.
[[nodiscard]] int32_t rtt_write_down(rtt_state *s, const semihost_memory &mem,
                                     std::span<const uint8_t> data);
// Idle backoff: whether a look is due now; `moved` after a look says whether bytes moved.
[[nodiscard]] bool rtt_due(const rtt_state *s);
void rtt_looked(rtt_state *s, bool moved);
