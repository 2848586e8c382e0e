// Chip-ID database: device id -> chip family record (flash controller, geometry).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

enum flash_type_id : int32_t {
  FLASH_TYPE_UNKNOWN = 0,
  FLASH_TYPE_F0_F1_F3 = 1,
  FLASH_TYPE_F1_XL = 2,
  FLASH_TYPE_F2_F4_F7 = 3,
  FLASH_TYPE_F76_F77 = 4,
  FLASH_TYPE_L0_L1 = 5,
  FLASH_TYPE_L4 = 6,
  FLASH_TYPE_G0 = 7,
  FLASH_TYPE_G4 = 8,
  FLASH_TYPE_WB_WL = 9,
  FLASH_TYPE_H7 = 10,
};

inline constexpr int32_t CHIP_FLAG_DUAL_BANK = 1 << 0;

struct chip_params {
  uint32_t chip_id;
  const char *description;
  int32_t flash_type;
  uint32_t flash_size_reg;  // bit 1 set: the field is the upper half of the aligned word
  uint32_t flash_pagesize;
  uint32_t sram_size;
  uint32_t bootrom_base;
  uint32_t bootrom_size;
  uint32_t option_base;
  uint32_t option_size;
  int32_t flags;
  chip_params *next;  // added list only; null in every built-in record
};

inline constexpr size_t BUILTIN_CHIP_COUNT = 60;
extern const std::array<chip_params, BUILTIN_CHIP_COUNT> builtin_chip_params;

// Head of the list of added records, searched before the built-in table. Empty at start.
extern chip_params *added_chip_params;

// The record for an id (added list first), or null. When an added record and a built-in
// record of that id differ, dumps both to stderr ("old" = built-in, "new" = added).
const chip_params *find_chip_params(uint32_t chip_id);

// Writes the record in the chip-ID file format.
void print_chip_params(FILE *out, const chip_params *params);
