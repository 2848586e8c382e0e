// SPDX-License-Identifier: MIT
// The flash controller of the L4, G0, G4 and WB/WL parts (flash_type 6 to 9), as the host
// tools and the emulated chips both see it: one register block (at 0x40022000, on WB/WL at
// 0x58004000), 64-bit double words programmed with PG, pages erased with PER and PNB (BKER
// names the bank on dual-bank parts), banks erased with MER1 and MER2.
#pragma once

#include <cstdint>

inline constexpr uint32_t FLASH_L4_REGS = 0x40022000;
inline constexpr uint32_t FLASH_WB_REGS = 0x58004000;

inline constexpr uint32_t FLASH_L4_ACR = 0x00;
inline constexpr uint32_t FLASH_L4_KEYR = 0x08;  // FLASH_KEY1, FLASH_KEY2
inline constexpr uint32_t FLASH_L4_OPTKEYR = 0x0C;
inline constexpr uint32_t FLASH_L4_SR = 0x10;
inline constexpr uint32_t FLASH_L4_CR = 0x14;
inline constexpr uint32_t FLASH_L4_ECCR = 0x18;
inline constexpr uint32_t FLASH_L4_OPTR = 0x20;
inline constexpr uint32_t FLASH_L4_WRP1AR = 0x2C;
inline constexpr uint32_t FLASH_L4_WRP1BR = 0x30;
inline constexpr uint32_t FLASH_L4_WRP2AR = 0x4C;
inline constexpr uint32_t FLASH_L4_WRP2BR = 0x50;

inline constexpr uint32_t FLASH_L4_OPTKEY1 = 0x08192A3B;
inline constexpr uint32_t FLASH_L4_OPTKEY2 = 0x4C5D6E7F;

inline constexpr uint32_t FLASH_L4_SR_EOP = 1u << 0;
inline constexpr uint32_t FLASH_L4_SR_OPERR = 1u << 1;
inline constexpr uint32_t FLASH_L4_SR_PROGERR = 1u << 3;
inline constexpr uint32_t FLASH_L4_SR_WRPERR = 1u << 4;
inline constexpr uint32_t FLASH_L4_SR_PGAERR = 1u << 5;
inline constexpr uint32_t FLASH_L4_SR_SIZERR = 1u << 6;
inline constexpr uint32_t FLASH_L4_SR_PGSERR = 1u << 7;
inline constexpr uint32_t FLASH_L4_SR_MISERR = 1u << 8;
inline constexpr uint32_t FLASH_L4_SR_FASTERR = 1u << 9;
inline constexpr uint32_t FLASH_L4_SR_RDERR = 1u << 14;
inline constexpr uint32_t FLASH_L4_SR_OPTVERR = 1u << 15;
inline constexpr uint32_t FLASH_L4_SR_BSY = 1u << 16;     // BSY1 on G0
inline constexpr uint32_t FLASH_L4_SR_BSY2 = 1u << 17;    // G0 dual-bank parts: the second bank
inline constexpr uint32_t FLASH_L4_SR_CFGBSY = 1u << 18;  // G0 and WB/WL
inline constexpr uint32_t FLASH_L4_SR_ERRORS =
    FLASH_L4_SR_OPERR | FLASH_L4_SR_PROGERR | FLASH_L4_SR_WRPERR | FLASH_L4_SR_PGAERR |
    FLASH_L4_SR_SIZERR | FLASH_L4_SR_PGSERR | FLASH_L4_SR_MISERR | FLASH_L4_SR_FASTERR |
    FLASH_L4_SR_RDERR | FLASH_L4_SR_OPTVERR;

inline constexpr uint32_t FLASH_L4_CR_PG = 1u << 0;
inline constexpr uint32_t FLASH_L4_CR_PER = 1u << 1;
inline constexpr uint32_t FLASH_L4_CR_MER1 = 1u << 2;  // MER on the single-bank WB/WL
inline constexpr uint32_t FLASH_L4_CR_PNB_SHIFT = 3;
inline constexpr uint32_t FLASH_L4_CR_BKER = 1u << 11;  // L4, G4
inline constexpr uint32_t FLASH_G0_CR_BKER = 1u << 13;  // G0
inline constexpr uint32_t FLASH_L4_CR_MER2 = 1u << 15;
inline constexpr uint32_t FLASH_L4_CR_STRT = 1u << 16;
inline constexpr uint32_t FLASH_L4_CR_OPTSTRT = 1u << 17;
inline constexpr uint32_t FLASH_L4_CR_FSTPG = 1u << 18;
inline constexpr uint32_t FLASH_L4_CR_EOPIE = 1u << 24;
inline constexpr uint32_t FLASH_L4_CR_ERRIE = 1u << 25;
inline constexpr uint32_t FLASH_L4_CR_OBL_LAUNCH = 1u << 27;
inline constexpr uint32_t FLASH_L4_CR_OPTLOCK = 1u << 30;
inline constexpr uint32_t FLASH_L4_CR_LOCK = 1u << 31;

// The PNB field: 8 bits on L4, G4 and WB/WL, 10 bits on G0.
inline constexpr uint32_t FLASH_L4_CR_PNB_MASK = 0xFFu << FLASH_L4_CR_PNB_SHIFT;
inline constexpr uint32_t FLASH_G0_CR_PNB_MASK = 0x3FFu << FLASH_L4_CR_PNB_SHIFT;
// On the dual-bank G0 parts the second bank's pages are numbered from 256.
inline constexpr uint32_t FLASH_G0_BANK2_FIRST_PAGE = 256;

// OPTR: RDP in bits 0-7 (0xAA level 0, 0xCC level 2); DBANK, bit 22, selects the dual-bank
// layout of the G47x/G48x and L4Rx/L4Px.
inline constexpr uint32_t FLASH_L4_OPTR_RDP_MASK = 0xFF;
inline constexpr uint32_t FLASH_L4_OPTR_DBANK = 1u << 22;
inline constexpr uint8_t FLASH_L4_RDP_LEVEL0 = 0xAA;
inline constexpr uint8_t FLASH_L4_RDP_LEVEL2 = 0xCC;

inline constexpr uint32_t FLASH_L4_DOUBLE_WORD = 8;
