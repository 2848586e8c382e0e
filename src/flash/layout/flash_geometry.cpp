// SPDX-License-Identifier: MIT
// Erase-unit layouts: the builders that the family tables name, and the units of a layout.
#include "flash_geometry.h"

#include <algorithm>

namespace {

// Turns the values identified for a chip into an ordered list of regions, runs of equal erase
// units, and answers lookups over that list. flash_geometry_build clears the geometry, sets its
// base and runs one builder, which appends regions from the lowest address up. Address, unit
// number and total size accumulate with each append, so a builder needs that cleared start. The
// lookups scan the finished regions and change nothing in them.
constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * KIB;

// The usual sector layout of the family, for a chip without facts of its own.
constexpr uint32_t DEFAULT_SMALL_SECTOR = 16 * KIB;
constexpr uint32_t DEFAULT_SECTOR_BANK = MIB;

// Each region starts where the previous one ends, in address and in number, so the order of calls
// is the layout. After four 16 KiB units at 0x08000000, the next region starts at 0x08010000 with
// number 4.
void add_region(flash_geometry *g, uint32_t unit_size, uint32_t count, uint32_t bank) {
  flash_region &r = g->regions[g->region_count++];
  // region_count already includes the new region here, hence the 2.
  const flash_region *prev = g->region_count > 1 ? &g->regions[g->region_count - 2] : nullptr;
  r.address = prev != nullptr ? prev->address + prev->unit_size * prev->count : g->base;
  r.unit_size = unit_size;
  r.count = count;
  r.first_number = prev != nullptr ? prev->first_number + prev->count : 0;
  r.bank = bank;
  g->size += unit_size * count;
}

// Lays out `bank_size` bytes of one bank; -1 when they do not end on a sector boundary.
int32_t add_sector_bank(flash_geometry *g, uint32_t small, uint32_t bank_size, uint32_t bank) {
  // With 16 KiB small sectors, 1 MiB becomes 4 x 16 KiB, 1 x 64 KiB and, from the 896 KiB left, 7
  // x 128 KiB: twelve sectors.
  const uint32_t smalls = bank_size / small < 4 ? bank_size / small : 4;
  if (smalls == 0) return -1;
  add_region(g, small, smalls, bank);
  uint32_t left = bank_size - smalls * small;
  if (left == 0) return 0;
  // Fewer than four small sectors means that the rest is only part of one. 100 KiB also fails
  // here: 36 KiB remain, less than the 64 KiB sector.
  if (smalls < 4 || left < 4 * small) return -1;
  add_region(g, 4 * small, 1, bank);
  left -= 4 * small;
  if (left == 0) return 0;
  if (left % (8 * small) != 0) return -1;
  add_region(g, 8 * small, left / (8 * small), bank);
  return 0;
}

// The first bank's size of a two-bank flash of this size; 0 when it has one bank.
uint32_t first_bank_size(const flash_layout_params &p, uint32_t bank_size) {
  if ((p.chip_flags & CHIP_FLAG_DUAL_BANK) == 0) return 0;
  if (bank_size == 0) return p.flash_size / 2;
  return p.flash_size > bank_size ? bank_size : 0;
}

}  // namespace

// A null chip gives all zeros, and flash_geometry_build rejects the flash size of 0.
flash_layout_params flash_layout_params_of(const chip_params *chip, uint32_t flash_size) {
  flash_layout_params p{};
  if (chip == nullptr) return p;
  p.flash_type = chip->flash_type;
  p.chip_id = chip->chip_id;
  p.flash_size = flash_size;
  p.page_size = chip->flash_pagesize;
  p.chip_flags = chip->flags;
  return p;
}

int32_t flash_layout_pages(flash_geometry *g, const flash_layout_params &p) {
  const uint32_t page = p.page_size;
  if (page == 0 || p.flash_size % page != 0) return -1;
  const chip_flash_facts *facts = find_chip_flash_facts(p.chip_id);
  const uint32_t bank_size = facts != nullptr ? facts->bank_size : 0;
  // Without the dual-bank flag, a known bank size is the upper limit; 0 means that no limit is
  // known.
  if (bank_size != 0 && (p.chip_flags & CHIP_FLAG_DUAL_BANK) == 0 && p.flash_size > bank_size) {
    return -1;
  }
  const uint32_t first = first_bank_size(p, bank_size);
  if (first == 0) {
    add_region(g, page, p.flash_size / page, 0);
    return 0;
  }
  // The second bank may be smaller than the first but not larger: with a first bank of 512 KiB,
  // 768 KiB passes and 1280 KiB fails.
  if (first % page != 0 || p.flash_size - first > first) return -1;
  add_region(g, page, first / page, 0);
  add_region(g, page, (p.flash_size - first) / page, 1);
  return 0;
}

int32_t flash_layout_sectors(flash_geometry *g, const flash_layout_params &p) {
  const chip_flash_facts *facts = find_chip_flash_facts(p.chip_id);
  const uint32_t small =
      facts != nullptr && facts->small_sector != 0 ? facts->small_sector : DEFAULT_SMALL_SECTOR;
  const uint32_t bank_size =
      facts != nullptr && facts->bank_size != 0 ? facts->bank_size : DEFAULT_SECTOR_BANK;
  // A flash that fits one bank stays in bank 0, even with the dual-bank flag set.
  if (p.flash_size <= bank_size) return add_sector_bank(g, small, p.flash_size, 0);
  if ((p.chip_flags & CHIP_FLAG_DUAL_BANK) == 0 || p.flash_size > 2 * bank_size) return -1;
  if (add_sector_bank(g, small, bank_size, 0) != 0) return -1;
  // The second bank numbers its sectors on from the first bank's twelve.
  return add_sector_bank(g, small, p.flash_size - bank_size, 1);
}

int32_t flash_layout_l4_pages(flash_geometry *g, const flash_layout_params &p) {
  const uint32_t page = p.page_size;
  if (page == 0 || p.flash_size % page != 0) return -1;
  const chip_params *record = find_chip_params(p.chip_id);
  // The page size tells the bank mode: a record of 2 KiB pages with 4 KiB identified gives one
  // bank.
  const bool dual = (p.chip_flags & CHIP_FLAG_DUAL_BANK) != 0 && record != nullptr &&
                    record->flash_pagesize == page;
  const uint32_t pages = p.flash_size / page;
  // A page count that cannot be halved falls back to one bank instead of failing.
  if (dual && pages >= 2 && pages % 2 == 0) {
    add_region(g, page, pages / 2, 0);
    add_region(g, page, pages / 2, 1);
    return 0;
  }
  add_region(g, page, pages, 0);
  return 0;
}

int32_t flash_layout_h7_sectors(flash_geometry *g, const flash_layout_params &p) {
  const uint32_t sector = p.page_size;
  if (sector == 0 || p.flash_size % sector != 0) return -1;
  const uint32_t sectors = p.flash_size / sector;
  // Only exactly 2 MiB is split; 128 KiB sectors then give eight per bank, numbered 0-7 and 8-15.
  if ((p.chip_flags & CHIP_FLAG_DUAL_BANK) != 0 && p.flash_size == 2 * MIB) {
    add_region(g, sector, sectors / 2, 0);
    add_region(g, sector, sectors / 2, 1);
    return 0;
  }
  if (p.flash_size > MIB) return -1;  // one bank holds 1 MiB at most
  add_region(g, sector, sectors, 0);
  return 0;
}

int32_t flash_geometry_build(flash_geometry *geometry, flash_layout_builder build,
                             const flash_layout_params &p) {
  *geometry = flash_geometry{};
  if (build == nullptr || p.flash_size == 0) return -1;
  geometry->flash_type = p.flash_type;
  geometry->chip_id = p.chip_id;
  geometry->base = FLASH_MAIN_BASE;
  const int32_t status = build(geometry, p);
  // A builder may fail after adding regions; clearing them leaves nothing for the lookups to find.
  if (status != 0) *geometry = flash_geometry{};
  return status;
}

namespace {

// The caller must have checked that index is below r.count.
void fill_unit(const flash_region &r, uint32_t index, flash_unit *unit) {
  unit->address = r.address + index * r.unit_size;
  unit->size = r.unit_size;
  unit->number = r.first_number + index;
  unit->bank = r.bank;
}

}  // namespace

uint32_t flash_unit_count(const flash_geometry *geometry) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < geometry->region_count; ++i) count += geometry->regions[i].count;
  return count;
}

int32_t flash_unit_at(const flash_geometry *geometry, uint32_t address, flash_unit *unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    const flash_region &r = geometry->regions[i];
    // Comparing the offset rather than an end address avoids overflow in that sum; the region's
    // end is excluded.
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

// Sector 12 gives 0x10 and sector 23 gives 0x1B; flash_f4_sector_from_snb is the inverse.
uint32_t flash_f4_snb(const flash_unit &sector) {
  // Sectors of the second bank: bit 4 and the index within the bank (the first bank has 12).
  return sector.bank == 0 ? sector.number : FLASH_F4_SNB_BANK2 | (sector.number - 12);
}

int32_t flash_f4_sector_from_snb(const flash_geometry *geometry, uint32_t snb, flash_unit *sector) {
  // Bit 4 selects a bank only if there is a second one; otherwise the value is the plain sector
  // number, and the final lookup rejects one too large. With two banks, 0x1B becomes 12 + 11 = 23.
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

// The first region found with the unit's bank holds the bank's lowest number: sector 14 in a bank
// starting at 12 has index 2.
uint32_t flash_unit_index_in_bank(const flash_geometry *geometry, const flash_unit &unit) {
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    if (geometry->regions[i].bank == unit.bank) {
      return unit.number - geometry->regions[i].first_number;
    }
  }
  return unit.number;
}

// An index past the end of bank 0 lands on a unit of bank 1, so the bank of the result is compared
// too. In that case *unit has been written although -1 is returned.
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

// Highest bank number plus one; a geometry without regions gives 0.
uint32_t flash_bank_count(const flash_geometry *geometry) {
  uint32_t banks = 0;
  for (uint32_t i = 0; i < geometry->region_count; ++i) {
    banks = std::max(banks, geometry->regions[i].bank + 1);
  }
  return banks;
}
