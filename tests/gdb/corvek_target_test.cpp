// SPDX-License-Identifier: MIT
// The GDB server's target operations on an adapter handle, over a backend table that keeps
// the target's memory and debug registers in maps: the memory map of known chips, how the
// breakpoint unit's comparators are written, and how unaligned memory accesses are split.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvek_target.h"
#include "target_model.h"

namespace {

struct fake_adapter {
  std::map<uint32_t, uint32_t> regs;   // debug registers by address
  std::map<uint32_t, uint8_t> memory;  // target bytes
  std::vector<std::string> commands;   // memory commands: "r32 addr len", "w32 ...", "w8 ..."
};

fake_adapter &adapter(corvek *sl) { return *static_cast<fake_adapter *>(sl->backend_data); }

std::string command(const char *op, uint32_t addr, uint32_t len) {
  char text[48];
  snprintf(text, sizeof text, "%s %08x %u", op, addr, len);
  return text;
}

int32_t read_debug32(corvek *sl, uint32_t addr, uint32_t *value) {
  *value = adapter(sl).regs[addr];
  return 0;
}

int32_t write_debug32(corvek *sl, uint32_t addr, uint32_t value) {
  adapter(sl).regs[addr] = value;
  return 0;
}

int32_t read_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  adapter(sl).commands.push_back(command("r32", addr, len));
  for (uint32_t i = 0; i < len; ++i) sl->data_buf[i] = adapter(sl).memory[addr + i];
  sl->data_len = static_cast<int32_t>(len);
  return 0;
}

int32_t write_mem(corvek *sl, const char *op, uint32_t addr, uint32_t len) {
  adapter(sl).commands.push_back(command(op, addr, len));
  for (uint32_t i = 0; i < len; ++i) adapter(sl).memory[addr + i] = sl->data_buf[i];
  return 0;
}
int32_t write_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  return write_mem(sl, "w32", addr, len);
}
int32_t write_mem8(corvek *sl, uint32_t addr, uint32_t len) {
  return write_mem(sl, "w8", addr, len);
}

int32_t force_debug(corvek *sl) {
  adapter(sl).regs[CORTEX_M_DHCSR] |= CORTEX_M_DHCSR_S_HALT;
  return 0;
}

corvek_backend_ops make_ops() {
  corvek_backend_ops ops{};
  ops.corvek_read_debug32 = read_debug32;
  ops.corvek_write_debug32 = write_debug32;
  ops.corvek_read_mem32 = read_mem32;
  ops.corvek_write_mem32 = write_mem32;
  ops.corvek_write_mem8 = write_mem8;
  ops.corvek_force_debug = force_debug;
  ops.max_read_mem32 = 0xFFFC;
  ops.max_write_mem32 = 0xFFFC;
  ops.max_write_mem8 = 64;
  return ops;
}
const corvek_backend_ops FAKE_OPS = make_ops();

class corvek_target_ops_test : public ::testing::Test {
 protected:
  corvek_target_ops_test() : sl(std::make_unique<corvek>()) {
    sl->backend = &FAKE_OPS;
    sl->backend_data = &fake;
    target.sl = sl.get();
  }

  uint32_t comparator(uint32_t i) { return fake.regs[CORTEX_M_FP_COMP0 + 4 * i]; }
  int32_t hw(uint32_t addr, bool insert) {
    return gdb_corvek_ops.hw_breakpoint(&target, addr, insert);
  }

  fake_adapter fake;
  std::unique_ptr<corvek> sl;
  gdb_corvek_target target;
};

TEST_F(corvek_target_ops_test, MemoryMapOfKnownChips) {
  struct map_case {
    uint32_t chip_id;
    uint32_t flash_size;
    uint32_t pagesize;
    uint32_t option_base;           // option bytes in a memory, or registers among the peripherals
    std::vector<gdb_region> flash;  // the flash regions, in order
    uint32_t chip_flags = 0;        // as identification left them
  } cases[] = {
      {0x410, 0x20000, 0x400, 0x1FFFF800, {{GDB_REGION_FLASH, 0x08000000, 0x20000, 0x400}}},
      {0x413,
       0x100000,
       0x4000,
       0x40023C14,
       {{GDB_REGION_FLASH, 0x08000000, 0x10000, 0x4000},
        {GDB_REGION_FLASH, 0x08010000, 0x10000, 0x10000},
        {GDB_REGION_FLASH, 0x08020000, 0xE0000, 0x20000}}},
      // An L0 Cat.5 of 192 KiB: two banks of 128-byte pages, the second from the middle.
      {0x447,
       0x30000,
       0x80,
       0x1FF80000,
       {{GDB_REGION_FLASH, 0x08000000, 0x18000, 0x80},
        {GDB_REGION_FLASH, 0x08018000, 0x18000, 0x80}},
       CHIP_FLAG_DUAL_BANK},
      // A chip without a flash controller model keeps its listed page size.
      {0x999, 0x8000, 0x800, 0, {{GDB_REGION_FLASH, 0x08000000, 0x8000, 0x800}}},
  };
  for (const map_case &c : cases) {
    SCOPED_TRACE(c.chip_id);
    sl->chip_id = c.chip_id;
    sl->flash_base = 0x08000000;
    sl->flash_size = c.flash_size;
    sl->flash_pagesize = c.pagesize;
    sl->chip_flags = c.chip_flags;
    sl->sram_base = 0x20000000;
    sl->sram_size = 0x5000;
    sl->bootrom_base = 0x1FFFF000;
    sl->bootrom_size = 0x800;
    sl->option_base = c.option_base;
    sl->option_size = c.option_base != 0 ? 0x10 : 0;
    gdb_region regions[GDB_MAX_REGIONS];
    const size_t n = gdb_corvek_regions(sl.get(), regions);
    ASSERT_GE(n, c.flash.size() + 4);
    for (size_t i = 0; i < c.flash.size(); ++i) {
      EXPECT_EQ(regions[i].kind, c.flash[i].kind);
      EXPECT_EQ(regions[i].start, c.flash[i].start) << i;
      EXPECT_EQ(regions[i].length, c.flash[i].length) << i;
      EXPECT_EQ(regions[i].block_size, c.flash[i].block_size) << i;
    }
    EXPECT_EQ(regions[c.flash.size()].start, 0x20000000u);
    EXPECT_EQ(regions[c.flash.size()].kind, GDB_REGION_RAM);
    EXPECT_EQ(regions[c.flash.size() + 1].kind, GDB_REGION_ROM);
    // The peripherals stay reachable whatever lies among them.
    const auto peripherals = std::find_if(regions, regions + n, [](const gdb_region &r) {
      return r.start == 0x40000000 && r.length == 0x20000000;
    });
    EXPECT_NE(peripherals, regions + n);
  }
}

TEST_F(corvek_target_ops_test, FirstRevisionComparatorsShareAWord) {
  fake.regs[CORTEX_M_FP_CTRL] = 0x00000020;   // revision 1, 2 code comparators
  fake.regs[CORTEX_M_FP_COMP0] = 0x12345679;  // left over from an earlier session
  ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
  EXPECT_EQ(fake.regs[CORTEX_M_FP_CTRL], CORTEX_M_FP_CTRL_ENABLE);
  EXPECT_EQ(comparator(0), 0u);

  EXPECT_EQ(hw(0x08000102, true), 0);
  EXPECT_EQ(comparator(0), 0x88000101u);  // upper half-word
  EXPECT_EQ(hw(0x08000100, true), 0);
  EXPECT_EQ(comparator(0), 0xC8000101u);  // both halves of the word, one comparator
  EXPECT_EQ(hw(0x08000200, true), 0);
  EXPECT_EQ(comparator(1), 0x48000201u);
  EXPECT_EQ(hw(0x08000300, true), -1);  // all comparators taken
  EXPECT_EQ(hw(0x20000000, true), -1);  // outside the code region
  EXPECT_EQ(hw(0x08000101, true), -1);  // not an instruction address

  EXPECT_EQ(hw(0x08000102, false), 0);
  EXPECT_EQ(comparator(0), 0x48000101u);
  EXPECT_EQ(hw(0x08000100, false), 0);
  EXPECT_EQ(comparator(0), 0u);
  EXPECT_EQ(hw(0x08000300, true), 0);  // the freed comparator serves again
  EXPECT_EQ(comparator(0), 0x48000301u);
}

TEST_F(corvek_target_ops_test, SecondRevisionComparatorsTakeAnyAddress) {
  fake.regs[CORTEX_M_FP_CTRL] = 0x10003080;  // revision 2, 0x38 comparators: capped
  ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
  EXPECT_EQ(target.fpb_count, FPB_MAX_COMPARATORS);
  EXPECT_EQ(hw(0x20000102, true), 0);
  EXPECT_EQ(comparator(0), 0x20000103u);
  for (uint32_t i = 1; i < FPB_MAX_COMPARATORS; ++i) ASSERT_EQ(hw(0x08000000 + 2 * i, true), 0);
  EXPECT_EQ(hw(0x08001000, true), -1);
}

TEST_F(corvek_target_ops_test, StopStateAndSignal) {
  constexpr uint32_t HALTED = CORTEX_M_DHCSR_S_HALT;
  struct poll_case {
    const char *name;
    uint32_t dhcsr, dfsr, hfsr;
    bool halted;
    int32_t signal;
  } cases[] = {
      {"running", 0, 0, 0, false, GDB_SIGTRAP},
      {"breakpoint", HALTED, 0x2, 0, true, GDB_SIGTRAP},
      {"reset vector catch", HALTED, CORTEX_M_DFSR_VCATCH, 0, true, GDB_SIGTRAP},
      {"hard fault caught", HALTED, CORTEX_M_DFSR_VCATCH, 0x40000000, true, GDB_SIGSEGV},
      {"locked up", CORTEX_M_DHCSR_S_LOCKUP, 0, 0, true, GDB_SIGSEGV},
  };
  for (const poll_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.regs[CORTEX_M_DHCSR] = c.dhcsr;
    fake.regs[CORTEX_M_DFSR] = c.dfsr;
    fake.regs[CORTEX_M_HFSR] = c.hfsr;
    gdb_stop_state state{};
    ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
    EXPECT_EQ(state.halted, c.halted);
    if (c.halted) {
      EXPECT_EQ(state.signal, c.signal);
    }
  }
  EXPECT_NE(fake.regs[CORTEX_M_DHCSR] & CORTEX_M_DHCSR_S_HALT, 0u);  // the locked core halted
}

TEST_F(corvek_target_ops_test, UnalignedMemoryIsSplitIntoWordsAndBytes) {
  for (uint32_t i = 0; i < 16; ++i) fake.memory[0x20000000 + i] = static_cast<uint8_t>(i);
  uint8_t got[6] = {};
  ASSERT_EQ(gdb_corvek_ops.read_mem(&target, 0x20000003, std::span(got)), 0);
  EXPECT_EQ(fake.commands, std::vector<std::string>{"r32 20000000 12"});
  EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8}));

  fake.commands.clear();
  const std::vector<uint8_t> data(11, 0xAA);
  ASSERT_EQ(gdb_corvek_ops.write_mem(&target, 0x20000003, data), 0);
  EXPECT_EQ(fake.commands,
            (std::vector<std::string>{"w8 20000003 1", "w32 20000004 8", "w8 2000000c 2"}));
  EXPECT_EQ(fake.memory[0x20000002], 2);
  EXPECT_EQ(fake.memory[0x20000003], 0xAA);
  EXPECT_EQ(fake.memory[0x2000000d], 0xAA);
  EXPECT_EQ(fake.memory[0x2000000e], 14);

  // A read that ends at the top of the address space.
  fake.commands.clear();
  ASSERT_EQ(gdb_corvek_ops.read_mem(&target, 0xFFFFFFFE, {got, 2}), 0);
  EXPECT_EQ(fake.commands, std::vector<std::string>{"r32 fffffffc 4"});
}

// The server's watchpoints on the emulated target's data watchpoint unit, for the three
// encodings: which ranges each core takes, which accesses then halt it, and that the halt
// names the watchpoint.
emu_target *dwt_model = nullptr;

int32_t model_read32(corvek *, uint32_t addr, uint32_t *value) {
  return dwt_model->read32(addr, value) ? 0 : -1;
}
int32_t model_write32(corvek *, uint32_t addr, uint32_t value) {
  return dwt_model->write32(addr, value) ? 0 : -1;
}
int32_t model_halt(corvek *) {
  dwt_model->force_debug();
  return 0;
}

TEST(corvek_target_dwt, WatchpointsOnEachArchitecture) {
  corvek_backend_ops ops{};
  ops.corvek_read_debug32 = model_read32;
  ops.corvek_write_debug32 = model_write32;
  ops.corvek_force_debug = model_halt;
  struct access {
    uint32_t addr;
    uint32_t size;
    bool write;
    bool hits;
  };
  struct watch_case {
    const char *what;
    gdb_watch_kind kind;
    uint32_t addr;
    uint32_t len;
    std::vector<access> accesses;
  };
  const std::vector<watch_case> cases = {
      {"word write",
       GDB_WATCH_WRITE,
       0x20000100,
       4,
       {{0x20000100, 4, true, true},
        {0x20000103, 1, true, true},
        {0x20000100, 4, false, false},
        {0x20000104, 4, true, false},
        {0x200000FC, 4, true, false}}},
      {"byte read",
       GDB_WATCH_READ,
       0x20000201,
       1,
       {{0x20000200, 4, false, true}, {0x20000201, 1, true, false}, {0x20000202, 2, false, false}}},
      {"half-word access",
       GDB_WATCH_ACCESS,
       0x20000302,
       2,
       {{0x20000303, 1, true, true}, {0x20000300, 4, false, true}, {0x20000301, 1, false, false}}},
      {"16-byte range",
       GDB_WATCH_WRITE,
       0x20000400,
       16,
       {{0x2000040C, 4, true, true}, {0x20000410, 4, true, false}}},
  };
  const struct {
    const char *core;
    uint32_t cpuid;
    uint32_t comparators;
  } cores[] = {
      {"Cortex-M0 (ARMv6-M)", 0x410CC200, 2},
      {"Cortex-M3 (ARMv7-M)", 0x411FC231, 4},
      {"Cortex-M33 (ARMv8-M)", 0x410FD210, 4},
  };
  for (const auto &core : cores) {
    SCOPED_TRACE(core.core);
    emu_target_config config;
    config.cpuid = core.cpuid;
    emu_target model(config);
    dwt_model = &model;
    corvek sl{};
    sl.backend = &ops;
    gdb_corvek_target target;
    target.sl = &sl;
    ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
    EXPECT_EQ(target.dwt_count, core.comparators);
    EXPECT_NE(model.demcr & CORTEX_M_DEMCR_TRCENA, 0u);  // the unit is on
    for (const watch_case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(gdb_corvek_ops.watchpoint(&target, c.kind, c.addr, c.len, true), 0);
      EXPECT_TRUE(emu_dwt_watching(&model.dwt));
      for (const access &a : c.accesses) {
        SCOPED_TRACE(a.addr);
        EXPECT_EQ(emu_dwt_data_access(&model.dwt, a.addr, a.size, a.write), a.hits);
        if (!a.hits) continue;
        model.core_halt(EMU_DFSR_DWTTRAP);
        gdb_stop_state state{};
        ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
        EXPECT_TRUE(state.halted);
        EXPECT_EQ(state.watch, c.kind);
        EXPECT_EQ(state.watch_addr, c.addr);
        model.dfsr = 0;
      }
      ASSERT_EQ(gdb_corvek_ops.watchpoint(&target, c.kind, c.addr, c.len, false), 0);
      EXPECT_FALSE(emu_dwt_watching(&model.dwt));
    }
    // An unaligned range: a start and a limit on ARMv8-M, no mask covers it exactly on the
    // others. Then running out of comparators.
    const bool v8 = core.cpuid == 0x410FD210;
    EXPECT_EQ(gdb_corvek_ops.watchpoint(&target, GDB_WATCH_WRITE, 0x20000002, 4, true) == 0, v8);
    if (v8) {
      EXPECT_TRUE(emu_dwt_data_access(&model.dwt, 0x20000004, 2, true));
      EXPECT_FALSE(emu_dwt_data_access(&model.dwt, 0x20000006, 2, true));
      ASSERT_EQ(gdb_corvek_ops.watchpoint(&target, GDB_WATCH_WRITE, 0x20000002, 4, false), 0);
    }
    EXPECT_NE(gdb_corvek_ops.watchpoint(&target, GDB_WATCH_WRITE, 0x20000000, 0, true), 0);
    for (uint32_t i = 0; i < core.comparators; ++i) {
      EXPECT_EQ(gdb_corvek_ops.watchpoint(&target, GDB_WATCH_WRITE, 0x20000000 + 4 * i, 4, true),
                0);
    }
    EXPECT_NE(gdb_corvek_ops.watchpoint(&target, GDB_WATCH_WRITE, 0x20000800, 4, true), 0);
  }
  dwt_model = nullptr;
}

}  // namespace
