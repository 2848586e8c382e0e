// SPDX-License-Identifier: MIT
// RTT's up-buffer looks over a fake SRAM that counts its reads and writes: the bytes taken
// (wrapped or not, bounded by the caller), the read offset written back, how many accesses
// a look takes with the ring above or below its descriptor, and offsets out of range.
#include "rtt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SRAM = 0x20000000;

struct sram {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000);
  int reads = 0;
  int writes = 0;
  static sram &of(void *ctx) { return *static_cast<sram *>(ctx); }
  static int32_t read(void *ctx, uint32_t addr, std::span<uint8_t> out) {
    ++of(ctx).reads;
    memcpy(out.data(), of(ctx).bytes.data() + (addr - SRAM), out.size());
    return 0;
  }
  static int32_t write(void *ctx, uint32_t addr, std::span<const uint8_t> data) {
    ++of(ctx).writes;
    memcpy(of(ctx).bytes.data() + (addr - SRAM), data.data(), data.size());
    return 0;
  }
  static bool valid(void *ctx, uint32_t addr, uint32_t len) {
    return addr >= SRAM && uint64_t{addr} - SRAM + len <= of(ctx).bytes.size();
  }
  void word(uint32_t addr, uint32_t value) { memcpy(bytes.data() + (addr - SRAM), &value, 4); }
  uint32_t word(uint32_t addr) const {
    uint32_t value = 0;
    memcpy(&value, bytes.data() + (addr - SRAM), 4);
    return value;
  }
};

TEST(rtt, UpBufferLooks) {
  struct look_case {
    const char *what;
    uint32_t block, ring, size, wr, rd;
    size_t max;
    int reads;  // the look's reads; one write follows when bytes moved
  } cases[] = {
      {"ring above: offsets and ring in one read", 0x100, 0x200, 256, 200, 10, 1000, 1},
      {"ring above, wrapped", 0x100, 0x200, 256, 20, 200, 1000, 1},
      {"ring above, taken up to the caller's bound", 0x100, 0x200, 256, 200, 10, 50, 1},
      {"ring below: offsets, then the bytes", 0x800, 0x200, 256, 200, 10, 1000, 2},
      {"ring below, wrapped: read whole once", 0x800, 0x200, 256, 20, 200, 1000, 2},
      {"ring far above: two reads", 0x100, 0x200, 0xC00, 0x900, 0x10, 0x1000, 2},
      {"empty", 0x100, 0x200, 256, 30, 30, 1000, 1},
  };
  for (const look_case &c : cases) {
    SCOPED_TRACE(c.what);
    sram m;
    const semihost_memory mem{&m, sram::read, sram::write, sram::valid};
    memcpy(m.bytes.data() + c.block, "SEGGER RTT\0\0\0\0\0", 16);
    const uint32_t desc = SRAM + c.block + 24;
    m.word(SRAM + c.block + 16, 1);
    m.word(desc + 4, SRAM + c.ring);
    m.word(desc + 8, c.size);
    m.word(desc + 12, c.wr);
    m.word(desc + 16, c.rd);
    for (uint32_t i = 0; i < c.size; ++i) m.bytes[c.ring + i] = static_cast<uint8_t>(i);
    rtt_state s;
    rtt_init(&s, SRAM + c.block, SRAM, 0x1000);
    ASSERT_EQ(rtt_attach(&s, mem), 0);
    m.reads = 0;
    std::string out;
    ASSERT_EQ(rtt_read_up(&s, mem, out, c.max), 0);
    std::string want;
    for (uint32_t at = c.rd; at != c.wr && want.size() < c.max; at = (at + 1) % c.size) {
      want += static_cast<char>(at);
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(m.reads, c.reads);
    EXPECT_EQ(m.writes, want.empty() ? 0 : 1);
    EXPECT_EQ(m.word(desc + 16), (c.rd + want.size()) % c.size);
  }
}

// Offsets that the firmware (or a stray write) put beyond the ring are never followed.
TEST(rtt, OffsetsBeyondTheRingDropTheBlock) {
  for (const bool above : {true, false}) {
    SCOPED_TRACE(above);
    sram m;
    const semihost_memory mem{&m, sram::read, sram::write, sram::valid};
    const uint32_t block = above ? 0x100 : 0x800;
    memcpy(m.bytes.data() + block, "SEGGER RTT\0\0\0\0\0", 16);
    const uint32_t desc = SRAM + block + 24;
    m.word(SRAM + block + 16, 1);
    m.word(desc + 4, SRAM + 0x200);
    m.word(desc + 8, 256);
    rtt_state s;
    rtt_init(&s, SRAM + block, SRAM, 0x1000);
    ASSERT_EQ(rtt_attach(&s, mem), 0);
    m.word(desc + 12, 0xFFFFFF00);  // the write offset far outside
    std::string out;
    EXPECT_EQ(rtt_read_up(&s, mem, out, 1000), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m.writes, 0);
    EXPECT_EQ(s.block, 0u);
  }
}

}  // namespace
