// SPDX-License-Identifier: MIT
// The page-erased flash controller of flash_type 1 and 2: half-word programming, page and
// mass erase, option bytes with their complements. The XL parts run their second bank from a
// second register block at +0x40 with its own key, status and control registers.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "flash_common.h"

namespace {

// Emulates a flash controller: register accesses and stores come in with the current time in
// nanoseconds, and memory contents, status flags and busy times follow from them. f1_write_reg
// drives the key locks and CR, whose STRT bit starts erases, while f1_store programs half-words in
// the main flash or the option area. Memory changes as soon as an operation starts; only its
// duration is simulated, by a deadline in start_operation that settle checks when a later access
// brings a new time. OBR and WRPR follow the option bytes only at a reset, through load_options.
// The table at the end offers all this behind an opaque pointer.
constexpr uint32_t REGS_SIZE = 0x400;

// Typical times of the data sheets (program 40-70 us, erase 20-40 ms).
constexpr double PROGRAM_US = 52.5;
constexpr double PAGE_ERASE_US = 30000;
constexpr double MASS_ERASE_US = 30000;

constexpr uint32_t CR_ERRIE = 1u << 10;
constexpr uint32_t CR_EOPIE = 1u << 12;
// LOCK and OPTWRE are left out because write_cr gives each its own rule: the one closes the
// register, the other can be cleared but not set.
constexpr uint32_t CR_WRITABLE = FLASH_F1_CR_PG | FLASH_F1_CR_PER | FLASH_F1_CR_MER |
                                 FLASH_F1_CR_OPTPG | FLASH_F1_CR_OPTER | FLASH_F1_CR_STRT |
                                 CR_ERRIE | CR_EOPIE;
constexpr uint32_t SR_CLEARABLE = FLASH_F1_SR_PGERR | FLASH_F1_SR_WRPRTERR | FLASH_F1_SR_EOP;
constexpr uint32_t ACR_RESET = 0x30;          // prefetch buffer on
constexpr uint32_t OPTION_BYTES = 16;         // RDP, USER, DATA0, DATA1, WRP0-WRP3 with complements
constexpr uint32_t WRP_BYTES_PER_BIT = 4096;  // one WRPR bit guards 4 KiB; bit 31 the rest

// The F0 and F3 parts keep the option register in another layout than the F1 parts, with a
// two-bit read protection level.
constexpr std::array<uint32_t, 10> F0_F3_CHIPS = {0x440, 0x442, 0x444, 0x445, 0x448,
                                                  0x422, 0x432, 0x438, 0x439, 0x446};
constexpr uint8_t F0_F3_RDP_LEVEL0 = 0xAA;
constexpr uint8_t F0_F3_RDP_LEVEL2 = 0xCC;

struct bank_state {
  emu_flash_key_lock key;
  uint32_t cr = FLASH_F1_CR_LOCK;
  uint32_t sr = 0;
  uint32_t ar = 0;
  uint64_t busy_until = 0;
  bool busy = false;
};

// The flash and option memories in setup are views of the caller's buffers, so these must outlive
// the controller, and deleting it frees neither.
struct f1_controller {
  emu_flash_controller_setup setup;
  bool f0_f3 = false;
  bool two_banks = false;
  std::array<bank_state, 2> banks;
  emu_flash_key_lock option_key;  // OPTKEYR: its success sets OPTWRE
  bool optwre = false;
  uint32_t acr = ACR_RESET;
  // OBR and WRPR are snapshots taken by load_options; programming or erasing the option area
  // leaves them as they are until the next reset.
  uint32_t obr = 0;
  uint32_t wrpr = 0xFFFFFFFF;
  std::array<uint8_t, OPTION_BYTES> factory_options{};
};

// Ends the bank's operation when its time has come: BSY and STRT clear, EOP sets.
void settle(bank_state &bank, uint64_t now) {
  if (!bank.busy || now < bank.busy_until) return;
  bank.busy = false;
  bank.cr &= ~FLASH_F1_CR_STRT;
  bank.sr |= FLASH_F1_SR_EOP;
}

void settle_all(f1_controller *ctl, uint64_t now) {
  for (bank_state &bank : ctl->banks) settle(bank, now);
}

// The caller has already changed the memory; this only models the time it takes. The bank must be
// idle, as a running deadline would be overwritten.
void start_operation(f1_controller *ctl, bank_state &bank, uint64_t now, double typical_us) {
  bank.busy = true;
  bank.busy_until = now + emu_flash_scaled_ns(typical_us, ctl->setup.time_scale);
  settle(bank, now);  // an instant controller is done at once
}

bool is_f0_f3(uint32_t chip_id) {
  return std::find(F0_F3_CHIPS.begin(), F0_F3_CHIPS.end(), chip_id) != F0_F3_CHIPS.end();
}

uint8_t rdp_level0(const f1_controller *ctl) {
  return ctl->f0_f3 ? F0_F3_RDP_LEVEL0 : FLASH_F1_RDP_LEVEL0;
}

// The option bytes as the chip leaves the factory: no read or write protection.
std::array<uint8_t, OPTION_BYTES> factory_options(const f1_controller *ctl) {
  std::array<uint8_t, OPTION_BYTES> bytes{};
  for (uint32_t i = 0; i < OPTION_BYTES; i += 2) {
    bytes[i] = 0xFF;
    bytes[i + 1] = 0x00;
  }
  bytes[FLASH_F1_OPT_RDP] = rdp_level0(ctl);
  bytes[FLASH_F1_OPT_RDP + 1] = static_cast<uint8_t>(~rdp_level0(ctl));
  return bytes;
}

// The option bytes that the chip loads: its option area, or the factory values where the
// chip record declares no area.
uint8_t option_byte(const f1_controller *ctl, uint32_t offset, bool *mismatch) {
  const std::span<const uint8_t> area = ctl->setup.options.size() >= OPTION_BYTES
                                            ? std::span<const uint8_t>(ctl->setup.options)
                                            : std::span<const uint8_t>(ctl->factory_options);
  const uint8_t value = area[offset];
  const uint8_t complement = area[offset + 1];
  if (value == 0xFF && complement == 0xFF) return 0xFF;  // erased: no complement to check
  if (static_cast<uint8_t>(~value) != complement) {
    *mismatch = true;
    // A broken pair counts as 0xFF. The flag is set but never cleared here, so one variable can
    // collect the result of several calls.
    return 0xFF;
  }
  return value;
}

// The option load of a reset: OBR and WRPR from the option bytes.
void load_options(f1_controller *ctl) {
  bool mismatch = false;
  const uint32_t rdp = option_byte(ctl, FLASH_F1_OPT_RDP, &mismatch);
  const uint32_t user = option_byte(ctl, FLASH_F1_OPT_USER, &mismatch);
  const uint32_t data0 = option_byte(ctl, FLASH_F1_OPT_DATA0, &mismatch);
  const uint32_t data1 = option_byte(ctl, FLASH_F1_OPT_DATA1, &mismatch);
  ctl->wrpr = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // The second WRP byte (i = 1) is read two bytes after the first, past its complement, and
    // lands in bits 8-15.
    ctl->wrpr |= option_byte(ctl, FLASH_F1_OPT_WRP0 + 2 * i, &mismatch) << (8 * i);
  }
  if (ctl->f0_f3) {
    // Anything but the two known keys means level 1, also an erased or broken byte, which reads
    // 0xFF. The field in bits 1-2 then holds 0, 1 or 3: level 1 gives 0x2 in OBR and level 2 gives
    // 0x6.
    const uint32_t level = rdp == F0_F3_RDP_LEVEL0 ? 0 : rdp == F0_F3_RDP_LEVEL2 ? 3 : 1;
    ctl->obr = level << 1 | user << 8 | data0 << 16 | data1 << 24;
  } else {
    ctl->obr = (rdp != FLASH_F1_RDP_LEVEL0 ? FLASH_F1_OBR_RDPRT : 0) |
               user << FLASH_F1_OBR_USER_SHIFT | data0 << FLASH_F1_OBR_DATA0_SHIFT |
               data1 << FLASH_F1_OBR_DATA1_SHIFT;
  }
  if (mismatch) ctl->obr |= FLASH_F1_OBR_OPTERR;
}

bool read_protected(const f1_controller *ctl) {
  return ctl->f0_f3 ? (ctl->obr & 0x6) != 0 : (ctl->obr & FLASH_F1_OBR_RDPRT) != 0;
}

bool page_protected(const f1_controller *ctl, uint32_t address) {
  // An address 0x5000 into the flash gives bit 5; one at 0x40000 would give 64 and is capped to
  // bit 31. The address must not lie below FLASH_MAIN_BASE, or the unsigned difference wraps and
  // ends at bit 31 too.
  const uint32_t bit = std::min<uint32_t>((address - FLASH_MAIN_BASE) / WRP_BYTES_PER_BIT, 31);
  return (ctl->wrpr & (1u << bit)) == 0;
}

// The bank whose register block serves an address of the main flash.
uint32_t bank_of(const f1_controller *ctl, uint32_t address) {
  flash_unit unit{};
  if (flash_unit_at(&ctl->setup.geometry, address, &unit) != 0) return 0;
  return ctl->two_banks ? unit.bank : 0;
}

bool in_range(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  // Subtracting first and widening to 64 bits keeps the sum from wrapping. With base 0x08000000,
  // length 0x10000 and size 2, address 0x0800FFFE passes and 0x0800FFFF does not.
  return address >= base && static_cast<uint64_t>(address - base) + size <= length;
}

void erase_range(f1_controller *ctl, uint32_t address, uint32_t size) {
  std::memset(ctl->setup.flash.data() + (address - FLASH_MAIN_BASE), 0xFF, size);
}

// The address range of a bank's pages.
void bank_range(const f1_controller *ctl, uint32_t bank, uint32_t *start, uint32_t *size) {
  *start = FLASH_MAIN_BASE;
  *size = 0;
  const flash_geometry &g = ctl->setup.geometry;
  bool found = false;
  for (uint32_t i = 0; i < g.region_count; ++i) {
    const flash_region &r = g.regions[i];
    if ((ctl->two_banks ? r.bank : 0) != bank) continue;
    // The start comes from the first matching region and the sizes add up, so the bank's regions
    // must be listed in ascending order without gaps.
    if (!found) *start = r.address;
    found = true;
    *size += r.unit_size * r.count;
  }
}

void strt_page_erase(f1_controller *ctl, bank_state &bank, uint64_t now) {
  flash_unit page{};
  // AR may point anywhere into a page; the lookup yields the page that holds it. The pointer
  // difference gives this bank's index, so one register block cannot erase the other bank's pages.
  if (flash_unit_at(&ctl->setup.geometry, bank.ar, &page) != 0 ||
      bank_of(ctl, bank.ar) != static_cast<uint32_t>(&bank - ctl->banks.data())) {
    return;  // an address outside the bank's pages erases nothing
  }
  if (page_protected(ctl, page.address)) {
    bank.sr |= FLASH_F1_SR_WRPRTERR;
    return;
  }
  erase_range(ctl, page.address, page.size);
  start_operation(ctl, bank, now, PAGE_ERASE_US);
}

void strt_mass_erase(f1_controller *ctl, bank_state &bank, uint64_t now) {
  uint32_t start = 0;
  uint32_t size = 0;
  bank_range(ctl, static_cast<uint32_t>(&bank - ctl->banks.data()), &start, &size);
  // Tests the whole bank before touching a cell, so that one protected page leaves the bank
  // intact. Steps of 4 KiB match the reach of one protection bit.
  for (uint32_t a = start; a < start + size; a += WRP_BYTES_PER_BIT) {
    if (page_protected(ctl, a)) {
      bank.sr |= FLASH_F1_SR_WRPRTERR;
      return;
    }
  }
  erase_range(ctl, start, size);
  start_operation(ctl, bank, now, MASS_ERASE_US);
}

void strt_option_erase(f1_controller *ctl, bank_state &bank, uint64_t now) {
  if (ctl->setup.options.empty()) return;
  // Erased pairs load as 0xFF, which is not the level 0 key, so a reset before RDP is programmed
  // again turns read protection on.
  std::memset(ctl->setup.options.data(), 0xFF, ctl->setup.options.size());
  start_operation(ctl, bank, now, PAGE_ERASE_US);
}

void write_cr(f1_controller *ctl, bank_state &bank, uint32_t value, uint64_t now) {
  if (bank.cr & FLASH_F1_CR_LOCK || bank.busy) return;  // locked, or an operation runs
  // A write with LOCK set closes the register: the mode bits are still taken, but STRT is dropped
  // and nothing starts. Reopening takes the KEYR sequence.
  if (value & FLASH_F1_CR_LOCK) {
    bank.key.lock();
    bank.cr =
        (bank.cr & ~CR_WRITABLE) | (value & CR_WRITABLE & ~FLASH_F1_CR_STRT) | FLASH_F1_CR_LOCK;
    return;
  }
  bank.cr = (bank.cr & ~CR_WRITABLE) | (value & CR_WRITABLE);
  const bool first_bank = &bank == ctl->banks.data();
  if (first_bank && (value & FLASH_F1_CR_OPTWRE) == 0) ctl->optwre = false;  // cleared by 0
  if ((value & FLASH_F1_CR_STRT) == 0) return;
  // With several mode bits set only one erase runs: mass erase goes before page erase, and that
  // before option erase.
  if (value & FLASH_F1_CR_MER) {
    strt_mass_erase(ctl, bank, now);
  } else if (value & FLASH_F1_CR_PER) {
    strt_page_erase(ctl, bank, now);
  } else if (first_bank && (value & FLASH_F1_CR_OPTER) && ctl->optwre) {
    strt_option_erase(ctl, bank, now);
  }
  if (!bank.busy) bank.cr &= ~FLASH_F1_CR_STRT;  // nothing started
}

uint32_t read_bank_reg(const f1_controller *ctl, const bank_state &bank, uint32_t reg,
                       uint64_t now) {
  switch (reg) {
    case FLASH_F1_SR: return bank.sr | (bank.busy && now < bank.busy_until ? FLASH_F1_SR_BSY : 0);
    case FLASH_F1_CR:
      // f1_write_reg merges narrow writes with this value, so OPTWRE must show here; otherwise a
      // byte write elsewhere in CR would look like a 0 and clear it.
      return bank.cr | (&bank == ctl->banks.data() && ctl->optwre ? FLASH_F1_CR_OPTWRE : 0);
    default: return 0;  // KEYR and AR read as 0
  }
}

bool f1_read_reg(f1_controller *ctl, uint32_t offset, uint32_t size, uint64_t now,
                 uint32_t *value) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  // Finishes what is due first, so a program that polls SR sees BSY drop and EOP rise in the same
  // read.
  settle_all(ctl, now);
  const uint32_t reg = offset & ~3u;
  uint32_t word = 0;
  if (reg == FLASH_F1_ACR) {
    word = ctl->acr;
  } else if (reg == FLASH_F1_OBR) {
    word = ctl->obr;
  } else if (reg == FLASH_F1_WRPR) {
    word = ctl->wrpr;
  } else if (reg < FLASH_F1_BANK2_OFFSET) {
    word = read_bank_reg(ctl, ctl->banks[0], reg, now);
  } else if (ctl->two_banks && reg < 2 * FLASH_F1_BANK2_OFFSET) {
    // Taking the block offset off lets both banks share one decoder: 0x50 becomes 0x10. On
    // single-bank parts the word stays 0.
    word = read_bank_reg(ctl, ctl->banks[1], reg - FLASH_F1_BANK2_OFFSET, now);
  }
  *value = emu_flash_reg_part(word, offset, size);
  return true;
}

void write_bank_reg(f1_controller *ctl, bank_state &bank, uint32_t reg, uint32_t value,
                    uint64_t now) {
  switch (reg) {
    case FLASH_F1_KEYR:
      if (bank.key.write(value, FLASH_KEY1, FLASH_KEY2)) bank.cr &= ~FLASH_F1_CR_LOCK;
      break;
    case FLASH_F1_SR: bank.sr &= ~(value & SR_CLEARABLE); break;
    case FLASH_F1_CR: write_cr(ctl, bank, value, now); break;
    case FLASH_F1_AR:
      if (!bank.busy) bank.ar = value;
      break;
    default: break;
  }
}

bool f1_write_reg(f1_controller *ctl, uint32_t offset, uint32_t size, uint32_t value,
                  uint64_t now) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle_all(ctl, now);
  const uint32_t reg = offset & ~3u;
  uint32_t current = 0;
  if (!f1_read_reg(ctl, reg, 4, now, &current)) return false;
  // A narrow write acts on the whole register: into a key register it is a wrong key, into
  // SR it clears only the bits it carries, elsewhere the other bytes keep their value.
  const uint32_t bank_reg = reg % FLASH_F1_BANK2_OFFSET;
  const bool fresh =
      bank_reg == FLASH_F1_KEYR || bank_reg == FLASH_F1_OPTKEYR || bank_reg == FLASH_F1_SR;
  const uint32_t word = emu_flash_reg_merge(fresh ? 0 : current, offset, size, value);
  if (reg == FLASH_F1_ACR) {
    ctl->acr = word & 0x3F;
  } else if (reg == FLASH_F1_OPTKEYR) {
    // The option key only counts once the control register is open.
    if ((ctl->banks[0].cr & FLASH_F1_CR_LOCK) == 0 &&
        ctl->option_key.write(word, FLASH_KEY1, FLASH_KEY2)) {
      ctl->optwre = true;
      ctl->option_key.lock();  // ready for the next sequence
    }
  } else if (reg < FLASH_F1_BANK2_OFFSET) {
    write_bank_reg(ctl, ctl->banks[0], reg, word, now);
  } else if (ctl->two_banks && reg < 2 * FLASH_F1_BANK2_OFFSET) {
    write_bank_reg(ctl, ctl->banks[1], reg - FLASH_F1_BANK2_OFFSET, word, now);
  }
  return true;
}

emu_flash_store_result store_flash(f1_controller *ctl, uint32_t address, uint32_t value,
                                   uint64_t now) {
  // The bank that owns the address decides: PG set in one register block does not open the other
  // bank's pages.
  bank_state &bank = ctl->banks[bank_of(ctl, address)];
  if (bank.busy) now = std::max(now, bank.busy_until);  // the bus waits for the running one
  // After the wait this ends the previous operation, and the new one counts from there: a store at
  // 2000 while the bank runs until 5000 begins at 5000.
  settle(bank, now);
  if ((bank.cr & FLASH_F1_CR_PG) == 0 || (bank.cr & FLASH_F1_CR_LOCK) != 0) {
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (page_protected(ctl, address)) {
    bank.sr |= FLASH_F1_SR_WRPRTERR;
    return EMU_FLASH_STORE_FLAGGED;
  }
  uint8_t *cell = ctl->setup.flash.data() + (address - FLASH_MAIN_BASE);
  const bool erased = cell[0] == 0xFF && cell[1] == 0xFF;
  // Zero is allowed over any content because it only takes bits from 1 to 0.
  if (!erased && (value & 0xFFFF) != 0) {
    bank.sr |= FLASH_F1_SR_PGERR;  // only an erased half-word takes a value other than 0
    return EMU_FLASH_STORE_FLAGGED;
  }
  cell[0] = static_cast<uint8_t>(value);
  cell[1] = static_cast<uint8_t>(value >> 8);
  emu_flash_apply_corruption(ctl->setup, address, 2);
  start_operation(ctl, bank, now, PROGRAM_US);
  return EMU_FLASH_STORE_DONE;
}

// Programs one option byte; the controller writes the complement into the upper byte.
emu_flash_store_result store_option(f1_controller *ctl, uint32_t address, uint32_t value,
                                    uint64_t now) {
  bank_state &bank = ctl->banks[0];
  if (bank.busy) now = std::max(now, bank.busy_until);
  settle(bank, now);
  if ((bank.cr & FLASH_F1_CR_OPTPG) == 0 || !ctl->optwre) return EMU_FLASH_STORE_FLAGGED;
  const uint32_t offset = address - ctl->setup.option_base;
  uint8_t *cell = ctl->setup.options.data() + offset;
  // Unlike in the main flash, even a 0 is refused unless both bytes are erased, so changing an
  // option byte takes an option erase first.
  if (cell[0] != 0xFF || cell[1] != 0xFF) {
    bank.sr |= FLASH_F1_SR_PGERR;
    return EMU_FLASH_STORE_FLAGGED;
  }
  // Only the low byte counts: a store of 0x1255 leaves 0x55 and its complement 0xAA.
  const auto byte = static_cast<uint8_t>(value);
  cell[0] = byte;
  cell[1] = static_cast<uint8_t>(~byte);
  // Lifting the read protection erases the whole flash first.
  if (offset == FLASH_F1_OPT_RDP && byte == rdp_level0(ctl) && read_protected(ctl)) {
    erase_range(ctl, FLASH_MAIN_BASE, ctl->setup.geometry.size);
  }
  start_operation(ctl, bank, now, PROGRAM_US);
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result f1_store(f1_controller *ctl, uint32_t address, uint32_t size, uint32_t value,
                                uint64_t now) {
  settle_all(ctl, now);
  const bool flash = in_range(address, size, FLASH_MAIN_BASE, ctl->setup.geometry.size);
  const bool option = !ctl->setup.options.empty() &&
                      in_range(address, size, ctl->setup.option_base, ctl->setup.options.size());
  // Only half-words, on half-word addresses, reach the flash cells.
  if ((!flash && !option) || size != 2 || address % 2 != 0) return EMU_FLASH_STORE_BUS_ERROR;
  return flash ? store_flash(ctl, address, value, now) : store_option(ctl, address, value, now);
}

void f1_reset(f1_controller *ctl) {
  // Fresh bank states lock CR again and drop a running operation. Its memory change was made at
  // the start, so no cell is left half done.
  ctl->banks = {};
  ctl->option_key.reset();
  ctl->optwre = false;
  ctl->acr = ACR_RESET;
  load_options(ctl);
}

f1_controller *f1_create_state(const emu_flash_controller_setup &setup) {
  const int32_t type = setup.geometry.flash_type;
  // Refuses a flash buffer smaller than the geometry, an empty geometry, and an option area too
  // short for the 16 bytes, because the erase and store code relies on these sizes.
  if ((type != FLASH_TYPE_F0_F1_F3 && type != FLASH_TYPE_F1_XL) ||
      setup.flash.size() < setup.geometry.size || setup.geometry.size == 0 ||
      (!setup.options.empty() && setup.options.size() < OPTION_BYTES)) {
    return nullptr;
  }
  auto *ctl = new (std::nothrow) f1_controller{};
  if (ctl == nullptr) return nullptr;
  ctl->setup = setup;
  // Must come before factory_options, whose RDP key depends on it.
  ctl->f0_f3 = is_f0_f3(setup.geometry.chip_id);
  for (uint32_t i = 0; i < setup.geometry.region_count; ++i) {
    // Only the XL type gets a second register block; for the other type the bank numbers in the
    // geometry are ignored.
    ctl->two_banks |= type == FLASH_TYPE_F1_XL && setup.geometry.regions[i].bank != 0;
  }
  ctl->factory_options = factory_options(ctl);
  if (!setup.options.empty()) {
    // Overwrites whatever the caller's buffer holds: factory values in the first 16 bytes, 0xFF
    // behind them.
    std::memset(setup.options.data(), 0xFF, setup.options.size());
    std::memcpy(setup.options.data(), ctl->factory_options.data(), OPTION_BYTES);
  }
  f1_reset(ctl);
  return ctl;
}

void f1_destroy(f1_controller *ctl) { delete ctl; }

// Gives the latest end among the busy banks, or 0 when idle. It does not settle, so the time may
// already have passed.
uint64_t f1_busy_until(const f1_controller *ctl) {
  uint64_t until = 0;
  for (const bank_state &bank : ctl->banks) {
    if (bank.busy) until = std::max(until, bank.busy_until);
  }
  return until;
}

// Callers hold the state as an opaque emu_flash_controller. The casts back are valid only for
// pointers from f1_create_state or the copy function in the table below.
f1_controller *self(emu_flash_controller *ctl) { return reinterpret_cast<f1_controller *>(ctl); }
const f1_controller *self(const emu_flash_controller *ctl) {
  return reinterpret_cast<const f1_controller *>(ctl);
}

}  // namespace

const emu_flash_controller_ops emu_flash_f1_ops = {
    "page flash controller",
    FLASH_F1_REGS,
    REGS_SIZE,
    [](const emu_flash_controller_setup &setup) {
      return reinterpret_cast<emu_flash_controller *>(f1_create_state(setup));
    },
    [](emu_flash_controller *ctl) { f1_destroy(self(ctl)); },
    [](const emu_flash_controller *ctl, std::span<uint8_t> flash, std::span<uint8_t> options) {
      const f1_controller *from = self(ctl);
      if (flash.size() < from->setup.geometry.size ||
          options.size() != from->setup.options.size()) {
        return static_cast<emu_flash_controller *>(nullptr);
      }
      // Copies registers, locks and running operations but no memory contents, so the caller has
      // to fill the new buffers. Until the spans are replaced below, the copy still points at the
      // source's buffers.
      auto *copy = new (std::nothrow) f1_controller(*from);
      if (copy != nullptr) {
        copy->setup.flash = flash;
        copy->setup.options = options;
      }
      return reinterpret_cast<emu_flash_controller *>(copy);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
      return f1_read_reg(self(ctl), offset, size, now, value);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
      return f1_write_reg(self(ctl), offset, size, value, now);
    },
    [](emu_flash_controller *ctl, uint32_t address, uint32_t size, uint32_t value, uint64_t now) {
      return f1_store(self(ctl), address, size, value, now);
    },
    [](emu_flash_controller *ctl) { f1_reset(self(ctl)); },
    [](const emu_flash_controller *ctl) { return f1_busy_until(self(ctl)); },
};
