// SPDX-License-Identifier: MIT
// The emulated chips' flash controllers driven through the real libusb by the backend's own
// debug and memory accesses, as a programming tool on the host drives them.
#include <chrono>

#include "adapter_fixture.h"
#include "flash_geometry.h"

namespace {

constexpr uint32_t CORTEX_M4 = 0x410FC241;

const corvek_backend_ops &ops() { return sg_backend; }

class flash_device_test : public adapter_test {
 protected:
  void start_chip(uint32_t chip_id, uint16_t flash_kib, double time_scale,
                  std::map<uint32_t, uint32_t> memory = {}, bool corrupt = false,
                  uint32_t corrupt_address = 0) {
    emu_scenario scenario;
    scenario.target = emu_target_config_for_chip(chip_id, CORTEX_M4, flash_kib);
    scenario.target.flash_settings.time_scale = time_scale;
    scenario.target.flash_settings.corrupt = corrupt;
    scenario.target.flash_settings.corrupt_address = corrupt_address;
    scenario.memory = std::move(memory);
    scenario.start_mode = EMU_MODE_DEBUG;
    ASSERT_NO_FATAL_FAILURE(start(scenario));
    log_init(LOG_WARN);  // the accesses below are many; keep their debug lines out
  }

  uint32_t rd(uint32_t addr) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(corvek_read_debug32(sl_, addr, &value), 0) << std::hex << addr;
    return value;
  }
  void wr(uint32_t addr, uint32_t value) {
    EXPECT_EQ(corvek_write_debug32(sl_, addr, value), 0) << std::hex << addr;
  }
  // Bytes of target memory through the 32-bit memory read.
  std::vector<uint8_t> memory(uint32_t addr, uint32_t len) {
    EXPECT_EQ(corvek_read_mem32(sl_, addr, len), 0);
    return std::vector<uint8_t>(sl_->data_buf, sl_->data_buf + len);
  }
  int32_t write8(uint32_t addr, std::vector<uint8_t> bytes) {
    memcpy(sl_->data_buf, bytes.data(), bytes.size());
    return ops().corvek_write_mem8(sl_, addr, static_cast<uint32_t>(bytes.size()));
  }
  int32_t write32(uint32_t addr, std::vector<uint8_t> bytes) {
    memcpy(sl_->data_buf, bytes.data(), bytes.size());
    return ops().corvek_write_mem32(sl_, addr, static_cast<uint32_t>(bytes.size()));
  }
  // Reads SR until BSY clears, as a tool must; the number of reads that saw it busy.
  int busy_polls(uint32_t sr_addr, uint32_t bsy) {
    int polls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((rd(sr_addr) & bsy) != 0 && std::chrono::steady_clock::now() < deadline) ++polls;
    return polls;
  }
};

constexpr uint32_t F4_KEYR = FLASH_F4_REGS + FLASH_F4_KEYR;
constexpr uint32_t F4_SR = FLASH_F4_REGS + FLASH_F4_SR;
constexpr uint32_t F4_CR = FLASH_F4_REGS + FLASH_F4_CR;
constexpr uint32_t F4_OPTCR = FLASH_F4_REGS + FLASH_F4_OPTCR;

TEST_F(flash_device_test, SectorControllerEraseAndProgramWithPolling) {
  // 5 % of the typical times: a 16 KiB sector erases in 20 ms, many round trips.
  ASSERT_NO_FATAL_FAILURE(start_chip(0x413, 1024, 0.05, {{0x08004000, 0x12345678}}));
  EXPECT_EQ(rd(F4_CR), FLASH_F4_CR_LOCK);
  EXPECT_EQ(rd(F4_OPTCR), 0x0FFFAAEDu);
  wr(F4_KEYR, FLASH_KEY1);
  wr(F4_KEYR, FLASH_KEY2);
  EXPECT_EQ(rd(F4_CR), 0u);

  const uint32_t erase = FLASH_F4_CR_SER | 1u << FLASH_F4_CR_SNB_SHIFT;
  wr(F4_CR, erase);
  wr(F4_CR, erase | FLASH_F4_CR_STRT);
  EXPECT_GT(busy_polls(F4_SR, FLASH_F4_SR_BSY), 0);
  EXPECT_EQ(rd(F4_SR), 0u);
  EXPECT_EQ(rd(0x08004000), 0xFFFFFFFFu);

  // Bytes through the 8-bit write with PSIZE x8, words through the 32-bit write with x32.
  wr(F4_CR, FLASH_F4_CR_PG | FLASH_F4_PSIZE_X8 << FLASH_F4_CR_PSIZE_SHIFT);
  EXPECT_EQ(write8(0x08004001, {0xA1, 0xB2, 0xC3}), 0);
  wr(F4_CR, FLASH_F4_CR_PG | FLASH_F4_PSIZE_X32 << FLASH_F4_CR_PSIZE_SHIFT);
  EXPECT_EQ(write32(0x08004008, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
  busy_polls(F4_SR, FLASH_F4_SR_BSY);
  EXPECT_EQ(rd(F4_SR), 0u);
  EXPECT_EQ(memory(0x08004000, 16), (std::vector<uint8_t>{0xFF, 0xA1, 0xB2, 0xC3, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 1, 2, 3, 4, 5, 6, 7, 8}));

  // A size other than PSIZE's is refused with PGPERR, and the cells keep their value.
  EXPECT_EQ(write8(0x08004010, {0x00}), 0);
  EXPECT_EQ(rd(F4_SR), FLASH_F4_SR_PGPERR);
  EXPECT_EQ(rd(0x08004010), 0xFFFFFFFFu);
  wr(F4_SR, FLASH_F4_SR_PGPERR);
  wr(F4_CR, FLASH_F4_CR_LOCK);
  EXPECT_EQ(rd(F4_CR) & FLASH_F4_CR_LOCK, FLASH_F4_CR_LOCK);
}

TEST_F(flash_device_test, WeakCellFailsAVerify) {
  ASSERT_NO_FATAL_FAILURE(start_chip(0x413, 512, 0, {}, true, 0x08000106));
  wr(F4_KEYR, FLASH_KEY1);
  wr(F4_KEYR, FLASH_KEY2);
  wr(F4_CR, FLASH_F4_CR_PG | FLASH_F4_PSIZE_X32 << FLASH_F4_CR_PSIZE_SHIFT);
  const std::vector<uint8_t> data = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  EXPECT_EQ(write32(0x08000100, data), 0);
  std::vector<uint8_t> expected = data;
  expected[6] ^= 0x01;
  EXPECT_EQ(memory(0x08000100, 8), expected);
}

constexpr uint32_t F1_KEYR = FLASH_F1_REGS + FLASH_F1_KEYR;
constexpr uint32_t F1_OPTKEYR = FLASH_F1_REGS + FLASH_F1_OPTKEYR;
constexpr uint32_t F1_SR = FLASH_F1_REGS + FLASH_F1_SR;
constexpr uint32_t F1_CR = FLASH_F1_REGS + FLASH_F1_CR;
constexpr uint32_t F1_AR = FLASH_F1_REGS + FLASH_F1_AR;
constexpr uint32_t F1_OPTION_BASE = 0x1FFFF800;

TEST_F(flash_device_test, PageControllerKeysEraseAndOptions) {
  ASSERT_NO_FATAL_FAILURE(
      start_chip(0x410, 128, 1.0, {{0x08000000, 0}, {0x08000400, 0}, {0x08000800, 0}}));
  // A wrong key locks the controller until the chip is reset.
  wr(F1_KEYR, FLASH_KEY2);
  wr(F1_KEYR, FLASH_KEY1);
  wr(F1_KEYR, FLASH_KEY2);
  EXPECT_EQ(rd(F1_CR), FLASH_F1_CR_LOCK);
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  wr(F1_KEYR, FLASH_KEY1);
  wr(F1_KEYR, FLASH_KEY2);
  EXPECT_EQ(rd(F1_CR), 0u);

  // Page erase: PER, the address, STRT; BSY for the page's erase time (30 ms).
  wr(F1_CR, FLASH_F1_CR_PER);
  wr(F1_AR, 0x08000404);
  wr(F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT);
  EXPECT_GT(busy_polls(F1_SR, FLASH_F1_SR_BSY), 0);
  EXPECT_EQ(rd(F1_SR), FLASH_F1_SR_EOP);
  wr(F1_SR, FLASH_F1_SR_EOP);
  EXPECT_EQ(rd(0x08000000), 0u);
  EXPECT_EQ(rd(0x08000400), 0xFFFFFFFFu);
  EXPECT_EQ(rd(0x08000800), 0u);

  // The flash takes half-words only: the adapter's word and byte writes are bus errors.
  wr(F1_CR, FLASH_F1_CR_PG);
  EXPECT_NE(write32(0x08000400, {0, 0, 0, 0}), 0);
  EXPECT_NE(write8(0x08000400, {0}), 0);
  EXPECT_EQ(rd(0x08000400), 0xFFFFFFFFu);

  wr(F1_CR, FLASH_F1_CR_MER);
  wr(F1_CR, FLASH_F1_CR_MER | FLASH_F1_CR_STRT);
  busy_polls(F1_SR, FLASH_F1_SR_BSY);
  EXPECT_EQ(memory(0x08000000, 16), std::vector<uint8_t>(16, 0xFF));

  // Option bytes: the factory values, erased through OPTWRE and OPTER.
  EXPECT_EQ(rd(F1_OPTION_BASE), 0x00FF5AA5u);
  wr(F1_CR, 0);
  wr(F1_OPTKEYR, FLASH_KEY1);
  wr(F1_OPTKEYR, FLASH_KEY2);
  EXPECT_EQ(rd(F1_CR), FLASH_F1_CR_OPTWRE);
  wr(F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER);
  wr(F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER | FLASH_F1_CR_STRT);
  busy_polls(F1_SR, FLASH_F1_SR_BSY);
  EXPECT_EQ(memory(F1_OPTION_BASE, 16), std::vector<uint8_t>(16, 0xFF));
  // WRPR sits at 0x40022020 on these chips.
  EXPECT_EQ(rd(FLASH_F1_REGS + FLASH_F1_WRPR), 0xFFFFFFFFu);
}

TEST_F(flash_device_test, ChipsWithoutAControllerKeepTheOptionWord) {
  ASSERT_NO_FATAL_FAILURE(start_chip(0x469, 512, 0));
  EXPECT_EQ(rd(0x40022020), 0x00400000u);
}

}  // namespace
