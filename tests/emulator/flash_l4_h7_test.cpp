// SPDX-License-Identifier: MIT
// The L4/G0/G4/WB/WL and H7 controller models under any sequence of accesses: whatever the
// order of keys, the access sizes and addresses, they stay inside the chip's memories, finish
// what they started, and come back locked from a reset.
#include <gtest/gtest.h>

#include <random>

#include "flash_regs_h7.h"
#include "flash_regs_l4.h"
#include "target_model.h"

namespace {

TEST(flash_l4_h7, RandomSequencesLeaveAControllerThatAnswers) {
  struct chip_case {
    uint32_t chip_id;
    uint16_t kib;
    uint32_t regs;
    uint32_t cr;
    uint32_t locked;
  };
  const chip_case chips[] = {
      {0x415, 1024, FLASH_L4_REGS, FLASH_L4_CR, FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK},
      {0x467, 512, FLASH_L4_REGS, FLASH_L4_CR, FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK},
      {0x495, 1024, FLASH_WB_REGS, FLASH_L4_CR, FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK},
      {0x450, 2048, FLASH_H7_REGS, FLASH_H7_CR, FLASH_H7_CR_LOCK},
      {0x480, 2048, FLASH_H7_REGS, FLASH_H7_CR, FLASH_H7_CR_LOCK},
  };
  const uint32_t keys[] = {FLASH_KEY1, FLASH_KEY2, FLASH_L4_OPTKEY1, FLASH_L4_OPTKEY2};
  std::mt19937 rng(20261226);
  for (const chip_case &c : chips) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip_id);
    emu_target_config config = emu_target_config_for_chip(c.chip_id, 0x411FC271, c.kib);
    config.flash_settings.time_scale = 0.0001;
    emu_target t(config);
    ASSERT_NE(t.flash.ctl, nullptr);
    const uint32_t size_bytes = c.kib * 1024u;
    for (int i = 0; i < 40000; ++i) {
      const uint32_t size = 1u << (rng() % 3);
      uint32_t value = rng();
      if (rng() % 3 == 0) value = keys[rng() % 4];
      if (rng() % 3 == 0) value &= 0x0001FFFF;  // the low CR bits: PG, erases, STRT
      uint32_t addr = 0;
      switch (rng() % 5) {
        case 0:
        case 1: addr = c.regs + (rng() % 0x220); break;
        case 2: addr = FLASH_MAIN_BASE - 8 + rng() % (size_bytes + 16); break;
        case 3: addr = FLASH_MAIN_BASE + (rng() % 64) * 4; break;
        default: addr = rng(); break;
      }
      if (rng() % 2 == 0) {
        (void)t.write(addr, size, value);
      } else {
        uint32_t v = 0;
        (void)t.read32(addr & ~3u, &v);
      }
      if (rng() % 4000 == 0) t.system_reset();
    }
    // Whatever runs ends; a reset leaves the controller locked and idle.
    t.system_reset();
    uint32_t cr = 0;
    ASSERT_TRUE(t.read32(c.regs + c.cr, &cr));
    EXPECT_EQ(cr & c.locked, c.locked);
    EXPECT_EQ(t.flash.ops->busy_until(t.flash.ctl), 0u);
  }
}

}  // namespace
