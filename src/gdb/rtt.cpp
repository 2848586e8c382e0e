// SPDX-License-Identifier: MIT
#include "rtt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "logging.h"

CORVEK_LOG_TAG("rtt.cpp");

namespace {

// The identifier that opens a control block, NUL-padded to 16 bytes.
constexpr std::array<char, 16> IDENTIFIER = {'S', 'E', 'G', 'G', 'E', 'R', ' ', 'R',
                                             'T', 'T', 0,   0,   0,   0,   0,   0};
constexpr uint32_t HEADER = 24;      // identifier and the two counts
constexpr uint32_t DESCRIPTOR = 24;  // six words
constexpr uint32_t SEARCH_CHUNK = 0x1000;
constexpr auto MIN_WAIT = std::chrono::microseconds(200);
constexpr auto MAX_WAIT = std::chrono::milliseconds(50);

uint32_t word_at(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read(const semihost_memory &mem, uint32_t addr, std::span<uint8_t> out) {
  if (uint64_t{addr} + out.size() > 0x100000000ULL) return false;
  if (!mem.valid(mem.ctx, addr, static_cast<uint32_t>(out.size()))) return false;
  return mem.read(mem.ctx, addr, out) == 0;
}

bool write_word(const semihost_memory &mem, uint32_t addr, uint32_t value) {
  const std::array<uint8_t, 4> bytes = {
      static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return mem.valid(mem.ctx, addr, 4) && mem.write(mem.ctx, addr, bytes) == 0;
}

// The block's address where the identifier lies in [base, base + size); 0 for none.
uint32_t search(const semihost_memory &mem, uint32_t base, uint32_t size) {
  std::array<uint8_t, SEARCH_CHUNK + IDENTIFIER.size()> chunk{};
  for (uint64_t at = base; at + IDENTIFIER.size() <= uint64_t{base} + size; at += SEARCH_CHUNK) {
    const auto len =
        static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), uint64_t{base} + size - at));
    if (!read(mem, static_cast<uint32_t>(at), std::span(chunk).first(len))) return 0;
    for (uint32_t i = 0; i + IDENTIFIER.size() <= len; ++i) {
      if (memcmp(chunk.data() + i, IDENTIFIER.data(), IDENTIFIER.size()) == 0) {
        return static_cast<uint32_t>(at + i);
      }
    }
  }
  return 0;
}

// A ring descriptor's buffer, checked: inside the target's memory, of a sane size.
bool ring_at(const semihost_memory &mem, uint32_t desc, rtt_ring *ring, const char **why) {
  std::array<uint8_t, DESCRIPTOR> d{};
  if (!read(mem, desc, d)) {
    *why = "its descriptor lies outside the memory";
    return false;
  }
  const uint32_t buffer = word_at(&d[4]);
  const uint32_t size = word_at(&d[8]);
  if (size == 0 || size > RTT_MAX_BUFFER_SIZE) {
    *why = "a buffer size is out of range";
    return false;
  }
  if (uint64_t{buffer} + size > 0x100000000ULL || !mem.valid(mem.ctx, buffer, size)) {
    *why = "a buffer lies outside the memory";
    return false;
  }
  if (word_at(&d[12]) >= size || word_at(&d[16]) >= size) {
    *why = "an offset lies beyond its buffer";
    return false;
  }
  *ring = {desc, buffer, size};
  return true;
}

bool check_block(rtt_state *s, const semihost_memory &mem, uint32_t block, const char **why) {
  std::array<uint8_t, HEADER> h{};
  if (!read(mem, block, h) || memcmp(h.data(), IDENTIFIER.data(), IDENTIFIER.size()) != 0) {
    *why = "its identifier is gone";
    return false;
  }
  const uint32_t up = word_at(&h[16]);
  const uint32_t down = word_at(&h[20]);
  if (up == 0 || up > RTT_MAX_BUFFERS || down > RTT_MAX_BUFFERS) {
    *why = "its buffer counts are out of range";
    return false;
  }
  if (!ring_at(mem, block + HEADER, &s->up, why)) return false;
  s->has_down = down > 0 && ring_at(mem, block + HEADER + up * DESCRIPTOR, &s->down, why);
  if (down > 0 && !s->has_down) return false;
  return true;
}

// The offsets of a ring (write, read), checked against its size.
bool offsets(const semihost_memory &mem, const rtt_ring &r, uint32_t *wr, uint32_t *rd) {
  std::array<uint8_t, 8> o{};
  if (!read(mem, r.desc + 12, o)) return false;
  *wr = word_at(&o[0]);
  *rd = word_at(&o[4]);
  return *wr < r.size && *rd < r.size;
}

int32_t lost(rtt_state *s, const char *why) {
  if (!s->warned) WLOG("RTT control block at 0x%08x ignored: %s\n", s->block, why);
  s->warned = true;
  s->block = 0;
  return -1;
}

}  // namespace

void rtt_init(rtt_state *s, uint32_t fixed_address, uint32_t sram_base, uint32_t sram_size) {
  *s = {};
  s->fixed_address = fixed_address;
  s->sram_base = sram_base;
  s->sram_size = sram_size;
}

int32_t rtt_attach(rtt_state *s, const semihost_memory &mem) {
  if (s->block != 0) return 0;
  const uint32_t found =
      s->fixed_address != 0 ? s->fixed_address : search(mem, s->sram_base, s->sram_size);
  if (found == 0) return -1;
  const char *why = "";
  s->block = found;
  if (!check_block(s, mem, found, &why)) {
    // A fixed address without the identifier is not (yet) a block: no warning for that.
    if (s->fixed_address != 0 && strcmp(why, "its identifier is gone") == 0) {
      s->block = 0;
      return -1;
    }
    return lost(s, why);
  }
  ILOG("RTT control block at 0x%08x: up-buffer 0 of %u bytes at 0x%08x\n", found, s->up.size,
       s->up.buffer);
  return 0;
}

// The up-buffer's offsets and its whole ring in one read: possible when the ring lies above
// the offsets, close enough. Read in ascending order, the write offset comes before the bytes
// it covers, which the firmware wrote before it moved the offset.
bool one_read(rtt_state *s, const semihost_memory &mem, uint32_t *wr, uint32_t *rd,
              const uint8_t **ring) {
  const rtt_ring &r = s->up;
  const uint64_t from = uint64_t{r.desc} + 12;
  const uint64_t end = uint64_t{r.buffer} + r.size;
  if (r.buffer < from + 8 || end - from > RTT_ONE_READ_MAX) return false;
  s->look.resize(static_cast<size_t>(end - from));
  if (!read(mem, static_cast<uint32_t>(from), s->look)) return false;
  *wr = word_at(&s->look[0]);
  *rd = word_at(&s->look[4]);
  *ring = s->look.data() + (r.buffer - from);
  return true;
}

int32_t rtt_read_up(rtt_state *s, const semihost_memory &mem, std::string &out, size_t max) {
  if (s->block == 0) return -1;
  uint32_t wr = 0;
  uint32_t rd = 0;
  const uint8_t *ring = nullptr;
  if (!one_read(s, mem, &wr, &rd, &ring) && !offsets(mem, s->up, &wr, &rd)) {
    return lost(s, "an up-buffer offset is out of range");
  }
  if (wr >= s->up.size || rd >= s->up.size) return lost(s, "an up-buffer offset is out of range");
  // Without the one read, a ring that wraps is read whole once rather than in two pieces.
  if (ring == nullptr && wr < rd && s->up.size <= RTT_ONE_READ_MAX) {
    s->look.resize(s->up.size);
    if (!read(mem, s->up.buffer, s->look)) return lost(s, "the up-buffer cannot be read");
    ring = s->look.data();
  }
  uint32_t rd_new = rd;
  // At most two pieces: to the end of the ring, then from its start.
  while (rd_new != wr && out.size() < max) {
    const uint32_t end = wr > rd_new ? wr : s->up.size;
    const auto n = static_cast<uint32_t>(std::min<size_t>(end - rd_new, max - out.size()));
    const size_t at = out.size();
    if (ring != nullptr) {
      out.append(reinterpret_cast<const char *>(ring + rd_new), n);
    } else {
      out.resize(at + n);
      if (!read(mem, s->up.buffer + rd_new, {reinterpret_cast<uint8_t *>(out.data() + at), n})) {
        out.resize(at);
        return lost(s, "the up-buffer cannot be read");
      }
    }
    rd_new = (rd_new + n) % s->up.size;
  }
  if (rd_new != rd && !write_word(mem, s->up.desc + 16, rd_new)) {
    return lost(s, "the up-buffer's read offset cannot be written");
  }
  return 0;
}

int32_t rtt_write_down(rtt_state *s, const semihost_memory &mem, std::span<const uint8_t> data) {
  if (s->block == 0 || !s->has_down) return -1;
  uint32_t wr = 0;
  uint32_t rd = 0;
  if (!offsets(mem, s->down, &wr, &rd)) return lost(s, "a down-buffer offset is out of range");
  // One byte stays free so that a full ring differs from an empty one.
  const uint32_t room = (rd + s->down.size - wr - 1) % s->down.size;
  uint32_t done = 0;
  const auto total = static_cast<uint32_t>(std::min<size_t>(data.size(), room));
  while (done < total) {
    const uint32_t n = std::min(total - done, s->down.size - wr);
    if (mem.write(mem.ctx, s->down.buffer + wr, data.subspan(done, n)) != 0) {
      return lost(s, "the down-buffer cannot be written");
    }
    wr = (wr + n) % s->down.size;
    done += n;
  }
  if (done > 0 && !write_word(mem, s->down.desc + 12, wr)) {
    return lost(s, "the down-buffer's write offset cannot be written");
  }
  return static_cast<int32_t>(done);
}

bool rtt_due(const rtt_state *s) { return std::chrono::steady_clock::now() >= s->next; }

void rtt_looked(rtt_state *s, bool moved) {
  s->wait = moved ? std::chrono::microseconds(0)
                  : std::min<std::chrono::microseconds>(
                        std::max<std::chrono::microseconds>(s->wait * 2, MIN_WAIT), MAX_WAIT);
  s->next = std::chrono::steady_clock::now() + s->wait;
}
