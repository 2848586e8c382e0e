// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "flash_family.h"
#include "flash_geometry.h"

namespace {

constexpr uint32_t KIB = 1024;

// Renders a layout as "size x count" runs, with a '|' where the second bank begins.
std::string layout(const flash_geometry &g) {
  std::string text;
  for (uint32_t i = 0; i < g.region_count; ++i) {
    const flash_region &r = g.regions[i];
    if (i > 0) text += r.bank != g.regions[i - 1].bank ? " | " : " ";
    text += std::to_string(r.unit_size / KIB) + "Kx" + std::to_string(r.count);
  }
  return text;
}

struct layout_case {
  uint32_t chip_id;
  uint32_t flash_kib;
  const char *expected;  // nullptr: refused
};

TEST(flash_geometry, LayoutsOfTheFamilies) {
  const layout_case cases[] = {
      {0x410, 128, "1Kx128"},            // F1 medium density: 1 KiB pages
      {0x414, 512, "2Kx256"},            // F1 high density: 2 KiB pages
      {0x440, 64, "1Kx64"},              // F05x
      {0x430, 1024, "2Kx256 | 2Kx256"},  // F1 XL: the second bank from 512 KiB
      {0x430, 768, "2Kx256 | 2Kx128"},
      {0x430, 512, "2Kx256"},
      {0x413, 1024, "16Kx4 64Kx1 128Kx7"},
      {0x423, 256, "16Kx4 64Kx1 128Kx1"},
      {0x458, 64, "16Kx4"},
      {0x458, 128, "16Kx4 64Kx1"},
      {0x463, 1536, "16Kx4 64Kx1 128Kx11"},
      {0x419, 1024, "16Kx4 64Kx1 128Kx7"},
      {0x419, 2048, "16Kx4 64Kx1 128Kx7 | 16Kx4 64Kx1 128Kx7"},
      {0x452, 512, "16Kx4 64Kx1 128Kx3"},  // F72x keeps the 16 KiB sectors
      {0x449, 1024, "32Kx4 128Kx1 256Kx3"},
      {0x451, 2048, "32Kx4 128Kx1 256Kx7"},
      {0x415, 1024, "2Kx256 | 2Kx256"},  // L47x: two banks of 2 KiB pages
      {0x435, 256, "2Kx128"},
      {0x470, 2048, "4Kx256 | 4Kx256"},  // L4Rx in its dual-bank mode
      {0x466, 64, "2Kx32"},
      {0x467, 512, "2Kx128 | 2Kx128"},
      {0x469, 512, "2Kx128 | 2Kx128"},  // G47x with DBANK set
      {0x495, 1024, "4Kx256"},
      {0x497, 256, "2Kx128"},
      {0x450, 2048, "128Kx8 | 128Kx8"},  // H74x: a bank from 0x08100000
      {0x480, 2048, "8Kx128 | 8Kx128"},
      {0x483, 1024, "128Kx8"},
      // Refused: sizes that end inside a unit or exceed the family, chips without a
      // modelled controller, the catch-all id.
      {0x410, 0, nullptr},
      {0x413, 96, nullptr},
      {0x413, 2048, nullptr},
      {0x449, 48, nullptr},
      {0x430, 1536, nullptr},
      {0x483, 2048, nullptr},
      {0x0, 128, nullptr},
      {0x999, 128, nullptr},
  };
  for (const layout_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip_id << std::dec << " " << c.flash_kib);
    flash_geometry g{};
    const int32_t status = flash_geometry_for_id(&g, c.chip_id, c.flash_kib * KIB);
    if (c.expected == nullptr) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(g.region_count, 0u);
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(layout(g), c.expected);
    EXPECT_EQ(g.size, c.flash_kib * KIB);
    EXPECT_EQ(g.base, FLASH_MAIN_BASE);
  }
}

TEST(flash_geometry, UnitsByAddressAndNumberAgree) {
  flash_geometry g{};
  ASSERT_EQ(flash_geometry_for_id(&g, 0x419, 2048 * KIB), 0);
  ASSERT_EQ(flash_unit_count(&g), 24u);
  uint32_t next = FLASH_MAIN_BASE;
  for (uint32_t n = 0; n < 24; ++n) {
    flash_unit by_number{}, by_address{}, last_byte{};
    ASSERT_EQ(flash_unit_by_number(&g, n, &by_number), 0);
    EXPECT_EQ(by_number.address, next) << n;
    ASSERT_EQ(flash_unit_at(&g, by_number.address, &by_address), 0);
    ASSERT_EQ(flash_unit_at(&g, by_number.address + by_number.size - 1, &last_byte), 0);
    EXPECT_EQ(by_address.number, n);
    EXPECT_EQ(last_byte.number, n);
    EXPECT_EQ(by_number.bank, n < 12 ? 0u : 1u);
    next += by_number.size;
  }
  EXPECT_EQ(next, 0x08200000u);
  flash_unit unit{};
  EXPECT_EQ(flash_unit_by_number(&g, 24, &unit), -1);
  EXPECT_EQ(flash_unit_at(&g, 0x08200000, &unit), -1);
  EXPECT_EQ(flash_unit_at(&g, FLASH_MAIN_BASE - 1, &unit), -1);
  EXPECT_EQ(flash_unit_at(&g, 0x00000000, &unit), -1);
}

TEST(flash_geometry, SectorNumberFieldOfBothBanks) {
  flash_geometry dual{}, single{};
  ASSERT_EQ(flash_geometry_for_id(&dual, 0x419, 2048 * KIB), 0);
  ASSERT_EQ(flash_geometry_for_id(&single, 0x463, 1536 * KIB), 0);
  struct snb_case {
    const flash_geometry *g;
    uint32_t snb;
    int32_t number;  // -1: no such sector
  };
  const snb_case cases[] = {
      {&dual, 0, 0},     {&dual, 11, 11},   {&dual, 12, -1},   {&dual, 0x10, 12},
      {&dual, 0x1B, 23}, {&dual, 0x1C, -1}, {&single, 15, 15}, {&single, 0x10, -1},
  };
  for (const snb_case &c : cases) {
    SCOPED_TRACE(c.snb);
    flash_unit sector{};
    const int32_t status = flash_f4_sector_from_snb(c.g, c.snb, &sector);
    if (c.number < 0) {
      EXPECT_EQ(status, -1);
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(sector.number, static_cast<uint32_t>(c.number));
    EXPECT_EQ(flash_f4_snb(sector), c.snb);
  }
}

TEST(flash_geometry, SecondRegisterBlockOnlyForTheXlSecondBank) {
  const flash_family *xl = flash_family_for(FLASH_TYPE_F1_XL);
  const flash_family *f4 = flash_family_for(FLASH_TYPE_F2_F4_F7);
  EXPECT_EQ(flash_bank_regs_offset(xl, 0), 0u);
  EXPECT_EQ(flash_bank_regs_offset(xl, 1), FLASH_F1_BANK2_OFFSET);
  EXPECT_EQ(flash_bank_regs_offset(f4, 1), 0u);
}

// The layout follows what identification made of the chip, and a chip added without facts
// of its own takes its family's usual layout.
TEST(flash_geometry, IdentifiedValuesAndAddedChips) {
  flash_geometry g{};
  flash_layout_params p = flash_layout_params_of(find_chip_params(0x430), 1024 * KIB);
  p.chip_flags = 0;  // a single-bank XL record: no second bank, so 1 MiB does not fit
  EXPECT_EQ(flash_family_geometry(&g, p), -1);
  p = flash_layout_params_of(find_chip_params(0x410), 128 * KIB);
  p.page_size = 2 * KIB;  // a page size corrected by the chip rules
  ASSERT_EQ(flash_family_geometry(&g, p), 0);
  EXPECT_EQ(layout(g), "2Kx64");

  chip_params added = *find_chip_params(0x413);
  added.chip_id = 0x999;
  added.flags = 0;
  p = flash_layout_params_of(&added, 512 * KIB);
  ASSERT_EQ(flash_family_geometry(&g, p), 0);
  EXPECT_EQ(layout(g), "16Kx4 64Kx1 128Kx3");
  EXPECT_EQ(flash_family_for(FLASH_TYPE_UNKNOWN)->ops, nullptr);
  EXPECT_STREQ(flash_family_for(99)->name, "unknown");
}

}  // namespace
