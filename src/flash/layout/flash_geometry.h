// SPDX-License-Identifier: MIT
// What the host tools and the emulated chips share about the flash controller families:
// register addresses, bit names, unlock keys, and the builders of a chip's erase-unit layout
// (pages or sectors) from its identified values. Which builder a flash type takes is a column
// of each side's family table (flash_family.h on the host, flash_controller.h in the emulator).
#pragma once

#include <array>
#include <cstdint>

#include "chipid.h"

inline constexpr uint32_t FLASH_MAIN_BASE = 0x08000000;

// Both families unlock their control register with this pair, written to KEYR in order.
inline constexpr uint32_t FLASH_KEY1 = 0x45670123;
inline constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;

// ---------------------------------------------------------------------------------------------
// flash_type 1 and 2: a page-erased flash programmed a half-word at a time.

inline constexpr uint32_t FLASH_F1_REGS = 0x40022000;
inline constexpr uint32_t FLASH_F1_BANK2_OFFSET = 0x40;  // second register block of the XL parts
inline constexpr uint32_t FLASH_F1_BANK_SIZE = 0x80000;  // the XL parts' first bank: 512 KiB

inline constexpr uint32_t FLASH_F1_ACR = 0x00;
inline constexpr uint32_t FLASH_F1_KEYR = 0x04;
inline constexpr uint32_t FLASH_F1_OPTKEYR = 0x08;  // takes FLASH_KEY1, FLASH_KEY2 as well
inline constexpr uint32_t FLASH_F1_SR = 0x0C;
inline constexpr uint32_t FLASH_F1_CR = 0x10;
inline constexpr uint32_t FLASH_F1_AR = 0x14;
inline constexpr uint32_t FLASH_F1_OBR = 0x1C;
inline constexpr uint32_t FLASH_F1_WRPR = 0x20;

inline constexpr uint32_t FLASH_F1_SR_BSY = 1u << 0;
inline constexpr uint32_t FLASH_F1_SR_PGERR = 1u << 2;
inline constexpr uint32_t FLASH_F1_SR_WRPRTERR = 1u << 4;
inline constexpr uint32_t FLASH_F1_SR_EOP = 1u << 5;

inline constexpr uint32_t FLASH_F1_CR_PG = 1u << 0;
inline constexpr uint32_t FLASH_F1_CR_PER = 1u << 1;
inline constexpr uint32_t FLASH_F1_CR_MER = 1u << 2;
inline constexpr uint32_t FLASH_F1_CR_OPTPG = 1u << 4;
inline constexpr uint32_t FLASH_F1_CR_OPTER = 1u << 5;
inline constexpr uint32_t FLASH_F1_CR_STRT = 1u << 6;
inline constexpr uint32_t FLASH_F1_CR_LOCK = 1u << 7;
inline constexpr uint32_t FLASH_F1_CR_OPTWRE = 1u << 9;

// Option bytes: each byte sits in the low half of a half-word whose high byte holds its
// complement. Offsets from the chip's option base.
inline constexpr uint32_t FLASH_F1_OPT_RDP = 0x0;
inline constexpr uint32_t FLASH_F1_OPT_USER = 0x2;
inline constexpr uint32_t FLASH_F1_OPT_DATA0 = 0x4;
inline constexpr uint32_t FLASH_F1_OPT_DATA1 = 0x6;
inline constexpr uint32_t FLASH_F1_OPT_WRP0 = 0x8;    // WRP0..WRP3 at 0x8, 0xA, 0xC, 0xE
inline constexpr uint8_t FLASH_F1_RDP_LEVEL0 = 0xA5;  // read protection off

// OBR: the option bytes as loaded at reset.
inline constexpr uint32_t FLASH_F1_OBR_OPTERR = 1u << 0;  // a byte and its complement disagree
inline constexpr uint32_t FLASH_F1_OBR_RDPRT = 1u << 1;   // read protection on
inline constexpr uint32_t FLASH_F1_OBR_USER_SHIFT = 2;    // USER byte, bits 2-9
inline constexpr uint32_t FLASH_F1_OBR_DATA0_SHIFT = 10;
inline constexpr uint32_t FLASH_F1_OBR_DATA1_SHIFT = 18;

// ---------------------------------------------------------------------------------------------
// flash_type 3 and 4: a sector-erased flash programmed in units of PSIZE.

inline constexpr uint32_t FLASH_F4_REGS = 0x40023C00;

inline constexpr uint32_t FLASH_F4_ACR = 0x00;
inline constexpr uint32_t FLASH_F4_KEYR = 0x04;
inline constexpr uint32_t FLASH_F4_OPTKEYR = 0x08;
inline constexpr uint32_t FLASH_F4_SR = 0x0C;
inline constexpr uint32_t FLASH_F4_CR = 0x10;
inline constexpr uint32_t FLASH_F4_OPTCR = 0x14;
inline constexpr uint32_t FLASH_F4_OPTCR1 = 0x18;

inline constexpr uint32_t FLASH_F4_OPTKEY1 = 0x08192A3B;
inline constexpr uint32_t FLASH_F4_OPTKEY2 = 0x4C5D6E7F;

inline constexpr uint32_t FLASH_F4_SR_EOP = 1u << 0;
inline constexpr uint32_t FLASH_F4_SR_OPERR = 1u << 1;
inline constexpr uint32_t FLASH_F4_SR_WRPERR = 1u << 4;
inline constexpr uint32_t FLASH_F4_SR_PGAERR = 1u << 5;
inline constexpr uint32_t FLASH_F4_SR_PGPERR = 1u << 6;
inline constexpr uint32_t FLASH_F4_SR_PGSERR = 1u << 7;
inline constexpr uint32_t FLASH_F4_SR_BSY = 1u << 16;
inline constexpr uint32_t FLASH_F4_SR_ERRORS = FLASH_F4_SR_OPERR | FLASH_F4_SR_WRPERR |
                                               FLASH_F4_SR_PGAERR | FLASH_F4_SR_PGPERR |
                                               FLASH_F4_SR_PGSERR;

inline constexpr uint32_t FLASH_F4_CR_PG = 1u << 0;
inline constexpr uint32_t FLASH_F4_CR_SER = 1u << 1;
inline constexpr uint32_t FLASH_F4_CR_MER = 1u << 2;  // the first bank on the dual-bank parts
inline constexpr uint32_t FLASH_F4_CR_SNB_SHIFT = 3;
inline constexpr uint32_t FLASH_F4_CR_SNB_MASK = 0x1Fu << FLASH_F4_CR_SNB_SHIFT;
inline constexpr uint32_t FLASH_F4_CR_PSIZE_SHIFT = 8;
inline constexpr uint32_t FLASH_F4_CR_PSIZE_MASK = 3u << FLASH_F4_CR_PSIZE_SHIFT;
inline constexpr uint32_t FLASH_F4_CR_MER1 = 1u << 15;  // the second bank of the dual-bank parts
inline constexpr uint32_t FLASH_F4_CR_STRT = 1u << 16;
inline constexpr uint32_t FLASH_F4_CR_LOCK = 1u << 31;

// PSIZE: the program unit, 1 << PSIZE bytes.
inline constexpr uint32_t FLASH_F4_PSIZE_X8 = 0;
inline constexpr uint32_t FLASH_F4_PSIZE_X16 = 1;
inline constexpr uint32_t FLASH_F4_PSIZE_X32 = 2;
inline constexpr uint32_t FLASH_F4_PSIZE_X64 = 3;

inline constexpr uint32_t FLASH_F4_OPTCR_OPTLOCK = 1u << 0;
inline constexpr uint32_t FLASH_F4_OPTCR_OPTSTRT = 1u << 1;
inline constexpr uint32_t FLASH_F4_OPTCR_RDP_SHIFT = 8;    // RDP byte, bits 8-15; 0xAA is level 0
inline constexpr uint32_t FLASH_F4_OPTCR_NWRP_SHIFT = 16;  // one bit per sector, 0 = protected
inline constexpr uint32_t FLASH_F4_OPTCR_NWRP_MASK = 0xFFFu << FLASH_F4_OPTCR_NWRP_SHIFT;

// The first sector of the second bank is written to SNB as this bit plus its index in the bank.
inline constexpr uint32_t FLASH_F4_SNB_BANK2 = 0x10;

// ---------------------------------------------------------------------------------------------
// flash_type 5: the L0 and L1 parts' PECR interface. Their flash erases to 0x00; a page is
// erased by ERASE|PROG and a word written into it, words are programmed one by one, half
// pages by FPRG|PROG and their words in order.

inline constexpr uint32_t FLASH_L0_REGS = 0x40022000;  // the L0 parts
inline constexpr uint32_t FLASH_L1_REGS = 0x40023C00;  // the L1 parts

inline constexpr uint32_t FLASH_L0_ACR = 0x00;
inline constexpr uint32_t FLASH_L0_PECR = 0x04;
inline constexpr uint32_t FLASH_L0_PDKEYR = 0x08;
inline constexpr uint32_t FLASH_L0_PEKEYR = 0x0C;
inline constexpr uint32_t FLASH_L0_PRGKEYR = 0x10;
inline constexpr uint32_t FLASH_L0_OPTKEYR = 0x14;
inline constexpr uint32_t FLASH_L0_SR = 0x18;
inline constexpr uint32_t FLASH_L0_OPTR = 0x1C;     // OBR on the L1 parts
inline constexpr uint32_t FLASH_L0_WRPROT1 = 0x20;  // WRPR1 on the L1 parts

inline constexpr uint32_t FLASH_L0_PEKEY1 = 0x89ABCDEF;
inline constexpr uint32_t FLASH_L0_PEKEY2 = 0x02030405;
inline constexpr uint32_t FLASH_L0_PRGKEY1 = 0x8C9DAEBF;
inline constexpr uint32_t FLASH_L0_PRGKEY2 = 0x13141516;
inline constexpr uint32_t FLASH_L0_OPTKEY1 = 0xFBEAD9C8;
inline constexpr uint32_t FLASH_L0_OPTKEY2 = 0x24252627;

inline constexpr uint32_t FLASH_L0_PECR_PELOCK = 1u << 0;
inline constexpr uint32_t FLASH_L0_PECR_PRGLOCK = 1u << 1;
inline constexpr uint32_t FLASH_L0_PECR_OPTLOCK = 1u << 2;
inline constexpr uint32_t FLASH_L0_PECR_PROG = 1u << 3;
inline constexpr uint32_t FLASH_L0_PECR_DATA = 1u << 4;
inline constexpr uint32_t FLASH_L0_PECR_FIX = 1u << 8;
inline constexpr uint32_t FLASH_L0_PECR_ERASE = 1u << 9;
inline constexpr uint32_t FLASH_L0_PECR_FPRG = 1u << 10;
inline constexpr uint32_t FLASH_L0_PECR_EOPIE = 1u << 16;
inline constexpr uint32_t FLASH_L0_PECR_ERRIE = 1u << 17;
inline constexpr uint32_t FLASH_L0_PECR_OBL_LAUNCH = 1u << 18;

inline constexpr uint32_t FLASH_L0_SR_BSY = 1u << 0;
inline constexpr uint32_t FLASH_L0_SR_EOP = 1u << 1;
inline constexpr uint32_t FLASH_L0_SR_ENDHV = 1u << 2;
inline constexpr uint32_t FLASH_L0_SR_READY = 1u << 3;
inline constexpr uint32_t FLASH_L0_SR_WRPERR = 1u << 8;
inline constexpr uint32_t FLASH_L0_SR_PGAERR = 1u << 9;
inline constexpr uint32_t FLASH_L0_SR_SIZERR = 1u << 10;
inline constexpr uint32_t FLASH_L0_SR_OPTVERR = 1u << 11;
inline constexpr uint32_t FLASH_L0_SR_RDERR = 1u << 13;
inline constexpr uint32_t FLASH_L0_SR_NOTZEROERR = 1u << 16;  // the L0 parts only
inline constexpr uint32_t FLASH_L0_SR_FWWERR = 1u << 17;      // the L0 parts only
inline constexpr uint32_t FLASH_L0_SR_ERRORS =
    FLASH_L0_SR_WRPERR | FLASH_L0_SR_PGAERR | FLASH_L0_SR_SIZERR | FLASH_L0_SR_OPTVERR |
    FLASH_L0_SR_RDERR | FLASH_L0_SR_NOTZEROERR | FLASH_L0_SR_FWWERR;

// ---------------------------------------------------------------------------------------------
// Erase-unit layout

// A run of equal erase units.
struct flash_region {
  uint32_t address;       // of the first unit
  uint32_t unit_size;     // bytes
  uint32_t count;         // units in the run
  uint32_t first_number;  // page or sector number of the first unit, counted over the flash
  uint32_t bank;          // 0, or 1 for the second bank
};

inline constexpr uint32_t FLASH_MAX_REGIONS = 8;

struct flash_geometry {
  int32_t flash_type;  // FLASH_TYPE_F0_F1_F3 ... FLASH_TYPE_F76_F77
  uint32_t chip_id;
  uint32_t base;  // FLASH_MAIN_BASE
  uint32_t size;  // bytes covered by the regions
  uint32_t region_count;
  std::array<flash_region, FLASH_MAX_REGIONS> regions;
};

// One erase unit: page (flash_type 1, 2) or sector (flash_type 3, 4).
struct flash_unit {
  uint32_t address;
  uint32_t size;
  uint32_t number;  // pages from 0 over both banks; sectors 0-11 then 12-23 in the second bank
  uint32_t bank;
};

// What a layout is built from: the values that identification produced (page size and flags
// corrected by the chip rules), and the chip's facts beside its record.
struct flash_layout_params {
  int32_t flash_type;
  uint32_t chip_id;
  uint32_t flash_size;  // bytes
  uint32_t page_size;   // the chip's page size as identified
  int32_t chip_flags;   // CHIP_FLAG_DUAL_BANK: the flash may have two banks
};

// The parameters from a chip's record: its page size and flags as the record gives them.
[[nodiscard]] flash_layout_params flash_layout_params_of(const chip_params *chip,
                                                         uint32_t flash_size);

using flash_layout_builder = int32_t (*)(flash_geometry *geometry, const flash_layout_params &p);

// Uniform pages of p.page_size. A dual-bank chip's flash has its second bank above the chip's
// bank size (chip_flash_facts), or from its middle when the facts give none.
[[nodiscard]] int32_t flash_layout_pages(flash_geometry *geometry, const flash_layout_params &p);
// Sectors: four small ones (chip_flash_facts; 16 KiB where the chip has no entry), one four
// times, then eight times their size, per bank; a dual-bank chip's second bank starts at its
// bank size and has the same layout.
[[nodiscard]] int32_t flash_layout_sectors(flash_geometry *geometry, const flash_layout_params &p);

// Pages of the L4, G0, G4 and WB/WL parts: a dual-bank chip has two equal banks while its page
// is the record's (the G47x/G48x with DBANK clear have pages twice that size and one bank).
[[nodiscard]] int32_t flash_layout_l4_pages(flash_geometry *geometry, const flash_layout_params &p);
// H7 sectors of p.page_size: a dual-bank chip of 2 MiB has two banks of 1 MiB, the second at
// 0x08100000; a smaller flash is laid out as one bank, 1 MiB at most.
[[nodiscard]] int32_t flash_layout_h7_sectors(flash_geometry *geometry,
                                              const flash_layout_params &p);

// Runs a builder: 0 with the layout, or -1 with *geometry cleared for a size of 0, not a
// whole number of units, or larger than the chip holds (and for a null builder).
[[nodiscard]] int32_t flash_geometry_build(flash_geometry *geometry, flash_layout_builder build,
                                           const flash_layout_params &p);

// Number of erase units.
[[nodiscard]] uint32_t flash_unit_count(const flash_geometry *geometry);

// The unit that holds `address`; -1 outside the flash.
[[nodiscard]] int32_t flash_unit_at(const flash_geometry *geometry, uint32_t address,
                                    flash_unit *unit);

// The unit with a page or sector number; -1 for a number past the last unit.
[[nodiscard]] int32_t flash_unit_by_number(const flash_geometry *geometry, uint32_t number,
                                           flash_unit *unit);

// The SNB field value (unshifted) that selects a sector in CR of flash_type 3 and 4.
[[nodiscard]] uint32_t flash_f4_snb(const flash_unit &sector);

// The sector that an SNB field value selects; -1 when it selects none of the chip's.
[[nodiscard]] int32_t flash_f4_sector_from_snb(const flash_geometry *geometry, uint32_t snb,
                                               flash_unit *sector);

// A unit's index among the units of its bank (page or sector number within the bank).
[[nodiscard]] uint32_t flash_unit_index_in_bank(const flash_geometry *geometry,
                                                const flash_unit &unit);
// The unit at an index within a bank; -1 when the bank has none there.
[[nodiscard]] int32_t flash_unit_in_bank(const flash_geometry *geometry, uint32_t bank,
                                         uint32_t index, flash_unit *unit);
// 1, or 2 for a flash of two banks.
[[nodiscard]] uint32_t flash_bank_count(const flash_geometry *geometry);
