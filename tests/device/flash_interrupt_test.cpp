// SPDX-License-Identifier: MIT
// A write through the flash module asked to stop (as corvek-flash does on a signal) in its
// erase, program and verify phases, against an emulated F1 chip: the write fails, the
// controller is locked, the SRAM and the core registers that the loader took are back, the
// flash outside the write is untouched, and the next write verifies; and a stop during a long
// erase on an L4, whose pages its routine in SRAM erases run by run.
#include <chrono>
#include <cstring>
#include <thread>

#include "flash_fixture.h"

namespace {

constexpr uint32_t CORTEX_M3 = 0x411FC231;
constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t SRAM = 0x20000000;
constexpr uint32_t F1_CR = 0x40022010;
constexpr uint32_t CR_LOCK = 1u << 7;
constexpr uint32_t CR_OPERATIONS = 0x7F;    // PG, PER, MER, OPTPG, OPTER, STRT
constexpr uint32_t IMAGE_SIZE = 40 * 1024;  // several loader buffers and erase units
constexpr uint32_t SRAM_KEPT = 0x1000;

// Progress that asks for the stop in one phase: at its begin, or at its first advance.
struct stopper {
  const char *phase;
  bool at_begin;
  bool in_phase = false;
  bool asked = false;
};

void on_begin(void *ctx, const char *phase, uint64_t) {
  auto *s = static_cast<stopper *>(ctx);
  s->in_phase = strcmp(phase, s->phase) == 0;
  if (s->in_phase && s->at_begin && !s->asked) s->asked = true, flash_request_stop();
}
void on_advance(void *ctx, uint64_t) {
  auto *s = static_cast<stopper *>(ctx);
  if (s->in_phase && !s->asked) s->asked = true, flash_request_stop();
}

class flash_interrupt : public adapter_test, public testing::WithParamInterface<stopper> {
 protected:
  void TearDown() override {
    flash_clear_stop();
    adapter_test::TearDown();
  }
};

TEST_P(flash_interrupt, StopsCleanlyAndTheNextWriteVerifies) {
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x410, CORTEX_M3, 128);
  scenario.target.flash_settings.time_scale = 0;
  scenario.start_mode = EMU_MODE_DEBUG;
  // The page after the image holds a firmware's bytes that the write must not touch.
  for (uint32_t i = 0; i < 1024; i += 4) scenario.memory[FLASH + IMAGE_SIZE + i] = 0xC0DE0000 + i;
  ASSERT_NO_FATAL_FAILURE(start(scenario));
  log_init(LOG_WARN);
  ASSERT_EQ(corvek_load_device_params(sl_), 0);

  // SRAM and registers as a running firmware left them.
  for (uint32_t i = 0; i < SRAM_KEPT; i += 4) write_le32(sl_->data_buf + i, 0x5A000000 + i);
  ASSERT_EQ(sl_->backend->corvek_write_mem32(sl_, SRAM, SRAM_KEPT), 0);
  flash_target t{};
  ASSERT_EQ(flash_attach(&t, sl_, 0), 0);
  for (int32_t r = 0; r < 8; ++r) {
    ASSERT_EQ(sl_->backend->corvek_write_reg(sl_, 0x1000u + static_cast<uint32_t>(r), r), 0);
  }
  corvek_regs before{};
  ASSERT_EQ(sl_->backend->corvek_read_all_regs(sl_, &before), 0);

  std::vector<uint8_t> image(IMAGE_SIZE);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 7);
  const flash_segment seg{FLASH, image};
  stopper s = GetParam();
  const flash_progress progress{on_begin, on_advance, nullptr, &s};
  t.progress = &progress;
  t.keep_sram = true;

  stderr_capture capture;
  EXPECT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), -1);
  EXPECT_TRUE(s.asked);
  const std::string text = capture.text();
  EXPECT_NE(text.find("stopped on request"), std::string::npos) << text;

  uint32_t cr = 0;
  ASSERT_EQ(corvek_read_debug32(sl_, F1_CR, &cr), 0);
  EXPECT_EQ(cr & CR_LOCK, CR_LOCK) << std::hex << cr;
  EXPECT_EQ(cr & CR_OPERATIONS, 0u) << std::hex << cr;
  ASSERT_EQ(corvek_read_mem32(sl_, SRAM, SRAM_KEPT), 0);
  for (uint32_t i = 0; i < SRAM_KEPT; i += 4) {
    ASSERT_EQ(read_le32(sl_->data_buf, i), 0x5A000000 + i) << "SRAM at +" << i;
  }
  corvek_regs after{};
  ASSERT_EQ(sl_->backend->corvek_read_all_regs(sl_, &after), 0);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(after.r[r], before.r[r]) << "r" << r;
  EXPECT_EQ(after.xpsr, before.xpsr);

  flash_clear_stop();
  s.asked = true;  // no second stop
  EXPECT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0);
  ASSERT_EQ(corvek_read_mem32(sl_, FLASH + IMAGE_SIZE, 1024), 0);
  for (uint32_t i = 0; i < 1024; i += 4) {
    ASSERT_EQ(read_le32(sl_->data_buf, i), 0xC0DE0000 + i) << "flash beyond the write, +" << i;
  }
}

INSTANTIATE_TEST_SUITE_P(table, flash_interrupt,
                         // The F1's loader erases each page as it programs it: a stop at the
                         // start of programming falls among erases.
                         testing::Values(stopper{"program", true}, stopper{"program", false},
                                         stopper{"verify", true}),
                         [](const auto &info) {
                           return std::string(info.param.phase) +
                                  (info.param.at_begin ? "_begin" : "");
                         });

// With the breakpoint unit on and a comparator set (a debugger's hardware breakpoint in
// flash), programming through the SRAM loader lost a store now and then: the emulated core,
// once a breakpoint's code hook existed, resumed past a block that a stop had kept from
// running. Every write verifies.
TEST(flash_breakpoint_unit, LoaderWritesVerifyWithComparatorsSet) {
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x410, CORTEX_M3, 128);
  scenario.target.flash_settings.time_scale = 0;
  scenario.start_mode = EMU_MODE_DEBUG;
  scoped_adapter adapter(scenario);
  flash_target t{};
  ASSERT_TRUE(flash_attached(adapter, &t));
  ASSERT_EQ(corvek_write_debug32(adapter.sl, 0xE0002000, 0x3), 0);          // FP_CTRL: on
  ASSERT_EQ(corvek_write_debug32(adapter.sl, 0xE0002008, 0x48013BC5u), 0);  // 0x08013bc4
  std::vector<uint8_t> image(IMAGE_SIZE);
  for (int round = 0; round < 8; ++round) {
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + round);
    const flash_segment seg{FLASH + 0x100 + static_cast<uint32_t>(round) * 0x400, image};
    ASSERT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0) << "round " << round;
  }
  log_init(LOG_DEBUG);
}

// The L4's pages go to its routine in SRAM in runs of about a second of typical erase time
// (45 pages of 2 KiB), so that a stop asked for while a run erases ends the erase after that
// run: the later pages keep their bytes. (At half the data sheet's times a run takes half a
// second; the stop comes a tenth of a second in.)
TEST(flash_interrupt_l4, StopDuringALongEraseEndsItAfterTheRunUnderWay) {
  constexpr uint32_t PAGE = 2048;
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x415, 0x410FC241, 1024);
  scenario.target.flash_settings.time_scale = 0.5;
  scenario.start_mode = EMU_MODE_DEBUG;
  for (const uint32_t page : {0u, 127u}) scenario.memory[FLASH + page * PAGE] = 0x600DF00D;
  scoped_adapter adapter(scenario);
  flash_target t{};
  ASSERT_TRUE(flash_attached(adapter, &t));
  t.keep_sram = true;
  std::thread stopper_thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flash_request_stop();
  });
  stderr_capture capture;
  EXPECT_EQ(flash_erase_range(&t, FLASH, 128 * PAGE), -1);
  stopper_thread.join();
  flash_clear_stop();
  EXPECT_NE(capture.text().find("erase stopped on request"), std::string::npos) << capture.text();
  for (const uint32_t page : {0u, 127u}) {
    ASSERT_EQ(corvek_read_mem32(adapter.sl, FLASH + page * PAGE, 4), 0);
    EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), page == 0 ? 0xFFFFFFFFu : 0x600DF00Du)
        << "page " << page;
  }
  log_init(LOG_DEBUG);
}

}  // namespace
