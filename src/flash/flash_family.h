// SPDX-License-Identifier: MIT
// The flash families as the host programs them: one constant row per flash type, holding what
// a family is (its name, erase layout, banks, program unit, erased value, register block and
// the data sheets' typical times) and how it is programmed (its table of operations,
// family.h). Every choice that depends on the flash type is a lookup here. The emulated
// controllers have a parallel table of their own (emulator/target/flash_controller.h), keyed
// by the same flash type, so that the emulated chip stays a model apart from this code.
#pragma once

#include <cstdint>

#include "flash_geometry.h"

struct flash_family_ops;

// How the banks of a two-bank flash are driven.
enum flash_bank_model : int32_t {
  FLASH_BANKS_SHARED = 0,     // one register block for the whole flash, whatever its banks
  FLASH_BANKS_OWN_BLOCK = 1,  // each bank has its own register block, bank2_regs apart
};

// The data sheets' typical figures in microseconds, and the longest time of one program unit
// for time limits. Units of several sizes (sectors) take unit_erase_us for the smallest.
struct flash_times {
  double program_unit_us;
  double program_unit_max_us;
  double unit_erase_us;
  double mass_erase_us;
};

struct flash_family {
  int32_t flash_type;
  const char *name;             // "F0/F1/F3", ...
  const flash_family_ops *ops;  // null: the family is identified and read, not programmed
  flash_layout_builder layout;  // null: no erase layout
  flash_bank_model banks;
  uint32_t bank2_regs;    // FLASH_BANKS_OWN_BLOCK: offset of the second bank's block
  uint32_t program_unit;  // bytes per flash store
  uint8_t erased;         // the value of an erased byte
  uint32_t regs;          // the register block; a chip's facts may name another
  flash_times times;
};

// The row of a flash type; the "unknown" row (no operations, no layout) for any other value.
[[nodiscard]] const flash_family *flash_family_for(int32_t flash_type);

// The register block of a chip of the family.
[[nodiscard]] uint32_t flash_family_regs(const flash_family *family, uint32_t chip_id);

// Offset of a bank's register block from the family's block.
[[nodiscard]] uint32_t flash_bank_regs_offset(const flash_family *family, uint32_t bank);

// The layout of the flash of the row of p.flash_type; -1 as flash_geometry_build, and for a
// family without a layout.
[[nodiscard]] int32_t flash_family_geometry(flash_geometry *geometry, const flash_layout_params &p);

// The same from a chip id of the chip table, with its record's page size and flags; -1 for
// an id it does not hold.
[[nodiscard]] int32_t flash_geometry_for_id(flash_geometry *geometry, uint32_t chip_id,
                                            uint32_t flash_size);
