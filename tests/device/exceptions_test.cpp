// SPDX-License-Identifier: MIT
// The emulated core takes exceptions: programs assembled at build time
// (tests/firmware/exceptions.s) with SysTick, NVIC interrupts, PendSV and fault handlers, run
// through the real libusb by the backend's operations and checked against the architecture's
// rules for entry, return, priorities, masking and fault status.
#include <chrono>
#include <cstdio>
#include <thread>

#include "adapter_fixture.h"

namespace {

const corvek_backend_ops &ops() { return sg_backend; }

constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t DHCSR = 0xE000EDF0;
constexpr uint32_t DEMCR = 0xE000EDFC;
constexpr uint32_t DFSR = 0xE000ED30;
constexpr uint32_t SHCSR = 0xE000ED24;
constexpr uint32_t ICSR = 0xE000ED04;
constexpr uint32_t CCR = 0xE000ED14;
constexpr uint32_t CFSR = 0xE000ED28;
constexpr uint32_t S_HALT = 1u << 17;
constexpr uint32_t S_LOCKUP = 1u << 19;
constexpr uint32_t DFSR_BKPT = 1u << 1;
constexpr uint32_t DFSR_VCATCH = 1u << 3;
constexpr uint32_t VC_HARDERR = 1u << 10;
constexpr uint32_t VC_CHKERR = 1u << 6;
constexpr uint32_t DEBUGEN_HALT = 0xA05F0003;
constexpr uint32_t MASKINTS = 1u << 3;

// Entry points and data of tests/firmware/exceptions.s.
constexpr uint32_t SYSTICK_WAIT = FLASH + 0x100;
constexpr uint32_t PRIORITIES = FLASH + 0x200;
constexpr uint32_t PENDSV_FROM_HANDLER = FLASH + 0x300;
constexpr uint32_t PROCESS_STACK = FLASH + 0x380;
constexpr uint32_t UNDEFINED = FLASH + 0x400;
constexpr uint32_t UDF_AT = UNDEFINED + 4;
constexpr uint32_t BAD_LOAD = FLASH + 0x420;
constexpr uint32_t HOT_FAULT = FLASH + 0x440;
constexpr uint32_t HOT_FAULT_STORE = FLASH + 0x464;
constexpr uint32_t SPIN = FLASH + 0x480;
constexpr uint32_t STORE_WORD = FLASH + 0x490;
constexpr uint32_t LOAD_WORD = FLASH + 0x494;
constexpr uint32_t LOAD_HALF = FLASH + 0x498;
constexpr uint32_t STORE_MULTIPLE = FLASH + 0x49C;
constexpr uint32_t LOAD_DUAL = FLASH + 0x4A0;
constexpr uint32_t DIVIDE = FLASH + 0x4A6;
constexpr uint32_t IT_STORES = FLASH + 0x4AC;
constexpr uint32_t IT_FIRST_STORE = FLASH + 0x4B0;
constexpr uint32_t LOAD_EXCLUSIVE = FLASH + 0x4B6;
constexpr uint32_t CCR_THEN_ACCESS = FLASH + 0x4BC;
constexpr uint32_t CCR_THEN_LOAD = FLASH + 0x4CC;
constexpr uint32_t CCR_THEN_DIVIDE = FLASH + 0x4CE;
constexpr uint32_t UNPRIVILEGED = FLASH + 0x800;
constexpr uint32_t NMI_FAULTMASK = FLASH + 0x880;
constexpr uint32_t THREAD_WITH_ACTIVE = FLASH + 0x900;
constexpr uint32_t STACK_LIMIT = FLASH + 0x980;
constexpr uint32_t UNPRIVILEGED_STORE = FLASH + 0xA00;
constexpr uint32_t UNPRIVILEGED_LOAD = FLASH + 0xA20;
constexpr uint32_t UNPRIVILEGED_ACCESS_AT = 0xA;  // the access, from the program's start
constexpr uint32_t UNPRIVILEGED_BKPT_AT = 0x16;
constexpr uint32_t BASEPRI_BITS = FLASH + 0xA40;
constexpr uint32_t TICKS = 0x20000000;
constexpr uint32_t FLAGS = 0x20000008;
constexpr uint32_t FAULT_RECORD = 0x20000020;
constexpr uint32_t LOG = 0x20000100;

std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> bytes;
  FILE *in = fopen(path, "rb");
  if (in == nullptr) return bytes;
  for (int c = fgetc(in); c != EOF; c = fgetc(in)) bytes.push_back(static_cast<uint8_t>(c));
  fclose(in);
  return bytes;
}

class exceptions : public adapter_test {
 protected:
  // The default chip (a Cortex-M3) with the programs in flash, halted.
  void start_programs(std::vector<emu_irq_event> irqs = {}, uint32_t cpuid = 0x411fc231) {
    emu_scenario scenario;
    scenario.target = emu_target_config_for_chip(0x410, cpuid, 128);
    scenario.target.irq_schedule = std::move(irqs);
    scenario.target.flash_settings.time_scale = 0;
    emu_load load;
    load.address = FLASH;
    load.data = read_file(CORVEK_EXCEPTION_PROGRAMS);
    ASSERT_FALSE(load.data.empty()) << CORVEK_EXCEPTION_PROGRAMS;
    scenario.loads.push_back(load);
    scenario.start_mode = EMU_MODE_DEBUG;
    scenario.target_halted = true;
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
  void run_from(uint32_t pc) {
    write32(DHCSR, DEBUGEN_HALT);
    ASSERT_EQ(ops().corvek_write_reg(sl_, pc, 15), 0);
    ASSERT_EQ(ops().corvek_run(sl_), 0);
  }
  bool wait_halted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (halted()) return true;
    }
    return false;
  }
  // Runs a program to its BKPT; false (and a test failure) when it does not get there.
  void run_to_bkpt(uint32_t pc, uint32_t bkpt_pc_min, uint32_t bkpt_pc_max) {
    ASSERT_NO_FATAL_FAILURE(run_from(pc));
    ASSERT_TRUE(wait_halted());
    const uint32_t at = regs().r[15];
    EXPECT_TRUE(at >= bkpt_pc_min && at < bkpt_pc_max) << std::hex << at;
    EXPECT_NE(read32(DFSR) & DFSR_BKPT, 0u);
  }
  std::vector<uint32_t> log() {
    std::vector<uint32_t> codes;
    const uint32_t count = read32(LOG);
    for (uint32_t i = 1; i <= count && i < 32; ++i) codes.push_back(read32(LOG + 4 * i));
    return codes;
  }
};

// SysTick at 100 clocks counts in its handler while the thread waits for ten ticks; nothing
// is left active or pending once the thread is back.
TEST_F(exceptions, SysTickHandlerCountsWhileTheThreadWaits) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(SYSTICK_WAIT, SYSTICK_WAIT, SYSTICK_WAIT + 0x20));
  EXPECT_EQ(read32(TICKS), 10u);
  const corvek_regs r = regs();
  EXPECT_EQ(r.xpsr & 0x1FF, 0u);          // thread mode
  EXPECT_EQ(r.main_sp, 0x20002000u);      // every frame unstacked
  EXPECT_EQ(read32(SHCSR) & 0xFFFF, 0u);  // no active or pending system handler
  EXPECT_EQ(read32(ICSR) & 0x1FF, 0u);
}

// The other cores: SysTick on each; priorities and masks on those with BASEPRI.
TEST_F(exceptions, OtherCores) {
  struct row {
    const char *name;
    uint32_t cpuid;
    bool basepri;
  };
  const row rows[] = {
      {"M0", 0x410cc200, false},
      {"M4", 0x410fc241, true},
      {"M7", 0x411fc270, true},
      {"M33", 0x410fd214, true},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    ASSERT_NO_FATAL_FAILURE(run_to_bkpt(SYSTICK_WAIT, SYSTICK_WAIT, SYSTICK_WAIT + 0x20));
    EXPECT_EQ(read32(TICKS), 10u);
    EXPECT_EQ(regs().main_sp, 0x20002000u);
    if (c.basepri) {
      ASSERT_NO_FATAL_FAILURE(run_to_bkpt(PRIORITIES, PRIORITIES, PRIORITIES + 0x80));
      EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x20, 0x11, 0x01, 0x20, 0x10, 0x11, 0x20, 0x03,
                                              0x10, 0x11}));
    }
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// Preemption by priority, PRIMASK and BASEPRI, PendSV pended from a handler, and an NMI
// handler's CPSID f: the order in which the handlers log.
TEST_F(exceptions, PrioritiesMasksAndPendSV) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(PRIORITIES, PRIORITIES, PRIORITIES + 0x80));
  const std::vector<uint32_t> expected = {
      0x10, 0x20, 0x11,        // IRQ1 (0x40) preempts IRQ0 (0x80), which pended it
      0x01, 0x20, 0x10, 0x11,  // PRIMASK held both off; then the more urgent first
      0x20, 0x03, 0x10, 0x11,  // BASEPRI 0x80 held IRQ0 off, not IRQ1
  };
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(regs().main_sp, 0x20002000u);

  write32(LOG, 0);
  ASSERT_NO_FATAL_FAILURE(
      run_to_bkpt(PENDSV_FROM_HANDLER, PENDSV_FROM_HANDLER, PENDSV_FROM_HANDLER + 0x40));
  // PendSV at the lowest priority waits until IRQ2 has returned.
  EXPECT_EQ(log(), (std::vector<uint32_t>{0x30, 0x31, 0x40}));

  // FAULTMASK cannot be set in the NMI handler: nothing of it outlasts NMI's return.
  write32(LOG, 0);
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(NMI_FAULTMASK, NMI_FAULTMASK, NMI_FAULTMASK + 0x40));
  EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x11, 0x06}));
  EXPECT_EQ(regs().rw2 & 0xFF0000, 0u);
}

// An interrupt in thread mode on the process stack: the frame goes onto PSP, LR is
// EXC_RETURN 0xFFFFFFFD, the handler runs on MSP, and the return restores thread mode on PSP,
// which the special registers' word (F2 04, offset 80) shows in CONTROL.
TEST_F(exceptions, ReturnToThreadModeOnTheProcessStack) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(PROCESS_STACK, PROCESS_STACK, PROCESS_STACK + 0x40));
  const std::vector<uint32_t> got = log();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0x50u);
  EXPECT_EQ(got[1], 0xFFFFFFFDu);
  EXPECT_EQ(got[2], 0x20002000u - 8);   // MSP in the handler: its own push {r4, lr}
  EXPECT_EQ(got[3], 0x20001800u - 32);  // PSP: the eight-word frame
  const corvek_regs r = regs();
  EXPECT_EQ(r.r[7], 0x20001800u);
  EXPECT_EQ(r.r[13], 0x20001800u);
  EXPECT_EQ(r.process_sp, 0x20001800u);
  EXPECT_EQ(r.main_sp, 0x20002000u);
  EXPECT_EQ(r.rw2 >> 24, 2u);  // CONTROL.SPSEL
  // DCRSR selector 20 reads the same word; a write through it sets PRIMASK.
  write32(0xE000EDF4, 20);
  EXPECT_EQ(read32(0xE000EDF8), r.rw2);
  write32(0xE000EDF8, r.rw2 | 1u);
  write32(0xE000EDF4, 0x10000 | 20);
  EXPECT_EQ(regs().rw2 & 0xFF, 1u);
}

// Thread mode unprivileged on the process stack: PRIMASK, set before the thread dropped its
// privilege, still holds IRQ3 off, and the debugger sees the stack pointers and masks; once
// PRIMASK is cleared, IRQ3 stacks its frame on PSP, and the return puts the thread back
// unprivileged on PSP. The M33 (ARMv8-M without the security extension) gives its own
// EXC_RETURN.
TEST_F(exceptions, UnprivilegedThreadOnTheProcessStack) {
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t exc_return;
  };
  const row rows[] = {
      {"M3", 0x411fc231, 0xFFFFFFFD},
      {"M33", 0x410fd214, 0xFFFFFFBC},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    ASSERT_NO_FATAL_FAILURE(run_to_bkpt(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED + 0x40));
    EXPECT_EQ(log(), std::vector<uint32_t>{0x70});
    corvek_regs r = regs();
    EXPECT_EQ(r.rw2 >> 24, 3u);   // CONTROL: nPRIV, SPSEL
    EXPECT_EQ(r.rw2 & 0xFF, 1u);  // PRIMASK
    EXPECT_EQ(r.process_sp, 0x20001800u);
    EXPECT_EQ(r.main_sp, 0x20002000u);
    EXPECT_NE(read32(0xE000E200) & (1u << 3), 0u);  // IRQ3 still pending
    // PRIMASK cleared through DCRSR (selector 20), then on past the BKPT.
    write32(0xE000EDF8, r.rw2 & ~1u);
    write32(0xE000EDF4, 0x10000 | 20);
    ASSERT_NO_FATAL_FAILURE(run_to_bkpt(r.r[15] + 2, r.r[15] + 2, r.r[15] + 8));
    const std::vector<uint32_t> got = log();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], 0x50u);
    EXPECT_EQ(got[2], c.exc_return);
    EXPECT_EQ(got[3], 0x20002000u - 8);
    EXPECT_EQ(got[4], 0x20001800u - 32);
    r = regs();
    EXPECT_EQ(r.r[7], 0x20001800u);
    EXPECT_EQ(r.process_sp, 0x20001800u);
    EXPECT_EQ(r.main_sp, 0x20002000u);
    EXPECT_EQ(r.rw2 >> 24, 3u);
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// A return to thread mode while another exception (SVCall) stays active: an INVPC UsageFault
// (escalated here) unless CCR.NONBASETHRDENA allows it, which ARMv8-M always does.
TEST_F(exceptions, ReturnToThreadWithAnotherExceptionActive) {
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t ccr_set;  // written into CCR before the run
    bool allowed;
  };
  const row rows[] = {
      {"M3", 0x411fc231, 0, false},
      {"M3 with NONBASETHRDENA", 0x411fc231, 1, true},
      {"M33", 0x410fd214, 0, true},
  };
  constexpr uint32_t CCR = 0xE000ED14;
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    if (c.ccr_set != 0) write32(CCR, read32(CCR) | c.ccr_set);
    EXPECT_EQ(read32(CCR) & 1u, c.allowed ? 1u : 0u);
    ASSERT_NO_FATAL_FAILURE(run_from(THREAD_WITH_ACTIVE));
    ASSERT_TRUE(wait_halted());
    const corvek_regs r = regs();
    if (c.allowed) {
      EXPECT_EQ(log(), (std::vector<uint32_t>{0x80, 0x07}));
      EXPECT_EQ(r.xpsr & 0x1FF, 0u);
      EXPECT_NE(read32(SHCSR) & 0x80, 0u);  // SVCall still active
    } else {
      EXPECT_EQ(log(), std::vector<uint32_t>{0x80});
      EXPECT_EQ(read32(FAULT_RECORD), 3u);
      EXPECT_EQ(read32(FAULT_RECORD + 4), 1u << 18);  // INVPC
    }
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// Faults taken by the firmware's own handlers: an undefined instruction escalates to
// HardFault (FORCED) while UsageFault is disabled and reaches UsageFault when enabled; a
// load from unmapped memory reaches BusFault with BFAR. The stacked PC is the faulting
// instruction's own address, also when accesses before it in its block succeeded on a path
// that has run before.
TEST_F(exceptions, FaultsReachTheFirmwaresHandlers) {
  struct row {
    const char *name;
    uint32_t start;
    uint32_t shcsr;  // fault enables
    uint32_t ipsr;
    uint32_t cfsr;
    uint32_t hfsr;
    uint32_t stacked_pc;  // 0: not checked
    uint32_t bfar;        // 0: not checked
  };
  const row rows[] = {
      {"undefined, escalated", UNDEFINED, 0, 3, 1u << 16, 1u << 30, UDF_AT, 0},
      {"undefined, UsageFault", UNDEFINED, 1u << 18, 6, 1u << 16, 0, UDF_AT, 0},
      {"bad load, BusFault", BAD_LOAD, 1u << 17, 5, 1u << 9 | 1u << 15, 0, BAD_LOAD + 2,
       0x70000010},
      {"bad load, escalated", BAD_LOAD, 0, 3, 1u << 9 | 1u << 15, 1u << 30, 0, 0x70000010},
      {"store after a push, third call", HOT_FAULT, 1u << 17, 5, 1u << 9 | 1u << 15, 0,
       HOT_FAULT_STORE, 0x70000028},
  };
  ASSERT_NO_FATAL_FAILURE(start_programs());
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    write32(DHCSR, DEBUGEN_HALT);
    write32(DEMCR, 1);  // VC_CORERESET: halted after the reset
    ASSERT_EQ(ops().corvek_reset(sl_), 0);
    write32(DFSR, 0x1F);
    write32(SHCSR, c.shcsr);
    ASSERT_NO_FATAL_FAILURE(run_from(c.start));
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(read32(FAULT_RECORD), c.ipsr);
    EXPECT_EQ(read32(FAULT_RECORD + 4), c.cfsr);
    EXPECT_EQ(read32(FAULT_RECORD + 8), c.hfsr);
    if (c.stacked_pc != 0) {
      EXPECT_EQ(read32(FAULT_RECORD + 12), c.stacked_pc);
    }
    if (c.bfar != 0) {
      EXPECT_EQ(read32(FAULT_RECORD + 16), c.bfar);
    }
    EXPECT_EQ(read32(DFSR) & DFSR_VCATCH, 0u);
  }
}

// On the M33 an SP moved below MSPLIM is a UsageFault with STKOF, at the instruction that
// moved it.
TEST_F(exceptions, StackLimitOnTheM33) {
  ASSERT_NO_FATAL_FAILURE(start_programs({}, 0x410fd214));
  write32(SHCSR, 1u << 18);
  ASSERT_NO_FATAL_FAILURE(run_from(STACK_LIMIT));
  ASSERT_TRUE(wait_halted());
  EXPECT_EQ(read32(FAULT_RECORD), 6u);
  EXPECT_EQ(read32(FAULT_RECORD + 4), 1u << 20);
  EXPECT_EQ(read32(FAULT_RECORD + 12), STACK_LIMIT + 8);
}

// Unprivileged thread mode and the private peripheral bus: the core's own access to the NVIC,
// the DWT or the FPB is a precise BusFault (PRECISERR, BFAR the address; HardFault FORCED
// while BusFault is disabled, HardFault on the M0+), the stacked PC the access's own, the
// access not made and the store after it in its block not run; the fault handler, privileged,
// reads the fault status. STIR takes an unprivileged store while CCR.USERSETMPEND is set. The
// M0 has no unprivileged mode: its store goes through and CONTROL reads nPRIV as zero.
// VC_BUSERR halts on the BusFault handler's first instruction instead.
TEST_F(exceptions, UnprivilegedAccessToTheSystemSpace) {
  constexpr uint32_t M0 = 0x410cc200, M0P = 0x410cc601, M3 = 0x411fc231, M33 = 0x410fd214;
  constexpr uint32_t ISER = 0xE000E100, STIR = 0xE000EF00;
  constexpr uint32_t BUSFAULTENA = 1u << 17, USERSETMPEND = 1u << 1, VC_BUSERR = 1u << 8;
  constexpr uint32_t PRECISE = 1u << 9 | 1u << 15, FORCED = 1u << 30;
  constexpr uint32_t MARK = 0x20000080;  // the store after the access writes r1 here
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t start;
    uint32_t address, value;  // r0, r1
    uint32_t shcsr, ccr_set, demcr;
    uint32_t ipsr;  // 0: no fault, the program's BKPT halts it
    uint32_t cfsr, hfsr;
  };
  const row rows[] = {
      {"NVIC store", M3, UNPRIVILEGED_STORE, ISER, 2, BUSFAULTENA, 0, 0, 5, PRECISE, 0},
      {"NVIC store, escalated", M3, UNPRIVILEGED_STORE, ISER, 2, 0, 0, 0, 3, PRECISE, FORCED},
      {"DWT load", M3, UNPRIVILEGED_LOAD, 0xE0001000, 0, BUSFAULTENA, 0, 0, 5, PRECISE, 0},
      {"FPB load", M3, UNPRIVILEGED_LOAD, 0xE0002000, 0, BUSFAULTENA, 0, 0, 5, PRECISE, 0},
      {"STIR", M3, UNPRIVILEGED_STORE, STIR, 0, BUSFAULTENA, 0, 0, 5, PRECISE, 0},
      {"STIR with USERSETMPEND", M3, UNPRIVILEGED_STORE, STIR, 0, 0, USERSETMPEND, 0, 0, 0, 0},
      {"NVIC store, vector catch", M3, UNPRIVILEGED_STORE, ISER, 2, BUSFAULTENA, 0, VC_BUSERR, 5,
       PRECISE, 0},
      {"M33 NVIC store", M33, UNPRIVILEGED_STORE, ISER, 2, BUSFAULTENA, 0, 0, 5, PRECISE, 0},
      {"M0+ NVIC store", M0P, UNPRIVILEGED_STORE, ISER, 2, 0, 0, 0, 3, 0, 0},
      {"M0 NVIC store", M0, UNPRIVILEGED_STORE, ISER, 2, 0, 0, 0, 0, 0, 0},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    write32(DHCSR, DEBUGEN_HALT);
    write32(DEMCR, c.demcr);
    write32(SHCSR, c.shcsr);
    write32(CCR, read32(CCR) | c.ccr_set);
    write32(ISER, 1);  // IRQ0, for STIR to pend
    write32(MARK, 0xFFFFFFFF);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.address, 0), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.value, 1), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, MARK, 2), 0);
    ASSERT_NO_FATAL_FAILURE(run_from(c.start));
    ASSERT_TRUE(wait_halted());
    const corvek_regs r = regs();
    if (c.ipsr == 0) {
      EXPECT_EQ(r.r[15], c.start + UNPRIVILEGED_BKPT_AT);
      EXPECT_EQ(read32(MARK), c.value);
      EXPECT_EQ(read32(CFSR), 0u);
      if (c.address == ISER) {
        EXPECT_EQ(read32(ISER), 1u | c.value);
      }
      if (c.address == STIR) {
        EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x11}));
      }
      EXPECT_EQ(r.rw2 >> 24 & 1u, c.cpuid == M0 ? 0u : 1u);  // CONTROL.nPRIV
    } else {
      EXPECT_EQ(r.xpsr & 0x1FF, c.ipsr);
      EXPECT_EQ(read32(r.main_sp + 24), c.start + UNPRIVILEGED_ACCESS_AT);  // the stacked PC
      EXPECT_EQ(read32(CFSR), c.cfsr);
      EXPECT_EQ(read32(0xE000ED2C), c.hfsr);
      if ((c.cfsr & PRECISE) != 0) {
        EXPECT_EQ(read32(0xE000ED38), c.address);  // BFAR
      }
      EXPECT_EQ(read32(MARK), 0xFFFFFFFFu);
      EXPECT_EQ(read32(ISER), 1u);
      EXPECT_EQ(read32(0xE000E200), 0u);  // STIR pended nothing
      if (c.demcr != 0) {
        EXPECT_EQ(r.r[15], read32(FLASH + 4 * c.ipsr) & ~1u);
        EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
      } else {
        EXPECT_EQ(read32(FAULT_RECORD + 4), c.cfsr);  // as the handler read it
      }
    }
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// BASEPRI holds only the implemented priority bits (four here): 0x1F masks and reads back as
// 0x10, for the debugger and for an MRS once the core has stopped, 0x0F masks nothing, and
// MSR BASEPRI_MAX compares against the implemented bits.
TEST_F(exceptions, BasepriHoldsTheImplementedBitsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(BASEPRI_BITS, BASEPRI_BITS, BASEPRI_BITS + 0x60));
  EXPECT_EQ(log(), (std::vector<uint32_t>{0x20, 0x0A}));     // IRQ0 (0x10) held off
  EXPECT_EQ(read32(ICSR) & 0x7FF000, 1u << 22 | 16u << 12);  // ISRPENDING, VECTPENDING IRQ0
  corvek_regs r = regs();
  EXPECT_EQ(r.rw2 >> 8 & 0xFF, 0x10u);
  ASSERT_NO_FATAL_FAILURE(run_to_bkpt(r.r[15] + 2, r.r[15] + 2, BASEPRI_BITS + 0x60));
  EXPECT_EQ(log(), (std::vector<uint32_t>{0x20, 0x0A, 0x10, 0x10, 0x11, 0x0B}));
  // BASEPRI_MAX compares against the implemented bits: 0x0F left BASEPRI at 0, so 0x20 goes in.
  for (int bkpt = 0; bkpt < 2; ++bkpt) {
    const uint32_t pc = regs().r[15];
    ASSERT_NO_FATAL_FAILURE(run_to_bkpt(pc + 2, pc + 2, BASEPRI_BITS + 0x80));
  }
  EXPECT_EQ(log().back(), 0x20u);
  EXPECT_EQ(regs().rw2 >> 8 & 0xFF, 0x20u);
  // The debugger's write keeps the implemented bits as well.
  r = regs();
  write32(0xE000EDF8, (r.rw2 & ~0xFF00u) | 0x3F00);
  write32(0xE000EDF4, 0x10000 | 20);
  EXPECT_EQ(regs().rw2 >> 8 & 0xFF, 0x30u);
}

// With VC_HARDERR the same fault halts on the HardFault handler's first instruction, the
// frame stacked.
TEST_F(exceptions, VectorCatch) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  write32(DHCSR, DEBUGEN_HALT);
  write32(DEMCR, VC_HARDERR);
  write32(DFSR, 0x1F);
  ASSERT_NO_FATAL_FAILURE(run_from(UNDEFINED));
  ASSERT_TRUE(wait_halted());
  corvek_regs r = regs();
  EXPECT_EQ(r.r[15], read32(FLASH + 12) & ~1u);  // the HardFault vector
  EXPECT_EQ(r.xpsr & 0x1FF, 3u);
  EXPECT_EQ(r.r[14], 0xFFFFFFF9u);
  EXPECT_EQ(read32(r.main_sp + 24), UDF_AT);
  EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
  EXPECT_EQ(read32(0xE000ED28), 1u << 16);
}

// A fault in the HardFault handler is lockup, which a halt ends; the PC then points at the
// lockup address, which ARMv8-M moved out of the EXC_RETURN range.
TEST_F(exceptions, Lockup) {
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t pc;
  };
  const row rows[] = {
      {"M3", 0x411fc231, 0xFFFFFFFE},
      {"M33", 0x410fd214, 0xEFFFFFFE},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    write32(DHCSR, DEBUGEN_HALT);
    write32(FLAGS, 2);  // the handler faults again
    ASSERT_NO_FATAL_FAILURE(run_from(UNDEFINED));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint32_t dhcsr = 0;
    while (((dhcsr = read32(DHCSR)) & S_LOCKUP) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_NE(dhcsr & S_LOCKUP, 0u);
    EXPECT_EQ(dhcsr & S_HALT, 0u);
    ASSERT_EQ(ops().corvek_status(sl_), 0);
    EXPECT_EQ(sl_->data_buf[0], 0x80);  // not halted: locked up
    ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
    dhcsr = read32(DHCSR);
    EXPECT_NE(dhcsr & S_HALT, 0u);
    EXPECT_EQ(dhcsr & S_LOCKUP, 0u);
    EXPECT_EQ(regs().r[15], c.pc);
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// Unaligned accesses fault on ARMv6-M always (HardFault), on the others with CCR.UNALIGN_TRP
// (UsageFault UNALIGNED, or HardFault FORCED while UsageFault is disabled) and for the
// exclusives always; a divide by zero faults with CCR.DIV_0_TRP (DIVBYZERO). The fault is
// precise: the stacked PC is the instruction's own, its store has not landed, the registers
// (stacked r0-r2) are as it found them, and inside an IT block the stacked xPSR holds the IT
// state and the store after it has not landed either. Without a trap the access or divide
// runs to the BKPT after it. A vector catch halts on the handler's first instruction instead.
TEST_F(exceptions, UnalignedAndDivideTraps) {
  constexpr uint32_t M0 = 0x410cc200, M3 = 0x411fc231, M4 = 0x410fc241, M7 = 0x411fc270,
                     M33 = 0x410fd214;
  constexpr uint32_t TRP = 1u << 3, DIV0 = 1u << 4, USGFAULTENA = 1u << 18;
  constexpr uint32_t UNALIGNED = 1u << 24, DIVBYZERO = 1u << 25, FORCED = 1u << 30;
  constexpr uint32_t WORD = 0x20000040;  // aligned; reads 0x44332211 before each row
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t ccr;  // bits set over the reset value
    uint32_t shcsr;
    uint32_t demcr;  // vector catches
    uint32_t start;
    uint32_t r1, r3;
    uint32_t ipsr;  // 0: no fault, the program's BKPT halts it
    uint32_t cfsr, hfsr;
    uint32_t fault_pc;
    bool firmware_sets_ccr = false;  // the program sets `ccr` itself (r5) before the access
  };
  const row rows[] = {
      {"M0 word store", M0, 0, 0, 0, STORE_WORD, WORD + 1, 0, 3, 0, 0, STORE_WORD},
      {"M0 halfword load", M0, 0, 0, 0, LOAD_HALF, WORD + 1, 0, 3, 0, 0, LOAD_HALF},
      {"M0 STM", M0, 0, 0, 0, STORE_MULTIPLE, WORD + 2, 0, 3, 0, 0, STORE_MULTIPLE},
      {"M0 aligned halfword store", M0, 0, 0, 0, LOAD_HALF, WORD + 2, 0, 0, 0, 0, 0},
      {"M0 vector catch", M0, 0, 0, VC_HARDERR, STORE_WORD, WORD + 3, 0, 3, 0, 0, STORE_WORD},
      {"M3 word load", M3, TRP, USGFAULTENA, 0, LOAD_WORD, WORD + 1, 0, 6, UNALIGNED, 0, LOAD_WORD},
      {"M4 word store, escalated", M4, TRP, 0, 0, STORE_WORD, WORD + 2, 0, 3, UNALIGNED, FORCED,
       STORE_WORD},
      {"M7 STM", M7, TRP, USGFAULTENA, 0, STORE_MULTIPLE, WORD + 1, 0, 6, UNALIGNED, 0,
       STORE_MULTIPLE},
      {"M33 LDRD", M33, TRP, USGFAULTENA, 0, LOAD_DUAL, WORD + 2, 0, 6, UNALIGNED, 0, LOAD_DUAL},
      {"M3 in an IT block", M3, TRP, USGFAULTENA, 0, IT_STORES, WORD + 1, 0, 6, UNALIGNED, 0,
       IT_FIRST_STORE},
      {"M3 vector catch", M3, TRP, USGFAULTENA, VC_CHKERR, LOAD_WORD, WORD + 1, 0, 6, UNALIGNED, 0,
       LOAD_WORD},
      {"M3 word store without the trap", M3, 0, 0, 0, STORE_WORD, WORD + 1, 0, 0, 0, 0, 0},
      {"M3 LDREX without the trap", M3, 0, USGFAULTENA, 0, LOAD_EXCLUSIVE, WORD + 2, 0, 6,
       UNALIGNED, 0, LOAD_EXCLUSIVE},
      {"M3 divide by zero", M3, DIV0, USGFAULTENA, 0, DIVIDE, 0, 0, 6, DIVBYZERO, 0, DIVIDE},
      {"M7 divide by zero, escalated", M7, DIV0, 0, 0, DIVIDE, 0, 0, 3, DIVBYZERO, FORCED, DIVIDE},
      {"M3 divide by zero without the trap", M3, 0, 0, 0, DIVIDE, 0, 0, 0, 0, 0, 0},
      {"M33 divide by three with the trap", M33, DIV0, USGFAULTENA, 0, DIVIDE, 0, 3, 0, 0, 0, 0},
      {"M4 firmware sets UNALIGN_TRP", M4, TRP, USGFAULTENA, 0, CCR_THEN_ACCESS, WORD + 1, 1, 6,
       UNALIGNED, 0, CCR_THEN_LOAD, true},
      {"M33 firmware sets DIV_0_TRP", M33, DIV0, USGFAULTENA, 0, CCR_THEN_ACCESS, WORD + 12, 0, 6,
       DIVBYZERO, 0, CCR_THEN_DIVIDE, true},
  };
  constexpr uint32_t VALUE = 0x12345678, MARK = 0x5A;
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    write32(DHCSR, DEBUGEN_HALT);
    if (!c.firmware_sets_ccr) write32(CCR, read32(CCR) | c.ccr);
    write32(SHCSR, c.shcsr);
    write32(DEMCR, c.demcr);
    write32(WORD, 0x44332211);
    write32(WORD + 4, 0x88776655);
    write32(WORD + 8, 0xCCBBAA99);
    write32(WORD + 12, MARK);
    write32(WORD + 16, 0);
    const std::pair<int, uint32_t> set[] = {{0, MARK},      {1, c.r1},
                                            {2, VALUE},     {3, c.r3},
                                            {4, WORD + 16}, {5, c.firmware_sets_ccr ? c.ccr : 0}};
    for (const auto &[index, value] : set) ASSERT_EQ(ops().corvek_write_reg(sl_, value, index), 0);
    ASSERT_NO_FATAL_FAILURE(run_from(c.start));
    ASSERT_TRUE(wait_halted());
    const corvek_regs r = regs();
    if (c.ipsr == 0) {
      EXPECT_NE(read32(DFSR) & DFSR_BKPT, 0u);
      EXPECT_EQ(r.xpsr & 0x1FF, 0u);
      if (c.start == DIVIDE) {
        EXPECT_EQ(r.r[0], c.r3 == 0 ? 0 : VALUE / c.r3);
      }
      if (c.start == STORE_WORD) {
        EXPECT_EQ(read32(WORD), 0x34567811u);  // little-endian, at +1
      }
    } else {
      const uint32_t frame = r.main_sp;
      if (c.demcr != 0) {
        EXPECT_NE(read32(DFSR) & DFSR_VCATCH, 0u);
        EXPECT_EQ(r.r[15], read32(FLASH + 4 * c.ipsr) & ~1u);  // the handler's first instruction
        EXPECT_EQ(r.xpsr & 0x1FF, c.ipsr);
      } else {
        EXPECT_EQ(read32(DFSR) & DFSR_VCATCH, 0u);
        EXPECT_EQ(read32(FAULT_RECORD), c.ipsr);
        EXPECT_EQ(read32(FAULT_RECORD + 8), c.hfsr);
      }
      if (c.cpuid != M0) {
        EXPECT_EQ(read32(CFSR), c.cfsr);
      }
      EXPECT_EQ(read32(frame + 24), c.fault_pc);
      EXPECT_EQ(read32(frame), MARK);        // r0: no load landed
      EXPECT_EQ(read32(frame + 8), VALUE);   // r2: nor LDRD's
      EXPECT_EQ(read32(WORD), 0x44332211u);  // no store landed, nor any after it
      EXPECT_EQ(read32(WORD + 4), 0x88776655u);
      EXPECT_EQ(read32(WORD + 16), 0u);
      EXPECT_EQ(read32(frame + 4), c.r1);  // r1: no base written back
      if (c.start == IT_STORES) {
        EXPECT_EQ(read32(frame + 28) & 0x0600FC00, 0x0400u);  // ITSTATE 0x04: one more to go
      }
    }
    TearDown();  // a fresh emulator for the next core
    SetUp();
  }
}

// A step of a trapped access (unaligned, unprivileged) or divide ends on the fault handler's first
// instruction, the frame stacked with the instruction's own address: the divide never ran freely
// before.
TEST_F(exceptions, StepOntoATrap) {
  struct row {
    const char *name;
    uint32_t cpuid;
    uint32_t ccr;
    uint32_t start;
    uint32_t r1;
    uint32_t ipsr;
    uint32_t r0 = 0;
    uint32_t special = 0;  // CONTROL, FAULTMASK, BASEPRI, PRIMASK
  };
  const row rows[] = {
      {"M0 unaligned load", 0x410cc200, 0, LOAD_WORD, 0x20000041, 3},
      {"M3 divide by zero", 0x411fc231, 1u << 4, DIVIDE, 0x20000040, 6},
      {"M3 unprivileged NVIC store", 0x411fc231, 0, UNPRIVILEGED_STORE + UNPRIVILEGED_ACCESS_AT, 2,
       5, 0xE000E100, 1u << 24},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_programs({}, c.cpuid));
    write32(DHCSR, DEBUGEN_HALT);
    write32(CCR, read32(CCR) | c.ccr);
    write32(SHCSR, 1u << 17 | 1u << 18);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.r0, 0), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.r1, 1), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, 0x20000080, 2), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, 0, 3), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.special, 20), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.start, 15), 0);
    ASSERT_EQ(ops().corvek_step(sl_), 0);
    const corvek_regs r = regs();
    EXPECT_EQ(r.xpsr & 0x1FF, c.ipsr);
    EXPECT_EQ(r.r[15], read32(FLASH + 4 * c.ipsr) & ~1u);
    EXPECT_EQ(read32(r.main_sp + 24), c.start);
    EXPECT_TRUE(halted());
    TearDown();
    SetUp();
  }
}

// A step with an enabled interrupt pending stays in thread code under C_MASKINTS; without it
// the step enters the handler and stops before its first instruction.
TEST_F(exceptions, StepWithPendingInterrupt) {
  ASSERT_NO_FATAL_FAILURE(start_programs());
  write32(DHCSR, DEBUGEN_HALT | MASKINTS);
  ASSERT_EQ(ops().corvek_write_reg(sl_, SPIN, 15), 0);
  write32(0xE000E100, 1u << 4);  // IRQ4 enabled and pending
  write32(0xE000E200, 1u << 4);
  for (int i = 0; i < 4; ++i) {
    write32(DHCSR, 0xA05F0005 | MASKINTS);  // C_STEP
    const corvek_regs r = regs();
    EXPECT_EQ(r.xpsr & 0x1FF, 0u);
    EXPECT_TRUE(r.r[15] == SPIN || r.r[15] == SPIN + 2) << std::hex << r.r[15];
  }
  EXPECT_NE(read32(0xE000E200) & (1u << 4), 0u);  // still pending
  write32(DHCSR, DEBUGEN_HALT);
  ASSERT_EQ(ops().corvek_step(sl_), 0);
  const corvek_regs r = regs();
  EXPECT_EQ(r.xpsr & 0x1FF, 16u + 4);
  EXPECT_EQ(r.r[15], read32(FLASH + 4 * (16 + 4)) & ~1u);
  EXPECT_EQ(read32(0xE000E200) & (1u << 4), 0u);
  EXPECT_NE(read32(0xE000E300) & (1u << 4), 0u);  // active
  EXPECT_TRUE(halted());
}

// An interrupt scheduled at an instruction count (corvek-emulate --irq) is pended then, and
// taken once enabled; the thread's count in r0 shows that it came after the count.
TEST_F(exceptions, ScheduledInterrupt) {
  ASSERT_NO_FATAL_FAILURE(start_programs({{20000, 4}}));
  write32(0xE000E100, 1u << 4);
  ASSERT_EQ(ops().corvek_write_reg(sl_, 0, 0), 0);
  ASSERT_NO_FATAL_FAILURE(run_from(SPIN));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read32(LOG) == 0 && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
  EXPECT_EQ(log(), std::vector<uint32_t>{0x60});
  EXPECT_GE(regs().r[0], 20000u / 2 - 16);  // two instructions per turn
  EXPECT_EQ(read32(0xE000E200) & (1u << 4), 0u);
}

// Hostile exception state: a vector table anywhere, stack pointers unmapped or misaligned,
// any EXC_RETURN value, every exception pended at once. The emulator keeps answering and the
// core halts when asked.
TEST_F(exceptions, HostileExceptionStateLeavesTheEmulatorAnswering) {
  struct row {
    const char *name;
    uint32_t vtor;
    uint32_t sp;
    uint32_t lr;
    uint32_t pc;
  };
  const row rows[] = {
      {"unmapped stack", 0, 0x60000000, 0, SPIN},
      {"misaligned stack", 0, 0x20001003, 0, SPIN},
      {"stack at the bottom of SRAM", 0, 0x20000010, 0, SPIN},
      {"vector table unmapped", 0x30000000, 0x20001000, 0, SPIN},
      {"vector table in SRAM of zeros", 0x20004000, 0x20001000, 0, SPIN},
      {"exception return in thread mode", 0, 0x20001000, 0xFFFFFFF1, 0},
      {"bad EXC_RETURN", 0, 0x20001000, 0xFFFFFFE3, 0},
  };
  ASSERT_NO_FATAL_FAILURE(start_programs());
  // A "bx lr" in SRAM for the rows that branch to their LR.
  write32(0x20003000, 0xE7FE4770);
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    write32(DHCSR, DEBUGEN_HALT);
    write32(DEMCR, 1);
    ASSERT_EQ(ops().corvek_reset(sl_), 0);
    write32(0xE000ED08, c.vtor);
    for (uint32_t w = 0; w < 3; ++w) write32(0xE000E100 + 4 * w, 0xFFFFFFFF);
    for (uint32_t w = 0; w < 3; ++w) write32(0xE000E200 + 4 * w, 0xFFFFFFFF);
    write32(ICSR, 0x94000000);  // NMI, PendSV, SysTick
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.sp, 13), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, c.lr, 14), 0);
    ASSERT_NO_FATAL_FAILURE(run_from(c.pc != 0 ? c.pc : 0x20003000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(read32(0xE000ED00), 0x411fc231u);
    ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
    EXPECT_TRUE(halted());
    (void)regs();
  }
  // Handlers returning with every EXC_RETURN value from handler mode.
  for (uint32_t low = 0; low < 16; ++low) {
    SCOPED_TRACE(low);
    write32(DHCSR, DEBUGEN_HALT);
    ASSERT_EQ(ops().corvek_reset(sl_), 0);
    ASSERT_EQ(ops().corvek_write_reg(sl_, 0x01000000 | 16, 16), 0);  // IPSR 16, not active
    ASSERT_EQ(ops().corvek_write_reg(sl_, 0xFFFFFFF0 | low, 14), 0);
    ASSERT_NO_FATAL_FAILURE(run_from(0x20003000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ops().corvek_force_debug(sl_), 0);
    EXPECT_TRUE(halted());
  }
}

}  // namespace
