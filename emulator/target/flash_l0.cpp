// SPDX-License-Identifier: MIT
// The PECR flash interface of flash_type 5: the L0 parts at 0x40022000, the L1 parts at
// 0x40023C00. Three locks open in order by their key pairs (PEKEYR, then PRGKEYR or
// OPTKEYR); a wrong key, or a key out of order, keeps PECR locked until reset. The flash
// erases to 0x00. With ERASE|PROG a word store into a page erases the page; with FPRG|PROG
// the words of a half page, stored in order from its first, are programmed together; without
// either, a word store programs that word. Only word stores reach the cells: others set
// SIZERR. The L0 parts refuse to program a word that is not 0 (NOTZEROERR); the L1 parts
// erase it first. Option bytes are words of a value and its complement from 0x1FF80000,
// written word by word after OPTKEYR, loaded into OPTR and WRPROT1 at reset.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "flash_common.h"

namespace {

constexpr uint32_t REGS_SIZE = 0x400;

// Typical times of the data sheets: a word, a half page or a page erase each take one
// programming time, 3.2 ms on the L0 parts, 3.28 ms on the L1 parts.
constexpr double L0_PROGRAM_US = 3200;
constexpr double L1_PROGRAM_US = 3280;

constexpr uint32_t PECR_LOCKS =
    FLASH_L0_PECR_PELOCK | FLASH_L0_PECR_PRGLOCK | FLASH_L0_PECR_OPTLOCK;
constexpr uint32_t PECR_WRITABLE = FLASH_L0_PECR_PROG | FLASH_L0_PECR_DATA | FLASH_L0_PECR_FIX |
                                   FLASH_L0_PECR_ERASE | FLASH_L0_PECR_FPRG | FLASH_L0_PECR_EOPIE |
                                   FLASH_L0_PECR_ERRIE;
constexpr uint32_t PECR_PROGRAM_BITS =
    FLASH_L0_PECR_PROG | FLASH_L0_PECR_ERASE | FLASH_L0_PECR_FPRG;
constexpr uint32_t WRP_PAGES_PER_BIT = 32;  // one WRPROT bit guards a sector of 32 pages
constexpr uint16_t RDP_LEVEL0 = 0xAA;
constexpr uint32_t OPTION_WORDS = 5;  // OPTR, USER, WRPROT1, WRPROT2 (the L0 ones)

struct l0_controller {
  emu_flash_controller_setup setup;
  bool l0 = true;  // NOTZEROERR and FWWERR exist
  double program_us = L0_PROGRAM_US;
  uint32_t page = 0;
  uint32_t half_page = 0;
  uint32_t acr = 0;
  uint32_t pecr = PECR_LOCKS;
  uint32_t sr = 0;
  bool locked_out = false;  // a wrong key: PECR stays locked until reset
  uint32_t pe_keys = 0;     // keys of the pair written so far, for each key register
  uint32_t prg_keys = 0;
  uint32_t opt_keys = 0;
  uint32_t optr = 0;
  uint32_t wrprot = 0;
  uint64_t busy_until = 0;
  bool busy = false;
  // The half page being stored: its first address and the words so far.
  bool half_active = false;
  uint32_t half_base = 0;
  uint32_t half_count = 0;
  std::array<uint32_t, 64> half_words{};
};

void settle(l0_controller *ctl, uint64_t now) {
  if (!ctl->busy || now < ctl->busy_until) return;
  ctl->busy = false;
  ctl->sr |= FLASH_L0_SR_EOP;
}

void start_operation(l0_controller *ctl, uint64_t now) {
  ctl->busy = true;
  ctl->busy_until = now + emu_flash_scaled_ns(ctl->program_us, ctl->setup.time_scale);
  settle(ctl, now);
}

// A word of the option area: its value half, or 0 when the complement does not match.
uint32_t option_half(const l0_controller *ctl, uint32_t index, bool *bad) {
  if (ctl->setup.options.size() < 4 * (index + 1)) return 0;
  uint32_t word = 0;
  std::memcpy(&word, ctl->setup.options.data() + 4 * index, 4);
  const uint32_t low = word & 0xFFFF;
  if ((word >> 16) != (~low & 0xFFFF)) {
    *bad = true;
    return 0;
  }
  return low;
}

void load_options(l0_controller *ctl) {
  bool bad = false;
  const uint32_t rdp = option_half(ctl, 0, &bad);
  const uint32_t user = option_half(ctl, 1, &bad);
  const uint32_t wrp = option_half(ctl, 2, &bad) | option_half(ctl, 3, &bad) << 16;
  ctl->optr = (ctl->setup.options.empty() ? RDP_LEVEL0 : rdp) | user << 16;
  ctl->wrprot = wrp;
  if (bad) ctl->sr |= FLASH_L0_SR_OPTVERR;
}

void write_factory_options(const l0_controller *ctl) {
  const std::span<uint8_t> area = ctl->setup.options;
  std::memset(area.data(), 0, area.size());
  const std::array<uint32_t, OPTION_WORDS> words = {RDP_LEVEL0, 0x70, 0, 0, 0};
  for (uint32_t i = 0; i < OPTION_WORDS && 4 * (i + 1) <= area.size(); ++i) {
    const uint32_t word = words[i] | (~words[i] & 0xFFFF) << 16;
    std::memcpy(area.data() + 4 * i, &word, 4);
  }
}

void set_error(l0_controller *ctl, uint32_t bit) { ctl->sr |= bit; }

// Writes a key register: keys of a pair in order open its lock; anything else locks PECR up.
void write_key(l0_controller *ctl, uint32_t *seen, uint32_t key1, uint32_t key2, uint32_t value,
               uint32_t lock_bit, bool allowed) {
  if (ctl->locked_out) return;
  if (!allowed || (ctl->pecr & lock_bit) == 0) {
    // A key while PECR is locked (PRGKEYR, OPTKEYR) or to an open lock is out of order.
    ctl->locked_out = true;
    ctl->pecr |= PECR_LOCKS;
    return;
  }
  if (*seen == 0 && value == key1) {
    *seen = 1;
    return;
  }
  if (*seen == 1 && value == key2) {
    *seen = 0;
    ctl->pecr &= ~lock_bit;
    return;
  }
  *seen = 0;
  ctl->locked_out = true;
  ctl->pecr |= PECR_LOCKS;
}

void write_pecr(l0_controller *ctl, uint32_t value) {
  if ((ctl->pecr & FLASH_L0_PECR_PELOCK) != 0 || ctl->busy) return;
  if ((value & FLASH_L0_PECR_PELOCK) != 0) {
    ctl->pecr = (ctl->pecr & ~PECR_WRITABLE) | PECR_LOCKS;  // locks all three
    ctl->half_active = false;
    return;
  }
  uint32_t locks = ctl->pecr & PECR_LOCKS;
  locks |= value & (FLASH_L0_PECR_PRGLOCK | FLASH_L0_PECR_OPTLOCK);  // set only
  uint32_t bits = value & PECR_WRITABLE;
  // The programming bits change only while the program memory is open.
  if ((ctl->pecr & FLASH_L0_PECR_PRGLOCK) != 0) {
    bits = (bits & ~PECR_PROGRAM_BITS) | (ctl->pecr & PECR_PROGRAM_BITS);
  }
  if ((bits & FLASH_L0_PECR_FPRG) == 0) ctl->half_active = false;
  ctl->pecr = locks | bits;
  if ((value & FLASH_L0_PECR_OBL_LAUNCH) != 0 && (locks & FLASH_L0_PECR_OPTLOCK) == 0) {
    load_options(ctl);  // the chip reloads its options (and resets: left to the caller)
  }
}

uint32_t read_word(const l0_controller *ctl, uint32_t reg, uint64_t now) {
  const bool busy = ctl->busy && now < ctl->busy_until;
  switch (reg) {
    case FLASH_L0_ACR: return ctl->acr;
    case FLASH_L0_PECR: return ctl->pecr;
    case FLASH_L0_SR:
      return ctl->sr | (busy ? FLASH_L0_SR_BSY : FLASH_L0_SR_READY | FLASH_L0_SR_ENDHV);
    case FLASH_L0_OPTR: return ctl->optr;
    case FLASH_L0_WRPROT1: return ctl->wrprot;
    default: return 0;  // the key registers read as 0
  }
}

bool l0_read_reg(l0_controller *ctl, uint32_t offset, uint32_t size, uint64_t now,
                 uint32_t *value) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle(ctl, now);
  *value = emu_flash_reg_part(read_word(ctl, offset & ~3u, now), offset, size);
  return true;
}

bool l0_write_reg(l0_controller *ctl, uint32_t offset, uint32_t size, uint32_t value,
                  uint64_t now) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle(ctl, now);
  const uint32_t reg = offset & ~3u;
  const bool fresh = reg == FLASH_L0_PEKEYR || reg == FLASH_L0_PRGKEYR || reg == FLASH_L0_OPTKEYR ||
                     reg == FLASH_L0_PDKEYR || reg == FLASH_L0_SR;
  const uint32_t word =
      emu_flash_reg_merge(fresh ? 0 : read_word(ctl, reg, now), offset, size, value);
  const bool pe_open = (ctl->pecr & FLASH_L0_PECR_PELOCK) == 0;
  switch (reg) {
    case FLASH_L0_ACR: ctl->acr = word & 0x7B; break;
    case FLASH_L0_PECR: write_pecr(ctl, word); break;
    case FLASH_L0_PEKEYR:
      write_key(ctl, &ctl->pe_keys, FLASH_L0_PEKEY1, FLASH_L0_PEKEY2, word, FLASH_L0_PECR_PELOCK,
                true);
      break;
    case FLASH_L0_PRGKEYR:
      write_key(ctl, &ctl->prg_keys, FLASH_L0_PRGKEY1, FLASH_L0_PRGKEY2, word,
                FLASH_L0_PECR_PRGLOCK, pe_open);
      break;
    case FLASH_L0_OPTKEYR:
      write_key(ctl, &ctl->opt_keys, FLASH_L0_OPTKEY1, FLASH_L0_OPTKEY2, word,
                FLASH_L0_PECR_OPTLOCK, pe_open);
      break;
    case FLASH_L0_SR: {
      uint32_t clearable = FLASH_L0_SR_ERRORS | FLASH_L0_SR_EOP;
      if (!ctl->l0) clearable &= ~(FLASH_L0_SR_NOTZEROERR | FLASH_L0_SR_FWWERR);
      ctl->sr &= ~(word & clearable);
      break;
    }
    default: break;
  }
  return true;
}

bool in_range(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  return address >= base && static_cast<uint64_t>(address - base) + size <= length;
}

bool page_protected(const l0_controller *ctl, uint32_t address) {
  const uint32_t sector = (address - FLASH_MAIN_BASE) / (ctl->page * WRP_PAGES_PER_BIT);
  return sector < 32 && (ctl->wrprot & (1u << sector)) != 0;  // a set bit protects
}

uint8_t *cell(l0_controller *ctl, uint32_t address) {
  return ctl->setup.flash.data() + (address - FLASH_MAIN_BASE);
}

bool all_zero(const uint8_t *p, uint32_t size) {
  return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

void put_word(uint8_t *p, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

emu_flash_store_result store_half_page(l0_controller *ctl, uint32_t address, uint32_t value,
                                       uint64_t now) {
  const uint32_t words = ctl->half_page / 4;
  if (!ctl->half_active) {
    if (address % ctl->half_page != 0) {
      set_error(ctl, FLASH_L0_SR_PGAERR);  // a half page starts at its first word
      return EMU_FLASH_STORE_FLAGGED;
    }
    ctl->half_active = true;
    ctl->half_base = address;
    ctl->half_count = 0;
  } else if (address != ctl->half_base + 4 * ctl->half_count) {
    ctl->half_active = false;
    set_error(ctl, FLASH_L0_SR_PGAERR);  // out of order, or outside the half page
    return EMU_FLASH_STORE_FLAGGED;
  }
  ctl->half_words[ctl->half_count++] = value;
  if (ctl->half_count < words) return EMU_FLASH_STORE_DONE;  // buffered
  ctl->half_active = false;
  uint8_t *p = cell(ctl, ctl->half_base);
  if (ctl->l0 && !all_zero(p, ctl->half_page)) {
    set_error(ctl, FLASH_L0_SR_NOTZEROERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  for (uint32_t i = 0; i < words; ++i) put_word(p + 4 * i, ctl->half_words[i]);
  emu_flash_apply_corruption(ctl->setup, ctl->half_base, ctl->half_page);
  start_operation(ctl, now);
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result store_flash(l0_controller *ctl, uint32_t address, uint32_t size,
                                   uint32_t value, uint64_t now) {
  // The bus waits for the running operation: a store that came while it ran happens at its
  // end, and so does every store after it (busy_until stays where the last one ended).
  now = std::max(now, ctl->busy_until);
  settle(ctl, now);
  if ((ctl->pecr & (FLASH_L0_PECR_PELOCK | FLASH_L0_PECR_PRGLOCK)) != 0) {
    set_error(ctl, FLASH_L0_SR_WRPERR);  // the program memory is locked
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (size != 4) {
    ctl->half_active = false;
    set_error(ctl, FLASH_L0_SR_SIZERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (address % 4 != 0) {
    ctl->half_active = false;
    set_error(ctl, FLASH_L0_SR_PGAERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (page_protected(ctl, address)) {
    ctl->half_active = false;
    set_error(ctl, FLASH_L0_SR_WRPERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  const uint32_t mode = ctl->pecr & PECR_PROGRAM_BITS;
  if (mode == (FLASH_L0_PECR_ERASE | FLASH_L0_PECR_PROG)) {
    const uint32_t start = address - (address - FLASH_MAIN_BASE) % ctl->page;
    std::memset(cell(ctl, start), 0, ctl->page);
    start_operation(ctl, now);
    return EMU_FLASH_STORE_DONE;
  }
  if (mode == (FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG)) {
    return store_half_page(ctl, address, value, now);
  }
  if (mode != 0) {
    set_error(ctl, FLASH_L0_SR_PGAERR);  // FPRG or ERASE without PROG: no operation
    return EMU_FLASH_STORE_FLAGGED;
  }
  uint8_t *p = cell(ctl, address);
  if (ctl->l0 && value != 0 && !all_zero(p, 4)) {
    set_error(ctl, FLASH_L0_SR_NOTZEROERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  put_word(p, value);
  emu_flash_apply_corruption(ctl->setup, address, 4);
  start_operation(ctl, now);
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result store_option(l0_controller *ctl, uint32_t address, uint32_t size,
                                    uint32_t value, uint64_t now) {
  now = std::max(now, ctl->busy_until);
  settle(ctl, now);
  if ((ctl->pecr & (FLASH_L0_PECR_PELOCK | FLASH_L0_PECR_OPTLOCK)) != 0) {
    set_error(ctl, FLASH_L0_SR_WRPERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (size != 4 || address % 4 != 0) {
    set_error(ctl, FLASH_L0_SR_SIZERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  put_word(ctl->setup.options.data() + (address - ctl->setup.option_base), value);
  start_operation(ctl, now);
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result l0_store(l0_controller *ctl, uint32_t address, uint32_t size, uint32_t value,
                                uint64_t now) {
  settle(ctl, now);
  if (in_range(address, size, FLASH_MAIN_BASE, ctl->setup.geometry.size)) {
    return store_flash(ctl, address, size, value, now);
  }
  if (!ctl->setup.options.empty() &&
      in_range(address, size, ctl->setup.option_base, ctl->setup.options.size())) {
    return store_option(ctl, address, size, value, now);
  }
  return EMU_FLASH_STORE_BUS_ERROR;
}

void l0_reset(l0_controller *ctl) {
  ctl->acr = 0;
  ctl->pecr = PECR_LOCKS;
  ctl->sr = 0;
  ctl->locked_out = false;
  ctl->pe_keys = ctl->prg_keys = ctl->opt_keys = 0;
  ctl->busy = false;
  ctl->busy_until = 0;
  ctl->half_active = false;
  load_options(ctl);
}

l0_controller *l0_create_state(const emu_flash_controller_setup &setup) {
  if (setup.geometry.flash_type != FLASH_TYPE_L0_L1 || setup.geometry.size == 0 ||
      setup.flash.size() < setup.geometry.size || setup.geometry.region_count == 0) {
    return nullptr;
  }
  const uint32_t page = setup.geometry.regions[0].unit_size;
  if (page < 16 || page > 512 || page % 8 != 0) return nullptr;
  auto *ctl = new (std::nothrow) l0_controller{};
  if (ctl == nullptr) return nullptr;
  ctl->setup = setup;
  ctl->l0 = setup.regs_base != FLASH_L1_REGS;
  ctl->program_us = ctl->l0 ? L0_PROGRAM_US : L1_PROGRAM_US;
  ctl->page = page;
  ctl->half_page = page / 2;
  if (!setup.options.empty()) write_factory_options(ctl);
  l0_reset(ctl);
  return ctl;
}

l0_controller *self(emu_flash_controller *ctl) { return reinterpret_cast<l0_controller *>(ctl); }
const l0_controller *self(const emu_flash_controller *ctl) {
  return reinterpret_cast<const l0_controller *>(ctl);
}

}  // namespace

const emu_flash_controller_ops emu_flash_l0_ops = {
    "PECR flash interface",
    FLASH_L1_REGS,
    REGS_SIZE,
    [](const emu_flash_controller_setup &setup) {
      return reinterpret_cast<emu_flash_controller *>(l0_create_state(setup));
    },
    [](emu_flash_controller *ctl) { delete self(ctl); },
    [](const emu_flash_controller *ctl, std::span<uint8_t> flash, std::span<uint8_t> options) {
      const l0_controller *from = self(ctl);
      if (flash.size() < from->setup.geometry.size ||
          options.size() != from->setup.options.size()) {
        return static_cast<emu_flash_controller *>(nullptr);
      }
      auto *copy = new (std::nothrow) l0_controller(*from);
      if (copy != nullptr) {
        copy->setup.flash = flash;
        copy->setup.options = options;
      }
      return reinterpret_cast<emu_flash_controller *>(copy);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
      return l0_read_reg(self(ctl), offset, size, now, value);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
      return l0_write_reg(self(ctl), offset, size, value, now);
    },
    [](emu_flash_controller *ctl, uint32_t address, uint32_t size, uint32_t value, uint64_t now) {
      return l0_store(self(ctl), address, size, value, now);
    },
    [](emu_flash_controller *ctl) { l0_reset(self(ctl)); },
    [](const emu_flash_controller *ctl) { return self(ctl)->busy_until; },
};
