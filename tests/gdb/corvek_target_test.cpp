// SPDX-License-Identifier: MIT
// The GDB server's target operations on an adapter handle, over a backend table that keeps
// the target's memory and debug registers in maps: the memory map of known chips, how the
// breakpoint unit's comparators are written, how unaligned memory accesses are split, and
// what a halted core's state the target keeps between adapter commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvek_target.h"
#include "target_model.h"
#include "thumb_store.h"

namespace {

struct fake_adapter {
  std::map<uint32_t, uint32_t> regs;   // debug registers by address
  std::map<uint32_t, uint8_t> memory;  // target bytes
  std::vector<std::string> commands;   // memory commands: "r32 addr len", "w32 ...", "w8 ..."
  std::vector<uint32_t> debug_reads;   // addresses of the debug-register reads
  std::vector<uint32_t> debug_writes;  // and of the writes
  corvek_regs core{};                  // the core's registers
  uint32_t run_to = 0;                 // a run halts again here (a breakpoint)
};

fake_adapter &adapter(corvek *sl) { return *static_cast<fake_adapter *>(sl->backend_data); }

std::string command(const char *op, uint32_t addr, uint32_t len) {
  char text[48];
  snprintf(text, sizeof text, "%s %08x %u", op, addr, len);
  return text;
}

int32_t read_debug32(corvek *sl, uint32_t addr, uint32_t *value) {
  adapter(sl).debug_reads.push_back(addr);
  *value = adapter(sl).regs[addr];
  return 0;
}

int32_t write_debug32(corvek *sl, uint32_t addr, uint32_t value) {
  adapter(sl).debug_writes.push_back(addr);
  adapter(sl).regs[addr] = addr == CORTEX_M_DFSR ? adapter(sl).regs[addr] & ~value : value;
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

int32_t read_all_regs(corvek *sl, corvek_regs *regs) {
  adapter(sl).commands.emplace_back("regs");
  *regs = adapter(sl).core;
  return 0;
}

// One instruction: the PC moves past it, except at a BKPT, which halts on itself.
int32_t step(corvek *sl) {
  fake_adapter &a = adapter(sl);
  uint32_t &pc = a.core.r[15];
  const auto hw1 = static_cast<uint16_t>(a.memory[pc] | a.memory[pc + 1] << 8);
  if ((hw1 & 0xFF00) == 0xBE00) {
    a.regs[CORTEX_M_DFSR] |= CORTEX_M_DFSR_BKPT;
  } else {
    pc += thumb_is_32bit(hw1) ? 4 : 2;
  }
  a.regs[CORTEX_M_DFSR] |= CORTEX_M_DFSR_HALTED;
  return 0;
}

int32_t write_reg(corvek *sl, uint32_t value, int32_t index) {
  if (index < 0 || index >= 16) return -1;
  adapter(sl).core.r[index] = value;
  return 0;
}

int32_t run(corvek *sl) {
  fake_adapter &a = adapter(sl);
  a.commands.emplace_back("run");
  a.core.r[15] = a.run_to;
  a.regs[CORTEX_M_DFSR] |= CORTEX_M_DFSR_BKPT;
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
  ops.corvek_read_all_regs = read_all_regs;
  ops.corvek_step = step;
  ops.corvek_run = run;
  ops.corvek_write_reg = write_reg;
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
    // The boot alias of the flash at 0, read-only, where the chip has one.
    const auto alias = std::find_if(regions, regions + n, [](const gdb_region &r) {
      return r.start == 0 && r.kind == GDB_REGION_ROM;
    });
    if (c.chip_id == 0x999) {
      EXPECT_EQ(alias, regions + n);
    } else {
      ASSERT_NE(alias, regions + n);
      EXPECT_EQ(alias->length, c.flash_size);
    }
  }
  // The H7 has its ITCM RAM at 0, which this map does not describe.
  sl->chip_id = 0x450;
  sl->flash_size = 0x200000;
  sl->flash_pagesize = 0x20000;
  sl->chip_flags = CHIP_FLAG_DUAL_BANK;
  gdb_region regions[GDB_MAX_REGIONS];
  const size_t n = gdb_corvek_regions(sl.get(), regions);
  EXPECT_TRUE(std::none_of(regions, regions + n, [](const gdb_region &r) { return r.start == 0; }));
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

// The signal of a stop. A vector catch halts in a fault's handler on a fault, in thread mode
// on the reset vector: the M0 (ARMv6-M, no fault status registers) and the M3 alike, and the
// look costs no adapter command beyond the registers that the stop reply sends.
TEST_F(corvek_target_ops_test, StopStateAndSignal) {
  constexpr uint32_t HALTED = CORTEX_M_DHCSR_S_HALT;
  constexpr uint32_t VCATCH = CORTEX_M_DFSR_VCATCH;
  constexpr uint32_t FORCED = 0x40000000;
  struct poll_case {
    const char *name;
    uint32_t dhcsr, dfsr, hfsr, xpsr;
    bool halted;
    int32_t signal;
  } cases[] = {
      {"running", 0, 0, 0, 0, false, GDB_SIGTRAP},
      {"breakpoint", HALTED, 0x2, 0, 0x01000000, true, GDB_SIGTRAP},
      {"reset vector catch", HALTED, VCATCH, 0, 0x01000000, true, GDB_SIGTRAP},
      {"M0 hard fault caught (no HFSR)", HALTED, VCATCH, 0, 0x01000003, true, GDB_SIGSEGV},
      {"M3 hard fault caught", HALTED, VCATCH, FORCED, 0x01000003, true, GDB_SIGSEGV},
      {"M3 usage fault caught", HALTED, VCATCH, 0, 0x01000006, true, GDB_SIGSEGV},
      {"halted in a fault handler", HALTED, 0x1, FORCED, 0x01000003, true, GDB_SIGTRAP},
      {"locked up", CORTEX_M_DHCSR_S_LOCKUP, 0, 0, 0, true, GDB_SIGSEGV},
  };
  for (const poll_case &c : cases) {
    SCOPED_TRACE(c.name);
    target.regs_valid = false;
    target.halted = false;
    fake.regs[CORTEX_M_DHCSR] = c.dhcsr;
    fake.regs[CORTEX_M_DFSR] = c.dfsr;
    fake.regs[CORTEX_M_HFSR] = c.hfsr;
    fake.core.xpsr = c.xpsr;
    fake.commands.clear();
    fake.debug_reads.clear();
    gdb_stop_state state{};
    ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
    EXPECT_EQ(state.halted, c.halted);
    if (!c.halted) continue;
    EXPECT_EQ(state.signal, c.signal);
    std::array<uint32_t, GDB_REG_COUNT> regs{};
    ASSERT_EQ(gdb_corvek_ops.read_regs(&target, regs), 0);  // the stop reply's
    EXPECT_LE(std::count(fake.commands.begin(), fake.commands.end(), "regs"), 1);
    EXPECT_EQ(std::count(fake.debug_reads.begin(), fake.debug_reads.end(), CORTEX_M_HFSR), 0);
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

// A halted core with 4 KiB of flash and 20 KiB of SRAM, the PC in flash at an instruction
// given as its half-words, r3 and SP given.
class kept_state_test : public corvek_target_ops_test {
 protected:
  void SetUp() override {
    sl->flash_base = 0x08000000;
    sl->flash_size = 0x1000;
    sl->sram_base = 0x20000000;
    sl->sram_size = 0x5000;
    fake.regs[CORTEX_M_DHCSR] = CORTEX_M_DHCSR_S_HALT;
    ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
  }
  // Places the instruction at the PC, fetches the registers and the instruction as the
  // client does at a stop, and forgets the commands that took.
  void stop_at(uint32_t pc, uint16_t hw1, uint16_t hw2, uint32_t r3) {
    fake.core.r[15] = pc;
    fake.core.r[3] = r3;
    fake.core.r[13] = 0x20004FF0;
    for (uint32_t i = 0; i < 4; ++i) {
      fake.memory[pc + i] = static_cast<uint8_t>((i < 2 ? hw1 : hw2) >> (8 * (i % 2)));
    }
    std::array<uint32_t, GDB_REG_COUNT> regs{};
    ASSERT_EQ(gdb_corvek_ops.read_regs(&target, regs), 0);
    uint8_t code[4];
    ASSERT_EQ(gdb_corvek_ops.read_mem(&target, pc, std::span(code)), 0);
    fake.commands.clear();
    fake.debug_reads.clear();
  }
  bool flash_read_again() {
    fake.commands.clear();
    uint8_t code[4];
    EXPECT_EQ(gdb_corvek_ops.read_mem(&target, 0x08000100, std::span(code)), 0);
    return std::find_if(fake.commands.begin(), fake.commands.end(), [](const std::string &c) {
             return c.starts_with("r32 08");
           }) != fake.commands.end();
  }
  bool dfsr_read() const {
    return std::find(fake.debug_reads.begin(), fake.debug_reads.end(), CORTEX_M_DFSR) !=
           fake.debug_reads.end();
  }
};

// Flash read while halted is read once, in lines; what may change it drops the lines.
TEST_F(kept_state_test, FlashLinesLastUntilSomethingMayChangeTheFlash) {
  struct event_case {
    const char *what;
    void (*event)(gdb_corvek_target &);
    bool read_again;
  } cases[] = {
      {"nothing", [](gdb_corvek_target &) {}, false},
      {"a write into the SRAM",
       [](gdb_corvek_target &t) {
         const uint8_t b[4] = {};
         ASSERT_EQ(gdb_corvek_ops.write_mem(&t, 0x20000100, std::span(b)), 0);
       },
       false},
      {"a write to a peripheral",
       [](gdb_corvek_target &t) {
         const uint8_t b[4] = {};
         ASSERT_EQ(gdb_corvek_ops.write_mem(&t, 0x40022010, std::span(b)), 0);
       },
       true},
      {"a run", [](gdb_corvek_target &t) { ASSERT_EQ(gdb_corvek_ops.run(&t), 0); }, true},
  };
  for (const event_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
    fake.commands.clear();
    uint8_t code[4];
    ASSERT_EQ(gdb_corvek_ops.read_mem(&target, 0x08000102, std::span(code)), 0);
    EXPECT_EQ(fake.commands, std::vector<std::string>{"r32 08000100 256"});
    c.event(target);
    gdb_stop_state state{};
    ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);  // halted again
    EXPECT_EQ(flash_read_again(), c.read_again);
  }
}

// A single step keeps the flash lines and skips the halt reasons when its instruction
// cannot write outside the SRAM; the PC staying (a BKPT) makes the poll read the reasons.
TEST_F(kept_state_test, StepsKeepWhatTheirInstructionCannotChange) {
  struct step_case {
    const char *what;
    uint32_t pc;
    uint16_t hw1, hw2;
    uint32_t r3;
    bool read_again, reasons_read, breakpoint;
  } cases[] = {
      {"movs r0, #1", 0x08000200, 0x2001, 0, 0, false, false, false},
      {"str r0, [r3] into the SRAM", 0x08000200, 0x6018, 0, 0x20000010, false, false, false},
      {"str r0, [r3] into the flash controller", 0x08000200, 0x6018, 0, 0x40022010, true, true,
       false},
      {"str.w r0, [r3] into the flash", 0x08000200, 0xF8C3, 0x0000, 0x08000800, true, true, false},
      {"push {r4, lr}", 0x08000200, 0xB510, 0, 0, false, false, false},
      {"vpush {d8}", 0x08000200, 0xED2D, 0x8B02, 0, true, true, false},
      {"bkpt", 0x08000200, 0xBE00, 0, 0, false, true, true},
      // Code in SRAM: the instruction is what the client read at the PC during the stop.
      {"movs r0, #1 in SRAM", 0x20000200, 0x2001, 0, 0, false, false, false},
      {"str r0, [r3] in SRAM into the flash controller", 0x20000200, 0x6018, 0, 0x40022010, true,
       true, false},
  };
  for (const step_case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(gdb_corvek_ops.attach(&target), 0);
    uint8_t code[4];
    ASSERT_EQ(gdb_corvek_ops.read_mem(&target, 0x08000100, std::span(code)), 0);  // a line kept
    stop_at(c.pc, c.hw1, c.hw2, c.r3);
    ASSERT_EQ(gdb_corvek_ops.step(&target), 0);
    gdb_stop_state state{};
    ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
    EXPECT_TRUE(state.halted);
    EXPECT_EQ(state.breakpoint, c.breakpoint);
    EXPECT_EQ(dfsr_read(), c.reasons_read);
    std::array<uint32_t, GDB_REG_COUNT> regs{};
    fake.commands.clear();
    ASSERT_EQ(gdb_corvek_ops.read_regs(&target, regs), 0);  // kept from a plain step's poll
    if (!c.reasons_read) {
      EXPECT_TRUE(fake.commands.empty());
    }
    EXPECT_EQ(flash_read_again(), c.read_again);
    fake.regs[CORTEX_M_DFSR] = 0;
  }
  // A PC the client set after it read the code: the instruction is unknown, so the step
  // lets the lines go and reads the reasons.
  fake.regs[CORTEX_M_DFSR] = 0;
  uint8_t code[4];
  ASSERT_EQ(gdb_corvek_ops.read_mem(&target, 0x08000100, std::span(code)), 0);
  stop_at(0x20000200, 0x2001, 0, 0);
  ASSERT_EQ(gdb_corvek_ops.write_reg(&target, GDB_REG_PC, 0x20000300), 0);
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  ASSERT_EQ(gdb_corvek_ops.read_regs(&target, regs), 0);
  ASSERT_EQ(regs[GDB_REG_PC], 0x20000300u);
  ASSERT_EQ(gdb_corvek_ops.step(&target), 0);
  gdb_stop_state moved{};
  ASSERT_EQ(gdb_corvek_ops.poll(&target, &moved), 0);
  EXPECT_TRUE(dfsr_read());
  EXPECT_TRUE(flash_read_again());
  // With a watchpoint armed, every step's reasons are read.
  target.dwt_count = 1;
  target.dwt[0] = {true, true, GDB_WATCH_WRITE, 0x20000000, 4};
  stop_at(0x08000200, 0x2001, 0, 0);
  ASSERT_EQ(gdb_corvek_ops.step(&target), 0);
  gdb_stop_state state{};
  ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
  EXPECT_TRUE(dfsr_read());
}

// A run that halts at a hardware breakpoint outside a fault handler: the reasons are not
// read, and the next run clears them first.
TEST_F(kept_state_test, BreakpointHaltLeavesTheReasonsForTheNextRun) {
  target.fpb_revision = 1;
  target.fpb_count = 2;
  ASSERT_EQ(hw(0x08000024, true), 0);
  fake.run_to = 0x08000024;
  stop_at(0x08000200, 0x2001, 0, 0);
  ASSERT_EQ(gdb_corvek_ops.run(&target), 0);
  gdb_stop_state state{};
  ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
  EXPECT_TRUE(state.halted);
  EXPECT_TRUE(state.breakpoint);
  EXPECT_FALSE(dfsr_read());
  fake.debug_writes.clear();
  ASSERT_EQ(gdb_corvek_ops.run(&target), 0);
  EXPECT_EQ(fake.debug_writes, std::vector<uint32_t>{CORTEX_M_DFSR});  // the clear
  // In a fault handler the reasons are read: a vector catch may have halted it.
  fake.debug_reads.clear();
  fake.core.xpsr = 3;
  ASSERT_EQ(gdb_corvek_ops.poll(&target, &state), 0);
  EXPECT_TRUE(dfsr_read());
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
