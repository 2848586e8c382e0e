// SPDX-License-Identifier: MIT
// The flash controller of the L4, G0, G4 and WB/WL parts (flash_type 6 to 9): 64-bit double
// words programmed as two word stores with PG set, pages erased with PER, PNB (and BKER on the
// dual-bank parts) and STRT, banks with MER1 and MER2, the option register OPTR and the
// write-protection areas written after the option keys and stored by OPTSTRT. The G0 and WB/WL
// parts add CFGBSY, set from the first word of a double word to the end of its programming.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "flash_common.h"
#include "flash_regs_l4.h"

namespace {

constexpr uint32_t REGS_SIZE = 0x400;

// What differs between the families: the CR layout, CFGBSY, the factory
// option register and the data sheets' typical times (double word, page erase, bank erase).
struct variant {
  const char *name;
  int32_t flash_type;
  uint32_t bker;              // CR bit that names the second bank; 0 where no part has two
  uint32_t pnb_mask;          // PNB in CR
  uint32_t bank2_first_page;  // PNB of the second bank's first page
  bool cfgbsy;
  bool busy2;  // the second bank's operations show BSY2 instead of BSY
  uint32_t optr_factory;
  uint32_t acr_reset;
  double program_us;
  double page_erase_us;
  double mass_erase_us;
};

constexpr std::array<variant, 4> VARIANTS = {{
    {"L4", FLASH_TYPE_L4, FLASH_L4_CR_BKER, FLASH_L4_CR_PNB_MASK, 0, false, false, 0xFFEFF8AA,
     0x600, 81.69, 22020, 22130},
    {"G0", FLASH_TYPE_G0, FLASH_G0_CR_BKER, FLASH_G0_CR_PNB_MASK, FLASH_G0_BANK2_FIRST_PAGE, true,
     true, 0xFFFFFEAA, 0x600, 85, 22000, 22100},
    {"G4", FLASH_TYPE_G4, FLASH_L4_CR_BKER, FLASH_L4_CR_PNB_MASK, 0, false, false, 0xFFEFF8AA,
     0x600, 81.7, 22020, 22130},
    {"WB/WL", FLASH_TYPE_WB_WL, 0, FLASH_L4_CR_PNB_MASK, 0, true, false, 0x3FFFF1AA, 0x600, 81.7,
     22020, 22130},
}};

constexpr uint32_t CR_WRITABLE_BASE = FLASH_L4_CR_PG | FLASH_L4_CR_PER | FLASH_L4_CR_MER1 |
                                      FLASH_L4_CR_MER2 | FLASH_L4_CR_STRT | FLASH_L4_CR_OPTSTRT |
                                      FLASH_L4_CR_FSTPG | FLASH_L4_CR_EOPIE | FLASH_L4_CR_ERRIE |
                                      FLASH_L4_CR_OBL_LAUNCH;
// The errors that stop the next operation from starting until they are cleared.
constexpr uint32_t SR_PROGRAM_ERRORS =
    FLASH_L4_SR_PROGERR | FLASH_L4_SR_WRPERR | FLASH_L4_SR_PGAERR | FLASH_L4_SR_SIZERR |
    FLASH_L4_SR_PGSERR | FLASH_L4_SR_MISERR | FLASH_L4_SR_FASTERR;
constexpr uint32_t SR_CLEARABLE = FLASH_L4_SR_EOP | FLASH_L4_SR_ERRORS;
constexpr uint32_t WRP_FACTORY = 0x000000FF;  // start page 0xFF above end page 0: no area
constexpr uint32_t WRP_MASK = 0x00FF00FF;
constexpr std::array<uint32_t, 4> WRP_REGS = {FLASH_L4_WRP1AR, FLASH_L4_WRP1BR, FLASH_L4_WRP2AR,
                                              FLASH_L4_WRP2BR};

struct option_set {
  uint32_t optr = 0;
  std::array<uint32_t, 4> wrp{WRP_FACTORY, WRP_FACTORY, WRP_FACTORY, WRP_FACTORY};
};

struct l4_controller {
  emu_flash_controller_setup setup;
  const variant *v = nullptr;
  bool two_banks = false;
  emu_flash_key_lock key;
  emu_flash_key_lock option_key;
  uint32_t acr = 0;
  uint32_t cr = FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK;
  uint32_t sr = 0;
  option_set shown;       // the registers: the values written since the last load
  option_set programmed;  // what OPTSTRT last stored, loaded at reset
  uint64_t busy_until = 0;
  bool busy = false;
  uint32_t busy_bit = FLASH_L4_SR_BSY;
  // A double word arrives as two word stores, the low word first.
  bool half_pending = false;
  uint32_t pending_address = 0;
  uint32_t pending_low = 0;
};

uint32_t cr_writable(const l4_controller *ctl) {
  return CR_WRITABLE_BASE | ctl->v->pnb_mask | ctl->v->bker;
}

void settle(l4_controller *ctl, uint64_t now) {
  if (!ctl->busy || now < ctl->busy_until) return;
  ctl->busy = false;
  ctl->cr &= ~(FLASH_L4_CR_STRT | FLASH_L4_CR_OPTSTRT);
  if (ctl->cr & FLASH_L4_CR_EOPIE) ctl->sr |= FLASH_L4_SR_EOP;  // EOP needs its interrupt enabled
}

void start_operation(l4_controller *ctl, uint64_t now, double typical_us, uint32_t bank) {
  ctl->busy = true;
  ctl->busy_bit = ctl->v->busy2 && bank != 0 ? FLASH_L4_SR_BSY2 : FLASH_L4_SR_BSY;
  ctl->busy_until = now + emu_flash_scaled_ns(typical_us, ctl->setup.time_scale);
  settle(ctl, now);
}

bool in_range(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  return address >= base && static_cast<uint64_t>(address - base) + size <= length;
}

// WRPxyR: pages STRT to END of its bank are protected when STRT <= END.
bool page_protected(const l4_controller *ctl, const flash_unit &page) {
  const uint32_t index = flash_unit_index_in_bank(&ctl->setup.geometry, page);
  for (uint32_t area = 0; area < 2; ++area) {
    const uint32_t wrp = ctl->programmed.wrp[2 * page.bank + area];
    const uint32_t start = wrp & 0xFF;
    const uint32_t end = (wrp >> 16) & 0xFF;
    if (start <= end && index >= start && index <= end) return true;
  }
  return false;
}

void erase_unit(l4_controller *ctl, const flash_unit &unit) {
  std::memset(ctl->setup.flash.data() + (unit.address - FLASH_MAIN_BASE), 0xFF, unit.size);
}

// The page that CR's PNB and BKER select; -1 for none of the chip's.
int32_t selected_page(const l4_controller *ctl, flash_unit *page) {
  const uint32_t pnb = (ctl->cr & ctl->v->pnb_mask) >> FLASH_L4_CR_PNB_SHIFT;
  uint32_t bank = ctl->v->bker != 0 && (ctl->cr & ctl->v->bker) != 0 ? 1 : 0;
  if (bank == 1 && !ctl->two_banks) return -1;
  uint32_t index = pnb;
  if (ctl->two_banks && ctl->v->bank2_first_page != 0) {
    // G0: the page number counts on into the second bank; BKER has to agree with it.
    if ((pnb >= ctl->v->bank2_first_page) != (bank == 1)) return -1;
    if (bank == 1) index -= ctl->v->bank2_first_page;
  }
  return flash_unit_in_bank(&ctl->setup.geometry, bank, index, page);
}

void strt_page_erase(l4_controller *ctl, uint64_t now) {
  flash_unit page{};
  if (selected_page(ctl, &page) != 0) {
    ctl->sr |= FLASH_L4_SR_PGSERR;  // no such page on this part
    return;
  }
  if (page_protected(ctl, page)) {
    ctl->sr |= FLASH_L4_SR_WRPERR;
    return;
  }
  erase_unit(ctl, page);
  start_operation(ctl, now, ctl->v->page_erase_us, page.bank);
}

void strt_mass_erase(l4_controller *ctl, uint64_t now) {
  const bool bank1 = (ctl->cr & FLASH_L4_CR_MER1) != 0;
  const bool bank2 = ctl->two_banks && (ctl->cr & FLASH_L4_CR_MER2) != 0;
  if (!bank1 && !bank2) return;
  const uint32_t count = flash_unit_count(&ctl->setup.geometry);
  flash_unit page{};
  for (uint32_t n = 0; n < count; ++n) {
    if (flash_unit_by_number(&ctl->setup.geometry, n, &page) != 0) return;
    if ((page.bank == 0 ? bank1 : bank2) && page_protected(ctl, page)) {
      ctl->sr |= FLASH_L4_SR_WRPERR;
      return;
    }
  }
  for (uint32_t n = 0; n < count; ++n) {
    if (flash_unit_by_number(&ctl->setup.geometry, n, &page) != 0) return;
    if (page.bank == 0 ? bank1 : bank2) erase_unit(ctl, page);
  }
  start_operation(ctl, now, ctl->v->mass_erase_us, bank1 ? 0 : 1);
}

// The option area, where the chip record declares one in memory, holds the image of OPTR.
void store_option_image(l4_controller *ctl) {
  const std::span<uint8_t> area = ctl->setup.options;
  for (size_t i = 0; i < area.size() && i < 4; ++i) {
    area[i] = static_cast<uint8_t>(ctl->programmed.optr >> 8 * i);
  }
}

// The option load: the registers show what was last stored.
void load_options(l4_controller *ctl) { ctl->shown = ctl->programmed; }

void start_option_program(l4_controller *ctl, uint64_t now) {
  const uint8_t old_rdp = ctl->programmed.optr & FLASH_L4_OPTR_RDP_MASK;
  if (old_rdp == FLASH_L4_RDP_LEVEL2) return;  // level 2 is for good
  const uint8_t new_rdp = ctl->shown.optr & FLASH_L4_OPTR_RDP_MASK;
  // Going back to level 0 from level 1 erases the flash.
  if (old_rdp != FLASH_L4_RDP_LEVEL0 && new_rdp == FLASH_L4_RDP_LEVEL0) {
    std::memset(ctl->setup.flash.data(), 0xFF, ctl->setup.geometry.size);
  }
  ctl->programmed = ctl->shown;
  store_option_image(ctl);
  start_operation(ctl, now, ctl->v->page_erase_us, 0);
}

void reset_state(l4_controller *ctl) {
  ctl->busy = false;
  ctl->key.reset();
  ctl->option_key.reset();
  ctl->acr = ctl->v->acr_reset;
  ctl->cr = FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK;
  ctl->sr = 0;
  ctl->half_pending = false;
  load_options(ctl);
}

bool cfg_busy(const l4_controller *ctl) { return ctl->v->cfgbsy && ctl->half_pending; }

void write_cr(l4_controller *ctl, uint32_t value, uint64_t now) {
  if (ctl->busy || cfg_busy(ctl)) return;  // an operation runs: CR keeps its value
  if (ctl->cr & FLASH_L4_CR_LOCK) return;  // only the keys open it
  if (value & FLASH_L4_CR_LOCK) {
    ctl->key.lock();
    ctl->option_key.lock();
    ctl->half_pending = false;
    ctl->cr = (ctl->cr & ~cr_writable(ctl)) |
              (value & cr_writable(ctl) & ~(FLASH_L4_CR_STRT | FLASH_L4_CR_OPTSTRT)) |
              FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK;
    return;
  }
  if (value & FLASH_L4_CR_OPTLOCK) ctl->option_key.lock();
  const uint32_t optlock = (ctl->cr | value) & FLASH_L4_CR_OPTLOCK;
  ctl->cr = (value & cr_writable(ctl)) | optlock;
  if ((value & FLASH_L4_CR_PG) == 0) ctl->half_pending = false;
  if (value & FLASH_L4_CR_OBL_LAUNCH) {
    // The option load resets the chip: the controller comes back locked.
    reset_state(ctl);
    return;
  }
  const bool strt = (value & FLASH_L4_CR_STRT) != 0;
  const bool optstrt = (value & FLASH_L4_CR_OPTSTRT) != 0;
  if (!strt && !optstrt) return;
  const bool per = (value & FLASH_L4_CR_PER) != 0;
  const bool mer = (value & (FLASH_L4_CR_MER1 | FLASH_L4_CR_MER2)) != 0;
  const bool pg = (value & FLASH_L4_CR_PG) != 0;
  if ((ctl->sr & SR_PROGRAM_ERRORS) != 0 || (strt && (pg || (per && mer))) ||
      (optstrt && (strt || (ctl->cr & FLASH_L4_CR_OPTLOCK) != 0))) {
    ctl->sr |= FLASH_L4_SR_PGSERR;  // errors of an earlier operation not cleared, or a mix
  } else if (optstrt) {
    start_option_program(ctl, now);
  } else if (per) {
    strt_page_erase(ctl, now);
  } else if (mer) {
    strt_mass_erase(ctl, now);
  }
  if (!ctl->busy) ctl->cr &= ~(FLASH_L4_CR_STRT | FLASH_L4_CR_OPTSTRT);
}

uint32_t read_word(l4_controller *ctl, uint32_t reg, uint64_t now) {
  switch (reg) {
    case FLASH_L4_ACR: return ctl->acr;
    case FLASH_L4_SR: {
      uint32_t sr = ctl->sr;
      if (ctl->busy && now < ctl->busy_until)
        sr |= ctl->busy_bit | (ctl->v->cfgbsy ? FLASH_L4_SR_CFGBSY : 0);
      if (cfg_busy(ctl)) sr |= FLASH_L4_SR_CFGBSY;
      return sr;
    }
    case FLASH_L4_CR: return ctl->cr;
    case FLASH_L4_OPTR: return ctl->shown.optr;
    default: break;
  }
  for (size_t i = 0; i < WRP_REGS.size(); ++i) {
    if (reg == WRP_REGS[i] && (i < 2 || ctl->two_banks)) return ctl->shown.wrp[i];
  }
  return 0;  // KEYR, OPTKEYR and the registers not modelled read as 0
}

bool l4_read_reg(l4_controller *ctl, uint32_t offset, uint32_t size, uint64_t now,
                 uint32_t *value) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle(ctl, now);
  *value = emu_flash_reg_part(read_word(ctl, offset & ~3u, now), offset, size);
  return true;
}

bool l4_write_reg(l4_controller *ctl, uint32_t offset, uint32_t size, uint32_t value,
                  uint64_t now) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle(ctl, now);
  const uint32_t reg = offset & ~3u;
  // A narrow write into a key register is a wrong key; into SR it clears the bits it carries.
  const bool fresh = reg == FLASH_L4_KEYR || reg == FLASH_L4_OPTKEYR || reg == FLASH_L4_SR;
  const uint32_t current = fresh ? 0 : read_word(ctl, reg, now);
  const uint32_t word = emu_flash_reg_merge(current, offset, size, value);
  const bool options_open = (ctl->cr & FLASH_L4_CR_OPTLOCK) == 0 && !ctl->busy;
  switch (reg) {
    case FLASH_L4_ACR: ctl->acr = word & 0x0000FF07; return true;
    case FLASH_L4_KEYR:
      if ((ctl->cr & FLASH_L4_CR_LOCK) == 0) return true;  // open: further keys are ignored
      if (ctl->key.write(word, FLASH_KEY1, FLASH_KEY2)) ctl->cr &= ~FLASH_L4_CR_LOCK;
      return !ctl->key.locked_out;  // a wrong key is a bus error, and locks until reset
    case FLASH_L4_OPTKEYR:
      // The option keys count only once CR is open.
      if ((ctl->cr & FLASH_L4_CR_LOCK) != 0 || (ctl->cr & FLASH_L4_CR_OPTLOCK) == 0) return true;
      if (ctl->option_key.write(word, FLASH_L4_OPTKEY1, FLASH_L4_OPTKEY2)) {
        ctl->cr &= ~FLASH_L4_CR_OPTLOCK;
      }
      return !ctl->option_key.locked_out;
    case FLASH_L4_SR: ctl->sr &= ~(word & SR_CLEARABLE); return true;
    case FLASH_L4_CR: write_cr(ctl, word, now); return true;
    case FLASH_L4_OPTR:
      if (options_open) ctl->shown.optr = word;
      return true;
    default: break;
  }
  for (size_t i = 0; i < WRP_REGS.size(); ++i) {
    if (reg == WRP_REGS[i] && options_open && (i < 2 || ctl->two_banks)) {
      ctl->shown.wrp[i] = word & WRP_MASK;
    }
  }
  return true;
}

// A double word takes the new value only where it was erased; all zeros may go over anything.
void program_double_word(l4_controller *ctl, uint32_t address, uint64_t value, uint64_t now,
                         uint32_t bank) {
  uint8_t *cell = ctl->setup.flash.data() + (address - FLASH_MAIN_BASE);
  bool erased = true;
  for (uint32_t i = 0; i < 8; ++i) erased &= cell[i] == 0xFF;
  if (!erased && value != 0) {
    ctl->sr |= FLASH_L4_SR_PROGERR;
    return;
  }
  for (uint32_t i = 0; i < 8; ++i) cell[i] = static_cast<uint8_t>(value >> (8 * i));
  emu_flash_apply_corruption(ctl->setup, address, 8);
  start_operation(ctl, now, ctl->v->program_us, bank);
}

emu_flash_store_result store_flash(l4_controller *ctl, uint32_t address, uint32_t size,
                                   uint32_t value, uint64_t now) {
  // The bus waits for the running operation; the store that follows one that waited comes no
  // earlier than that operation's end, whether or not it was seen to end.
  now = std::max(now, ctl->busy_until);
  settle(ctl, now);
  const auto refuse = [ctl](uint32_t bit) {
    ctl->half_pending = false;
    ctl->sr |= bit;
    return EMU_FLASH_STORE_FLAGGED;
  };
  const bool pg = (ctl->cr & FLASH_L4_CR_PG) != 0;
  if (!pg || (ctl->cr & (FLASH_L4_CR_PER | FLASH_L4_CR_MER1 | FLASH_L4_CR_MER2)) != 0 ||
      (!ctl->half_pending && (ctl->sr & SR_PROGRAM_ERRORS) != 0)) {
    return refuse(FLASH_L4_SR_PGSERR);  // no programming mode, or errors left uncleared
  }
  if (size != 4) return refuse(FLASH_L4_SR_SIZERR);
  if (ctl->half_pending ? address != ctl->pending_address + 4
                        : address % FLASH_L4_DOUBLE_WORD != 0) {
    return refuse(FLASH_L4_SR_PGAERR);  // not the two words of one double word in order
  }
  flash_unit page{};
  if (flash_unit_at(&ctl->setup.geometry, address, &page) != 0 || page_protected(ctl, page)) {
    return refuse(FLASH_L4_SR_WRPERR);
  }
  if (!ctl->half_pending) {
    ctl->half_pending = true;
    ctl->pending_address = address;
    ctl->pending_low = value;
    return EMU_FLASH_STORE_DONE;  // taken; programmed with its second word
  }
  ctl->half_pending = false;
  program_double_word(ctl, ctl->pending_address, uint64_t{value} << 32 | ctl->pending_low, now,
                      page.bank);
  return (ctl->sr & FLASH_L4_SR_PROGERR) != 0 ? EMU_FLASH_STORE_FLAGGED : EMU_FLASH_STORE_DONE;
}

emu_flash_store_result l4_store(l4_controller *ctl, uint32_t address, uint32_t size, uint32_t value,
                                uint64_t now) {
  settle(ctl, now);
  if (size != 1 && size != 2 && size != 4) return EMU_FLASH_STORE_BUS_ERROR;
  if (in_range(address, size, FLASH_MAIN_BASE, ctl->setup.geometry.size)) {
    return store_flash(ctl, address, size, value, now);
  }
  // The option bytes change only through OPTR and OPTSTRT.
  if (!ctl->setup.options.empty() &&
      in_range(address, size, ctl->setup.option_base, ctl->setup.options.size())) {
    ctl->sr |= FLASH_L4_SR_PGSERR;
    return EMU_FLASH_STORE_FLAGGED;
  }
  return EMU_FLASH_STORE_BUS_ERROR;
}

const variant *variant_of(int32_t flash_type) {
  for (const variant &v : VARIANTS) {
    if (v.flash_type == flash_type) return &v;
  }
  return nullptr;
}

l4_controller *l4_create_state(const emu_flash_controller_setup &setup) {
  const variant *v = variant_of(setup.geometry.flash_type);
  if (v == nullptr || setup.flash.size() < setup.geometry.size || setup.geometry.size == 0) {
    return nullptr;
  }
  auto *ctl = new (std::nothrow) l4_controller{};
  if (ctl == nullptr) return nullptr;
  ctl->setup = setup;
  ctl->v = v;
  ctl->two_banks = flash_bank_count(&setup.geometry) > 1;
  ctl->programmed.optr = v->optr_factory;
  // The part that chooses its page size by DBANK takes that bit from the chip's option word;
  // the rest of OPTR is the factory's (the word's other bits would set read protection).
  if (chip_page_option_address(setup.geometry.chip_id) == FLASH_L4_REGS + FLASH_L4_OPTR) {
    ctl->programmed.optr =
        (ctl->programmed.optr & ~FLASH_L4_OPTR_DBANK) | (setup.option_word & FLASH_L4_OPTR_DBANK);
  }
  if (!setup.options.empty()) std::memset(setup.options.data(), 0xFF, setup.options.size());
  store_option_image(ctl);
  reset_state(ctl);
  return ctl;
}

l4_controller *self(emu_flash_controller *ctl) { return reinterpret_cast<l4_controller *>(ctl); }
const l4_controller *self(const emu_flash_controller *ctl) {
  return reinterpret_cast<const l4_controller *>(ctl);
}

}  // namespace

// The WB/WL parts have the same block at 0x58004000, which their flash facts name.
const emu_flash_controller_ops emu_flash_l4_ops = {
    "double-word page flash controller",
    FLASH_L4_REGS,
    REGS_SIZE,
    [](const emu_flash_controller_setup &setup) {
      return reinterpret_cast<emu_flash_controller *>(l4_create_state(setup));
    },
    [](emu_flash_controller *ctl) { delete self(ctl); },
    [](const emu_flash_controller *ctl, std::span<uint8_t> flash, std::span<uint8_t> options) {
      const l4_controller *from = self(ctl);
      if (flash.size() < from->setup.geometry.size ||
          options.size() != from->setup.options.size()) {
        return static_cast<emu_flash_controller *>(nullptr);
      }
      auto *copy = new (std::nothrow) l4_controller(*from);
      if (copy != nullptr) {
        copy->setup.flash = flash;
        copy->setup.options = options;
      }
      return reinterpret_cast<emu_flash_controller *>(copy);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
      return l4_read_reg(self(ctl), offset, size, now, value);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
      return l4_write_reg(self(ctl), offset, size, value, now);
    },
    [](emu_flash_controller *ctl, uint32_t address, uint32_t size, uint32_t value, uint64_t now) {
      return l4_store(self(ctl), address, size, value, now);
    },
    [](emu_flash_controller *ctl) { reset_state(self(ctl)); },
    [](const emu_flash_controller *ctl) {
      const l4_controller *c = self(ctl);
      return c->busy ? c->busy_until : uint64_t{0};
    },
};
