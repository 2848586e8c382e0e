// SPDX-License-Identifier: MIT
#include "chipid.h"

#include <cstring>

#include "corvek.h"

// One row per chip family: id, name, flash controller, flash-size field address, page size,
// SRAM size, system memory base and size, option bytes base and size, flags, list link.
// Rows of one family differ where the chips do; the last row catches id 0.
// clang-format off
const std::array<chip_params, BUILTIN_CHIP_COUNT> builtin_chip_params = {{
    {0x451, "F76x/F77x", FLASH_TYPE_F76_F77, 0x1ff0f442, 0x800, 0x80000, 0x200000, 0xedc0, 0x1fff0000, 0x20, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x449, "F74x/F75x", FLASH_TYPE_F2_F4_F7, 0x1ff0f442, 0x800, 0x50000, 0x100000, 0xedc0, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x452, "F72x/F73x", FLASH_TYPE_F2_F4_F7, 0x1ff07a22, 0x800, 0x40000, 0x100000, 0xedc0, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x410, "F1xx Medium-density", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x400, 0x5000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x411, "F2xx", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x20000, 0x20000, 0x1fff0000, 0x7800, 0x1fffc000, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x412, "F1 Low-density device", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x400, 0x2800, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x413, "F4x5/F4x7", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x30000, 0x1fff0000, 0x7800, 0x40023c14, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x434, "F46x/F47x", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x40000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x419, "F42x/F43x", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x40000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x423, "F401xB/C", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x10000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x431, "F411xC/E", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x20000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x433, "F401xD/E", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x18000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x414, "F1xx High-density", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x800, 0x10000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x416, "L1xx Cat.1", FLASH_TYPE_L0_L1, 0x1ff8004c, 0x100, 0x4000, 0x1ff00000, 0x1000, 0x1ff80000, 0x8, CHIP_FLAG_SWO, nullptr},
    {0x429, "L1xx Cat.2", FLASH_TYPE_L0_L1, 0x1ff8004c, 0x100, 0x8000, 0x1ff00000, 0x1000, 0x1ff80000, 0x8, CHIP_FLAG_SWO, nullptr},
    {0x427, "L1xx Cat.3", FLASH_TYPE_L0_L1, 0x1ff800cc, 0x100, 0x8000, 0x1ff00000, 0x1000, 0x1ff80000, 0x8, CHIP_FLAG_SWO, nullptr},
    {0x436, "L1xx Cat.4", FLASH_TYPE_L0_L1, 0x1ff800cc, 0x100, 0xc000, 0x1ff00000, 0x1000, 0x1ff80000, 0x8, CHIP_FLAG_SWO, nullptr},
    {0x437, "L1xx Cat.5", FLASH_TYPE_L0_L1, 0x1ff800cc, 0x100, 0x14000, 0x1ff00000, 0x1000, 0x1ff80000, 0x8, CHIP_FLAG_SWO, nullptr},
    {0x418, "F1xx CL", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x800, 0x10000, 0x1fffb000, 0x4800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x420, "F1xx Value Line", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x400, 0x2000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x421, "F446", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x20000, 0x20000, 0x1fff0000, 0x7800, 0x1fffc000, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x458, "F410", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x8000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x422, "F302/F303/F358", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0xa000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x432, "F37x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0xa000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x428, "F1xx High-density value line", FLASH_TYPE_F0_F1_F3, 0x1ffff7e0, 0x800, 0x8000, 0x1ffff000, 0x800, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x430, "F1xx XL-density", FLASH_TYPE_F1_XL, 0x1ffff7e0, 0x800, 0x18000, 0x1fffe000, 0x1800, 0x0, 0x0, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x448, "F07x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0x4000, 0x1fffc800, 0x3000, 0x1ffff800, 0x10, 0, nullptr},
    {0x440, "F05x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x400, 0x2000, 0x1fffec00, 0xc00, 0x1ffff800, 0x10, 0, nullptr},
    {0x441, "F412", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x40000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x463, "F413/F423", FLASH_TYPE_F2_F4_F7, 0x1fff7a22, 0x4000, 0x50000, 0x1fff0000, 0x7800, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x442, "F09x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0x8000, 0x1fffd800, 0x2000, 0x1ffff800, 0x10, 0, nullptr},
    {0x445, "F04x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x400, 0x1800, 0x1fffec00, 0xc00, 0x1ffff800, 0x10, 0, nullptr},
    {0x444, "F03x", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x400, 0x1000, 0x1fffec00, 0xc00, 0x1ffff800, 0x10, 0, nullptr},
    {0x439, "F301/F302/F318", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0xa000, 0x1fffd800, 0x2000, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x417, "L0xx Cat.3", FLASH_TYPE_L0_L1, 0x1ff8007c, 0x80, 0x2000, 0x1ff00000, 0x1000, 0x1ff80000, 0x14, 0, nullptr},
    {0x447, "L0xx Cat.5", FLASH_TYPE_L0_L1, 0x1ff8007c, 0x80, 0x5000, 0x1ff00000, 0x2000, 0x1ff80000, 0x14, CHIP_FLAG_DUAL_BANK, nullptr},
    {0x425, "L0xx Cat.2", FLASH_TYPE_L0_L1, 0x1ff8007c, 0x80, 0x2000, 0x1ff00000, 0x1000, 0x1ff80000, 0x14, 0, nullptr},
    {0x438, "F303/F328/F334", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0x3000, 0x1fffd800, 0x2000, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x446, "F303 high density", FLASH_TYPE_F0_F1_F3, 0x1ffff7cc, 0x800, 0x10000, 0x1fffd800, 0x2000, 0x1ffff800, 0x10, CHIP_FLAG_SWO, nullptr},
    {0x415, "L47x/L48x", FLASH_TYPE_L4, 0x1fff75e0, 0x800, 0x18000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x470, "L4Rx", FLASH_TYPE_L4, 0x1fff75e0, 0x1000, 0xa0000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x471, "L4Px", FLASH_TYPE_L4, 0x1fff75e0, 0x1000, 0xa0000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x464, "L41x/L42x", FLASH_TYPE_L4, 0x1fff75e0, 0x800, 0xa000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x435, "L43x/L44x", FLASH_TYPE_L4, 0x1fff75e0, 0x800, 0xc000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x461, "L496x/L4A6x", FLASH_TYPE_L4, 0x1fff75e0, 0x800, 0x40000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x462, "L45x/46x", FLASH_TYPE_L4, 0x1fff75e0, 0x800, 0x20000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x457, "L01x/L02x", FLASH_TYPE_L0_L1, 0x1ff8007c, 0x80, 0x2000, 0x1ff00000, 0x2000, 0x1ff80000, 0x14, 0, nullptr},
    {0x466, "G03x/G04x", FLASH_TYPE_G0, 0x1fff75e0, 0x800, 0x2000, 0x1fff0000, 0x2000, 0x1fff7800, 0x4, 0, nullptr},
    {0x460, "G07x/G08x", FLASH_TYPE_G0, 0x1fff75e0, 0x800, 0x9000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, 0, nullptr},
    {0x467, "G0Bx/G0Cx", FLASH_TYPE_G0, 0x1fff75e0, 0x800, 0x9000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, CHIP_FLAG_DUAL_BANK, nullptr},
    {0x456, "G05x/G06x", FLASH_TYPE_G0, 0x1fff75e0, 0x800, 0x9000, 0x1fff0000, 0x7000, 0x1fff7800, 0x4, 0, nullptr},
    {0x468, "G43x/G44x", FLASH_TYPE_G4, 0x1fff75e0, 0x800, 0x8000, 0x1fff0000, 0x7000, 0x1ffff800, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x469, "G47x/G48x", FLASH_TYPE_G4, 0x1fff75e0, 0x800, 0x20000, 0x1fff0000, 0x7000, 0x1ffff800, 0x4, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x479, "G49x/G4Ax", FLASH_TYPE_G4, 0x1fff75e0, 0x800, 0x1c000, 0x1fff0000, 0x7000, 0x1ffff800, 0x4, CHIP_FLAG_SWO, nullptr},
    {0x495, "WB5x/3x", FLASH_TYPE_WB_WL, 0x1fff75e0, 0x1000, 0x40000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x497, "WLEx", FLASH_TYPE_WB_WL, 0x1fff75e0, 0x800, 0x10000, 0x1fff0000, 0x7000, 0x0, 0x0, CHIP_FLAG_SWO, nullptr},
    {0x450, "H74x/H75x", FLASH_TYPE_H7, 0x1ff1e880, 0x20000, 0x20000, 0x1ff00000, 0x20000, 0x5200201c, 0x2c, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x480, "H7Ax/H7Bx", FLASH_TYPE_H7, 0x8fff80c, 0x2000, 0x20000, 0x1ff00000, 0x20000, 0x5200201c, 0x2c, CHIP_FLAG_DUAL_BANK | CHIP_FLAG_SWO, nullptr},
    {0x483, "H72x/H73x", FLASH_TYPE_H7, 0x1ff1e880, 0x20000, 0x20000, 0x1ff00000, 0x20000, 0x5200201c, 0x2c, CHIP_FLAG_SWO, nullptr},
    {0x0, "unknown device", FLASH_TYPE_UNKNOWN, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0, nullptr},
}};
// clang-format on

chip_params *added_chip_params = nullptr;

namespace {

// Both units are uint32_t, so every product in the table below is computed in 32 bits and fits
// easily: the largest bank there, 2 * MIB, is 0x200000.
constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * KIB;

// Flash facts beyond the records: chip id, small sector, bank size, register block, flags.
constexpr std::array<chip_flash_facts, 21> CHIP_FLASH_FACTS = {{
    {0x430, 0, 512 * KIB, 0, 0},                         // F1 XL: the second bank from 512 KiB
    {0x411, 16 * KIB, MIB, 0, 0},                        // F2xx
    {0x413, 16 * KIB, MIB, 0, 0},                        // F4x5/F4x7
    {0x419, 16 * KIB, MIB, 0, CHIP_FLASH_OPTCR1},        // F42x/F43x: 2 MiB parts have two banks
    {0x434, 16 * KIB, MIB, 0, CHIP_FLASH_OPTCR1},        // F46x/F47x
    {0x423, 16 * KIB, 256 * KIB, 0, 0},                  // F401xB/C
    {0x433, 16 * KIB, 512 * KIB, 0, 0},                  // F401xD/E
    {0x431, 16 * KIB, 512 * KIB, 0, 0},                  // F411xC/E
    {0x458, 16 * KIB, 128 * KIB, 0, 0},                  // F410
    {0x421, 16 * KIB, 512 * KIB, 0, 0},                  // F446
    {0x441, 16 * KIB, MIB, 0, 0},                        // F412
    {0x463, 16 * KIB, MIB + 512 * KIB, 0, 0},            // F413/F423: 16 sectors
    {0x452, 16 * KIB, 512 * KIB, 0, CHIP_FLASH_OPTCR1},  // F72x/F73x
    {0x449, 32 * KIB, MIB, 0, CHIP_FLASH_OPTCR1},        // F74x/F75x
    // F76x/F77x: dual-bank capable, laid out in the single-bank mode they leave the factory in.
    {0x451, 32 * KIB, 2 * MIB, 0, CHIP_FLASH_OPTCR1},
    // L0: the PECR controller at 0x40022000 (the L1's sits at the family's 0x40023C00); the
    // Cat.5 parts split into halves.
    {0x417, 0, 0, 0x40022000, 0},
    {0x425, 0, 0, 0x40022000, 0},
    {0x447, 0, 0, 0x40022000, 0},
    {0x457, 0, 0, 0x40022000, 0},
    // WB/WL: the L4-like controller at 0x58004000.
    {0x495, 0, 0, 0x58004000, 0},
    {0x497, 0, 0, 0x58004000, 0},
}};

}  // namespace

// Looks a chip up in the short table of extra flash facts by a linear scan. The table covers only
// some of the chips in builtin_chip_params, so a known chip can still have no entry: 0x410 has a
// record and yields null here.
const chip_flash_facts *find_chip_flash_facts(uint32_t chip_id) {
  // The loop variable has to be a reference. The function hands out the address of the row, and
  // the address of a loop copy would dangle as soon as the function returned.
  for (const chip_flash_facts &f : CHIP_FLASH_FACTS) {
    if (f.chip_id == chip_id) return &f;
  }
  // Null means that there is nothing to add to the chip's record; it does not mean that the chip
  // is unknown. Callers must test for it before they read a field.
  return nullptr;
}

// Names the option word that decides a chip's page size, or 0 when the record's page size stands
// as it is. Only 0x469 has such a word. chip_page_size uses the same 0 as its test, so another
// chip added here also gets the doubling rule there.
uint32_t chip_page_option_address(uint32_t chip_id) {
  return chip_id == 0x469 ? CHIP_G4_OPTION_WORD : 0;
}

// Settles the page size from the record and, for a chip whose pages depend on its bank mode, from
// the option word. The caller reads that word from chip_page_option_address first and passes it
// in; this function touches no hardware.
uint32_t chip_page_size(uint32_t chip_id, uint32_t record_pagesize, bool read,
                        uint32_t option_word) {
  // With read false the option word is not looked at, so its value does not matter and the
  // record's size is the fallback. The same holds for each chip without such a word.
  if (chip_page_option_address(chip_id) == 0 || !read) return record_pagesize;
  // A clear DBANK bit means single-bank mode, where a page is twice as large. For 0x469 the record
  // holds 0x800, so a clear bit gives 0x1000 and a set bit leaves 0x800.
  return (option_word & CHIP_G4_OPTION_DBANK) == 0 ? 2 * record_pagesize : record_pagesize;
}

namespace {

// Compares two strings that may be null. Null equals only null, so a null text and an empty one
// count as different.
bool same_text(const char *a, const char *b) {
  // strcmp must not be given a null pointer, so this test comes first. Once one side is known to
  // be null, a == b is true only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// Compares the record content; the list link is no part of it.
bool same_content(const chip_params &a, const chip_params &b) {
  // The description is compared by its characters, since two records with the same wording may
  // hold it at different addresses. A field added to chip_params needs a term here too, or
  // find_chip_params will not report records that differ only in it.
  return a.chip_id == b.chip_id && same_text(a.description, b.description) &&
         a.flash_type == b.flash_type && a.flash_size_reg == b.flash_size_reg &&
         a.flash_pagesize == b.flash_pagesize && a.sram_size == b.sram_size &&
         a.bootrom_base == b.bootrom_base && a.bootrom_size == b.bootrom_size &&
         a.option_base == b.option_base && a.option_size == b.option_size && a.flags == b.flags;
}

// Walks the linked list that starts at added_chip_params. The first record with the id wins, so a
// later one with the same id is never reached. An empty list has a null head and falls straight
// through to null.
const chip_params *find_added(uint32_t chip_id) {
  for (const chip_params *p = added_chip_params; p != nullptr; p = p->next) {
    if (p->chip_id == chip_id) return p;
  }
  return nullptr;
}

// Scans the built-in table and returns a pointer into it, or null. The "unknown device" row is
// matched like the others, by its id 0 alone: an unlisted id such as 0x999 gives null, not that
// row.
const chip_params *find_builtin(uint32_t chip_id) {
  for (const chip_params &p : builtin_chip_params) {
    if (p.chip_id == chip_id) return &p;
  }
  return nullptr;
}

// Printing a null pointer with %s is undefined, so a record without a description is printed with
// an empty one.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

// Decides by flash controller type first, and by chip id only where one controller type spans
// families that differ.
bool chip_flash_at_zero(const chip_params &chip) {
  switch (chip.flash_type) {
    // This controller type is shared by F2, F4 and some F7 chips, so the type alone cannot decide.
    // 0x413 gives true, while 0x449 and 0x452 give false.
    case FLASH_TYPE_F2_F4_F7: return chip.chip_id != 0x449 && chip.chip_id != 0x452;  // F7s
    case FLASH_TYPE_F76_F77:
    case FLASH_TYPE_H7:
    case FLASH_TYPE_UNKNOWN: return false;
    // Any controller type not named above gives true. A new type whose chips differ needs its own
    // case, because nothing here will flag that it is missing.
    default: return true;
  }
}

// Finds the record for an id, letting an added record override the built-in one. Null comes back
// only when neither source has the id. The result points into the list or the table, so the caller
// must not free it.
const chip_params *find_chip_params(uint32_t chip_id) {
  const chip_params *added = find_added(chip_id);
  const chip_params *builtin = find_builtin(chip_id);
  if (added == nullptr) return builtin;
  // An override that changes something is shown on stderr, built-in record first. An identical
  // copy, or an added chip with no built-in row, stays silent. The check runs on each lookup, so a
  // differing record is printed again every time its id is asked for.
  if (builtin != nullptr && !same_content(*builtin, *added)) {
    fputs("---------- old ------------\n", stderr);
    print_chip_params(stderr, builtin);
    fputs("---------- new ------------\n", stderr);
    print_chip_params(stderr, added);
  }
  // The added record is returned whole. Fields are not merged, so one left at zero in it is not
  // filled in from the built-in row.
  return added;
}

// Writes one record as "key value" lines under a # heading. params is dereferenced at once and
// must not be null; a null description is allowed.
void print_chip_params(FILE *out, const chip_params *params) {
  const char *description = text_or_empty(params->description);
  fprintf(out, "# Chip-ID file for %s\n", description);
  fprintf(out, "#\n");
  fprintf(out, "chip_id 0x%x\n", params->chip_id);
  fprintf(out, "description %s\n", description);
  fprintf(out, "flash_type  %d\n", params->flash_type);
  fprintf(out, "flash_pagesize 0x%x\n", params->flash_pagesize);
  fprintf(out, "sram_size 0x%x\n", params->sram_size);
  fprintf(out, "bootrom_base 0x%x\n", params->bootrom_base);
  fprintf(out, "bootrom_size 0x%x\n", params->bootrom_size);
  fprintf(out, "option_base 0x%x\n", params->option_base);
  fprintf(out, "option_size 0x%x\n", params->option_size);
  // The second newline leaves a blank line after the record, which keeps records apart when
  // several go to the same stream, as in find_chip_params.
  fprintf(out, "flags %d\n\n", params->flags);
}

// Picks where the device id word is to be read, from the core's part number and the debug port's
// id. It only chooses an address; the word read there then goes to chip_id_from_device_id.
uint32_t chip_device_id_address(uint32_t cpuid_part, uint32_t dp_id) {
  const bool m7_dp = dp_id == CHIP_M7_DP_ID || dp_id == CHIP_M7_DP_ID_ALT;
  // Both conditions must hold. A Cortex-M7 behind a debug port with another id passes the tests
  // below as well and ends at the default address.
  if (m7_dp && cpuid_part == CORTEX_M7_PART) return CHIP_DEVICE_ID_ADDR_M7_DP;
  if (cpuid_part == CORTEX_M0_PART || cpuid_part == CORTEX_M0PLUS_PART)
    return CHIP_DEVICE_ID_ADDR_M0;
  if (cpuid_part == CORTEX_M33_PART) return CHIP_DEVICE_ID_ADDR_M33;
  return CHIP_DEVICE_ID_ADDR;
}

// Cuts the chip id out of the device id word, dropping the bits outside CHIP_ID_MASK, and corrects
// one ambiguous id with the help of the core type.
uint32_t chip_id_from_device_id(uint32_t device_id_word, uint32_t cpuid_part) {
  const uint32_t id = device_id_word & CHIP_ID_MASK;
  // Early F4 parts report 0x411, the id of the F2. The F2 has a Cortex-M3, so 0x411 on a Cortex-M4
  // must be an F4 and becomes 0x413. Without this the F2 record would be used, with 0x20000 bytes
  // of SRAM instead of 0x30000.
  return id == 0x411 && cpuid_part == CORTEX_M4_PART ? 0x413 : id;
}

// Turns the value of the chip's flash-size field into bytes. For most chips the field counts KiB,
// but some L1 and F1 chips need their own reading.
uint32_t chip_flash_size(uint32_t chip_id, uint32_t field) {
  constexpr uint32_t KIB = 1024;
  switch (chip_id) {
    case 0x416:
    case 0x420:
    // For these three ids a field of 0 stands for 128 KiB, so the result is 0x20000 rather than an
    // empty flash. Any other value counts KiB: 64 gives 0x10000.
    case 0x427: return field == 0 ? 128 * KIB : field * KIB;
    case 0x429:  // only the low byte is valid
      // A field of 0xFF80 is cut to 0x80, which gives 128 KiB. Unmasked, it would come out as
      // nearly 64 MiB.
      return (field & 0xFF) * KIB;
    // Here the field is a code and not a size: 0 means 384 KiB and any other value 256 KiB.
    case 0x436: return field == 0 ? 384 * KIB : 256 * KIB;
    // A field of 0x200 gives 0x80000 bytes, and 0 gives 0. The whole field is multiplied, so the
    // caller must pass only the field's own bits; a 16-bit value cannot overflow, as 0xFFFF gives
    // 0x3FFFC00.
    default: return field * KIB;
  }
}
