// SPDX-License-Identifier: MIT
// The emulated chips' flash controllers driven through the real libusb by the backend's own
// debug and memory accesses, as a programming tool on the host drives them.
#include <chrono>
#include <fstream>
#include <iterator>

#include "flash_geometry.h"
#include "flash_register_fixture.h"

namespace {

constexpr uint32_t CORTEX_M4 = 0x410FC241;

class flash_device_test : public flash_register_test {
 protected:
  void start_chip(uint32_t chip_id, uint16_t flash_kib, double time_scale,
                  std::map<uint32_t, uint32_t> memory = {}, bool corrupt = false,
                  uint32_t corrupt_address = 0) {
    flash_register_test::start_chip(chip_id, flash_kib, CORTEX_M4, time_scale, std::move(memory),
                                    corrupt, corrupt_address);
  }
};

constexpr uint32_t F4_KEYR = FLASH_F4_REGS + FLASH_F4_KEYR;
constexpr uint32_t F4_SR = FLASH_F4_REGS + FLASH_F4_SR;
constexpr uint32_t F4_CR = FLASH_F4_REGS + FLASH_F4_CR;
constexpr uint32_t F4_OPTCR = FLASH_F4_REGS + FLASH_F4_OPTCR;

TEST_F(flash_device_test, SectorControllerEraseAndProgramWithPolling) {
  // Half the typical times: a 16 KiB sector erases in 200 ms, far more than the round trip
  // between the start and the first poll even on a loaded machine under the sanitizers.
  ASSERT_NO_FATAL_FAILURE(start_chip(0x413, 1024, 0.5, {{0x08004000, 0x12345678}}));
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

TEST_F(flash_device_test, SectorControllerProtectionAndMassErase) {
  ASSERT_NO_FATAL_FAILURE(
      start_chip(0x413, 1024, 0, {{0x08000000, 0}, {0x08004000, 0}, {0x080E0000, 0}}));
  wr(F4_KEYR, FLASH_KEY1);
  wr(F4_KEYR, FLASH_KEY2);
  // Sector 1 write-protected through OPTCR: nWRP1 cleared, then OPTSTRT.
  wr(FLASH_F4_REGS + FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY1);
  wr(FLASH_F4_REGS + FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY2);
  wr(F4_OPTCR, 0x0FFDAAEC);
  wr(F4_OPTCR, 0x0FFDAAEC | FLASH_F4_OPTCR_OPTSTRT);
  busy_polls(F4_SR, FLASH_F4_SR_BSY);
  EXPECT_EQ(rd(F4_OPTCR), 0x0FFDAAECu);

  wr(F4_CR, FLASH_F4_CR_MER | FLASH_F4_CR_STRT);
  EXPECT_EQ(rd(F4_SR), FLASH_F4_SR_WRPERR);  // a protected sector stops the mass erase
  EXPECT_EQ(rd(0x08000000), 0u);
  wr(F4_SR, FLASH_F4_SR_WRPERR);

  wr(F4_OPTCR, 0x0FFFAAEC | FLASH_F4_OPTCR_OPTSTRT);
  wr(F4_CR, FLASH_F4_CR_MER | FLASH_F4_CR_STRT);
  EXPECT_EQ(rd(F4_SR), 0u);
  EXPECT_EQ(memory(0x08000000, 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(memory(0x08004000, 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(memory(0x080E0000, 4), std::vector<uint8_t>(4, 0xFF));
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

// ---------------------------------------------------------------------------------------------
// The page controller from the core: a loader in SRAM stores half-words, as tools program
// these chips.

constexpr uint32_t LOADER = 0x20000000;
constexpr uint32_t BUFFER = 0x20000100;
constexpr uint32_t DHCSR_S_HALT = 1u << 17;

class loader_test : public flash_device_test {
 protected:
  void SetUp() override {
    flash_device_test::SetUp();
    std::ifstream file(HALFWORD_LOADER_BIN, std::ios::binary);
    loader_.assign(std::istreambuf_iterator<char>(file), {});
    ASSERT_FALSE(loader_.empty()) << HALFWORD_LOADER_BIN;
    loader_.resize((loader_.size() + 3) & ~size_t{3}, 0);
  }

  // Runs the loader over `halves` into `dest` until its BKPT; the registers it ends with.
  corvek_regs run_loader(uint32_t dest, const std::vector<uint16_t> &halves) {
    corvek_regs regs{};
    EXPECT_EQ(ops().corvek_force_debug(sl_), 0);
    EXPECT_EQ(write32(LOADER, loader_), 0);
    std::vector<uint8_t> data;
    for (uint16_t h : halves) data.insert(data.end(), {uint8_t(h), uint8_t(h >> 8)});
    data.resize((data.size() + 3) & ~size_t{3}, 0);
    EXPECT_EQ(write32(BUFFER, data), 0);
    const uint32_t in[] = {dest,  BUFFER,          static_cast<uint32_t>(halves.size()),
                           F1_SR, FLASH_F1_SR_BSY, FLASH_F1_SR_PGERR | FLASH_F1_SR_WRPRTERR};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(ops().corvek_write_reg(sl_, in[i], i), 0);
    EXPECT_EQ(ops().corvek_write_reg(sl_, LOADER, 15), 0);
    EXPECT_EQ(ops().corvek_write_reg(sl_, 1u << 24, CORVEK_REG_XPSR), 0);  // Thumb
    EXPECT_EQ(ops().corvek_run(sl_), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((rd(CORTEX_M_DHCSR) & DHCSR_S_HALT) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the loader never reached its BKPT";
        return regs;
      }
    }
    EXPECT_EQ(ops().corvek_read_all_regs(sl_, &regs), 0);
    return regs;
  }

  std::vector<uint8_t> loader_;
};

TEST_F(loader_test, HalfWordsFromTheCore) {
  // 10 % of the typical times: each half-word keeps BSY for 5 us, which the loader polls.
  ASSERT_NO_FATAL_FAILURE(start_chip(0x410, 128, 0.1));
  wr(F1_KEYR, FLASH_KEY1);
  wr(F1_KEYR, FLASH_KEY2);
  wr(F1_CR, FLASH_F1_CR_PG);
  corvek_regs regs = run_loader(0x08000800, {0x1234, 0xABCD, 0x0000, 0xFFFF});
  EXPECT_EQ(regs.r[2], 0u);
  EXPECT_EQ(memory(0x08000800, 8),
            (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 0xFF, 0xFF}));

  // Over programmed cells only 0x0000 goes in: the loader stops at the second half-word
  // with PGERR, and the cell keeps its value.
  regs = run_loader(0x08000800, {0x0000, 0x5555});
  EXPECT_EQ(regs.r[2], 1u);
  EXPECT_EQ(regs.r[6] & FLASH_F1_SR_PGERR, FLASH_F1_SR_PGERR);
  EXPECT_EQ(memory(0x08000800, 4), (std::vector<uint8_t>{0x00, 0x00, 0xCD, 0xAB}));
  wr(F1_SR, FLASH_F1_SR_PGERR | FLASH_F1_SR_EOP);

  // The option bytes: DATA0 with its complement, in force after a reset.
  wr(F1_CR, 0);
  wr(F1_OPTKEYR, FLASH_KEY1);
  wr(F1_OPTKEYR, FLASH_KEY2);
  wr(F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTER | FLASH_F1_CR_STRT);
  busy_polls(F1_SR, FLASH_F1_SR_BSY);
  wr(F1_CR, FLASH_F1_CR_OPTWRE | FLASH_F1_CR_OPTPG);
  regs = run_loader(F1_OPTION_BASE, {FLASH_F1_RDP_LEVEL0, 0x00FF, 0x0042});
  EXPECT_EQ(regs.r[2], 0u);
  EXPECT_EQ(memory(F1_OPTION_BASE, 8),
            (std::vector<uint8_t>{0xA5, 0x5A, 0xFF, 0x00, 0x42, 0xBD, 0xFF, 0xFF}));
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_EQ((rd(FLASH_F1_REGS + FLASH_F1_OBR) >> FLASH_F1_OBR_DATA0_SHIFT) & 0xFF, 0x42u);
}

// The L0 PECR interface through the backend's own debug and memory accesses: the keys and a
// wrong key, word and half-page programming and the sizes the program memory refuses, a
// word over data that is not erased, page erase with BSY polled, and locked after a reset.
TEST_F(flash_device_test, PecrInterfaceKeysProgrammingEraseAndReset) {
  constexpr uint32_t PECR = FLASH_L0_REGS + FLASH_L0_PECR;
  constexpr uint32_t SR = FLASH_L0_REGS + FLASH_L0_SR;
  constexpr uint32_t STATUS = ~(FLASH_L0_SR_READY | FLASH_L0_SR_ENDHV | FLASH_L0_SR_EOP);
  // Fifty times the typical times: a page erase keeps BSY for 160 ms, far more than a round
  // trip even on a loaded machine.
  ASSERT_NO_FATAL_FAILURE(start_chip(0x417, 64, 50, {{0x08000100, 0x12345678}}));
  EXPECT_EQ(rd(PECR), 0x7u);
  EXPECT_EQ(rd(0x08000000), 0u);  // erased to 0x00
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY1);
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY2);
  wr(FLASH_L0_REGS + FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1);
  wr(FLASH_L0_REGS + FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY2);
  EXPECT_EQ(rd(PECR), FLASH_L0_PECR_OPTLOCK);

  // Words, then a half page of 16 words in one memory write with FPRG|PROG.
  EXPECT_EQ(write32(0x08000000, {1, 2, 3, 4}), 0);
  wr(PECR, FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG);
  std::vector<uint8_t> half(64);
  for (size_t i = 0; i < half.size(); ++i) half[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(write32(0x08000040, half), 0);
  busy_polls(SR, FLASH_L0_SR_BSY);
  EXPECT_EQ(rd(SR) & STATUS, 0u);
  EXPECT_EQ(memory(0x08000000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(memory(0x08000040, 64), half);

  // Bytes are refused with SIZERR; a word over data that is not erased with NOTZEROERR.
  wr(PECR, 0);
  EXPECT_EQ(write8(0x08000008, {0x55}), 0);
  EXPECT_EQ(rd(SR) & STATUS, FLASH_L0_SR_SIZERR);
  wr(SR, FLASH_L0_SR_SIZERR);
  wr(0x08000100, 0x0F0F0F0F);
  EXPECT_EQ(rd(SR) & STATUS, FLASH_L0_SR_NOTZEROERR);
  EXPECT_EQ(rd(0x08000100), 0x12345678u);
  wr(SR, FLASH_L0_SR_NOTZEROERR);

  // ERASE|PROG and a word into the page: BSY while the page erases to 0x00.
  wr(PECR, FLASH_L0_PECR_ERASE | FLASH_L0_PECR_PROG);
  const auto erase_started = std::chrono::steady_clock::now();
  wr(0x08000104, 0);
  EXPECT_TRUE(seen_busy(erase_started, std::chrono::microseconds(3000), SR, FLASH_L0_SR_BSY));
  EXPECT_EQ(rd(SR) & STATUS, 0u);
  EXPECT_EQ(memory(0x08000100, 8), std::vector<uint8_t>(8, 0));

  // A reset locks all again; a wrong key then keeps PECR locked until the next reset.
  EXPECT_EQ(ops().corvek_reset(sl_), 0);
  EXPECT_EQ(rd(PECR), 0x7u);
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY1);
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY1);
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY1);
  wr(FLASH_L0_REGS + FLASH_L0_PEKEYR, FLASH_L0_PEKEY2);
  EXPECT_EQ(rd(PECR), 0x7u);
  wr(0x08000000, 0);
  EXPECT_EQ(rd(SR) & STATUS, FLASH_L0_SR_WRPERR);
  EXPECT_EQ(memory(0x08000000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
