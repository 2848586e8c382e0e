// SPDX-License-Identifier: MIT
// The emulated flash controllers of the L4/G0/G4/WB/WL and H7 parts, driven through the real
// libusb by the backend's own debug and memory accesses, as a programming tool drives them.
#include <chrono>

#include "flash_geometry.h"
#include "flash_register_fixture.h"
#include "flash_regs_h7.h"
#include "flash_regs_l4.h"

namespace {

constexpr uint32_t CORTEX_M4 = 0x410FC241;
constexpr uint32_t CORTEX_M7 = 0x411FC271;

using family_device_test = flash_register_test;

std::vector<uint8_t> bytes(uint32_t count, uint8_t first) {
  std::vector<uint8_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// ---------------------------------------------------------------------------------------------
// L4, G0, G4, WB/WL

struct l4_case {
  const char *name;
  uint32_t chip_id;
  uint16_t kib;
  uint32_t cpuid;
  uint32_t regs;
  uint32_t page;
  uint32_t bker;       // 0: one bank
  uint32_t bank2_pnb;  // PNB of the second bank's first page
  uint32_t pnb_mask;
  uint32_t busy;  // the bits that say an operation runs
};

constexpr uint32_t L4_BUSY = FLASH_L4_SR_BSY;
constexpr uint32_t CFG_BUSY = FLASH_L4_SR_BSY | FLASH_L4_SR_CFGBSY;
constexpr uint32_t G0_BUSY = FLASH_L4_SR_BSY | FLASH_L4_SR_BSY2 | FLASH_L4_SR_CFGBSY;

const l4_case L4_CASES[] = {
    {"L47x", 0x415, 1024, CORTEX_M4, FLASH_L4_REGS, 2048, FLASH_L4_CR_BKER, 0, FLASH_L4_CR_PNB_MASK,
     L4_BUSY},
    {"G0Bx", 0x467, 512, 0x410CC601, FLASH_L4_REGS, 2048, FLASH_G0_CR_BKER, 256,
     FLASH_G0_CR_PNB_MASK, G0_BUSY},
    {"G03x", 0x466, 64, 0x410CC601, FLASH_L4_REGS, 2048, 0, 0, FLASH_G0_CR_PNB_MASK, G0_BUSY},
    {"G47x", 0x469, 512, CORTEX_M4, FLASH_L4_REGS, 2048, FLASH_L4_CR_BKER, 0, FLASH_L4_CR_PNB_MASK,
     L4_BUSY},
    {"WB5x", 0x495, 1024, CORTEX_M4, FLASH_WB_REGS, 4096, 0, 0, FLASH_L4_CR_PNB_MASK, CFG_BUSY},
    {"WLEx", 0x497, 256, CORTEX_M4, FLASH_WB_REGS, 2048, 0, 0, FLASH_L4_CR_PNB_MASK, CFG_BUSY},
};

class l4_family : public family_device_test, public testing::WithParamInterface<l4_case> {
 protected:
  uint32_t reg(uint32_t offset) const { return GetParam().regs + offset; }
  uint32_t sr() { return rd(reg(FLASH_L4_SR)); }
  void wait() { busy_polls(reg(FLASH_L4_SR), GetParam().busy); }
  void unlock() {
    wr(reg(FLASH_L4_KEYR), FLASH_KEY1);
    wr(reg(FLASH_L4_KEYR), FLASH_KEY2);
  }
  // CR bits that select a page: its index within its bank, and the bank.
  uint32_t page_select(uint32_t bank, uint32_t index) const {
    const l4_case &c = GetParam();
    const uint32_t pnb = bank == 0 ? index : c.bank2_pnb + index;
    return (pnb << FLASH_L4_CR_PNB_SHIFT & c.pnb_mask) | (bank != 0 ? c.bker : 0);
  }
  uint32_t bank2_base() const {
    const l4_case &c = GetParam();
    return FLASH_MAIN_BASE + (c.bker != 0 ? c.kib * 1024u / 2 : 0);
  }
};

TEST_P(l4_family, KeysProgrammingErrorsAndErases) {
  const l4_case &c = GetParam();
  const uint32_t a = FLASH_MAIN_BASE + c.page;  // page 1
  std::map<uint32_t, uint32_t> preset = {{FLASH_MAIN_BASE, 0}, {a + c.page, 0}};
  if (c.bker != 0) preset.insert({{bank2_base(), 0}, {bank2_base() + c.page, 0}});
  ASSERT_NO_FATAL_FAILURE(start_chip(c.chip_id, c.kib, c.cpuid, 1.0, preset));
  EXPECT_EQ(rd(reg(FLASH_L4_CR)), FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK);
  EXPECT_EQ(rd(reg(FLASH_L4_OPTR)) & FLASH_L4_OPTR_RDP_MASK, FLASH_L4_RDP_LEVEL0);

  // A wrong key is a bus error and locks the controller until reset, right keys and all.
  EXPECT_NE(corvek_write_debug32(sl_, reg(FLASH_L4_KEYR), FLASH_KEY2), 0);
  (void)corvek_write_debug32(sl_, reg(FLASH_L4_KEYR), FLASH_KEY1);
  (void)corvek_write_debug32(sl_, reg(FLASH_L4_KEYR), FLASH_KEY2);
  EXPECT_EQ(rd(reg(FLASH_L4_CR)) & FLASH_L4_CR_LOCK, FLASH_L4_CR_LOCK);
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  unlock();
  EXPECT_EQ(rd(reg(FLASH_L4_CR)), FLASH_L4_CR_OPTLOCK);

  // Double words with PG: two word writes each, BSY (and CFGBSY) while they program.
  wr(reg(FLASH_L4_CR), FLASH_L4_CR_PG);
  EXPECT_EQ(write32(a, bytes(16, 0x10)), 0);
  wait();
  EXPECT_EQ(sr(), 0u);
  EXPECT_EQ(memory(a, 16), bytes(16, 0x10));

  // The wrong size, a lone second word, a double word that is not erased: each its error, and
  // the cells keep their value. While an error stands, the next store is a sequence error.
  struct refused {
    uint32_t address;
    bool bytes8;
    uint32_t error;
  };
  const refused cases[] = {{a + 16, true, FLASH_L4_SR_SIZERR},
                           {a + 20, false, FLASH_L4_SR_PGAERR},
                           {a, false, FLASH_L4_SR_PROGERR}};
  for (const refused &r : cases) {
    SCOPED_TRACE(r.error);
    const std::vector<uint8_t> data =
        r.bytes8 ? bytes(1, 0x55) : bytes(r.address % 8 ? 4 : 8, 0x55);
    EXPECT_EQ(r.bytes8 ? write8(r.address, data) : write32(r.address, data), 0);
    wait();
    EXPECT_EQ(sr() & FLASH_L4_SR_ERRORS, r.error);
    EXPECT_EQ(write32(a + 24, bytes(8, 0x77)), 0);
    EXPECT_EQ(sr() & FLASH_L4_SR_PGSERR, FLASH_L4_SR_PGSERR);
    wr(reg(FLASH_L4_SR), FLASH_L4_SR_ERRORS);
    EXPECT_EQ(sr(), 0u);
  }
  EXPECT_EQ(memory(a, 32), [] {
    std::vector<uint8_t> v = bytes(16, 0x10);
    v.resize(32, 0xFF);
    return v;
  }());
  wr(reg(FLASH_L4_CR), 0);

  // Page erase of page 1, then of the second bank's second page on dual-bank parts.
  wr(reg(FLASH_L4_CR), FLASH_L4_CR_PER | page_select(0, 1));
  const auto page_started = std::chrono::steady_clock::now();
  wr(reg(FLASH_L4_CR), FLASH_L4_CR_PER | page_select(0, 1) | FLASH_L4_CR_STRT);
  EXPECT_TRUE(seen_busy(page_started, std::chrono::milliseconds(20), reg(FLASH_L4_SR), c.busy));
  EXPECT_EQ(sr(), 0u);
  EXPECT_EQ(memory(a, 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(rd(FLASH_MAIN_BASE), 0u);
  EXPECT_EQ(rd(a + c.page), 0u);
  if (c.bker != 0) {
    wr(reg(FLASH_L4_CR), FLASH_L4_CR_PER | page_select(1, 1) | FLASH_L4_CR_STRT);
    wait();
    EXPECT_EQ(sr(), 0u);
    EXPECT_EQ(rd(bank2_base() + c.page), 0xFFFFFFFFu);
    EXPECT_EQ(rd(bank2_base()), 0u);
  }

  // Mass erase, both banks.
  wr(reg(FLASH_L4_CR), FLASH_L4_CR_MER1 | FLASH_L4_CR_MER2 | FLASH_L4_CR_STRT);
  wait();
  EXPECT_EQ(sr(), 0u);
  for (uint32_t at : {FLASH_MAIN_BASE, a + c.page, bank2_base()}) {
    EXPECT_EQ(rd(at), 0xFFFFFFFFu) << std::hex << at;
  }

  // Locked by LOCK, and again after a reset.
  wr(reg(FLASH_L4_CR), FLASH_L4_CR_LOCK);
  EXPECT_EQ(rd(reg(FLASH_L4_CR)) & FLASH_L4_CR_LOCK, FLASH_L4_CR_LOCK);
  unlock();
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_EQ(rd(reg(FLASH_L4_CR)), FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK);
}

INSTANTIATE_TEST_SUITE_P(chips, l4_family, testing::ValuesIn(L4_CASES),
                         [](const testing::TestParamInfo<l4_case> &info) {
                           std::string name = info.param.name;
                           return name;
                         });

TEST_F(family_device_test, OptionRegisterWrittenThroughOptstrt) {
  ASSERT_NO_FATAL_FAILURE(start_chip(0x468, 128, CORTEX_M4, 0));
  const uint32_t regs = FLASH_L4_REGS;
  wr(regs + FLASH_L4_KEYR, FLASH_KEY1);
  wr(regs + FLASH_L4_KEYR, FLASH_KEY2);
  wr(regs + FLASH_L4_OPTKEYR, FLASH_L4_OPTKEY1);
  wr(regs + FLASH_L4_OPTKEYR, FLASH_L4_OPTKEY2);
  EXPECT_EQ(rd(regs + FLASH_L4_CR), 0u);
  // Pages 2 to 3 write-protected through WRP1AR.
  wr(regs + FLASH_L4_WRP1AR, 0x00030002);
  wr(regs + FLASH_L4_OPTR, 0xFFEFF0AA);
  wr(regs + FLASH_L4_CR, FLASH_L4_CR_OPTSTRT);
  EXPECT_EQ(rd(regs + FLASH_L4_SR), 0u);
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_EQ(rd(regs + FLASH_L4_OPTR), 0xFFEFF0AAu);
  EXPECT_EQ(rd(regs + FLASH_L4_WRP1AR), 0x00030002u);
  EXPECT_EQ(rd(0x1FFFF800), 0xFFEFF0AAu);  // the option bytes in memory
  wr(regs + FLASH_L4_KEYR, FLASH_KEY1);
  wr(regs + FLASH_L4_KEYR, FLASH_KEY2);
  wr(regs + FLASH_L4_CR, FLASH_L4_CR_PER | 2u << FLASH_L4_CR_PNB_SHIFT | FLASH_L4_CR_STRT);
  EXPECT_EQ(rd(regs + FLASH_L4_SR), FLASH_L4_SR_WRPERR);
}

// ---------------------------------------------------------------------------------------------
// H7

struct h7_case {
  const char *name;
  uint32_t chip_id;
  uint32_t word;  // flash word bytes
  uint32_t sector;
  uint32_t cr_reset;
  uint32_t fw, start, sector_shift;
  uint32_t pg;  // CR value for programming
  double time_scale;
};

const h7_case H7_CASES[] = {
    {"H74x", 0x450, 32, 128 * 1024, 0x31, FLASH_H7_CR_FW, FLASH_H7_CR_START, FLASH_H7_CR_SNB_SHIFT,
     FLASH_H7_CR_PG | FLASH_H7_CR_PSIZE_MASK, 0.01},  // sectors of 10 ms
    {"H7Ax", 0x480, 16, 8 * 1024, 0x01, FLASH_H7AB_CR_FW, FLASH_H7AB_CR_START,
     FLASH_H7AB_CR_SSN_SHIFT, FLASH_H7_CR_PG, 5.0},  // sectors of 11 ms: a poll sees them busy
};

class h7_family : public family_device_test, public testing::WithParamInterface<h7_case> {
 protected:
  static uint32_t reg(uint32_t bank, uint32_t offset) {
    return FLASH_H7_REGS + bank * FLASH_H7_BANK2_OFFSET + offset;
  }
  uint32_t sr(uint32_t bank) { return rd(reg(bank, FLASH_H7_SR)); }
  void wait(uint32_t bank) { busy_polls(reg(bank, FLASH_H7_SR), FLASH_H7_SR_BSY | FLASH_H7_SR_QW); }
  void unlock(uint32_t bank) {
    wr(reg(bank, FLASH_H7_KEYR), FLASH_KEY1);
    wr(reg(bank, FLASH_H7_KEYR), FLASH_KEY2);
  }
  void clear(uint32_t bank) { wr(reg(bank, FLASH_H7_CCR), FLASH_H7_SR_ERRORS | FLASH_H7_SR_EOP); }
};

constexpr uint32_t H7_BANK2 = 0x08100000;

TEST_P(h7_family, KeysFlashWordsAndErases) {
  const h7_case &c = GetParam();
  const uint32_t a = FLASH_MAIN_BASE + c.sector;  // sector 1
  ASSERT_NO_FATAL_FAILURE(start_chip(
      c.chip_id, 2048, CORTEX_M7, c.time_scale,
      {{FLASH_MAIN_BASE, 0}, {a + c.sector, 0}, {H7_BANK2, 0}, {H7_BANK2 + c.sector, 0}}));
  EXPECT_EQ(rd(reg(0, FLASH_H7_CR)), c.cr_reset);
  EXPECT_EQ(rd(reg(1, FLASH_H7_CR)), c.cr_reset);
  EXPECT_EQ((rd(reg(0, FLASH_H7_OPTSR_CUR)) >> FLASH_H7_OPTSR_RDP_SHIFT) & 0xFF, 0xAAu);

  EXPECT_NE(corvek_write_debug32(sl_, reg(0, FLASH_H7_KEYR), FLASH_KEY2), 0);
  (void)corvek_write_debug32(sl_, reg(0, FLASH_H7_KEYR), FLASH_KEY1);
  (void)corvek_write_debug32(sl_, reg(0, FLASH_H7_KEYR), FLASH_KEY2);
  EXPECT_EQ(rd(reg(0, FLASH_H7_CR)) & FLASH_H7_CR_LOCK, FLASH_H7_CR_LOCK);
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  unlock(0);
  EXPECT_EQ(rd(reg(0, FLASH_H7_CR)), c.cr_reset & ~FLASH_H7_CR_LOCK);
  EXPECT_EQ(rd(reg(1, FLASH_H7_CR)), c.cr_reset);  // each bank has its own key

  // Two flash words: programmed as each fills; QW and BSY while they program.
  wr(reg(0, FLASH_H7_CR), c.pg);
  EXPECT_EQ(write32(a, bytes(2 * c.word, 0x20)), 0);
  wait(0);
  EXPECT_EQ(sr(0), FLASH_H7_SR_EOP);
  EXPECT_EQ(memory(a, 2 * c.word), bytes(2 * c.word, 0x20));
  clear(0);

  // Half a word waits in the buffer (WBNE) until FW forces it; the rest stays erased. Bytes
  // fill the buffer as words do.
  const uint32_t b = a + 2 * c.word;
  EXPECT_EQ(write8(b, bytes(c.word / 2, 0x40)), 0);
  EXPECT_EQ(sr(0), FLASH_H7_SR_WBNE);
  EXPECT_EQ(rd(b), 0xFFFFFFFFu);
  wr(reg(0, FLASH_H7_CR), c.pg | c.fw);
  wait(0);
  std::vector<uint8_t> half = bytes(c.word / 2, 0x40);
  half.resize(c.word, 0xFF);
  EXPECT_EQ(memory(b, c.word), half);
  clear(0);

  // A byte written twice into the buffer, a jump to another word, a store without PG.
  const uint32_t d = b + c.word;
  EXPECT_EQ(write32(d, bytes(4, 1)), 0);
  EXPECT_EQ(write8(d + 1, {9}), 0);
  EXPECT_EQ(sr(0) & FLASH_H7_SR_ERRORS, FLASH_H7_SR_STRBERR);
  EXPECT_EQ(write32(d + c.word, bytes(4, 1)), 0);
  EXPECT_EQ(sr(0) & FLASH_H7_SR_ERRORS, FLASH_H7_SR_STRBERR | FLASH_H7_SR_INCERR);
  EXPECT_EQ(sr(0) & FLASH_H7_SR_WBNE, 0u);  // the partial word was dropped
  wr(reg(0, FLASH_H7_CR), 0);
  EXPECT_EQ(write32(d, bytes(4, 1)), 0);
  EXPECT_EQ(sr(0) & FLASH_H7_SR_PGSERR, FLASH_H7_SR_PGSERR);
  clear(0);
  EXPECT_EQ(sr(0), 0u);
  EXPECT_EQ(rd(d), 0xFFFFFFFFu);

  // Over programmed cells the bits only clear.
  wr(reg(0, FLASH_H7_CR), c.pg);
  EXPECT_EQ(write32(a, std::vector<uint8_t>(c.word, 0x0F)), 0);
  wait(0);
  EXPECT_EQ(memory(a, 4), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
  wr(reg(0, FLASH_H7_CR), 0);
  clear(0);

  // Sector erase in bank 1, through bank 2's own registers in bank 2, then bank erase.
  const uint32_t ser = FLASH_H7_CR_SER | 1u << c.sector_shift;
  wr(reg(0, FLASH_H7_CR), ser);
  const auto sector_started = std::chrono::steady_clock::now();
  wr(reg(0, FLASH_H7_CR), ser | c.start);
  EXPECT_TRUE(seen_busy(sector_started, std::chrono::milliseconds(10), reg(0, FLASH_H7_SR),
                        FLASH_H7_SR_BSY | FLASH_H7_SR_QW));
  EXPECT_EQ(sr(0), FLASH_H7_SR_EOP);
  EXPECT_EQ(rd(a), 0xFFFFFFFFu);
  EXPECT_EQ(rd(FLASH_MAIN_BASE), 0u);
  EXPECT_EQ(rd(a + c.sector), 0u);
  wr(reg(1, FLASH_H7_CR), ser | c.start);  // bank 2 is still locked
  EXPECT_EQ(rd(H7_BANK2 + c.sector), 0u);
  unlock(1);
  wr(reg(1, FLASH_H7_CR), ser | c.start);
  wait(1);
  EXPECT_EQ(rd(H7_BANK2 + c.sector), 0xFFFFFFFFu);
  EXPECT_EQ(rd(H7_BANK2), 0u);
  wr(reg(0, FLASH_H7_CR), FLASH_H7_CR_BER | c.start);
  wait(0);
  EXPECT_EQ(rd(FLASH_MAIN_BASE), 0xFFFFFFFFu);
  EXPECT_EQ(rd(a + c.sector), 0xFFFFFFFFu);
  EXPECT_EQ(rd(H7_BANK2), 0u);  // the other bank keeps its data

  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_EQ(rd(reg(0, FLASH_H7_CR)), c.cr_reset);
  EXPECT_EQ(rd(reg(1, FLASH_H7_CR)), c.cr_reset);
}

INSTANTIATE_TEST_SUITE_P(chips, h7_family, testing::ValuesIn(H7_CASES),
                         [](const testing::TestParamInfo<h7_case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
