// SPDX-License-Identifier: MIT
// The emulated target executes code: programs assembled at build time (tests/firmware) run on
// the core behind the adapter, driven through the real libusb by the backend's operations.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "adapter_fixture.h"

namespace {

const corvek_backend_ops &ops() { return sg_backend; }

constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t DHCSR = 0xE000EDF0;
constexpr uint32_t DEMCR = 0xE000EDFC;
constexpr uint32_t DFSR = 0xE000ED30;
constexpr uint32_t CFSR = 0xE000ED28;
constexpr uint32_t HFSR = 0xE000ED2C;
constexpr uint32_t BFAR = 0xE000ED38;
constexpr uint32_t FP_CTRL = 0xE0002000;
constexpr uint32_t FP_COMP0 = 0xE0002008;
constexpr uint32_t S_HALT = 1u << 17;
constexpr uint32_t DFSR_BKPT = 1u << 1;
constexpr uint32_t DFSR_VCATCH = 1u << 3;
constexpr uint32_t VC_HARDERR = 1u << 10;

// Entry points of tests/firmware/programs.s.
constexpr uint32_t REGISTERS = FLASH + 0x100;
constexpr uint32_t SPIN = FLASH + 0x200;
constexpr uint32_t STRAIGHT = FLASH + 0x300;
constexpr uint32_t WILD_JUMP = FLASH + 0x400;
constexpr uint32_t BAD_LOAD = FLASH + 0x420;
constexpr uint32_t UNDEFINED = FLASH + 0x440;
constexpr uint32_t SELF_RESET = FLASH + 0x460;
constexpr uint32_t FLASH_WORD_STORE = FLASH + 0x480;
constexpr uint32_t SCS_WRITES = FLASH + 0x4A0;
constexpr uint32_t PROGRAM_FLASH = FLASH + 0x500;
constexpr uint32_t STORE_SPIN = FLASH + 0x600;
constexpr uint32_t STORE_SPIN_LOOP = STORE_SPIN + 8;
constexpr uint32_t SYSTEM_JUMP = FLASH + 0x700;
constexpr uint32_t NULL_READS = FLASH + 0x720;
constexpr uint32_t ALIAS_PATCH = 0x740;  // run at the boot alias

std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> bytes;
  FILE *in = fopen(path, "rb");
  if (in == nullptr) return bytes;
  for (int c = fgetc(in); c != EOF; c = fgetc(in)) bytes.push_back(static_cast<uint8_t>(c));
  fclose(in);
  return bytes;
}

// The default chip (0x410, a Cortex-M3 with 128 KiB of flash and a page-family flash
// controller, instant timing), or another, with the test programs in flash.
emu_scenario programs_scenario(uint32_t chip_id = 0x410, uint32_t cpuid = 0x411fc231,
                               uint16_t flash_kib = 128) {
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(chip_id, cpuid, flash_kib);
  scenario.target.flash_settings.time_scale = 0;
  emu_load load;
  load.address = FLASH;
  load.data = read_file(CORVEK_TEST_PROGRAMS);
  scenario.loads.push_back(load);
  scenario.start_mode = EMU_MODE_DEBUG;
  return scenario;
}

class core_exec : public adapter_test {
 protected:
  void start_programs(bool halted = true, const emu_scenario &chip = programs_scenario()) {
    emu_scenario scenario = chip;
    ASSERT_FALSE(scenario.loads[0].data.empty()) << CORVEK_TEST_PROGRAMS;
    scenario.target_halted = halted;
    ASSERT_NO_FATAL_FAILURE(start(scenario));
    sl_->verbose = 0;
  }

  uint32_t read32(uint32_t addr) {
    uint32_t value = 0xBAD0BAD0;
    EXPECT_EQ(ops().corvek_read_debug32(sl_, addr, &value), 0) << std::hex << addr;
    return value;
  }
  void write32(uint32_t addr, uint32_t value) {
    EXPECT_EQ(ops().corvek_write_debug32(sl_, addr, value), 0) << std::hex << addr;
  }
  corvek_regs regs() {
    corvek_regs r{};
    EXPECT_EQ(ops().corvek_read_all_regs(sl_, &r), 0);
    return r;
  }
  bool halted() { return (read32(DHCSR) & S_HALT) != 0; }

  // Halted at `pc` with debug enabled: the PC set, then the core let go.
  void run_from(uint32_t pc) {
    write32(DHCSR, 0xA05F0003);
    ASSERT_EQ(ops().corvek_write_reg(sl_, pc, 15), 0);
    ASSERT_EQ(ops().corvek_run(sl_), 0);
  }

  // Waits up to five seconds for the core to halt: generous, for a program that runs to its
  // BKPT on a loaded machine under the sanitizers. How fast a forced halt takes effect is
  // bounded by a test of its own.
  bool wait_halted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (halted()) return true;
    }
    return false;
  }
};

// Out of power-on reset the core takes SP and PC from the vector table and runs the
// register program to its BKPT.
TEST_F(core_exec, ProgramRunsToBkptWithExpectedRegisters) {
  ASSERT_NO_FATAL_FAILURE(start_programs(false));
  ASSERT_TRUE(wait_halted());
  const corvek_regs r = regs();
  EXPECT_EQ(r.r[0], 0x11u);
  EXPECT_EQ(r.r[1], 0x22u);
  EXPECT_EQ(r.r[2], 0x33u);
  EXPECT_EQ(r.r[4], 0x33u);
  EXPECT_EQ(r.r[5], 0x20000FF8u);
  EXPECT_EQ(r.r[6], 0xDEADBEEFu);
  EXPECT_EQ(r.r[13], 0x20000FF8u);
  EXPECT_EQ(r.main_sp, 0x20000FF8u);
  EXPECT_EQ(r.r[15], REGISTERS + 0x18);  // at the BKPT
  EXPECT_NE(r.xpsr & (1u << 24), 0u);    // Thumb
  EXPECT_NE(read32(DFSR) & DFSR_BKPT, 0u);
  // The core's stores are in the memory that the debugger reads.
  ASSERT_EQ(ops().corvek_read_mem32(sl_, 0x20000FF8, 8), 0);
  EXPECT_EQ(read_le32(sl_->data_buf, 0), 0x11u);
  EXPECT_EQ(read_le32(sl_->data_buf, 4), 0x22u);
  EXPECT_EQ(read32(0x20000100), 0x33u);
  // F2 01 reports the halt.
  ASSERT_EQ(ops().corvek_status(sl_), 0);
  EXPECT_EQ(sl_->data_buf[0], 0x81);
}

// F2 0A executes exactly one instruction; a changed register is what the next one sees.
TEST_F(core_exec, SingleStep) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_EQ(ops().corvek_write_reg(sl_, REGISTERS, 15), 0);
  ASSERT_EQ(ops().corvek_step(sl_), 0);
  corvek_regs r = regs();
  EXPECT_EQ(r.r[15], REGISTERS + 2);
  EXPECT_EQ(r.r[0], 0x11u);
  EXPECT_EQ(r.r[1], 0u);
  ASSERT_EQ(ops().corvek_write_reg(sl_, 0x100, 0), 0);
  ASSERT_EQ(ops().corvek_step(sl_), 0);
  ASSERT_EQ(ops().corvek_step(sl_), 0);  // adds r2, r0, r1
  r = regs();
  EXPECT_EQ(r.r[15], REGISTERS + 6);
  EXPECT_EQ(r.r[2], 0x122u);
  EXPECT_TRUE(halted());
  // DCRSR and DCRDR reach the same registers.
  write32(0xE000EDF8, 0x600DF00D);
  write32(0xE000EDF4, 0x10000 | 7);  // REGWnR, r7
  write32(0xE000EDF4, 17);           // MSP
  EXPECT_EQ(read32(0xE000EDF8), r.main_sp);
  EXPECT_EQ(regs().r[7], 0x600DF00Du);
  // DHCSR C_STEP does the same.
  write32(DHCSR, 0xA05F0005);
  EXPECT_EQ(regs().r[15], REGISTERS + 8);
  EXPECT_TRUE(halted());
}

// An endless loop keeps running while the adapter answers, and force-debug halts it
// promptly inside the loop.
TEST_F(core_exec, SpinningCoreHaltedByForceDebug) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_EQ(ops().corvek_write_reg(sl_, 0, 0), 0);
  ASSERT_NO_FATAL_FAILURE(run_from(SPIN));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Commands are answered while it runs, and it is seen running.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read32(0xE000ED00), 0x411fc231u);
  EXPECT_FALSE(halted());
  ASSERT_EQ(ops().corvek_status(sl_), 0);
  EXPECT_EQ(sl_->data_buf[0], 0x80);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(200));
  EXPECT_TRUE(halted());
  const corvek_regs r = regs();
  EXPECT_TRUE(r.r[15] == SPIN || r.r[15] == SPIN + 2) << std::hex << r.r[15];
  EXPECT_GT(r.r[0], 1000u);  // it counted
  // Halted, it stays where it is.
  EXPECT_EQ(regs().r[0], r.r[0]);
}

// Halts forced while the core spins in a block that stores and loads: each leaves the core
// before an instruction, with the registers and the stored word just as the instructions
// before it left them. (A stop that cut the block short after its store, with the PC back at
// the block's start, would show r0 one ahead of r1 at the loop's head.)
TEST_F(core_exec, ForcedHaltsLeaveStateAsThePcSays) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_from(STORE_SPIN));
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
    const corvek_regs r = regs();
    ASSERT_EQ(ops().corvek_read_mem32(sl_, 0x20000200, 4), 0);
    uint32_t word = 0;
    memcpy(&word, sl_->data_buf, 4);
    const uint32_t pc = r.r[15], r0 = r.r[0], r1 = r.r[1], r2 = r.r[2];
    SCOPED_TRACE(testing::Message() << std::hex << "pc " << pc << " r0 " << r0 << " r1 " << r1
                                    << " r2 " << r2 << " word " << word << " halt " << i);
    if (pc == STORE_SPIN_LOOP || pc == STORE_SPIN_LOOP + 8) {  // before adds r0 or b
      EXPECT_EQ(r0, r1);
      EXPECT_EQ(word, r0);
    } else if (pc == STORE_SPIN_LOOP + 2) {  // before the store
      EXPECT_EQ(r0, r1 + 1);
      EXPECT_EQ(word + 1, r0);
    } else if (pc == STORE_SPIN_LOOP + 4 || pc == STORE_SPIN_LOOP + 6) {  // after it
      EXPECT_EQ(r0, r1 + 1);
      EXPECT_EQ(word, r0);
    } else {
      EXPECT_TRUE(pc >= STORE_SPIN && pc < STORE_SPIN_LOOP) << "outside the program";
    }
    ASSERT_EQ(ops().corvek_run(sl_), 0);
  }
}

// An enabled FPB comparator halts the core before the instruction at its address, with
// DFSR BKPT; resuming there goes on past it.
TEST_F(core_exec, FpbBreakpointInFlash) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  write32(FP_CTRL, 3);                                   // KEY | ENABLE
  write32(FP_COMP0, (STRAIGHT + 4) | 0x40000000u | 1u);  // lower half-word of the word
  write32(DFSR, 0x1F);
  ASSERT_NO_FATAL_FAILURE(run_from(STRAIGHT));
  ASSERT_TRUE(wait_halted());
  corvek_regs r = regs();
  EXPECT_EQ(r.r[15], STRAIGHT + 4);
  EXPECT_EQ(r.r[1], 2u);
  EXPECT_NE(r.r[2], 3u);  // not executed yet
  EXPECT_NE(read32(DFSR) & DFSR_BKPT, 0u);

  // A single step onto the comparator's address is a step, not a breakpoint.
  write32(DFSR, 0x1F);
  ASSERT_EQ(ops().corvek_write_reg(sl_, STRAIGHT + 2, 15), 0);
  ASSERT_EQ(ops().corvek_step(sl_), 0);
  EXPECT_EQ(regs().r[15], STRAIGHT + 4);
  EXPECT_EQ(read32(DFSR) & DFSR_BKPT, 0u);

  ASSERT_EQ(ops().corvek_run(sl_), 0);
  ASSERT_TRUE(wait_halted());
  r = regs();
  EXPECT_EQ(r.r[15], STRAIGHT + 8);  // the BKPT instruction after it
  EXPECT_EQ(r.r[3], 4u);
  // Disabled, the comparator no longer stops the core.
  write32(FP_CTRL, 2);
  ASSERT_NO_FATAL_FAILURE(run_from(STRAIGHT));
  ASSERT_TRUE(wait_halted());
  EXPECT_EQ(regs().r[15], STRAIGHT + 8);
}

// A system reset takes SP and PC from the vector table: with VC_CORERESET the core halts on
// the reset vector, without it runs the program from there. A reset that the program asks for
// through AIRCR does the same.
TEST_F(core_exec, ResetLoadsSpAndPcFromTheVectorTable) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_EQ(ops().corvek_write_reg(sl_, 0x12345678, 13), 0);
  write32(DHCSR, 0xA05F0001);
  write32(DEMCR, 0x01000001);
  ASSERT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_TRUE(halted());
  EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
  corvek_regs r = regs();
  EXPECT_EQ(r.r[15], REGISTERS);
  EXPECT_EQ(r.r[13], 0x20001000u);
  EXPECT_EQ(r.main_sp, 0x20001000u);
  EXPECT_EQ(r.r[14], 0xFFFFFFFFu);

  write32(DEMCR, 0x01000000);
  ASSERT_NO_FATAL_FAILURE(run_from(SELF_RESET));
  ASSERT_TRUE(wait_halted());  // reset, then the register program up to its BKPT
  r = regs();
  EXPECT_EQ(r.r[15], REGISTERS + 0x18);
  EXPECT_EQ(r.r[2], 0x33u);
}

// A jump into unmapped memory, a load from it, an undefined instruction and a store that the
// flash controller refuses with a bus error each escalate to a hard fault, which VC_HARDERR
// catches: the core halted in a fault state that DHCSR, DFSR and the fault status registers
// show, with the faulting PC in the exception frame; the adapter keeps answering, and the
// core runs again from a fresh PC after a reset.
TEST_F(core_exec, FaultsHaltTheCoreAndTheEmulatorAnswers) {
  struct row {
    const char *name;
    uint32_t start;
    uint32_t cfsr;  // bits expected
    uint32_t pc;    // the stacked return address; 0: not checked
    uint32_t bfar;  // 0: none
  };
  const row rows[] = {
      {"wild jump", WILD_JUMP, 1u << 8, 0x60000000, 0},
      {"jump into the system region", SYSTEM_JUMP, 1u << 0, 0xE0000000, 0},  // IACCVIOL
      {"bad load", BAD_LOAD, 1u << 9 | 1u << 15, 0, 0x70000000},
      {"undefined", UNDEFINED, 1u << 16, 0, 0},
      {"word store into flash", FLASH_WORD_STORE, 1u << 9 | 1u << 15, 0, 0x08010000},
  };
  ASSERT_NO_FATAL_FAILURE(start_programs());
  const auto reset_with_catch = [this] {
    write32(DHCSR, 0xA05F0001);
    write32(DEMCR, 0x01000000 | VC_HARDERR | 1u);  // and VC_CORERESET
    ASSERT_EQ(ops().corvek_reset(sl_), 0);
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(reset_with_catch());
    write32(CFSR, 0xFFFFFFFF);
    write32(HFSR, 0xFFFFFFFF);
    write32(DFSR, 0x1F);
    ASSERT_NO_FATAL_FAILURE(run_from(c.start));
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(read32(CFSR) & c.cfsr, c.cfsr);
    EXPECT_NE(read32(HFSR) & (1u << 30), 0u);
    EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
    if (c.bfar != 0) {
      EXPECT_EQ(read32(BFAR), c.bfar);
    }
    if (c.pc != 0) {
      EXPECT_EQ(read32(regs().main_sp + 24), c.pc);
    }
    ASSERT_EQ(ops().corvek_status(sl_), 0);
    EXPECT_EQ(sl_->data_buf[0], 0x81);
    EXPECT_EQ(read32(0xE000ED00), 0x411fc231u);
  }
  ASSERT_NO_FATAL_FAILURE(reset_with_catch());
  ASSERT_NO_FATAL_FAILURE(run_from(STRAIGHT));
  ASSERT_TRUE(wait_halted());
  EXPECT_EQ(regs().r[15], STRAIGHT + 8);
}

// The core's half-word stores into flash reach the flash controller: the first programs the
// erased cell, the second (not erased) is refused with PGERR and leaves it as it was.
TEST_F(core_exec, CoreProgramsFlashThroughTheController) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_from(PROGRAM_FLASH));
  ASSERT_TRUE(wait_halted());
  const corvek_regs r = regs();
  EXPECT_EQ(r.r[15], PROGRAM_FLASH + 0x30) << std::hex << r.r[15];
  EXPECT_EQ(r.r[4], 0x1234u);
  EXPECT_NE(r.r[5] & 4u, 0u);  // PGERR
  EXPECT_EQ(read32(0x08010000), 0xFFFF1234u);
  // The debugger's writes to flash go through the controller too: locked, they change nothing.
  write32(0x40022010, 0x80);  // CR = LOCK
  memset(sl_->data_buf, 0, 4);
  (void)ops().corvek_write_mem32(sl_, 0x08010004, 4);
  EXPECT_EQ(read32(0x08010004), 0xFFFFFFFFu);
}

// Address 0 on a chip that boots from flash is the flash again: a null pointer reads the
// vector table, for the core and the debugger alike. The F7 and H7 keep their ITCM RAM there,
// which is not modelled: the load faults (VC_HARDERR catches it) and the debugger reads a
// plain word.
TEST_F(core_exec, NullPointerReadsTheBootAlias) {
  constexpr uint32_t M0 = 0x410cc200;
  constexpr uint32_t M7 = 0x411fc270;
  struct row {
    const char *name;
    uint32_t chip_id, cpuid;
    uint16_t flash_kib;
    bool aliased;
  };
  const row rows[] = {
      {"F1", 0x410, 0x411fc231, 128, true},
      {"F0 on the M0", 0x440, M0, 64, true},
      {"F7", 0x449, M7, 1024, false},
      {"H7", 0x450, M7, 2048, false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    TearDown();  // the previous row's adapter
    SetUp();
    ASSERT_NO_FATAL_FAILURE(
        start_programs(true, programs_scenario(c.chip_id, c.cpuid, c.flash_kib)));
    write32(DEMCR, VC_HARDERR);
    ASSERT_NO_FATAL_FAILURE(run_from(NULL_READS));
    ASSERT_TRUE(wait_halted());
    const corvek_regs r = regs();
    if (c.aliased) {
      EXPECT_EQ(read32(DFSR) & (DFSR_BKPT | DFSR_VCATCH), DFSR_BKPT);
      EXPECT_EQ(r.r[0], 0x20001000u);
      EXPECT_EQ(r.r[2], (REGISTERS + 1) & 0xFFFF);
      EXPECT_EQ(read32(0), 0x20001000u);
      EXPECT_EQ(read32(4), REGISTERS + 1);
    } else {
      EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
      EXPECT_EQ(r.xpsr & 0x1FF, 3u);  // in the HardFault handler
      EXPECT_EQ(read32(BFAR), 0u);
      EXPECT_EQ(read32(0), 0u);
    }
  }
}

// Code runs at the boot alias and sees the flash change: the program patches a routine of its
// own through the flash's address, and the second call runs the new code, not a block
// translated from the old; its store through the alias programs the flash too. Then code
// that ran at the alias is erased by the debugger, behind the core: running it again meets
// the erased flash (a fault that VC_HARDERR catches), not the blocks translated before.
TEST_F(core_exec, CodeAtTheBootAliasSeesTheFlashChange) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_from(ALIAS_PATCH));
  ASSERT_TRUE(wait_halted());
  corvek_regs r = regs();
  EXPECT_LT(r.r[15], FLASH);  // it ran at the alias
  EXPECT_EQ(r.r[4], 0xFFu);
  EXPECT_EQ(r.r[5], 7u);
  EXPECT_EQ(r.r[6], 0x1234u);
  EXPECT_EQ(read32(FLASH + r.r[2]) & 0xFFFF, 0x1234u);

  constexpr uint32_t NULL_READS_ALIAS = NULL_READS - FLASH;
  write32(DEMCR, VC_HARDERR);
  ASSERT_NO_FATAL_FAILURE(run_from(NULL_READS_ALIAS));
  ASSERT_TRUE(wait_halted());
  EXPECT_EQ(regs().r[0], 0x20001000u);
  write32(0x40022010, 1u << 1);               // CR = PER (the program left the controller unlocked)
  write32(0x40022014, NULL_READS & ~0x3FFu);  // AR: the 1 KiB page
  write32(0x40022010, 1u << 1 | 1u << 6);     // STRT
  while ((read32(0x4002200C) & 1u) != 0) {
  }
  ASSERT_EQ(read32(NULL_READS), 0xFFFFFFFFu);
  write32(DFSR, 0x1F);
  ASSERT_EQ(ops().corvek_write_reg(sl_, 0, 0), 0);
  ASSERT_NO_FATAL_FAILURE(run_from(NULL_READS_ALIAS));
  ASSERT_TRUE(wait_halted());
  r = regs();
  EXPECT_EQ(read32(DFSR) & (DFSR_BKPT | DFSR_VCATCH), DFSR_VCATCH);
  EXPECT_EQ(r.r[0], 0u);
}

}  // namespace

namespace {

// Programs in SRAM (Thumb half-words) that no firmware should contain, and seeded random ones:
// each runs a little, and the adapter answers throughout and halts the core afterwards.
TEST_F(core_exec, HostileProgramsLeaveTheEmulatorAnswering) {
  const std::vector<std::vector<uint16_t>> programs = {
      {0xBF30, 0xE7FD},                  // wfi; b .-2
      {0xDF00, 0xE7FE},                  // svc #0
      {0x4801, 0x4700, 0x0001, 0x4000},  // ldr r0, =0x40000001; bx r0 (into the registers)
      {0x4801, 0x4700, 0x0001, 0xE000},  // ... into the system control space
      {0x4801, 0x4700, 0xFFF9, 0xFFFF},  // ... an exception return in thread mode
      {0x4801, 0x4685, 0x0000, 0x2000, 0xB4FF, 0xE7FD},  // sp at the bottom of SRAM; push on
  };
  std::vector<std::vector<uint16_t>> all = programs;
  uint32_t seed = 0x1234567;
  for (int n = 0; n < 24; ++n) {
    std::vector<uint16_t> random(32);
    for (uint16_t &h : random) {
      seed = seed * 1103515245u + 12345u;
      h = static_cast<uint16_t>(seed >> 8);
    }
    all.push_back(random);
  }
  ASSERT_NO_FATAL_FAILURE(start_programs());
  // Ones into every word of the system control space: the keyed registers ignore them, and
  // the program runs on to its BKPT.
  write32(DFSR, 0x1F);
  ASSERT_NO_FATAL_FAILURE(run_from(SCS_WRITES));
  ASSERT_TRUE(wait_halted());
  EXPECT_EQ(regs().r[15], SCS_WRITES + 0x12);
  EXPECT_EQ(read32(0xE000ED00), 0x411fc231u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    write32(DHCSR, 0xA05F0003);
    memset(sl_->data_buf, 0, 64);
    memcpy(sl_->data_buf, all[i].data(), all[i].size() * 2);
    ASSERT_EQ(ops().corvek_write_mem32(sl_, 0x20000400, 64), 0);
    for (int r = 0; r < 13; ++r) ASSERT_EQ(ops().corvek_write_reg(sl_, 0x20000000, r), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, 0x20001000, 13), 0);
    ASSERT_NO_FATAL_FAILURE(run_from(0x20000400));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(read32(0xE000ED00), 0x411fc231u);
    ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
    EXPECT_TRUE(halted());
    regs();
  }
}

}  // namespace
