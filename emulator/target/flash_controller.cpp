// SPDX-License-Identifier: MIT
// The emulator's flash family table, and the timing option.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "flash_controller.h"

namespace {

// Ties each flash type to a controller model, a layout builder and an erased byte value, and turns
// a timing text into a scale factor. Both lookups read this one constant table, the ops lookup by
// way of the row lookup, so a type without a row gives null from either. Rows may share one ops
// table.
constexpr std::array<emu_flash_family, 10> FAMILIES = {{
    {FLASH_TYPE_F0_F1_F3, &emu_flash_f1_ops, flash_layout_pages, 0xFF},
    {FLASH_TYPE_F1_XL, &emu_flash_f1_ops, flash_layout_pages, 0xFF},
    {FLASH_TYPE_F2_F4_F7, &emu_flash_f4_ops, flash_layout_sectors, 0xFF},
    {FLASH_TYPE_F76_F77, &emu_flash_f4_ops, flash_layout_sectors, 0xFF},
    {FLASH_TYPE_L0_L1, &emu_flash_l0_ops, flash_layout_pages, 0x00},
    {FLASH_TYPE_L4, &emu_flash_l4_ops, flash_layout_l4_pages, 0xFF},
    {FLASH_TYPE_G0, &emu_flash_l4_ops, flash_layout_l4_pages, 0xFF},
    {FLASH_TYPE_G4, &emu_flash_l4_ops, flash_layout_l4_pages, 0xFF},
    {FLASH_TYPE_WB_WL, &emu_flash_l4_ops, flash_layout_l4_pages, 0xFF},
    {FLASH_TYPE_H7, &emu_flash_h7_ops, flash_layout_h7_sectors, 0xFF},
}};

}  // namespace

const emu_flash_family *emu_flash_family_for(int32_t flash_type) {
  for (const emu_flash_family &f : FAMILIES) {
    if (f.flash_type == flash_type) return &f;
  }
  return nullptr;
}

const emu_flash_controller_ops *emu_flash_controller_for(int32_t flash_type) {
  const emu_flash_family *family = emu_flash_family_for(flash_type);
  return family != nullptr ? family->ops : nullptr;
}

int32_t emu_flash_parse_timing(const char *text, double *scale) {
  if (text == nullptr) return -1;
  // The two words are matched first, because the digit check below refuses letters.
  if (std::strcmp(text, "instant") == 0 || std::strcmp(text, "real") == 0) {
    *scale = text[0] == 'r' ? 1 : 0;
    return 0;
  }
  // A plain decimal number: no sign, blanks, hex, "inf" or "nan".
  if (std::strspn(text, "0123456789.") != std::strlen(text) || *text == '\0') return -1;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // refuse a good number.
  errno = 0;
  const double value = std::strtod(text, &end);
  // The character check lets "1.2.3" and "." through; strtod stops at the second point or converts
  // nothing, so *end is not the terminator. 1000 itself is accepted, and *scale stays untouched on
  // failure.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value > 1000) return -1;
  *scale = value;
  return 0;
}
