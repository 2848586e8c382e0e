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
constexpr uint32_t M4 = 0x410fc241;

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

// The registers of interrupts that the core does not implement read as zero and ignore
// writes, as the debugger and the core see them: past 32 interrupts on the M0, past 96 on
// the others.
TEST(target_memory_map, NvicRegistersOfMissingInterruptsReadAsZero) {
  struct row {
    uint32_t cpuid;
    uint32_t addr;
  };
  const row rows[] = {
      {M0, 0xE000E104},  // ISER1
      {M0, 0xE000E420},  // IPR8
      {M3, 0xE000E10C},  // ISER3
      {M3, 0xE000E460},  // IPR24
      {M3, 0xE000E5EC},  // IPR123
  };
  for (const row &c : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cpuid << " " << c.addr);
    emu_target t = chip(0x410, c.cpuid);
    EXPECT_TRUE(t.write32(c.addr, 0xFFFFFFFF));
    EXPECT_EQ(read(t, c.addr), 0u);
    t.core_write(c.addr, 4, 0xFFFFFFFF);
    EXPECT_EQ(t.core_read(c.addr, 4), 0u);
  }
  emu_target t = chip(0x410, M3);
  t.core_write(0xE000E45C, 4, 0xFFFFFFFF);  // IPR23: interrupts 92-95, four bits each
  EXPECT_EQ(t.core_read(0xE000E45C, 4), 0xF0F0F0F0u);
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

// Address 0 is the boot memory: on the families that boot from main flash, all of the flash
// again, for the debugger's reads and stores (these reach the flash controller as at
// 0x08000000); the F7 and H7 have ITCM RAM there, which the model leaves a plain word.
TEST(target_memory_map, BootAliasAtAddressZero) {
  struct row {
    const char *name;
    uint32_t chip_id, cpuid;
    uint16_t flash_kib;
    bool aliased;
  } rows[] = {
      {"F1", 0x410, M3, 128, true},     {"F0", 0x440, M0, 64, true},
      {"F4", 0x413, M4, 1024, true},    {"L0", 0x417, M0, 64, true},
      {"L1", 0x416, M3, 128, true},     {"L4", 0x415, M4, 1024, true},
      {"G0", 0x460, M0, 128, true},     {"G4", 0x468, M4, 128, true},
      {"WB", 0x495, M4, 1024, true},    {"F74x", 0x449, M7, 1024, false},
      {"F76x", 0x451, M7, 2048, false}, {"H7", 0x450, M7, 2048, false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    emu_target t = chip(c.chip_id, c.cpuid, c.flash_kib);
    const uint32_t size = uint32_t{c.flash_kib} * 1024;
    ASSERT_EQ(t.flash.main.size(), size);
    const uint32_t vectors[2] = {0x20001000, 0x08000101};
    ASSERT_TRUE(t.load(0x08000000, reinterpret_cast<const uint8_t *>(vectors), sizeof vectors));
    ASSERT_TRUE(t.load(0x08000000 + size - 4, reinterpret_cast<const uint8_t *>(vectors), 4));
    EXPECT_EQ(t.boot_alias, c.aliased ? size : 0);
    if (c.aliased) {
      EXPECT_EQ(read(t, 0), 0x20001000u);
      EXPECT_EQ(read(t, 4), 0x08000101u);
      EXPECT_EQ(read(t, size - 4), 0x20001000u);
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(t.read_block(2, 4, bytes));
      EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x20, 0x01, 0x01}));
    } else {
      EXPECT_EQ(read(t, 0), 0u);
    }
    EXPECT_EQ(read(t, size), 0u);  // past the flash: no alias
  }

  // A store at the alias is a store into the flash: the page-family controller programs a
  // half-word once unlocked, and answers a word store with a bus error.
  emu_target f1 = chip(0x410);
  EXPECT_TRUE(f1.write32(0x40022004, 0x45670123));  // KEYR
  EXPECT_TRUE(f1.write32(0x40022004, 0xCDEF89AB));
  EXPECT_TRUE(f1.write32(0x40022010, 1));  // CR = PG
  EXPECT_TRUE(f1.write(0x12, 2, 0x1234));
  EXPECT_EQ(read(f1, 0x08000010), 0x1234FFFFu);
  EXPECT_FALSE(f1.write32(0x20, 0));
  EXPECT_EQ(read(f1, 0x08000020), 0xFFFFFFFFu);
}

}  // namespace
