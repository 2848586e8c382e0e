// SPDX-License-Identifier: MIT
// The sector-erased flash controller of flash_type 3 and 4: programming in units of PSIZE,
// sector, bank and mass erase, and the option control registers OPTCR and OPTCR1.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "flash_common.h"

namespace {

// Emulates a flash controller with one operation slot shared by erases, programming and option
// changes. f4_write_reg feeds the two key locks and passes CR and OPTCR words to write_cr and
// write_optcr, whose start bits begin an operation; f4_store checks bus stores against PSIZE and
// programs them. Memory changes as soon as an operation starts, while start_operation only sets a
// deadline that a later access settles. Option values live twice: optcr and optcr1 hold what the
// program wrote, programmed and programmed1 what is in force, and OPTSTRT copies the first pair to
// the second.
constexpr uint32_t REGS_SIZE = 0x400;

constexpr uint32_t CR_EOPIE = 1u << 24;
constexpr uint32_t CR_ERRIE = 1u << 25;
constexpr uint32_t CR_WRITABLE = FLASH_F4_CR_PG | FLASH_F4_CR_SER | FLASH_F4_CR_MER |
                                 FLASH_F4_CR_SNB_MASK | FLASH_F4_CR_PSIZE_MASK | FLASH_F4_CR_MER1 |
                                 FLASH_F4_CR_STRT | CR_EOPIE | CR_ERRIE;
constexpr uint32_t SR_CLEARABLE = FLASH_F4_SR_EOP | FLASH_F4_SR_ERRORS;
constexpr uint8_t RDP_LEVEL0 = 0xAA;
constexpr uint8_t RDP_LEVEL2 = 0xCC;  // the options can never change again

// What differs between the parts of the family: the option registers and the typical times
// of the data sheets at 2.7-3.6 V (erase: the figures of byte parallelism, the slowest, for
// any PSIZE; program: one unit of any size).
struct chip_options {
  uint32_t optcr_reset;
  uint32_t optcr_writable;
  uint32_t optcr1_reset;
  uint32_t optcr1_writable;  // 0: the part has no OPTCR1
  double program_us;
  std::array<double, 3> sector_erase_us;  // the small, the middle and the large sectors
  double mass_erase_us;
};

// RDP sits in bits 8-15, so 0x0FFFAAED carries 0xAA, which is level 0; the ones in bits 16-27
// leave the sectors unprotected.
constexpr chip_options F2_F4_OPTIONS = {
    0x0FFFAAED, 0x0FFFFFEC, 0, 0, 16, {400000, 1200000, 2000000}, 16000000};
constexpr chip_options F4_DUAL_BANK_OPTIONS = {
    0x0FFFAAED, 0xCFFFFFEC, 0x0FFF0000, 0x0FFF0000, 16, {400000, 1200000, 2000000}, 16000000};
constexpr chip_options F72X_F74X_OPTIONS = {
    0xC0FFAAFD, 0xC0FFFFFC, 0x00400080, 0xFFFFFFFF, 16, {250000, 1000000, 2000000}, 8000000};
constexpr chip_options F76X_OPTIONS = {
    0xFFFFAAFD, 0xFFFFFFFC, 0x00400080, 0xFFFFFFFF, 16, {250000, 1000000, 2000000}, 16000000};

// A chip that is not listed gets the F2_F4 values, so a part with other option registers or erase
// times needs its own case.
const chip_options &options_of(uint32_t chip_id) {
  switch (chip_id) {
    case 0x419:
    case 0x434: return F4_DUAL_BANK_OPTIONS;
    case 0x449:
    case 0x452: return F72X_F74X_OPTIONS;
    case 0x451: return F76X_OPTIONS;
    default: return F2_F4_OPTIONS;
  }
}

// setup views the caller's memories, which must outlive the controller; chip points at a constant
// table, so copies of the controller can share it.
struct f4_controller {
  emu_flash_controller_setup setup;
  const chip_options *chip = nullptr;
  bool two_banks = false;
  emu_flash_key_lock key;
  emu_flash_key_lock option_key;
  uint32_t acr = 0;
  uint32_t cr = FLASH_F4_CR_LOCK;
  uint32_t sr = 0;
  uint32_t optcr = 0;  // the register: the values written since the last load
  uint32_t optcr1 = 0;
  uint32_t programmed = 0;  // what OPTSTRT last stored: the protection that is in force
  uint32_t programmed1 = 0;
  uint64_t busy_until = 0;
  bool busy = false;
  // With 64-bit parallelism a double word arrives as two word stores, low word first.
  bool half_pending = false;
  uint32_t pending_address = 0;
  uint32_t pending_low = 0;
};

void settle(f4_controller *ctl, uint64_t now) {
  if (!ctl->busy || now < ctl->busy_until) return;
  ctl->busy = false;
  ctl->cr &= ~FLASH_F4_CR_STRT;
  if (ctl->cr & CR_EOPIE) ctl->sr |= FLASH_F4_SR_EOP;  // EOP needs its interrupt enabled
}

void start_operation(f4_controller *ctl, uint64_t now, double typical_us) {
  ctl->busy = true;
  ctl->busy_until = now + emu_flash_scaled_ns(typical_us, ctl->setup.time_scale);
  // A scaled time of 0 ends the operation within this call, so callers test busy afterwards to
  // take their start bit back.
  settle(ctl, now);
}

void set_error(f4_controller *ctl, uint32_t bit) {
  ctl->sr |= bit;
  if (ctl->cr & CR_ERRIE) ctl->sr |= FLASH_F4_SR_OPERR;
}

uint8_t rdp_of(uint32_t optcr) { return static_cast<uint8_t>(optcr >> FLASH_F4_OPTCR_RDP_SHIFT); }

// nWRP: one bit per sector, the second bank's in OPTCR1; a clear bit protects.
bool sector_protected(const f4_controller *ctl, const flash_unit &sector) {
  // Reads programmed and not optcr, so a new nWRP value protects only after OPTSTRT. Sector 3
  // looks at bit 19.
  if (sector.number < 12) return (ctl->programmed & (1u << (16 + sector.number))) == 0;
  // The second bank's bits start again at 16: sector 13 looks at bit 17 of programmed1.
  if (ctl->two_banks) return (ctl->programmed1 & (1u << (16 + sector.number - 12))) == 0;
  return false;  // the sectors past the twelfth of a single bank have no nWRP bit here
}

double sector_erase_us(const f4_controller *ctl, const flash_unit &sector) {
  const uint32_t small = ctl->setup.geometry.regions[0].unit_size;
  // The classes are relative to the first region: with 16 KiB there, 16 KiB gives 0, 64 KiB gives
  // 1 and 128 KiB gives 2; with 32 KiB there, 128 KiB gives 1.
  const uint32_t index = sector.size <= small ? 0 : sector.size <= 4 * small ? 1 : 2;
  return ctl->chip->sector_erase_us[index];
}

bool in_range(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  return address >= base && static_cast<uint64_t>(address - base) + size <= length;
}

void erase_unit(f4_controller *ctl, const flash_unit &unit) {
  std::memset(ctl->setup.flash.data() + (unit.address - FLASH_MAIN_BASE), 0xFF, unit.size);
}

void strt_sector_erase(f4_controller *ctl, uint64_t now) {
  flash_unit sector{};
  const uint32_t snb = (ctl->cr & FLASH_F4_CR_SNB_MASK) >> FLASH_F4_CR_SNB_SHIFT;
  if (flash_f4_sector_from_snb(&ctl->setup.geometry, snb, &sector) != 0) {
    set_error(ctl, FLASH_F4_SR_PGSERR);  // no such sector on this part
    return;
  }
  if (sector_protected(ctl, sector)) {
    set_error(ctl, FLASH_F4_SR_WRPERR);
    return;
  }
  erase_unit(ctl, sector);
  start_operation(ctl, now, sector_erase_us(ctl, sector));
}

// MER erases the first bank (the whole flash on single-bank parts), MER1 the second.
void strt_mass_erase(f4_controller *ctl, uint64_t now) {
  const bool bank1 = (ctl->cr & FLASH_F4_CR_MER) != 0;
  // On a single-bank part MER1 counts for nothing, so MER1 alone returns below without starting
  // anything.
  const bool bank2 = ctl->two_banks && (ctl->cr & FLASH_F4_CR_MER1) != 0;
  if (!bank1 && !bank2) return;
  const uint32_t count = flash_unit_count(&ctl->setup.geometry);
  flash_unit sector{};
  // The first pass only looks: a protected sector in a chosen bank must stop the erase before a
  // cell changes. The second pass then erases.
  for (uint32_t n = 0; n < count; ++n) {
    if (flash_unit_by_number(&ctl->setup.geometry, n, &sector) != 0) return;
    if ((sector.bank == 0 ? bank1 : bank2) && sector_protected(ctl, sector)) {
      set_error(ctl, FLASH_F4_SR_WRPERR);
      return;
    }
  }
  for (uint32_t n = 0; n < count; ++n) {
    if (flash_unit_by_number(&ctl->setup.geometry, n, &sector) != 0) return;
    if (sector.bank == 0 ? bank1 : bank2) erase_unit(ctl, sector);
  }
  start_operation(ctl, now, ctl->chip->mass_erase_us);
}

void write_cr(f4_controller *ctl, uint32_t value, uint64_t now) {
  if ((ctl->cr & FLASH_F4_CR_LOCK) || ctl->busy) return;
  if (value & FLASH_F4_CR_LOCK) {
    ctl->key.lock();
    // Locking still takes the other mode bits but drops STRT, so nothing starts; later CR writes
    // are ignored until KEYR opens the register again.
    ctl->cr = (value & CR_WRITABLE & ~FLASH_F4_CR_STRT) | FLASH_F4_CR_LOCK;
    return;
  }
  ctl->cr = value & CR_WRITABLE;
  // Leaving programming mode drops a waiting low word, so it cannot pair with a store of a later
  // programming run.
  if ((value & FLASH_F4_CR_PG) == 0) ctl->half_pending = false;
  if ((value & FLASH_F4_CR_STRT) == 0) return;
  const bool ser = (value & FLASH_F4_CR_SER) != 0;
  const bool mer = (value & (FLASH_F4_CR_MER | FLASH_F4_CR_MER1)) != 0;
  if (ser && mer) {
    set_error(ctl, FLASH_F4_SR_PGSERR);  // two erases at once
  } else if (ser) {
    strt_sector_erase(ctl, now);
  } else if (mer) {
    strt_mass_erase(ctl, now);
  }
  // An erase that was refused, or one that finished at once, must not leave STRT standing.
  if (!ctl->busy) ctl->cr &= ~FLASH_F4_CR_STRT;
}

// The option area, where the part has one in memory, holds the image of OPTCR.
void store_option_image(f4_controller *ctl) {
  const std::span<uint8_t> area = ctl->setup.options;
  const uint32_t image = ctl->programmed & ~(FLASH_F4_OPTCR_OPTLOCK | FLASH_F4_OPTCR_OPTSTRT);
  // Stored low byte first, at most four bytes: with the F2_F4 reset value the area starts EC AA FF
  // 0F. Without an area the loop does nothing.
  for (size_t i = 0; i < area.size() && i < 4; ++i) area[i] = static_cast<uint8_t>(image >> 8 * i);
}

void write_optcr(f4_controller *ctl, uint32_t value, uint64_t now) {
  if ((ctl->optcr & FLASH_F4_OPTCR_OPTLOCK) || ctl->busy) return;
  const uint32_t keep = ctl->optcr & ~ctl->chip->optcr_writable;
  if (value & FLASH_F4_OPTCR_OPTLOCK) {
    ctl->option_key.lock();
    // A write with OPTLOCK set only locks; its other bits are lost.
    ctl->optcr |= FLASH_F4_OPTCR_OPTLOCK;
    return;
  }
  // The register takes the new values at once; OPTSTRT stores them in the option bytes.
  const uint32_t next = (value & ctl->chip->optcr_writable) | (keep & ~FLASH_F4_OPTCR_OPTSTRT);
  ctl->optcr = next;
  if ((value & FLASH_F4_OPTCR_OPTSTRT) == 0) return;
  // Taken from the values in force, since optcr already holds the new ones. Storing level 0 over
  // level 0 therefore leaves the flash alone.
  const uint8_t old_rdp = rdp_of(ctl->programmed);
  if (old_rdp == RDP_LEVEL2) return;  // level 2 is for good
  // Going back to level 0 from level 1 erases the flash.
  if (old_rdp != RDP_LEVEL0 && rdp_of(next) == RDP_LEVEL0) {
    std::memset(ctl->setup.flash.data(), 0xFF, ctl->setup.geometry.size);
  }
  ctl->programmed = next;
  // OPTCR1 has no start bit of its own: it must be written before the OPTCR write that carries
  // OPTSTRT, or its new value waits for the next one.
  ctl->programmed1 = ctl->optcr1;
  ctl->optcr |= FLASH_F4_OPTCR_OPTSTRT;
  store_option_image(ctl);
  start_operation(ctl, now, ctl->chip->sector_erase_us[0]);
  // settle clears STRT in CR but does not touch OPTSTRT, so an operation that ended at once is
  // tidied up here and a longer one in settle_options.
  if (!ctl->busy) ctl->optcr &= ~FLASH_F4_OPTCR_OPTSTRT;
}

uint32_t read_word(f4_controller *ctl, uint32_t reg, uint64_t now) {
  switch (reg) {
    case FLASH_F4_ACR: return ctl->acr;
    case FLASH_F4_SR: return ctl->sr | (ctl->busy && now < ctl->busy_until ? FLASH_F4_SR_BSY : 0);
    case FLASH_F4_CR: return ctl->cr;
    case FLASH_F4_OPTCR: return ctl->optcr;
    case FLASH_F4_OPTCR1: return ctl->chip->optcr1_writable != 0 ? ctl->optcr1 : 0;
    default: return 0;
  }
}

// Register accesses and stores go through here rather than through settle alone, so OPTSTRT falls
// together with BSY.
void settle_options(f4_controller *ctl, uint64_t now) {
  settle(ctl, now);
  if (!ctl->busy) ctl->optcr &= ~FLASH_F4_OPTCR_OPTSTRT;
}

bool f4_read_reg(f4_controller *ctl, uint32_t offset, uint32_t size, uint64_t now,
                 uint32_t *value) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle_options(ctl, now);
  *value = emu_flash_reg_part(read_word(ctl, offset & ~3u, now), offset, size);
  return true;
}

bool f4_write_reg(f4_controller *ctl, uint32_t offset, uint32_t size, uint32_t value,
                  uint64_t now) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle_options(ctl, now);
  const uint32_t reg = offset & ~3u;
  // These start from 0. A narrow write to a key register then gives a wrong key, and one to SR
  // touches only the flags it names: merging the current flags would write their ones back and
  // clear them.
  const bool fresh = reg == FLASH_F4_KEYR || reg == FLASH_F4_OPTKEYR || reg == FLASH_F4_SR;
  const uint32_t current = fresh ? 0 : read_word(ctl, reg, now);
  const uint32_t word = emu_flash_reg_merge(current, offset, size, value);
  switch (reg) {
    case FLASH_F4_ACR: ctl->acr = word & 0x1F0F; break;
    case FLASH_F4_KEYR:
      if (ctl->key.write(word, FLASH_KEY1, FLASH_KEY2)) ctl->cr &= ~FLASH_F4_CR_LOCK;
      break;
    case FLASH_F4_OPTKEYR:
      if (ctl->option_key.write(word, FLASH_F4_OPTKEY1, FLASH_F4_OPTKEY2)) {
        // This lock guards OPTCR1 as well; the lock in CR plays no part for the options.
        ctl->optcr &= ~FLASH_F4_OPTCR_OPTLOCK;
      }
      break;
    case FLASH_F4_SR: ctl->sr &= ~(word & SR_CLEARABLE); break;
    case FLASH_F4_CR: write_cr(ctl, word, now); break;
    case FLASH_F4_OPTCR: write_optcr(ctl, word, now); break;
    case FLASH_F4_OPTCR1:
      if ((ctl->optcr & FLASH_F4_OPTCR_OPTLOCK) == 0 && !ctl->busy) {
        ctl->optcr1 =
            (ctl->optcr1 & ~ctl->chip->optcr1_writable) | (word & ctl->chip->optcr1_writable);
      }
      break;
    default: break;
  }
  return true;
}

uint32_t psize_bytes(const f4_controller *ctl) {
  // PSIZE 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
  return 1u << ((ctl->cr & FLASH_F4_CR_PSIZE_MASK) >> FLASH_F4_CR_PSIZE_SHIFT);
}

// Programming clears bits only: a cell goes from 1 to 0, never back without an erase.
void program_bytes(f4_controller *ctl, uint32_t address, uint64_t value, uint32_t size,
                   uint64_t now) {
  uint8_t *cell = ctl->setup.flash.data() + (address - FLASH_MAIN_BASE);
  // Storing 0x3C over 0xF0 leaves 0x30 and raises no error here. value is 64 bits wide so that the
  // shift by 56 for the eighth byte is defined.
  for (uint32_t i = 0; i < size; ++i) cell[i] &= static_cast<uint8_t>(value >> (8 * i));
  emu_flash_apply_corruption(ctl->setup, address, size);
  start_operation(ctl, now, ctl->chip->program_us);
}

emu_flash_store_result store_flash(f4_controller *ctl, uint32_t address, uint32_t size,
                                   uint32_t value, uint64_t now) {
  if (ctl->busy) now = std::max(now, ctl->busy_until);  // the bus waits for the running one
  settle(ctl, now);
  if ((ctl->cr & FLASH_F4_CR_PG) == 0 || (ctl->cr & FLASH_F4_CR_LOCK) ||
      (ctl->cr & (FLASH_F4_CR_SER | FLASH_F4_CR_MER | FLASH_F4_CR_MER1))) {
    set_error(ctl, FLASH_F4_SR_PGSERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  const uint32_t unit = psize_bytes(ctl);
  // The bus brings at most four bytes at once, so a unit of 8 bytes is fed by two word stores.
  const uint32_t bus_size = unit == 8 ? 4 : unit;
  if (size != bus_size) {
    ctl->half_pending = false;
    set_error(ctl, FLASH_F4_SR_PGPERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  const bool second_half = unit == 8 && ctl->half_pending;
  // A first half must be aligned to 8 and the second must follow it by 4: after 0x08000010 only
  // 0x08000014 fits. Any other address drops the waiting word as well.
  if (second_half ? address != ctl->pending_address + 4 : address % unit != 0) {
    ctl->half_pending = false;
    set_error(ctl, FLASH_F4_SR_PGAERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  flash_unit sector{};
  if (flash_unit_at(&ctl->setup.geometry, address, &sector) != 0 || sector_protected(ctl, sector)) {
    ctl->half_pending = false;
    set_error(ctl, FLASH_F4_SR_WRPERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  // No operation starts for the first half, so BSY stays clear and the cells keep their content
  // until the second arrives.
  if (unit == 8 && !second_half) {
    ctl->half_pending = true;
    ctl->pending_address = address;
    ctl->pending_low = value;
    return EMU_FLASH_STORE_DONE;  // taken; programmed with its second half
  }
  if (second_half) {
    ctl->half_pending = false;
    // Programs from the first half's address. The value is widened before the shift, as shifting a
    // 32-bit value by 32 is undefined.
    program_bytes(ctl, ctl->pending_address, uint64_t{value} << 32 | ctl->pending_low, 8, now);
    return EMU_FLASH_STORE_DONE;
  }
  program_bytes(ctl, address, value, size, now);
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result f4_store(f4_controller *ctl, uint32_t address, uint32_t size, uint32_t value,
                                uint64_t now) {
  settle_options(ctl, now);
  if (size != 1 && size != 2 && size != 4) return EMU_FLASH_STORE_BUS_ERROR;
  if (in_range(address, size, FLASH_MAIN_BASE, ctl->setup.geometry.size)) {
    return store_flash(ctl, address, size, value, now);
  }
  // The option bytes change only through OPTCR; a store into them is a programming error.
  if (!ctl->setup.options.empty() &&
      in_range(address, size, ctl->setup.option_base, ctl->setup.options.size())) {
    set_error(ctl, FLASH_F4_SR_PGSERR);
    return EMU_FLASH_STORE_FLAGGED;
  }
  return EMU_FLASH_STORE_BUS_ERROR;
}

void f4_reset(f4_controller *ctl) {
  // Finish what runs; the option registers keep their programmed values over a reset.
  ctl->busy = false;
  ctl->key.reset();
  ctl->option_key.reset();
  ctl->acr = 0;
  ctl->cr = FLASH_F4_CR_LOCK;
  ctl->sr = 0;
  ctl->half_pending = false;
  ctl->optcr = ctl->programmed | FLASH_F4_OPTCR_OPTLOCK;  // reloaded from the option bytes
  // Values written to either option register without OPTSTRT are lost here.
  ctl->optcr1 = ctl->programmed1;
}

f4_controller *f4_create_state(const emu_flash_controller_setup &setup) {
  const int32_t type = setup.geometry.flash_type;
  if ((type != FLASH_TYPE_F2_F4_F7 && type != FLASH_TYPE_F76_F77) ||
      setup.flash.size() < setup.geometry.size || setup.geometry.size == 0) {
    return nullptr;
  }
  auto *ctl = new (std::nothrow) f4_controller{};
  if (ctl == nullptr) return nullptr;
  ctl->setup = setup;
  ctl->chip = &options_of(setup.geometry.chip_id);
  for (uint32_t i = 0; i < setup.geometry.region_count; ++i) {
    // Taken from the geometry alone: one region outside bank 0 turns on MER1 and the protection
    // bits of the second bank.
    ctl->two_banks |= setup.geometry.regions[i].bank != 0;
  }
  // OPTLOCK is not an option value: it is stripped here and put back by f4_reset, which must run
  // after this.
  ctl->programmed = ctl->chip->optcr_reset & ~FLASH_F4_OPTCR_OPTLOCK;
  ctl->programmed1 = ctl->chip->optcr1_reset;
  if (!setup.options.empty()) std::memset(setup.options.data(), 0xFF, setup.options.size());
  store_option_image(ctl);
  f4_reset(ctl);
  return ctl;
}

void f4_destroy(f4_controller *ctl) { delete ctl; }

// 0 means idle. Nothing is settled here, so a deadline that has passed is still reported until the
// next access.
uint64_t f4_busy_until(const f4_controller *ctl) { return ctl->busy ? ctl->busy_until : 0; }

f4_controller *self(emu_flash_controller *ctl) { return reinterpret_cast<f4_controller *>(ctl); }
const f4_controller *self(const emu_flash_controller *ctl) {
  return reinterpret_cast<const f4_controller *>(ctl);
}

}  // namespace

// Entries are matched by position, so their order must follow the members of
// emu_flash_controller_ops.
const emu_flash_controller_ops emu_flash_f4_ops = {
    "sector flash controller",
    FLASH_F4_REGS,
    REGS_SIZE,
    [](const emu_flash_controller_setup &setup) {
      return reinterpret_cast<emu_flash_controller *>(f4_create_state(setup));
    },
    [](emu_flash_controller *ctl) { f4_destroy(self(ctl)); },
    [](const emu_flash_controller *ctl, std::span<uint8_t> flash, std::span<uint8_t> options) {
      const f4_controller *from = self(ctl);
      if (flash.size() < from->setup.geometry.size ||
          options.size() != from->setup.options.size()) {
        return static_cast<emu_flash_controller *>(nullptr);
      }
      // The copy takes over registers, locks, a waiting low word and the running operation, but
      // not the memory contents; its two spans are then pointed at the caller's new buffers.
      auto *copy = new (std::nothrow) f4_controller(*from);
      if (copy != nullptr) {
        copy->setup.flash = flash;
        copy->setup.options = options;
      }
      return reinterpret_cast<emu_flash_controller *>(copy);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
      return f4_read_reg(self(ctl), offset, size, now, value);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
      return f4_write_reg(self(ctl), offset, size, value, now);
    },
    [](emu_flash_controller *ctl, uint32_t address, uint32_t size, uint32_t value, uint64_t now) {
      return f4_store(self(ctl), address, size, value, now);
    },
    [](emu_flash_controller *ctl) { f4_reset(self(ctl)); },
    [](const emu_flash_controller *ctl) { return f4_busy_until(self(ctl)); },
};
