// SPDX-License-Identifier: MIT
// The host's flash family table.
#include "flash_family.h"

#include <array>

#include "family.h"
#include "flash_regs_h7.h"
#include "flash_regs_l4.h"

namespace {

// Typical times: F0/F1/F3 data sheets, half-word program 40-70 us (52.5 typical), page and
// mass erase 20-40 ms; F2/F4/F7 with PSIZE x32, word program 16 us (100 us at most), 16 KiB
// sector 250 ms (sectors of 128 KiB take about 1 s), mass erase 8 s.
constexpr flash_times F1_TIMES = {52.5, 70, 30000, 30000};
constexpr flash_times F4_TIMES = {16, 100, 250000, 8000000};
// L0/L1 data sheets: a word, a half page or a page erase each take one programming time,
// 3.2 ms typical (3.94 ms at most); there is no mass erase command.
constexpr flash_times L0_TIMES = {3200, 3940, 3200, 0};
// L4/G4/WB/WL: double word 81.7 us (90.8 us at most), 2 KiB page 22 ms, bank 22 ms; G0: 85 us
// (125 us at most). H7: 256-bit flash word 100 us (200 us at most), 128 KiB sector 1 s, bank
// 8 s.
constexpr flash_times L4_TIMES = {81.7, 91, 22020, 22130};
constexpr flash_times G0_TIMES = {85, 125, 22000, 22100};
constexpr flash_times H7_TIMES = {100, 200, 1000000, 8000000};
constexpr flash_times NO_TIMES = {0, 0, 0, 0};

constexpr flash_family row(int32_t type, const char *name) {
  return {type, name, nullptr, nullptr, FLASH_BANKS_SHARED, 0, 4, 0xFF, 0, NO_TIMES};
}

// One row per flash type, in flash-type order.
constexpr std::array<flash_family, 11> FAMILIES = {{
    row(FLASH_TYPE_UNKNOWN, "unknown"),
    {FLASH_TYPE_F0_F1_F3, "F0/F1/F3", &flash_f1_ops, flash_layout_pages, FLASH_BANKS_SHARED, 0, 2,
     0xFF, FLASH_F1_REGS, F1_TIMES},
    {FLASH_TYPE_F1_XL, "F1 XL", &flash_f1_ops, flash_layout_pages, FLASH_BANKS_OWN_BLOCK,
     FLASH_F1_BANK2_OFFSET, 2, 0xFF, FLASH_F1_REGS, F1_TIMES},
    {FLASH_TYPE_F2_F4_F7, "F2/F4/F7", &flash_f4_ops, flash_layout_sectors, FLASH_BANKS_SHARED, 0, 4,
     0xFF, FLASH_F4_REGS, F4_TIMES},
    {FLASH_TYPE_F76_F77, "F76/F77", &flash_f4_ops, flash_layout_sectors, FLASH_BANKS_SHARED, 0, 4,
     0xFF, FLASH_F4_REGS, F4_TIMES},
    {FLASH_TYPE_L0_L1, "L0/L1", &flash_l0_ops, flash_layout_pages, FLASH_BANKS_SHARED, 0, 4, 0x00,
     FLASH_L1_REGS, L0_TIMES},
    {FLASH_TYPE_L4, "L4", &flash_l4_ops, flash_layout_l4_pages, FLASH_BANKS_SHARED, 0, 8, 0xFF,
     FLASH_L4_REGS, L4_TIMES},
    {FLASH_TYPE_G0, "G0", &flash_l4_ops, flash_layout_l4_pages, FLASH_BANKS_SHARED, 0, 8, 0xFF,
     FLASH_L4_REGS, G0_TIMES},
    {FLASH_TYPE_G4, "G4", &flash_l4_ops, flash_layout_l4_pages, FLASH_BANKS_SHARED, 0, 8, 0xFF,
     FLASH_L4_REGS, L4_TIMES},
    {FLASH_TYPE_WB_WL, "WB/WL", &flash_l4_ops, flash_layout_l4_pages, FLASH_BANKS_SHARED, 0, 8,
     0xFF, FLASH_L4_REGS, L4_TIMES},
    {FLASH_TYPE_H7, "H7", &flash_h7_ops, flash_layout_h7_sectors, FLASH_BANKS_OWN_BLOCK,
     FLASH_H7_BANK2_OFFSET, 32, 0xFF, FLASH_H7_REGS, H7_TIMES},
}};

static_assert([] {
  for (size_t i = 0; i < FAMILIES.size(); ++i) {
    if (FAMILIES[i].flash_type != static_cast<int32_t>(i)) return false;
  }
  return true;
}());

}  // namespace

const flash_family *flash_family_for(int32_t flash_type) {
  if (flash_type < 0 || static_cast<size_t>(flash_type) >= FAMILIES.size()) return &FAMILIES[0];
  return &FAMILIES[static_cast<size_t>(flash_type)];
}

uint32_t flash_family_regs(const flash_family *family, uint32_t chip_id) {
  const chip_flash_facts *facts = find_chip_flash_facts(chip_id);
  return facts != nullptr && facts->flash_regs != 0 ? facts->flash_regs : family->regs;
}

uint32_t flash_bank_regs_offset(const flash_family *family, uint32_t bank) {
  return family->banks == FLASH_BANKS_OWN_BLOCK && bank != 0 ? family->bank2_regs : 0;
}

int32_t flash_family_geometry(flash_geometry *geometry, const flash_layout_params &p) {
  return flash_geometry_build(geometry, flash_family_for(p.flash_type)->layout, p);
}

int32_t flash_geometry_for_id(flash_geometry *geometry, uint32_t chip_id, uint32_t flash_size) {
  const chip_params *chip = chip_id != 0 ? find_chip_params(chip_id) : nullptr;
  if (chip == nullptr) {
    *geometry = flash_geometry{};
    return -1;
  }
  return flash_family_geometry(geometry, flash_layout_params_of(chip, flash_size));
}
