// SPDX-License-Identifier: MIT
// Chip-ID database: device id -> chip family record (flash controller, geometry), and the
// rules that tell where a chip keeps its device id and what its flash-size field means. The
// library's identification and the emulated target both use these rules.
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

// Bits of chip_params::flags.
inline constexpr int32_t CHIP_FLAG_DUAL_BANK = 1 << 0;  // the flash is split into two banks
// The chip's core is an ARMv7-M or later one with a trace output (every family of the table
// but the Cortex-M0/M0+ ones). Carried into the handle; nothing in this library reads it.
inline constexpr int32_t CHIP_FLAG_SWO = 1 << 1;

struct chip_params {
  uint32_t chip_id;
  const char *description;
  int32_t flash_type;
  uint32_t flash_size_reg;  // address of the 16-bit flash-size field (chip_flash_size_field)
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

// Head of the list of added records, searched before the built-in table. Empty at start,
// and nothing in this tree adds to it: it is kept for a program that reads chip-ID files and
// links its records here (the list and its records must outlive every lookup).
extern chip_params *added_chip_params;

// The record for an id (added list first), or null. When an added record and a built-in
// record of that id differ, dumps both to stderr ("old" = built-in, "new" = added).
[[nodiscard]] const chip_params *find_chip_params(uint32_t chip_id);

// Writes the record in the chip-ID file format.
void print_chip_params(FILE *out, const chip_params *params);

// ---------------------------------------------------------------------------------------------
// Where a chip keeps its device-id register, by core. The low 12 bits of its word are the
// chip id.
inline constexpr uint32_t CHIP_DEVICE_ID_ADDR = 0xE0042000;      // DBGMCU of M3/M4/M7 chips
inline constexpr uint32_t CHIP_DEVICE_ID_ADDR_M0 = 0x40015800;   // Cortex-M0 and M0+ chips
inline constexpr uint32_t CHIP_DEVICE_ID_ADDR_M33 = 0xE0044000;  // Cortex-M33 chips
// The Cortex-M7 of the chips behind these two debug-port ids keeps it at 0x5C001000.
inline constexpr uint32_t CHIP_DEVICE_ID_ADDR_M7_DP = 0x5C001000;
inline constexpr uint32_t CHIP_M7_DP_ID = 0x6BA02477;
inline constexpr uint32_t CHIP_M7_DP_ID_ALT = 0x6BA00477;
inline constexpr uint32_t CHIP_ID_MASK = 0xFFF;

// Whether the chip's boot memory at address 0 is its main flash after a reset with the
// default boot configuration: the F0/F1/F3, F2/F4, L0/L1, L4, G0/G4 and WB/WL alias it
// there; the F7 and H7 have the core's ITCM RAM at 0 and boot from an address in their
// option bytes.
[[nodiscard]] bool chip_flash_at_zero(const chip_params &chip);

// The device-id register's address for a core (CPUID part number, bits 15-4) behind a debug
// port (the adapter's core id).
[[nodiscard]] uint32_t chip_device_id_address(uint32_t cpuid_part, uint32_t dp_id);

// The chip id that the lookup takes for a device-id word read on a core: early F4 silicon on
// its Cortex-M4 reports the F2's id 0x411, which stands for 0x413.
[[nodiscard]] uint32_t chip_id_from_device_id(uint32_t device_id_word, uint32_t cpuid_part);

// The 16-bit flash-size field sits in the aligned word at flash_size_reg & ~3: in its upper
// half when bit 1 of flash_size_reg is set, else in its lower half.
[[nodiscard]] inline constexpr uint32_t chip_flash_size_word_address(uint32_t flash_size_reg) {
  return flash_size_reg & ~3u;
}
[[nodiscard]] inline constexpr uint32_t chip_flash_size_field(uint32_t flash_size_reg,
                                                              uint32_t word) {
  return (flash_size_reg & 2u) != 0 ? word >> 16 : word & 0xFFFF;
}
// The aligned word that holds a field (the other half 0), as the chip shows it.
[[nodiscard]] inline constexpr uint32_t chip_flash_size_word(uint32_t flash_size_reg,
                                                             uint16_t field) {
  return (flash_size_reg & 2u) != 0 ? uint32_t{field} << 16 : field;
}

// ---------------------------------------------------------------------------------------------
// Facts of a chip's flash beyond its record, kept in a table beside the chip rows. The flash
// families' layout builders and controllers read them here; a chip without an entry takes its
// family's usual values.
struct chip_flash_facts {
  uint32_t chip_id;
  // Sector-erased parts: the size of the first four sectors (the fifth is four times, the rest
  // eight times as large); 0 for page-erased parts.
  uint32_t small_sector;
  // The largest flash that one bank holds; on a chip flagged CHIP_FLAG_DUAL_BANK a larger
  // flash has its second bank from there. 0: a dual-bank flash splits into two halves.
  uint32_t bank_size;
  // The flash controller's register block where the chip has it elsewhere than its family's
  // usual one; 0 otherwise.
  uint32_t flash_regs;
  int32_t flags;  // CHIP_FLASH_*
};

// Bits of chip_flash_facts::flags.
inline constexpr int32_t CHIP_FLASH_OPTCR1 = 1 << 0;  // the sector controller has OPTCR1

// The chip's entry, or null.
[[nodiscard]] const chip_flash_facts *find_chip_flash_facts(uint32_t chip_id);

// The flash word whose bit 22 (DBANK) tells the G47x/G48x's page size: clear, the flash is one
// bank of double pages.
inline constexpr uint32_t CHIP_G4_OPTION_WORD = 0x40022020;
inline constexpr uint32_t CHIP_G4_OPTION_DBANK = 1u << 22;

// The address of the word that decides a chip's page size (read by identification), or 0
// when the record's page size holds.
[[nodiscard]] uint32_t chip_page_option_address(uint32_t chip_id);
// The page size of a chip whose record gives record_pagesize, when the word at
// chip_page_option_address read as option_word (read false: it could not be read).
[[nodiscard]] uint32_t chip_page_size(uint32_t chip_id, uint32_t record_pagesize, bool read,
                                      uint32_t option_word);

// The flash size in bytes that a chip's flash-size field (in KiB) stands for. Most chips
// report it as it is; these do not:
//   0x416, 0x420, 0x427  a field of 0 means 128 KiB
//   0x429                only the low 8 bits count
//   0x436                a field of 0 means 384 KiB, any other 256 KiB
[[nodiscard]] uint32_t chip_flash_size(uint32_t chip_id, uint32_t field);
