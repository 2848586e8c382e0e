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

  // With the core paused: the loop at LOOP_AT from r0 = 0, and SysTick counting from 0
  // without its exception.
  void start_loop(const uint16_t (&code)[4]) {
    emu_core_pause(core);
    ASSERT_TRUE(target.load(LOOP_AT, reinterpret_cast<const uint8_t *>(code), sizeof code));
    target.regs[0] = 0;
    target.regs[15] = LOOP_AT;
    ASSERT_TRUE(target.write32(SYST_RVR, SYSTICK_PERIOD - 1));
    ASSERT_TRUE(target.write32(SYST_CVR, 0));
    ASSERT_TRUE(target.write32(SYST_CSR, 1));
    target.run();
    emu_core_resume(core);
  }

  // With the core paused: the clocks SysTick counted, modulo its period.
  uint32_t clocks() {
    uint32_t cvr = 0;
    EXPECT_TRUE(target.read32(SYST_CVR, &cvr));
    return (SYSTICK_PERIOD - cvr) % SYSTICK_PERIOD;
  }

  // Stops the running loop many times: pauses, and host commands that stop it after its
  // quantum. Ends paused.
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
    emu_core_pause(core);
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
