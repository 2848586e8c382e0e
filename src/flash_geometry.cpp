// SPDX-License-Identifier: MIT
// Erase-unit layouts of the chips with a modelled flash controller.
#include "flash_geometry.h"

#include <algorithm>

namespace {

constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * KIB;

// The sector layout of one family of sector-erased parts: four small sectors, one of four
// times their size, then sectors of eight times their size.
struct sector_family {
  uint32_t chip_id;
  uint32_t small_sector;
  uint32_t max_bank_size;  // the largest single bank
  bool dual_bank;          // a second bank of the same layout at base + 1 MiB above 1 MiB
};

constexpr std::array<sector_family, 13> SECTOR_FAMILIES = {{
    {0x411, 16 * KIB, MIB, false},              // F2xx
    {0x413, 16 * KIB, MIB, false},              // F4x5/F4x7
    {0x419, 16 * KIB, MIB, true},               // F42x/F43x: 2 MiB parts have two banks
    {0x434, 16 * KIB, MIB, true},               // F46x/F47x
    {0x423, 16 * KIB, 256 * KIB, false},        // F401xB/C
    {0x433, 16 * KIB, 512 * KIB, false},        // F401xD/E
    {0x431, 16 * KIB, 512 * KIB, false},        // F411xC/E
    {0x458, 16 * KIB, 128 * KIB, false},        // F410
    {0x421, 16 * KIB, 512 * KIB, false},        // F446
    {0x441, 16 * KIB, MIB, false},              // F412
    {0x463, 16 * KIB, MIB + 512 * KIB, false},  // F413/F423: 16 sectors
    {0x452, 16 * KIB, 512 * KIB, false},        // F72x/F73x
    {0x449, 32 * KIB, MIB, false},              // F74x/F75x
}};

// F76x/F77x in their factory single-bank mode.
constexpr sector_family F76X_FAMILY = {0x451, 32 * KIB, 2 * MIB, false};

void add_region(flash_geometry *g, uint32_t unit_size, uint32_t count, uint32_t bank) {
  flash_region &r = g->regions[g->region_count++];
  const flash_region *prev = g->region_count > 1 ? &g->regions[g->region_count - 2] : nullptr;
  r.address = prev != nullptr ? prev->address + prev->unit_size * prev->count : g->base;
  r.unit_size = unit_size;
  r.count = count;
  r.first_number = prev != nullptr ? prev->first_number + prev->count : 0;
  r.bank = bank;
  g->size += unit_size * count;
}

// Lays out `bank_size` bytes of one bank; -1 when they do not end on a sector boundary.
int32_t add_sector_bank(flash_geometry *g, const sector_family &family, uint32_t bank_size,
                        uint32_t bank) {
  const uint32_t small = family.small_sector;
  const uint32_t smalls = bank_size / small < 4 ? bank_size / small : 4;
  if (smalls == 0) return -1;
  add_region(g, small, smalls, bank);
  uint32_t left = bank_size - smalls * small;
  if (left == 0) return 0;
  if (smalls < 4 || left < 4 * small) return -1;
  add_region(g, 4 * small, 1, bank);
  left -= 4 * small;
  if (left == 0) return 0;
  if (left % (8 * small) != 0) return -1;
  add_region(g, 8 * small, left / (8 * small), bank);
  return 0;
}

int32_t init_sectors(flash_geometry *g, const sector_family &family, uint32_t flash_size) {
  if (flash_size <= family.max_bank_size) return add_sector_bank(g, family, flash_size, 0);
  if (!family.dual_bank || flash_size > 2 * family.max_bank_size) return -1;
  if (add_sector_bank(g, family, family.max_bank_size, 0) != 0) return -1;
  // The second bank numbers its sectors on from the first bank's twelve.
  return add_sector_bank(g, family, flash_size - family.max_bank_size, 1);
}

const sector_family *find_sector_family(const chip_params *chip) {
  if (chip->chip_id == F76X_FAMILY.chip_id) return &F76X_FAMILY;
  for (const sector_family &family : SECTOR_FAMILIES) {
    if (family.chip_id == chip->chip_id) return &family;
  }
  return nullptr;
}

int32_t init_pages(flash_geometry *g, const chip_params *chip, uint32_t flash_size) {
  const uint32_t page = chip->flash_pagesize;
  if (page == 0 || flash_size % page != 0) return -1;
  if (chip->flash_type == FLASH_TYPE_F1_XL && flash_size > FLASH_F1_BANK_SIZE) {
    if (flash_size > 2 * FLASH_F1_BANK_SIZE) return -1;
    add_region(g, page, FLASH_F1_BANK_SIZE / page, 0);
    add_region(g, page, (flash_size - FLASH_F1_BANK_SIZE) / page, 1);
    return 0;
  }
  add_region(g, page, flash_size / page, 0);
  return 0;
}

// The L4/G0/G4/WB/WL parts whose flash is two banks of equal size, with the page size of their
// dual-bank layout; the G47x/G48x and L4Rx/L4Px in single-bank mode (DBANK clear) have pages of
// twice that size and one bank.
struct paged_dual_bank {
  uint32_t chip_id;
  uint32_t page_size;
};
constexpr std::array<paged_dual_bank, 6> PAGED_DUAL_BANK = {{
    {0x415, 2 * KIB},  // L47x/L48x
    {0x461, 2 * KIB},  // L496x/L4A6x
    {0x470, 4 * KIB},  // L4Rx
    {0x471, 4 * KIB},  // L4Px
    {0x467, 2 * KIB},  // G0Bx/G0Cx
    {0x469, 2 * KIB},  // G47x/G48x
}};

int32_t init_l4_pages(flash_geometry *g, uint32_t chip_id, uint32_t page, uint32_t flash_size) {
  if (page == 0 || flash_size % page != 0) return -1;
  bool dual = false;
  for (const paged_dual_bank &d : PAGED_DUAL_BANK)
    dual |= d.chip_id == chip_id && d.page_size == page;
  const uint32_t pages = flash_size / page;
  if (dual && pages >= 2 && pages % 2 == 0) {
    add_region(g, page, pages / 2, 0);
    add_region(g, page, pages / 2, 1);
    return 0;
  }
  add_region(g, page, pages, 0);
  return 0;
}

// H7: sectors of the chip record's page size; the dual-bank parts of 2 MiB have two banks of
// 1 MiB, the second at 0x08100000. Smaller parts are taken as one bank.
int32_t init_h7_sectors(flash_geometry *g, const chip_params *chip, uint32_t flash_size) {
  const uint32_t sector = chip->flash_pagesize;
  if (sector == 0 || flash_size % sector != 0) return -1;
  const uint32_t sectors = flash_size / sector;
  if ((chip->flags & CHIP_FLAG_DUAL_BANK) != 0 && flash_size == 2 * MIB) {
    add_region(g, sector, sectors / 2, 0);
    add_region(g, sector, sectors / 2, 1);
    return 0;
  }
  if (flash_size > MIB) return -1;  // one bank holds 1 MiB at most
  add_region(g, sector, sectors, 0);
  return 0;
}

void fill_unit(const flash_region &r, uint32_t index, flash_unit *unit) {
  unit->address = r.address + index * r.unit_size;
  unit->size = r.unit_size;
  unit->number = r.first_number + index;
  unit->bank = r.bank;
}

}  // namespace

bool flash_type_has_controller(int32_t flash_type) {
  return flash_type == FLASH_TYPE_F0_F1_F3 || flash_type == FLASH_TYPE_F1_XL ||
         flash_type == FLASH_TYPE_F2_F4_F7 || flash_type == FLASH_TYPE_F76_F77 ||
         (flash_type >= FLASH_TYPE_L4 && flash_type <= FLASH_TYPE_H7);
}

int32_t flash_geometry_init(flash_geometry *geometry, const chip_params *chip,
                            uint32_t flash_size) {
  *geometry = flash_geometry{};
  if (chip == nullptr || !flash_type_has_controller(chip->flash_type) || flash_size == 0) {
    return -1;
  }
  geometry->flash_type = chip->flash_type;
  geometry->chip_id = chip->chip_id;
  geometry->base = FLASH_MAIN_BASE;
  int32_t status = -1;
  if (chip->flash_type == FLASH_TYPE_F0_F1_F3 || chip->flash_type == FLASH_TYPE_F1_XL) {
    status = init_pages(geometry, chip, flash_size);
  } else if (chip->flash_type >= FLASH_TYPE_L4 && chip->flash_type <= FLASH_TYPE_WB_WL) {
    status = init_l4_pages(geometry, chip->chip_id, chip->flash_pagesize, flash_size);
  } else if (chip->flash_type == FLASH_TYPE_H7) {
    status = init_h7_sectors(geometry, chip, flash_size);
  } else if (const sector_family *family = find_sector_family(chip); family != nullptr) {
    status = init_sectors(geometry, *family, flash_size);
  }
  if (status != 0) *geometry = flash_geometry{};
  return status;
}

int32_t flash_geometry_for_id(flash_geometry *geometry, uint32_t chip_id, uint32_t flash_size) {
  const chip_params *chip = chip_id != 0 ? find_chip_params(chip_id) : nullptr;
  if (chip == nullptr) {
    *geometry = flash_geometry{};
    return -1;
  }
  return flash_geometry_init(geometry, chip, flash_size);
}

uint32_t flash_unit_count(const flash_geometry *geometry) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < geometry->region_count; ++i) count += geometry->regions[i].count;
  return count;
}

int32_t flash_unit_at(const flash_geometry *geometry, uint32_t address, flash_unit *unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    const flash_region &r = geometry->regions[i];
    if (address >= r.address && address - r.address < r.unit_size * r.count) {
      fill_unit(r, (address - r.address) / r.unit_size, unit);
      return 0;
    }
  }
  return -1;
}

int32_t flash_unit_by_number(const flash_geometry *geometry, uint32_t number, flash_unit *unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    const flash_region &r = geometry->regions[i];
    if (number >= r.first_number && number - r.first_number < r.count) {
      fill_unit(r, number - r.first_number, unit);
      return 0;
    }
  }
  return -1;
}

uint32_t flash_f4_snb(const flash_unit &sector) {
  // Sectors of the second bank: bit 4 and the index within the bank (the first bank has 12).
  return sector.bank == 0 ? sector.number : FLASH_F4_SNB_BANK2 | (sector.number - 12);
}

int32_t flash_f4_sector_from_snb(const flash_geometry *geometry, uint32_t snb, flash_unit *sector) {
  bool dual = false;
  for (uint32_t i = 0; i < geometry->region_count; ++i) dual |= geometry->regions[i].bank != 0;
  uint32_t number = snb;
  if (dual && (snb & FLASH_F4_SNB_BANK2) != 0) {
    number = 12 + (snb & ~FLASH_F4_SNB_BANK2);
  } else if (dual && snb >= 12) {
    return -1;  // sectors 12-15 of the first bank do not exist on the two-bank parts
  }
  return flash_unit_by_number(geometry, number, sector);
}

uint32_t flash_bank_regs_offset(const flash_geometry *geometry, uint32_t bank) {
  return geometry->flash_type == FLASH_TYPE_F1_XL && bank != 0 ? FLASH_F1_BANK2_OFFSET : 0;
}

uint32_t flash_unit_index_in_bank(const flash_geometry *geometry, const flash_unit &unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    if (geometry->regions[i].bank == unit.bank)
      return unit.number - geometry->regions[i].first_number;
  }
  return unit.number;
}

int32_t flash_unit_in_bank(const flash_geometry *geometry, uint32_t bank, uint32_t index,
                           flash_unit *unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    const flash_region &r = geometry->regions[i];
    if (r.bank != bank) continue;
    // The bank's regions follow each other; the first one numbers the bank's units from 0.
    return flash_unit_by_number(geometry, r.first_number + index, unit) == 0 && unit->bank == bank
               ? 0
               : -1;
  }
  return -1;
}

uint32_t flash_bank_count(const flash_geometry *geometry) {
  uint32_t banks = 0;
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    banks = std::max(banks, geometry->regions[i].bank + 1);
  }
  return banks;
}
