// SPDX-License-Identifier: MIT
// Flash writes whose waits follow the pace that the chip shows, counted in adapter commands on
// the wire: chips that erase and program at once and at a tenth of the data sheets' times,
// through the F1's SRAM loader (which erases the pages itself), through the L4's word
// writes and the L0's half-page writes after their pages are erased by a routine in SRAM. Once the
// pace is known (the second write on the same target), each wait costs about one poll.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <span>
#include <vector>

#include "flash_fixture.h"

namespace {

constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t IMAGE_SIZE = 64 * 1024;

struct pace_case {
  const char *name;
  uint32_t chip;
  uint32_t cpuid;
  uint16_t flash_kib;
  double time_scale;
  uint32_t status;      // the address that the waits poll (SR, DHCSR), or 0: SRAM
  double most_per_kib;  // adapter commands per KiB that the first write may take
  // Polls of `status` that the second write, with the pace known, may take: about one and a
  // half per loader buffer or page erase, with room for a loaded machine (the data sheets'
  // pace costs two per page erase, and several per buffer of a loader that is done early).
  // Code that runs on the emulated core (the F1's loader, the L0's erase routine) runs
  // slower than the pace it showed when the machine's CPUs are contended, and costs a few
  // polls more then; waits that did not follow the pace took hundreds.
  size_t most_polls;
  // Polls of DHCSR that the first write may take (0: not counted): the first wait for an
  // erase routine backs off steeply to the routine's typical time, and polls that grew from
  // 0.1 ms to an eighth of it took three times as many.
  size_t most_first_halt_polls = 0;
};

constexpr uint32_t CORTEX_M3 = 0x411FC231;
constexpr uint32_t CORTEX_M4 = 0x410FC241;
constexpr uint32_t CORTEX_M7 = 0x411FC271;
constexpr uint32_t CORTEX_M0P = 0x410CC601;
constexpr uint32_t L4_SR = 0x40022010;
constexpr uint32_t DHCSR = 0xE000EDF0;
constexpr uint32_t H7_SR1 = 0x52002010;

// Debug-register reads (F2 36) of `status`, or of any SRAM word when it is 0.
size_t polls_of(std::span<const emu_cbw> cbws, uint32_t status) {
  size_t n = 0;
  for (const emu_cbw &c : cbws) {
    if (c.cb[0] != 0xF2 || c.cb[1] != 0x36) continue;
    const uint32_t addr = read_le32(c.cb.data(), 2);
    n += status != 0 ? addr == status : (addr >> 24) == 0x20;
  }
  return n;
}

void PrintTo(const pace_case &c, std::ostream *os) { *os << c.name; }

class flash_pace : public testing::TestWithParam<pace_case> {};

TEST_P(flash_pace, WaitsFollowThePaceThatTheChipShows) {
  const pace_case &c = GetParam();
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(c.chip, c.cpuid, c.flash_kib);
  scenario.target.flash_settings.time_scale = c.time_scale;
  scenario.start_mode = EMU_MODE_DEBUG;
  scoped_adapter adapter(scenario);
  flash_target t{};
  ASSERT_TRUE(flash_attached(adapter, &t));

  std::vector<uint8_t> image(IMAGE_SIZE);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < image.size(); ++i) {
      image[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + round * 31);
    }
    const flash_segment seg{FLASH, image};
    const size_t before = adapter.cbws().size();
    ASSERT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0) << "round " << round;
    const std::vector<emu_cbw> all = adapter.cbws();
    const auto sent = std::span(all).subspan(before);
    if (round == 0) {
      EXPECT_LE(static_cast<double>(sent.size()) / (IMAGE_SIZE / 1024), c.most_per_kib)
          << sent.size() << " commands";
      if (c.most_first_halt_polls != 0) {
        EXPECT_LE(polls_of(sent, DHCSR), c.most_first_halt_polls) << sent.size() << " commands";
      }
    } else {
      const size_t polls = polls_of(sent, c.status);
      EXPECT_LE(polls, c.most_polls) << sent.size() << " commands";
    }
  }
  log_init(LOG_DEBUG);
}

INSTANTIATE_TEST_SUITE_P(
    table, flash_pace,
    testing::Values(
        // 7 loader buffers of about 10 KiB, each polled in its header, and the result read.
        pace_case{"f1_instant", 0x410, CORTEX_M3, 128, 0, 0, 1.5, 30},
        pace_case{"f1_tenth", 0x410, CORTEX_M3, 128, 0.1, 0, 1.5, 30},
        // At the data sheets' pace: polls all through the first buffer (each holds the
        // loader up) made the first pace half as slow again, which the buffers after it paid
        // for in polls and in time.
        pace_case{"f1_real", 0x410, CORTEX_M3, 128, 1, 0, 1.1, 30},
        // 32 pages of 2 KiB, erased by the routine in SRAM (its wait polls DHCSR), and the
        // end of programming.
        pace_case{"l4_tenth", 0x415, CORTEX_M4, 1024, 0.1, L4_SR, 2.5, 60, 6},
        // 512 pages of 128 bytes, erased by the routine in SRAM in two runs, each one wait
        // for the core's halt (a command per page from the host: 18 per KiB), then 1024 half
        // pages by the adapter's writes.
        pace_case{"l0_tenth", 0x447, CORTEX_M0P, 192, 0.1, DHCSR, 5, 12, 8},
        // 8 sectors of 8 KiB erased by the routine in SRAM, then 4096 flash words from the
        // adapter's writes, which the controller takes 0.2 s to program after them: the end of
        // programming sleeps that out and costs about one poll, as does the unlock.
        pace_case{"h7ab_real", 0x480, CORTEX_M7, 2048, 1, H7_SR1, 1, 6}),
    [](const auto &info) { return std::string(info.param.name); });

// The L0's routine stops at a page whose erase the chip refuses (a write-protected sector):
// the write fails and names that page, the pages before it are erased, and the SRAM and
// registers that the routine took are back, also when the page lies in the write's second
// run of the routine (kept once over both runs).
TEST(flash_erase_routine, StopsAtAProtectedPageAndNamesIt) {
  constexpr uint32_t OPTION_BASE = 0x1FF80000;
  constexpr uint32_t SRAM = 0x20000000;
  struct protected_case {
    uint32_t wrprot1;  // WRPROT1 bit n guards sector n of 32 pages (4 KiB)
    uint32_t image_size;
    const char *named;
    uint32_t erased;  // a page before the protected ones
  };
  const protected_case cases[] = {
      {0xFFFD0002, 0x2000, "the erase of the page at 0x08001000 failed", FLASH},
      // 512 pages, two runs of 256: sector 9 lies in the second.
      {0xFDFF0200, 0x10000, "the erase of the page at 0x08009000 failed", FLASH + 0x8000},
  };
  for (const protected_case &c : cases) {
    SCOPED_TRACE(c.named);
    emu_scenario scenario;
    scenario.target = emu_target_config_for_chip(0x447, CORTEX_M0P, 192);
    scenario.target.flash_settings.time_scale = 0;
    scenario.start_mode = EMU_MODE_DEBUG;
    scenario.memory[OPTION_BASE + 8] = c.wrprot1;
    for (uint32_t i = 0; i < 0x40; i += 4) scenario.memory[SRAM + i] = 0x5A5A0000 + i;
    scenario.memory[FLASH] = 0x11111111;
    scenario.memory[c.erased] = 0x11111111;
    scoped_adapter adapter(scenario);
    ASSERT_NE(adapter.sl, nullptr);
    log_init(LOG_WARN);
    ASSERT_EQ(corvek_load_device_params(adapter.sl), 0);
    // A system reset loads the option bytes.
    ASSERT_EQ(corvek_write_debug32(adapter.sl, 0xE000ED0C, 0x05FA0004), 0);
    flash_target t{};
    ASSERT_EQ(flash_attach(&t, adapter.sl, 0), 0);
    t.keep_sram = true;
    corvek_regs before{};
    ASSERT_EQ(adapter.sl->backend->corvek_read_all_regs(adapter.sl, &before), 0);

    std::vector<uint8_t> image(c.image_size, 0x77);
    const flash_segment seg{FLASH, image};
    stderr_capture capture;
    EXPECT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), -1);
    const std::string text = capture.text();
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_NE(text.find("write protected"), std::string::npos) << text;

    for (const uint32_t page : {FLASH, c.erased}) {
      ASSERT_EQ(corvek_read_mem32(adapter.sl, page, 4), 0);
      EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), 0u) << std::hex << page << " erased";
    }
    ASSERT_EQ(corvek_read_mem32(adapter.sl, SRAM, 0x40), 0);
    for (uint32_t i = 0; i < 0x40; i += 4) {
      EXPECT_EQ(read_le32(adapter.sl->data_buf, i), 0x5A5A0000 + i) << "SRAM at +" << i;
    }
    corvek_regs after{};
    ASSERT_EQ(adapter.sl->backend->corvek_read_all_regs(adapter.sl, &after), 0);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(after.r[r], before.r[r]) << "r" << r;
    log_init(LOG_DEBUG);
  }
}

// The L4's routine erases the pages of both banks in one run (PNB counted on in each bank,
// BKER for the second), so that the host writes CR only around programming. With a page of
// the second bank write-protected, it stops there: the write fails and names that page, the
// pages before it in both banks are erased, and the SRAM and registers it took are back.
TEST(flash_erase_routine, ErasesBothBanksInOneRunAndStopsAtAProtectedPage) {
  constexpr uint32_t SRAM = 0x20000000;
  constexpr uint32_t REGS = 0x40022000;
  constexpr uint32_t CR = REGS + 0x14;
  constexpr uint32_t BANK2 = FLASH + 512 * 1024;
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x415, CORTEX_M4, 1024);
  scenario.target.flash_settings.time_scale = 0;
  scenario.start_mode = EMU_MODE_DEBUG;
  for (uint32_t i = 0; i < 0x100; i += 4) scenario.memory[SRAM + i] = 0x5A5A0000 + i;
  scoped_adapter adapter(scenario);
  flash_target t{};
  ASSERT_TRUE(flash_attached(adapter, &t));
  t.keep_sram = true;

  // Registers as a running firmware left them.
  for (int32_t r = 0; r < 8; ++r) {
    ASSERT_EQ(
        adapter.sl->backend->corvek_write_reg(adapter.sl, 0x1000u + static_cast<uint32_t>(r), r),
        0);
  }
  corvek_regs regs_before{};
  ASSERT_EQ(adapter.sl->backend->corvek_read_all_regs(adapter.sl, &regs_before), 0);
  const auto same_registers = [&] {
    corvek_regs regs_after{};
    ASSERT_EQ(adapter.sl->backend->corvek_read_all_regs(adapter.sl, &regs_after), 0);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(regs_after.r[r], regs_before.r[r]) << "r" << r;
    EXPECT_EQ(regs_after.xpsr, regs_before.xpsr);
  };
  const auto same_sram = [&] {
    ASSERT_EQ(corvek_read_mem32(adapter.sl, SRAM, 0x100), 0);
    for (uint32_t i = 0; i < 0x100; i += 4) {
      EXPECT_EQ(read_le32(adapter.sl->data_buf, i), 0x5A5A0000 + i) << "SRAM at +" << i;
    }
  };

  // Four pages at the end of the first bank and four at the start of the second.
  std::vector<uint8_t> image(0x4000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5 + 1);
  const flash_segment seg{BANK2 - 0x2000, image};
  const size_t before = adapter.cbws().size();
  ASSERT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0);
  const std::vector<emu_cbw> all = adapter.cbws();
  size_t cr_writes = 0;
  for (const emu_cbw &c : std::span(all).subspan(before)) {
    cr_writes += c.cb[0] == 0xF2 && c.cb[1] == 0x35 && read_le32(c.cb.data(), 2) == CR;
  }
  // Idle after the unlock and after the erase, PG and idle around programming, the lock: the
  // eight pages from the host would take sixteen more. What the routine took is back (while
  // the controller programmed).
  EXPECT_LE(cr_writes, 5u);
  same_registers();
  same_sram();

  // Page 1 of the second bank write-protected (WRP2AR: pages 1 to 1), stored by OPTSTRT.
  const uint32_t keys[][2] = {{REGS + 0x08, 0x45670123}, {REGS + 0x08, 0xCDEF89AB},
                              {REGS + 0x0C, 0x08192A3B}, {REGS + 0x0C, 0x4C5D6E7F},
                              {REGS + 0x4C, 0x00010001}, {CR, 1u << 17},
                              {CR, 0xC0000000}};
  for (const auto &[addr, value] : keys) {
    ASSERT_EQ(corvek_write_debug32(adapter.sl, addr, value), 0);
  }
  const std::vector<uint8_t> first = image;
  std::ranges::reverse(image);
  stderr_capture capture;
  EXPECT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), -1);
  const std::string text = capture.text();
  EXPECT_NE(text.find("the erase of the page at 0x08080800 failed"), std::string::npos) << text;
  EXPECT_NE(text.find("write protected"), std::string::npos) << text;

  for (const uint32_t page : {BANK2 - 0x2000, BANK2 - 0x800, BANK2}) {
    ASSERT_EQ(corvek_read_mem32(adapter.sl, page, 4), 0);
    EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), 0xFFFFFFFFu) << std::hex << page << " erased";
  }
  ASSERT_EQ(corvek_read_mem32(adapter.sl, BANK2 + 0x800, 4), 0);
  EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), read_le32(first.data(), 0x2800))
      << "the protected page keeps the first write";
  same_sram();
  same_registers();
  log_init(LOG_DEBUG);
}

// The H7Ax/H7Bx's routine erases the 8 KiB sectors of both banks in one run, each bank
// through its own CR and SR; an error flag left over from before (a stray store into the
// flash) is cleared first, or the routine would take it for its own. With the second bank's
// first sectors write-protected (WPSN), it stops at the first of them: the write fails and
// names that sector and its bank, the sectors before it are erased, and the protected one
// keeps what it held.
TEST(flash_erase_routine, ErasesH7SectorsOfBothBanksAndStopsAtAProtectedSector) {
  constexpr uint32_t REGS = 0x52002000;
  constexpr uint32_t CR1 = REGS + 0x0C;
  constexpr uint32_t CR2 = REGS + 0x10C;
  constexpr uint32_t BANK2 = FLASH + 1024 * 1024;
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x480, CORTEX_M7, 2048);
  scenario.target.flash_settings.time_scale = 0;
  scenario.start_mode = EMU_MODE_DEBUG;
  scoped_adapter adapter(scenario);
  flash_target t{};
  ASSERT_TRUE(flash_attached(adapter, &t));

  // Two sectors at the end of the first bank and two at the start of the second.
  std::vector<uint8_t> image(0x8000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  const flash_segment seg{BANK2 - 0x4000, image};
  uint32_t status = 0;
  ASSERT_EQ(corvek_write_debug32(adapter.sl, BANK2 - 0x2000, 0), 0);  // PGSERR: PG is not set
  ASSERT_EQ(corvek_read_debug32(adapter.sl, REGS + 0x10, &status), 0);
  ASSERT_NE(status & (1u << 18), 0u) << std::hex << status;
  const size_t before = adapter.cbws().size();
  ASSERT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0);
  const std::vector<emu_cbw> all = adapter.cbws();
  size_t cr_writes = 0;
  for (const emu_cbw &c : std::span(all).subspan(before)) {
    const uint32_t addr = read_le32(c.cb.data(), 2);
    cr_writes += c.cb[0] == 0xF2 && c.cb[1] == 0x35 && (addr == CR1 || addr == CR2);
  }
  // PG and idle around each bank's programming, the lock, in each bank (the unlock leaves a CR
  // that reads idle as it is): the four sectors from the host would take ten more.
  EXPECT_LE(cr_writes, 6u);

  // The second bank's sectors 0 to 3 write-protected (WPSN_PRG2 bit 0), stored by OPTSTART.
  const uint32_t keys[][2] = {{REGS + 0x08, 0x08192A3B},
                              {REGS + 0x08, 0x4C5D6E7F},
                              {REGS + 0x13C, 0xFFFFFFFE},
                              {REGS + 0x18, 1u << 1},
                              {REGS + 0x18, 1u << 0}};
  for (const auto &[addr, value] : keys) {
    ASSERT_EQ(corvek_write_debug32(adapter.sl, addr, value), 0);
  }
  const std::vector<uint8_t> first = image;
  std::ranges::reverse(image);
  stderr_capture capture;
  EXPECT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), -1);
  const std::string text = capture.text();
  EXPECT_NE(text.find("sector 0 of bank 2 at 0x08100000 was not erased"), std::string::npos)
      << text;
  EXPECT_NE(text.find("write protected"), std::string::npos) << text;
  for (const uint32_t sector : {BANK2 - 0x4000, BANK2 - 0x2000}) {
    ASSERT_EQ(corvek_read_mem32(adapter.sl, sector, 4), 0);
    EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), 0xFFFFFFFFu) << std::hex << sector << " erased";
  }
  ASSERT_EQ(corvek_read_mem32(adapter.sl, BANK2, 4), 0);
  EXPECT_EQ(read_le32(adapter.sl->data_buf, 0), read_le32(first.data(), 0x4000))
      << "the protected sector keeps the first write";
  const auto locked = [&](const char *when) {
    for (const uint32_t cr : {CR1, CR2}) {
      ASSERT_EQ(corvek_read_debug32(adapter.sl, cr, &status), 0);
      EXPECT_EQ(status & 1u, 1u) << std::hex << cr << " locked " << when;
    }
  };
  locked("after the failed write");

  // A write inside the first bank leaves the second bank's controller alone, locked.
  const flash_segment in_bank1{BANK2 - 0x4000, std::span(image).first(0x4000)};
  const size_t at = adapter.cbws().size();
  ASSERT_EQ(flash_write(&t, std::span(&in_bank1, 1), {false, true}), 0);
  const std::vector<emu_cbw> later = adapter.cbws();
  for (const emu_cbw &c : std::span(later).subspan(at)) {
    const uint32_t addr = read_le32(c.cb.data(), 2);
    EXPECT_FALSE(c.cb[0] == 0xF2 && (c.cb[1] == 0x35 || c.cb[1] == 0x36) && addr >= REGS + 0x100 &&
                 addr < REGS + 0x200)
        << std::hex << "bank 2 register 0x" << addr;
  }
  locked("after a write of the first bank");
  log_init(LOG_DEBUG);
}

}  // namespace
