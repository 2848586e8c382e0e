// SPDX-License-Identifier: MIT
// The target's memory map as the debugger and the core see it, without USB and without the
// executing core: memories, identification registers, the FPB's comparators, the debug
// core registers and the reset from the vector table.
#include <gtest/gtest.h>

#include <vector>

#include "target_model.h"

namespace {

constexpr uint32_t M3 = 0x411fc231;
constexpr uint32_t M7 = 0x411fc270;
constexpr uint32_t M0 = 0x410cc200;

emu_target chip(uint32_t chip_id, uint32_t cpuid = M3, uint16_t flash_kib = 128) {
  return emu_target(emu_target_config_for_chip(chip_id, cpuid, flash_kib));
}

uint32_t read(emu_target &t, uint32_t addr) {
  uint32_t value = 0xBAD0BAD0;
  EXPECT_TRUE(t.read32(addr, &value)) << std::hex << addr;
  return value;
}

// One memory for every reader: loads land in flash, SRAM or system memory; what does not fit
// into one memory is refused; system memory and flash without a controller take no stores;
// the identification registers win over the memory they sit in.
TEST(target_memory_map, MemoriesAndRegistersForDebuggerAndCore) {
  emu_target t = chip(0x410);  // F1 medium density: 128 KiB flash, 20 KiB SRAM
  ASSERT_EQ(t.flash.main.size(), 128u * 1024);
  ASSERT_EQ(t.sram.size(), 20u * 1024);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(t.load(0x08000000, bytes, sizeof bytes));
  EXPECT_TRUE(t.load(0x20004FF8, bytes, sizeof bytes));
  EXPECT_FALSE(t.load(0x20004FFC, bytes, sizeof bytes));  // past the end of SRAM
  EXPECT_FALSE(t.load(0x0801FFFC, bytes, sizeof bytes));  // past the end of flash
  EXPECT_FALSE(t.load(0x30000000, bytes, sizeof bytes));
  EXPECT_EQ(read(t, 0x08000004), 0x08070605u);
  EXPECT_EQ(read(t, 0x20004FF8), 0x04030201u);
  EXPECT_EQ(t.core_read(0x20004FF9, 2), 0x0302u);
  EXPECT_EQ(t.core_read(0x20004FFB, 4), 0x07060504u);  // across two words
  t.core_write(0x20004FF8, 1, 0xAA);
  EXPECT_EQ(read(t, 0x20004FF8), 0x040302AAu);

  // The flash-size field in system memory, the device id among the debug registers.
  EXPECT_EQ(t.core_read(0x1FFFF7E0, 2), 128u);
  EXPECT_EQ(read(t, 0x1FFFF7E0) & 0xFFFF, 128u);
  EXPECT_EQ(t.core_read(0xE0042000, 4) & 0xFFF, 0x410u);
  EXPECT_TRUE(t.write32(0x1FFFF000, 0x12345678));  // system memory: read-only
  EXPECT_EQ(read(t, 0x1FFFF000), 0u);

  // An L4 part has no controller model: its flash reads, and stores leave it as it was.
  emu_target l4 = chip(0x415, 0x410fc241, 256);
  ASSERT_EQ(l4.flash.main.size(), 256u * 1024);
  EXPECT_TRUE(l4.write32(0x08000000, 0));
  EXPECT_EQ(read(l4, 0x08000000), 0xFFFFFFFFu);

  // The bare register model of the unit tests keeps a plain word memory there.
  emu_target bare;
  EXPECT_TRUE(bare.sram.empty());
  EXPECT_TRUE(bare.write32(0x20000000, 0xCAFEF00D));
  EXPECT_EQ(bare.memory.at(0x20000000), 0xCAFEF00Du);
}

// Breakpoint addresses of the FPB comparators: the first version's REPLACE field picks the
// half-words of a word, the second version compares whole addresses; nothing while FP_CTRL
// is disabled, and FP_CTRL takes ENABLE only with KEY.
TEST(target_memory_map, FpbComparatorsGiveBreakpointAddresses) {
  struct row {
    uint32_t cpuid;
    uint32_t comp;
    std::vector<uint32_t> addresses;
  };
  const row rows[] = {
      {M3, 0x08000104u | 0x40000000u | 1u, {0x08000104}},
      {M3, 0x08000104u | 0x80000000u | 1u, {0x08000106}},
      {M3, 0x08000104u | 0xC0000000u | 1u, {0x08000104, 0x08000106}},
      {M3, 0x08000104u | 0x40000000u, {}},  // comparator disabled
      {M3, 0x08000104u | 1u, {}},           // REPLACE 0: a remap, not a breakpoint
      {M7, 0x20000102u | 1u, {0x20000102}},
      {M0, 0x00000202u | 0x80000000u | 1u, {0x00000202}},
  };
  for (const row &r : rows) {
    emu_target t = chip(0x410, r.cpuid);
    EXPECT_TRUE(t.write32(0xE0002008, r.comp));
    std::vector<uint32_t> got;
    t.fpb_breakpoints(got);
    EXPECT_TRUE(got.empty());               // FP_CTRL still disabled
    EXPECT_TRUE(t.write32(0xE0002000, 1));  // no KEY: ignored
    t.fpb_breakpoints(got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(t.write32(0xE0002000, 3));
    t.fpb_breakpoints(got);
    EXPECT_EQ(got, r.addresses) << std::hex << r.comp;
    EXPECT_EQ(read(t, 0xE0002000) & 1u, 1u);
  }
  emu_target m7 = chip(0x410, M7);
  EXPECT_EQ(read(m7, 0xE0002000) >> 28, 1u);  // FPB version 2
}

// DCRSR and DCRDR move registers; a reset takes SP and PC from the vector table, and a blank
// chip is idle; fault status clears by writing ones.
TEST(target_memory_map, DebugRegistersAndReset) {
  emu_target t = chip(0x410);
  EXPECT_TRUE(t.write32(0xE000EDF8, 0x12345678));
  EXPECT_TRUE(t.write32(0xE000EDF4, 0x10000 | 18));  // write PSP
  EXPECT_EQ(t.regs[18], 0x12345678u);
  t.regs[3] = 0x33;
  EXPECT_TRUE(t.write32(0xE000EDF4, 3));
  EXPECT_EQ(read(t, 0xE000EDF8), 0x33u);
  EXPECT_TRUE(t.write32(0xE000EDF4, 0x7F));  // no such register: reads 0
  EXPECT_EQ(read(t, 0xE000EDF8), 0u);

  t.power_on();
  EXPECT_TRUE(t.idle);  // erased vector table
  const uint32_t vectors[2] = {0x20005000, 0x08000201};
  ASSERT_TRUE(t.load(0x08000000, reinterpret_cast<const uint8_t *>(vectors), sizeof vectors));
  t.cfsr = 1u << 16;  // as a fault leaves it
  t.hfsr = 1u << 30;
  t.halted = true;
  EXPECT_EQ(read(t, 0xE000ED28), 1u << 16);
  EXPECT_TRUE(t.write32(0xE000ED2C, 0xFFFFFFFF));
  EXPECT_EQ(read(t, 0xE000ED2C), 0u);
  EXPECT_TRUE(t.write32(0xE000ED0C, 0x05FA0004));  // SYSRESETREQ
  EXPECT_FALSE(t.idle);
  EXPECT_FALSE(t.halted);
  EXPECT_EQ(t.regs[13], 0x20005000u);
  EXPECT_EQ(t.regs[17], 0x20005000u);
  EXPECT_EQ(t.regs[15], 0x08000200u);
  EXPECT_EQ(t.regs[14], 0xFFFFFFFFu);
  EXPECT_EQ(read(t, 0xE000ED28), 0u);  // a reset clears the fault status
}

}  // namespace
