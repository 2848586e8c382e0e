// SPDX-License-Identifier: MIT
// The SRAM loaders executed on a Cortex-M core (Unicorn) against a minimal flash: their
// two-buffer protocol, the store width, the wait on BSY and the stop on an error bit; and the
// CRC routine that verifies on the target.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "family.h"
#include "flash_geometry.h"
#include "flash_regs_h7.h"
#include "flash_regs_l4.h"
#include "loaders.h"

namespace {

constexpr uint32_t SRAM = 0x20000000;
constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t HEADER0 = SRAM + 0x100;
constexpr uint32_t HEADER1 = SRAM + 0x400;
constexpr uint32_t REGION = 0x10000;

struct family {
  const char *name;
  std::span<const uint8_t> code;
  uint32_t sr;     // address of the status register
  uint32_t busy;   // BSY
  uint32_t error;  // an error bit that stops the loader
  int store_size;  // bytes per flash store
  int model;
};

// The flash is plain memory; every store into it is checked for its width and sets BSY for
// a few status reads, as a programming would.
struct bench {
  uc_engine *uc = nullptr;
  family f;
  uint32_t sr_reads_busy = 0;
  uint32_t sr_error = 0;  // error bits that the status register shows after the next store
  int wrong_width = 0;
  int stores = 0;
  std::vector<std::pair<uint32_t, uint32_t>> reg_writes;  // offset in the block, value
  // A register write with start_bit set starts an operation (busy for a few status reads);
  // the one whose value is fail_value ends with sr_error, which shows from then on.
  uint32_t start_bit = 0;
  uint32_t fail_value = 0;
  int writes_while_busy = 0;
  uint32_t sr2 = 0;  // offset of a second bank's status register in the block, if any

  explicit bench(const family &fam) : f(fam) {
    EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              UC_ERR_OK);
    uc_ctl_set_cpu_model(uc, f.model);
    uc_mem_map(uc, SRAM, REGION, UC_PROT_ALL);
    uc_mem_map(uc, FLASH, REGION, UC_PROT_ALL);
    std::vector<uint8_t> erased(REGION, 0xFF);
    uc_mem_write(uc, FLASH, erased.data(), erased.size());
    uc_mem_write(uc, SRAM, f.code.data(), f.code.size());
    uc_mmio_map(uc, f.sr & ~0xFFFu, 0x1000, read_reg, this, write_reg, this);
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_store), this, FLASH,
                FLASH + REGION - 1);
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_bkpt), this, 1, 0);
    // The loaders' parameters after their code; the erase routines' tests write their own.
    const uint32_t params[] = {HEADER0, f.sr, HEADER1, 0};
    uc_mem_write(uc, SRAM + f.code.size(), params, sizeof params);
    uint32_t pc = SRAM;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
  }
  ~bench() { uc_close(uc); }

  static uint64_t read_reg(uc_engine *, uint64_t offset, unsigned, void *user) {
    auto *b = static_cast<bench *>(user);
    if ((b->f.sr & 0xFFFu) != offset && (b->sr2 == 0 || b->sr2 != offset)) return 0;
    if (b->sr_reads_busy > 0) {
      --b->sr_reads_busy;
      return b->f.busy;
    }
    return b->sr_error;
  }
  static void write_reg(uc_engine *, uint64_t offset, unsigned, uint64_t value, void *user) {
    auto *b = static_cast<bench *>(user);
    const auto v = static_cast<uint32_t>(value);
    b->reg_writes.emplace_back(static_cast<uint32_t>(offset), v);
    if (b->sr_reads_busy > 0) ++b->writes_while_busy;
    if ((v & b->start_bit) != 0) {
      b->sr_reads_busy = 3;
      if (v == b->fail_value) b->sr_error = b->f.error;
    }
  }
  static void on_store(uc_engine *, uc_mem_type, uint64_t, int size, int64_t, void *user) {
    auto *b = static_cast<bench *>(user);
    ++b->stores;
    if (size != b->f.store_size) ++b->wrong_width;
    b->sr_reads_busy = 3;
  }
  static void on_bkpt(uc_engine *uc, uint32_t, void *) { uc_emu_stop(uc); }

  void set_page_size(uint32_t page) {
    uc_mem_write(uc, SRAM + f.code.size() + LOADER_PARAM_PAGE, &page, 4);
  }

  void put_buffer(uint32_t header, uint32_t count, uint32_t addr, const std::vector<uint8_t> &d,
                  uint32_t erase_start = 0, uint32_t erase_end = 0) {
    const uint32_t words[] = {addr, 0, erase_start, erase_end};
    uc_mem_write(uc, header + 4, words, sizeof words);
    if (!d.empty()) uc_mem_write(uc, header + LOADER_HEADER_SIZE, d.data(), d.size());
    uc_mem_write(uc, header, &count, 4);
  }
  uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    uc_mem_read(uc, addr, &v, 4);
    return v;
  }
  // Runs from the current PC for at most `count` instructions; true when it stopped on BKPT.
  bool run(uint64_t count) {
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    EXPECT_EQ(uc_emu_start(uc, pc | 1, 0, 0, count), UC_ERR_OK);
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uint16_t insn = 0;
    uc_mem_read(uc, pc, &insn, 2);
    return insn == 0xBE00;
  }
  std::vector<uint8_t> flash(uint32_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    uc_mem_read(uc, addr, out.data(), n);
    return out;
  }
};

const family FAMILIES[] = {
    {"F0/F1/F3", LOADER_F1, FLASH_F1_REGS + FLASH_F1_SR, FLASH_F1_SR_BSY, FLASH_F1_SR_PGERR, 2,
     UC_CPU_ARM_CORTEX_M0},
    {"F2/F4/F7", LOADER_F4, FLASH_F4_REGS + FLASH_F4_SR, FLASH_F4_SR_BSY, FLASH_F4_SR_PGSERR, 4,
     UC_CPU_ARM_CORTEX_M4},
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
  return d;
}

TEST(loader_run, ProgramsBothBuffersInTurnAndStopsAtTheEndMark) {
  for (const family &f : FAMILIES) {
    SCOPED_TRACE(f.name);
    bench b(f);
    const auto first = pattern(64, 1);
    const auto second = pattern(32, 7);
    b.put_buffer(HEADER0, 64, FLASH + 0x100, first);
    b.put_buffer(HEADER1, 32, FLASH + 0x2000, second);
    // Both buffers done, the loader waits on the first one again.
    EXPECT_FALSE(b.run(20000));
    EXPECT_EQ(b.word(HEADER0), 0u);
    EXPECT_EQ(b.word(HEADER1), 0u);
    EXPECT_EQ(b.flash(FLASH + 0x100, 64), first);
    EXPECT_EQ(b.flash(FLASH + 0x2000, 32), second);
    EXPECT_EQ(b.flash(FLASH + 0x140, 4), std::vector<uint8_t>(4, 0xFF));
    const auto third = pattern(8, 3);
    b.put_buffer(HEADER0, 8, FLASH + 0x140, third);
    b.put_buffer(HEADER1, LOADER_COUNT_END, 0, {});
    EXPECT_TRUE(b.run(20000));
    EXPECT_EQ(b.flash(FLASH + 0x140, 8), third);
    EXPECT_EQ(b.stores, static_cast<int>((64 + 32 + 8) / f.store_size));
    EXPECT_EQ(b.wrong_width, 0);
    EXPECT_EQ(b.word(HEADER0 + 8), 0u);
    EXPECT_EQ(b.word(HEADER1 + 8), 0u);
  }
}

TEST(loader_run, StopsOnAnErrorBitNamingTheUnit) {
  for (const family &f : FAMILIES) {
    SCOPED_TRACE(f.name);
    bench b(f);
    b.put_buffer(HEADER0, 16, FLASH + 0x40, pattern(16, 9));
    b.sr_error = f.error;
    EXPECT_TRUE(b.run(20000));
    EXPECT_EQ(b.word(HEADER0 + 8), f.error);  // the status register, in the result word
    EXPECT_NE(b.word(HEADER0), 0u);           // the buffer is not handed back
    uint32_t r1 = 0;
    uc_reg_read(b.uc, UC_ARM_REG_R1, &r1);
    EXPECT_EQ(r1, FLASH + 0x40);
    EXPECT_EQ(b.stores, 1);
  }
}

// The page families' loader erases the pages that a buffer names before it programs the
// buffer (PER, AR, PER | STRT each, then PG again), and names a page whose erase fails.
TEST(loader_run, ErasesTheNamedPagesFirst) {
  const family &f1 = FAMILIES[0];
  constexpr uint32_t PAGE = 0x400;
  const uint32_t cr = (f1.sr & 0xFFFu) + 4, ar = cr + 4;
  {
    bench b(f1);
    b.set_page_size(PAGE);
    const auto data = pattern(32, 5);  // across the two pages
    b.put_buffer(HEADER0, static_cast<uint32_t>(data.size()), FLASH + 0xBF0, data, FLASH + 0x800,
                 FLASH + 0x800 + 2 * PAGE);
    b.put_buffer(HEADER1, LOADER_COUNT_END, 0, {});
    EXPECT_TRUE(b.run(100000));
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {cr, FLASH_F1_CR_PER}, {ar, FLASH + 0x800}, {cr, FLASH_F1_CR_PER | FLASH_F1_CR_STRT},
        {cr, FLASH_F1_CR_PER}, {ar, FLASH + 0xC00}, {cr, FLASH_F1_CR_PER | FLASH_F1_CR_STRT},
        {cr, FLASH_F1_CR_PG}};
    EXPECT_EQ(b.reg_writes, want);
    EXPECT_EQ(b.flash(FLASH + 0xBF0, data.size()), data);
    EXPECT_EQ(b.word(HEADER0 + 16), 0u) << "the pages are marked erased";
    EXPECT_EQ(b.word(HEADER0 + 8), 0u);
  }
  {
    bench b(f1);
    b.set_page_size(PAGE);
    b.sr_error = FLASH_F1_SR_WRPRTERR;
    b.put_buffer(HEADER0, 16, FLASH + 0x800, pattern(16, 5), FLASH + 0x800, FLASH + 0xC00);
    EXPECT_TRUE(b.run(100000));
    EXPECT_EQ(b.word(HEADER0 + 8), FLASH_F1_SR_WRPRTERR);
    EXPECT_NE(b.word(HEADER0 + 16), 0u) << "the erase, not the programming, failed";
    uint32_t r1 = 0;
    uc_reg_read(b.uc, UC_ARM_REG_R1, &r1);
    EXPECT_EQ(r1, FLASH + 0x800);
    EXPECT_EQ(b.stores, 0);
  }
}

// The L4/G0/G4/WB/WL page erase routine over runs in both banks (PNB counting on in each, BKER
// for the second): each page selected, started and waited for (BSY2 and CFGBSY count as busy
// too), CR idle at the end; an error bit stops it at that page, named by its CR value.
TEST(loader_run, L4EraseRoutineErasesRunsOfBothBanksAndStopsAtAFailedPage) {
  const family l4 = {"L4",
                     LOADER_L4_ERASE,
                     FLASH_L4_REGS + FLASH_L4_SR,
                     FLASH_L4_SR_BSY2 | FLASH_L4_SR_CFGBSY,
                     FLASH_L4_SR_WRPERR,
                     4,
                     UC_CPU_ARM_CORTEX_M4};
  constexpr uint32_t CR = FLASH_L4_CR;
  constexpr uint32_t PER = FLASH_L4_CR_PER;
  constexpr uint32_t BKER = FLASH_L4_CR_BKER;
  const uint32_t params = SRAM + static_cast<uint32_t>(LOADER_L4_ERASE.size());
  const auto sel = [](uint32_t pnb) { return PER | pnb << FLASH_L4_CR_PNB_SHIFT; };
  // Bank 1's last two pages, bank 2's first two, then the end of the list.
  const uint32_t words[] = {FLASH_L4_REGS + FLASH_L4_SR,
                            FLASH_L4_SR_ERRORS,
                            0xFFFFFFFF,
                            0,
                            sel(254),
                            2,
                            sel(0) | BKER,
                            2,
                            0,
                            0};
  const uint32_t pages[] = {sel(254), sel(255), sel(0) | BKER, sel(1) | BKER};
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failing page" : "every page erased");
    bench b(l4);
    b.start_bit = FLASH_L4_CR_STRT;
    if (fails) b.fail_value = pages[2] | FLASH_L4_CR_STRT;
    uc_mem_write(b.uc, params, words, sizeof words);
    EXPECT_TRUE(b.run(100000));
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (const uint32_t page : std::span(pages).first(fails ? 3 : 4)) {
      want.emplace_back(CR, page);
      want.emplace_back(CR, page | FLASH_L4_CR_STRT);
    }
    if (!fails) want.emplace_back(CR, 0);
    EXPECT_EQ(b.reg_writes, want);
    EXPECT_EQ(b.writes_while_busy, 0);
    EXPECT_EQ(b.word(params + 8), fails ? FLASH_L4_SR_WRPERR : 0u);
    if (fails) {
      EXPECT_EQ(b.word(params + 12), pages[2]) << "the failed page";
    }
  }
}

// The H7 sector erase routine (the H7Ax/H7Bx layout: START and the sector number where those
// parts have them) over runs in both banks, each through its own CR and SR: each sector
// selected, started and waited for (QW counts as busy too), each bank's CR idle after its
// run; an error bit stops it at that sector, named by its CR value and its bank's CR.
TEST(loader_run, H7EraseRoutineErasesRunsOfBothBanksAndStopsAtAFailedSector) {
  const family h7 = {
      "H7", LOADER_H7_ERASE,     FLASH_H7_REGS + FLASH_H7_SR, FLASH_H7_SR_QW, FLASH_H7_SR_WRPERR,
      4,    UC_CPU_ARM_CORTEX_M7};
  constexpr uint32_t CR1 = FLASH_H7_CR;
  constexpr uint32_t CR2 = FLASH_H7_BANK2_OFFSET + FLASH_H7_CR;
  constexpr uint32_t START = FLASH_H7AB_CR_START;
  const uint32_t params = SRAM + static_cast<uint32_t>(LOADER_H7_ERASE.size());
  const auto sel = [](uint32_t ssn) { return FLASH_H7_CR_SER | ssn << FLASH_H7AB_CR_SSN_SHIFT; };
  // Bank 1's last two sectors, bank 2's first two, then the end of the list.
  const uint32_t words[] = {FLASH_H7_SR_BSY | FLASH_H7_SR_QW,
                            FLASH_H7_SR_ERRORS,
                            0xFFFFFFFF,
                            0,
                            0,
                            START,
                            1u << FLASH_H7AB_CR_SSN_SHIFT,
                            sel(126),
                            2,
                            FLASH_H7_REGS + CR1,
                            sel(0),
                            2,
                            FLASH_H7_REGS + CR2,
                            0,
                            0,
                            0};
  const std::pair<uint32_t, uint32_t> sectors[] = {
      {CR1, sel(126)}, {CR1, sel(127)}, {CR2, sel(0)}, {CR2, sel(1)}};
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failing sector" : "every sector erased");
    bench b(h7);
    b.sr2 = FLASH_H7_BANK2_OFFSET + FLASH_H7_SR;
    b.start_bit = START;
    if (fails) b.fail_value = sectors[2].second | START;
    uc_mem_write(b.uc, params, words, sizeof words);
    EXPECT_TRUE(b.run(100000));
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (const auto &[cr, sector] : std::span(sectors).first(fails ? 3 : 4)) {
      want.emplace_back(cr, sector);
      want.emplace_back(cr, sector | START);
      if (cr == CR1 && sector == sel(127)) want.emplace_back(CR1, 0);
    }
    if (!fails) want.emplace_back(CR2, 0);
    EXPECT_EQ(b.reg_writes, want);
    EXPECT_EQ(b.writes_while_busy, 0);
    EXPECT_EQ(b.word(params + 8), fails ? FLASH_H7_SR_WRPERR : 0u);
    if (fails) {
      EXPECT_EQ(b.word(params + 12), sectors[2].second) << "the failed sector";
      EXPECT_EQ(b.word(params + 16), FLASH_H7_REGS + CR2) << "its bank's CR";
    }
  }
}

// The CRC routine on a Cortex-M0 over ranges of every alignment and of awkward lengths, all in
// one run, against the host's CRC-32 of the same bytes (itself checked on the standard check
// value).
TEST(crc32_routine, MatchesTheHostOverRangesOfAnyAlignmentAndLength) {
  const std::string_view check = "123456789";
  EXPECT_EQ(flash_crc32({reinterpret_cast<const uint8_t *>(check.data()), check.size()}),
            0xCBF43926u);

  uc_engine *uc = nullptr;
  ASSERT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
            UC_ERR_OK);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, SRAM, REGION, UC_PROT_ALL);
  uc_mem_map(uc, FLASH, REGION, UC_PROT_ALL);
  const std::vector<uint8_t> contents = pattern(REGION, 0x3D);
  uc_mem_write(uc, FLASH, contents.data(), contents.size());
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_INTR,
              reinterpret_cast<void *>(+[](uc_engine *e, uint32_t, void *) { uc_emu_stop(e); }),
              nullptr, 1, 0);

  // The table as the routine expects it: the CRC of each byte value, bit by bit.
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  constexpr uint32_t TABLE = SRAM + 0x80;
  constexpr uint32_t LIST = TABLE + 0x400;
  uc_mem_write(uc, SRAM, LOADER_CRC32.data(), LOADER_CRC32.size());
  const uint32_t params = SRAM + static_cast<uint32_t>(LOADER_CRC32.size());
  uc_mem_write(uc, TABLE, table.data(), sizeof table);
  struct range {
    uint32_t addr;
    uint32_t size;
  };
  const range ranges[] = {{FLASH, 0},
                          {FLASH, 1},
                          {FLASH + 1, 3},
                          {FLASH + 2, 5},
                          {FLASH + 3, 255},
                          {FLASH + 0x400, 0x1000},
                          {FLASH + 0x1001, 1001},
                          {FLASH, REGION}};
  uc_mem_write(uc, LIST, ranges, sizeof ranges);
  const uint32_t words[] = {LIST, std::size(ranges), TABLE};
  uc_mem_write(uc, params, words, sizeof words);
  uint32_t pc = SRAM | 1;
  ASSERT_EQ(uc_emu_start(uc, pc, 0, 0, 50u * REGION), UC_ERR_OK);
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  uint16_t insn = 0;
  uc_mem_read(uc, pc, &insn, 2);
  EXPECT_EQ(insn, 0xBE00) << "stops on its BKPT";
  uint32_t left = 1;
  uc_mem_read(uc, params + CRC32_PARAM_COUNT, &left, 4);
  EXPECT_EQ(left, 0u) << "says that every range is done";
  range out[std::size(ranges)] = {};
  uc_mem_read(uc, LIST, out, sizeof out);
  for (size_t i = 0; i < std::size(ranges); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].addr, ranges[i].addr);
    EXPECT_EQ(out[i].size,
              flash_crc32(std::span(contents).subspan(ranges[i].addr - FLASH, ranges[i].size)));
  }
  uc_close(uc);
}

}  // namespace
