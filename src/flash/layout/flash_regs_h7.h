// SPDX-License-Identifier: MIT
// The flash controller of the H7 parts (flash_type 10), as the host tools and the emulated
// chips both see it: one register block at 0x52002000 with the second bank's registers at
// +0x100, a write buffer of one flash word (256 bits, 128 on the H7Ax/H7Bx) that programs when
// full or when FW forces it, sectors erased with SER and the sector number, banks with BER,
// error flags cleared through CCR.
#pragma once

#include <cstdint>

inline constexpr uint32_t FLASH_H7_REGS = 0x52002000;
inline constexpr uint32_t FLASH_H7_BANK2_OFFSET = 0x100;

inline constexpr uint32_t FLASH_H7_ACR = 0x00;
inline constexpr uint32_t FLASH_H7_KEYR = 0x04;  // FLASH_KEY1, FLASH_KEY2; KEYR2 at +0x100
inline constexpr uint32_t FLASH_H7_OPTKEYR = 0x08;
inline constexpr uint32_t FLASH_H7_CR = 0x0C;
inline constexpr uint32_t FLASH_H7_SR = 0x10;
inline constexpr uint32_t FLASH_H7_CCR = 0x14;
inline constexpr uint32_t FLASH_H7_OPTCR = 0x18;
inline constexpr uint32_t FLASH_H7_OPTSR_CUR = 0x1C;
inline constexpr uint32_t FLASH_H7_OPTSR_PRG = 0x20;
inline constexpr uint32_t FLASH_H7_OPTCCR = 0x24;
inline constexpr uint32_t FLASH_H7_WPSN_CUR = 0x38;  // one bit per sector (group), 0 = protected
inline constexpr uint32_t FLASH_H7_WPSN_PRG = 0x3C;
inline constexpr uint32_t FLASH_H7_OPTION_END = 0x48;  // OPTSR_CUR up to BOOT_PRGR

inline constexpr uint32_t FLASH_H7_OPTKEY1 = 0x08192A3B;
inline constexpr uint32_t FLASH_H7_OPTKEY2 = 0x4C5D6E7F;

inline constexpr uint32_t FLASH_H7_SR_BSY = 1u << 0;
inline constexpr uint32_t FLASH_H7_SR_WBNE = 1u << 1;
inline constexpr uint32_t FLASH_H7_SR_QW = 1u << 2;
inline constexpr uint32_t FLASH_H7_SR_EOP = 1u << 16;
inline constexpr uint32_t FLASH_H7_SR_WRPERR = 1u << 17;
inline constexpr uint32_t FLASH_H7_SR_PGSERR = 1u << 18;
inline constexpr uint32_t FLASH_H7_SR_STRBERR = 1u << 19;
inline constexpr uint32_t FLASH_H7_SR_INCERR = 1u << 21;
inline constexpr uint32_t FLASH_H7_SR_OPERR = 1u << 22;
inline constexpr uint32_t FLASH_H7_SR_ERRORS = FLASH_H7_SR_WRPERR | FLASH_H7_SR_PGSERR |
                                               FLASH_H7_SR_STRBERR | FLASH_H7_SR_INCERR |
                                               FLASH_H7_SR_OPERR;

// CR of the H74x/H75x and H72x/H73x; the H7Ax/H7Bx move FW, START and the sector number.
inline constexpr uint32_t FLASH_H7_CR_LOCK = 1u << 0;
inline constexpr uint32_t FLASH_H7_CR_PG = 1u << 1;
inline constexpr uint32_t FLASH_H7_CR_SER = 1u << 2;
inline constexpr uint32_t FLASH_H7_CR_BER = 1u << 3;
inline constexpr uint32_t FLASH_H7_CR_PSIZE_SHIFT = 4;
inline constexpr uint32_t FLASH_H7_CR_PSIZE_MASK = 3u << FLASH_H7_CR_PSIZE_SHIFT;
inline constexpr uint32_t FLASH_H7_CR_FW = 1u << 6;
inline constexpr uint32_t FLASH_H7_CR_START = 1u << 7;
inline constexpr uint32_t FLASH_H7_CR_SNB_SHIFT = 8;
inline constexpr uint32_t FLASH_H7_CR_SNB_MASK = 0x7u << FLASH_H7_CR_SNB_SHIFT;
inline constexpr uint32_t FLASH_H7AB_CR_FW = 1u << 4;
inline constexpr uint32_t FLASH_H7AB_CR_START = 1u << 5;
inline constexpr uint32_t FLASH_H7AB_CR_SSN_SHIFT = 6;
inline constexpr uint32_t FLASH_H7AB_CR_SSN_MASK = 0x7Fu << FLASH_H7AB_CR_SSN_SHIFT;

inline constexpr uint32_t FLASH_H7_OPTCR_OPTLOCK = 1u << 0;
inline constexpr uint32_t FLASH_H7_OPTCR_OPTSTART = 1u << 1;
inline constexpr uint32_t FLASH_H7_OPTSR_OPT_BUSY = 1u << 0;
inline constexpr uint32_t FLASH_H7_OPTSR_RDP_SHIFT = 8;  // 0xAA level 0, 0xCC level 2

// The parts whose flash word is 128 bits and whose CR has the second layout.
inline constexpr uint32_t FLASH_H7AB_CHIP_ID = 0x480;

[[nodiscard]] inline constexpr uint32_t flash_h7_word_bytes(uint32_t chip_id) {
  return chip_id == FLASH_H7AB_CHIP_ID ? 16 : 32;
}
