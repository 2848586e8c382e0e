// SPDX-License-Identifier: MIT
// The choice of a flash controller model by flash type, and the timing option.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "flash_controller.h"

const emu_flash_controller_ops *emu_flash_controller_for(int32_t flash_type) {
  switch (flash_type) {
    case FLASH_TYPE_F0_F1_F3:
    case FLASH_TYPE_F1_XL: return &emu_flash_f1_ops;
    case FLASH_TYPE_F2_F4_F7:
    case FLASH_TYPE_F76_F77: return &emu_flash_f4_ops;
    case FLASH_TYPE_L4:
    case FLASH_TYPE_G0:
    case FLASH_TYPE_G4: return &emu_flash_l4_ops;
    case FLASH_TYPE_WB_WL: return &emu_flash_wb_ops;
    case FLASH_TYPE_H7: return &emu_flash_h7_ops;
    default: return nullptr;
  }
}

int32_t emu_flash_parse_timing(const char *text, double *scale) {
  if (text == nullptr) return -1;
  if (std::strcmp(text, "instant") == 0 || std::strcmp(text, "real") == 0) {
    *scale = text[0] == 'r' ? 1 : 0;
    return 0;
  }
  // A plain decimal number: no sign, blanks, hex, "inf" or "nan".
  if (std::strspn(text, "0123456789.") != std::strlen(text) || *text == '\0') return -1;
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value > 1000) return -1;
  *scale = value;
  return 0;
}
