// SPDX-License-Identifier: MIT
// The executing core's clock (instructions executed, which SysTick counts) against the work
// that a loop in SRAM shows in r0: exact across pauses and host commands that stop the core
// between blocks, and after the loop's code is replaced by code of the same size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core.h"
#include "target_model.h"

namespace {

constexpr uint32_t LOOP_AT = 0x20000100;
constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYSTICK_PERIOD = 1u << 24;  // the reload value 0xFFFFFF, plus one

// adds r0, #1; adds r1, #1; adds r2, #1; b loop: four instructions in eight bytes.
constexpr uint16_t FOUR[] = {0x3001, 0x3101, 0x3201, 0xE7FB};
// adds r0, #1; add.w r1, r1, #1; b loop: three instructions in the same eight bytes.
constexpr uint16_t THREE[] = {0x3001, 0xF101, 0x0101, 0xE7FB};
// ldr r1, [r2]; adds r0, #1; b loop (and a nop): SysTick's current value read in each turn,
// with r2 at SYST_CVR.
constexpr uint16_t READS_CVR[] = {0x6811, 0x3001, 0xE7FC, 0xBF00};

class core_clock : public ::testing::Test {
 protected:
  emu_target target{emu_target_config_for_chip(0x410, 0x411fc231, 128)};
  emu_core *core = nullptr;

  void SetUp() override {
    target.power_on();
    target.halted = true;
    core = emu_core_create(&target);
    ASSERT_NE(core, nullptr);
  }
  void TearDown() override { emu_core_destroy(core); }

  // The loop at LOOP_AT from r0 = 0, and SysTick counting from 0 without its exception; the
  // core halted, or running.
  void load_loop(const uint16_t (&code)[4], bool run) {
    emu_core_pause(core);
    ASSERT_TRUE(target.load(LOOP_AT, reinterpret_cast<const uint8_t *>(code), sizeof code));
    target.regs[0] = 0;
    target.regs[2] = SYST_CVR;
    target.regs[15] = LOOP_AT;
    ASSERT_TRUE(target.write32(SYST_RVR, SYSTICK_PERIOD - 1));
    ASSERT_TRUE(target.write32(SYST_CVR, 0));
    ASSERT_TRUE(target.write32(SYST_CSR, 1));
    if (run) target.run();
    emu_core_resume(core);
  }
  void start_loop(const uint16_t (&code)[4]) { load_loop(code, true); }

  // With the core paused: the clocks SysTick counted, modulo its period.
  uint32_t clocks() {
    uint32_t cvr = 0;
    EXPECT_TRUE(target.read32(SYST_CVR, &cvr));
    return (SYSTICK_PERIOD - cvr) % SYSTICK_PERIOD;
  }

  // Stops the running loop many times: pauses, and host commands that stop it after its
  // quantum. Ends paused, once the loop has made some turns (a busy machine may keep the
  // core's thread waiting).
  void stop_often() {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i % 2 == 0) {
        emu_core_pause(core);
        emu_core_resume(core);
      } else {
        emu_core_set_host_busy(core, true);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        emu_core_set_host_busy(core, false);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    emu_core_pause(core);
    while (target.regs[0] == 0 && std::chrono::steady_clock::now() < deadline) {
      emu_core_resume(core);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      emu_core_pause(core);
    }
  }
};

TEST_F(core_clock, CountsExactlyAcrossStops) {
  ASSERT_NO_FATAL_FAILURE(start_loop(FOUR));
  stop_often();
  // Every stop comes between blocks: the loop is at its start, r0 turns done.
  EXPECT_EQ(target.regs[15], LOOP_AT);
  EXPECT_GT(target.regs[0], 0u);
  EXPECT_EQ(clocks(), 4 * target.regs[0] % SYSTICK_PERIOD);
  target.force_debug();
  emu_core_resume(core);
}

// A single step is one clock: the counter stands still only while the core is halted.
TEST_F(core_clock, CountsEachSingleStep) {
  ASSERT_NO_FATAL_FAILURE(load_loop(FOUR, false));
  for (int i = 0; i < 10; ++i) {
    emu_core_pause(core);
    target.step();
    emu_core_resume(core);  // carries out the step
  }
  emu_core_pause(core);
  EXPECT_EQ(target.regs[0], 3u);  // the loop's first instruction ran at steps 1, 5 and 9
  EXPECT_EQ(clocks(), 10u);
  emu_core_resume(core);
}

// The core reads the clock between stops too: at the read, it has counted the instructions of
// every turn so far, the one under way whole.
TEST_F(core_clock, ReadsTheExactCountWhileRunning) {
  ASSERT_NO_FATAL_FAILURE(start_loop(READS_CVR));
  stop_often();
  EXPECT_EQ(target.regs[15], LOOP_AT);
  EXPECT_GT(target.regs[0], 0u);
  EXPECT_EQ(target.regs[1],
            (SYSTICK_PERIOD - 3 * target.regs[0] % SYSTICK_PERIOD) % SYSTICK_PERIOD);
  EXPECT_EQ(clocks(), 3 * target.regs[0] % SYSTICK_PERIOD);
  target.force_debug();
  emu_core_resume(core);
}

// SysTick's exception every 100 clocks, taken before the block within which it falls due, into
// a handler that reads the counter first: the instructions of that block are counted once, so
// the exceptions keep their period.
TEST_F(core_clock, ExceptionsKeepTheirPeriodWhenTheHandlerReadsTheCounter) {
  constexpr uint32_t VECTORS = 0x20000000, HANDLER = 0x20000200, PERIOD = 100;
  // adds r0, #1; adds r1, #1; adds r5, #1; b loop. The handler: ldr r3, [r2]; adds r4, #1;
  // bx lr (three instructions).
  constexpr uint16_t LOOP[] = {0x3001, 0x3101, 0x3501, 0xE7FB};
  constexpr uint16_t READ_AND_COUNT[] = {0x6813, 0x3401, 0x4770, 0xBF00};
  emu_core_pause(core);
  const uint32_t vector = HANDLER | 1;
  ASSERT_TRUE(target.load(VECTORS + 4 * 15, reinterpret_cast<const uint8_t *>(&vector), 4));
  ASSERT_TRUE(target.load(HANDLER, reinterpret_cast<const uint8_t *>(READ_AND_COUNT),
                          sizeof READ_AND_COUNT));
  ASSERT_TRUE(target.load(LOOP_AT, reinterpret_cast<const uint8_t *>(LOOP), sizeof LOOP));
  ASSERT_TRUE(target.write32(0xE000ED08, VECTORS));  // VTOR
  target.regs[0] = 0;
  target.regs[2] = SYST_CVR;
  target.regs[4] = 0;
  target.regs[13] = 0x20004000;
  target.regs[15] = LOOP_AT;
  ASSERT_TRUE(target.write32(SYST_RVR, PERIOD - 1));
  ASSERT_TRUE(target.write32(SYST_CVR, 0));
  ASSERT_TRUE(target.write32(SYST_CSR, 3));  // ENABLE, TICKINT
  target.run();
  emu_core_resume(core);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    emu_core_pause(core);
    const bool enough = target.regs[4] >= 2000;
    emu_core_resume(core);
    if (enough) break;
  } while (std::chrono::steady_clock::now() < deadline);
  emu_core_pause(core);
  const uint64_t executed = 4ull * target.regs[0] + 3ull * target.regs[4];
  ASSERT_GE(target.regs[4], 2000u);
  // A stop may come inside the handler: its count is then one turn of the handler behind.
  EXPECT_NEAR(static_cast<double>(target.regs[4]), static_cast<double>(executed / PERIOD), 1.0)
      << executed << " instructions";
  target.force_debug();
  emu_core_resume(core);
}

TEST_F(core_clock, CountsNewCodeOfTheSameSize) {
  ASSERT_NO_FATAL_FAILURE(start_loop(FOUR));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  emu_core_pause(core);
  EXPECT_EQ(clocks(), 4 * target.regs[0] % SYSTICK_PERIOD);
  emu_core_resume(core);
  ASSERT_NO_FATAL_FAILURE(start_loop(THREE));
  stop_often();
  EXPECT_EQ(target.regs[15], LOOP_AT);
  EXPECT_GT(target.regs[0], 0u);
  EXPECT_EQ(clocks(), 3 * target.regs[0] % SYSTICK_PERIOD);
  target.force_debug();
  emu_core_resume(core);
}

}  // namespace
