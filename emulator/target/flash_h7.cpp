// SPDX-License-Identifier: MIT
// The flash controller of the H7 parts (flash_type 10): per bank a key register, CR, SR and
// CCR (the second bank's at +0x100), a write buffer of one flash word (32 bytes; 16 on the
// H7Ax/H7Bx) that is programmed once full or when FW forces it, sector erase with SER, the
// sector number and START, bank erase with BER. Errors stay in SR until written to CCR. The
// option status registers change through OPTSR_PRG and OPTSTART after the option keys.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "flash_common.h"
#include "flash_regs_h7.h"

namespace {

// Keeps the state of up to two flash banks and the option registers, and turns register accesses
// and stores into changes of the caller's flash bytes. Callers reach it through the table at the
// end and pass the current time with each access. An operation changes the cells at once; what
// lasts until its end time is only the busy state, which settle() turns into EOP once a later
// access finds the time has passed. So reads, writes and stores settle first and act afterwards.
// To program, unlock a bank through its keys, set PG and store; to erase, set SER or BER together
// with START.
constexpr uint32_t REGS_SIZE = 0x200;
constexpr uint32_t MAX_WORD = 32;

// The parts of the family: flash word, CR layout, OPERR, the factory write protection and
// typical times of the data sheets (word program, sector erase, bank erase).
struct variant {
  uint32_t chip_id;
  uint32_t word_bytes;
  bool second_cr_layout;  // FW, START and the sector number where the H7Ax/H7Bx have them
  bool operr;
  uint32_t wpsn_factory;
  // Divides a sector's index in its bank to find its WPSN bit: with 4, sector 13 belongs to bit 3,
  // which covers sectors 12 to 15.
  uint32_t sectors_per_wpsn_bit;
  double program_us;
  double sector_erase_us;
  double bank_erase_us;
};

constexpr std::array<variant, 3> VARIANTS = {{
    {0x450, 32, false, true, 0xFF, 1, 100, 1000000, 8000000},   // H74x/H75x
    {0x483, 32, false, true, 0xFF, 1, 100, 1000000, 8000000},   // H72x/H73x
    {0x480, 16, true, false, 0xFFFFFFFF, 4, 50, 2200, 280000},  // H7Ax/H7Bx
}};

constexpr uint32_t CR_RESET = FLASH_H7_CR_LOCK | FLASH_H7_CR_PSIZE_MASK;  // PSIZE x64
constexpr uint32_t CR_RESET_AB = FLASH_H7_CR_LOCK;
constexpr uint32_t CR_IE_BITS = 0x1FFF0000;     // the interrupt enables and CRC_EN
constexpr uint32_t OPTSR_FACTORY = 0x0000AAF0;  // RDP level 0, watchdogs in software
// The two lowest bits of a write to OPTSR_PRG are dropped, so they stay 0 in the stored value.
constexpr uint32_t OPTSR_WRITABLE = 0xFFFFFFFC;

struct bank_state {
  emu_flash_key_lock key;
  uint32_t cr = CR_RESET;
  uint32_t sr = 0;
  // Keeps its value after busy falls. store_flash() relies on that to place a store no earlier
  // than the end of the bank's last operation.
  uint64_t busy_until = 0;
  bool busy = false;
  // The write buffer: the flash word it fills and which of its bytes arrived.
  bool buffered = false;
  uint32_t word_address = 0;
  std::array<uint8_t, MAX_WORD> data{};
  // All false whenever buffered is false. An entry of data means something only where its flag
  // here is true.
  std::array<bool, MAX_WORD> written{};
};

struct h7_controller {
  emu_flash_controller_setup setup;
  const variant *v = nullptr;
  uint32_t banks = 1;
  // Both entries exist on a single-bank part too; banks tells how many of them registers and
  // stores can reach.
  std::array<bank_state, 2> bank;
  emu_flash_key_lock option_key;
  uint32_t acr = 0x37;
  uint32_t optcr = FLASH_H7_OPTCR_OPTLOCK;
  uint32_t optsr_prg = OPTSR_FACTORY;
  uint32_t optsr_cur = OPTSR_FACTORY;
  std::array<uint32_t, 2> wpsn_prg{};  // WPSN_PRG of each bank: stored by OPTSTART
  std::array<uint32_t, 2> wpsn_cur{};  // in force: a clear bit protects its sectors
  uint64_t option_busy_until = 0;
  bool option_busy = false;
};

uint32_t fw_bit(const h7_controller *c) {
  return c->v->second_cr_layout ? FLASH_H7AB_CR_FW : FLASH_H7_CR_FW;
}
uint32_t start_bit(const h7_controller *c) {
  return c->v->second_cr_layout ? FLASH_H7AB_CR_START : FLASH_H7_CR_START;
}
uint32_t sector_field(const h7_controller *c, uint32_t cr) {
  return c->v->second_cr_layout ? (cr & FLASH_H7AB_CR_SSN_MASK) >> FLASH_H7AB_CR_SSN_SHIFT
                                : (cr & FLASH_H7_CR_SNB_MASK) >> FLASH_H7_CR_SNB_SHIFT;
}
// LOCK is left out on purpose: write_cr() handles it by itself, and a plain CR write must not
// change it through this mask.
uint32_t cr_writable(const h7_controller *c) {
  const uint32_t common = FLASH_H7_CR_PG | FLASH_H7_CR_SER | FLASH_H7_CR_BER | CR_IE_BITS;
  return c->v->second_cr_layout
             ? common | FLASH_H7AB_CR_FW | FLASH_H7AB_CR_START | FLASH_H7AB_CR_SSN_MASK
             : common | FLASH_H7_CR_PSIZE_MASK | FLASH_H7_CR_FW | FLASH_H7_CR_START |
                   FLASH_H7_CR_SNB_MASK;
}
uint32_t error_bits(const h7_controller *c) {
  return c->v->operr ? FLASH_H7_SR_ERRORS : FLASH_H7_SR_ERRORS & ~FLASH_H7_SR_OPERR;
}

// Does nothing on an idle bank, so an EOP cleared through CCR does not come back by itself. START
// stays set for as long as the operation runs and falls here.
void settle(h7_controller *c, bank_state &b, uint64_t now) {
  if (!b.busy || now < b.busy_until) return;
  b.busy = false;
  b.cr &= ~start_bit(c);
  b.sr |= FLASH_H7_SR_EOP;
}

void settle_all(h7_controller *c, uint64_t now) {
  for (bank_state &b : c->bank) settle(c, b, now);
  // An option change ends without EOP: only the busy flag and OPTSTART fall.
  if (c->option_busy && now >= c->option_busy_until) {
    c->option_busy = false;
    c->optcr &= ~FLASH_H7_OPTCR_OPTSTART;
  }
}

// The last settle() matters when the scaled time is 0: the operation is then over before this
// returns, with EOP set and busy false. Callers must therefore not take busy as proof that
// something was started.
void start_operation(h7_controller *c, bank_state &b, uint64_t now, double typical_us) {
  b.busy = true;
  b.busy_until = now + emu_flash_scaled_ns(typical_us, c->setup.time_scale);
  settle(c, b, now);
}

// Works by pointer distance, so b must be an element of c->bank and never a copy.
uint32_t bank_index(const h7_controller *c, const bank_state &b) {
  return static_cast<uint32_t>(&b - c->bank.data());
}

bool sector_protected(const h7_controller *c, const flash_unit &sector) {
  const uint32_t index = flash_unit_index_in_bank(&c->setup.geometry, sector);
  const uint32_t bit = index / c->v->sectors_per_wpsn_bit;
  // Bits from 32 up have no place in the register and count as unprotected; the test also keeps
  // the shift within its defined range.
  return bit < 32 && (c->wpsn_cur[sector.bank] & (1u << bit)) == 0;
}

void erase_unit(h7_controller *c, const flash_unit &unit) {
  std::memset(c->setup.flash.data() + (unit.address - FLASH_MAIN_BASE), 0xFF, unit.size);
}

// Programs the buffered word; bytes that never arrived stay erased. Programming clears bits
// only: over cells that are not erased the result is the AND of both.
void program_word(h7_controller *c, bank_state &b, uint64_t now) {
  uint8_t *cell = c->setup.flash.data() + (b.word_address - FLASH_MAIN_BASE);
  for (uint32_t i = 0; i < c->v->word_bytes; ++i) {
    // A cell of 0xF0 that receives 0x3C ends as 0x30.
    if (b.written[i]) cell[i] &= b.data[i];
  }
  emu_flash_apply_corruption(c->setup, b.word_address, c->v->word_bytes);
  // The buffer is free as soon as programming starts, so WBNE falls while BSY is still up.
  b.buffered = false;
  b.written = {};
  start_operation(c, b, now, c->v->program_us);
}

// Checks the whole request before it touches a cell. A refusal only sets an error bit and leaves
// the bank idle, which is how write_cr() knows that it has to drop START.
void start_erase(h7_controller *c, bank_state &b, uint64_t now) {
  const uint32_t index = bank_index(c, b);
  const bool ser = (b.cr & FLASH_H7_CR_SER) != 0;
  const bool ber = (b.cr & FLASH_H7_CR_BER) != 0;
  if (ser == ber || b.buffered || (b.cr & FLASH_H7_CR_PG) != 0) {
    b.sr |= FLASH_H7_SR_PGSERR;  // none or both, or a word waits in the buffer
    return;
  }
  const flash_geometry &g = c->setup.geometry;
  if (ser) {
    flash_unit sector{};
    if (flash_unit_in_bank(&g, index, sector_field(c, b.cr), &sector) != 0) {
      b.sr |= FLASH_H7_SR_PGSERR;
      return;
    }
    if (sector_protected(c, sector)) {
      b.sr |= FLASH_H7_SR_WRPERR;
      return;
    }
    erase_unit(c, sector);
    start_operation(c, b, now, c->v->sector_erase_us);
    return;
  }
  flash_unit sector{};
  // Two passes: the first only looks for protection, so that one protected sector leaves the whole
  // bank as it was. Both end at the first number the geometry has no sector for.
  for (uint32_t n = 0; flash_unit_in_bank(&g, index, n, &sector) == 0; ++n) {
    if (sector_protected(c, sector)) {
      b.sr |= FLASH_H7_SR_WRPERR;
      return;
    }
  }
  for (uint32_t n = 0; flash_unit_in_bank(&g, index, n, &sector) == 0; ++n) erase_unit(c, sector);
  start_operation(c, b, now, c->v->bank_erase_us);
}

void write_cr(h7_controller *c, bank_state &b, uint32_t value, uint64_t now) {
  // A write to a locked or busy bank is dropped without an error bit, and h7_write_reg() still
  // reports success.
  if ((b.cr & FLASH_H7_CR_LOCK) != 0 || b.busy) return;
  if (value & FLASH_H7_CR_LOCK) {
    // The key state and the CR bit must be locked together, because KEYR passes keys on only while
    // CR shows LOCK. START is masked out below, so a write that locks starts no erase.
    b.key.lock();
    b.cr = (b.cr & ~cr_writable(c)) | (value & cr_writable(c) & ~start_bit(c)) | FLASH_H7_CR_LOCK;
    return;
  }
  b.cr = value & cr_writable(c);
  if ((value & fw_bit(c)) != 0) {
    b.cr &= ~fw_bit(c);  // FW clears itself
    // With a word waiting, FW wins over START in the same write, and no erase is tried. With an
    // empty buffer FW has no effect and START is looked at next.
    if (b.buffered) {
      program_word(c, b, now);
      return;
    }
  }
  if ((value & start_bit(c)) != 0) {
    start_erase(c, b, now);
    // Covers a refused erase as well as one that took no time; for a running one settle() clears
    // the bit later.
    if (!b.busy) b.cr &= ~start_bit(c);
  }
}

uint32_t read_bank(const h7_controller *c, const bank_state &b, uint32_t reg, uint64_t now) {
  switch (reg) {
    case FLASH_H7_CR: return b.cr;
    case FLASH_H7_SR: {
      uint32_t sr = b.sr | (b.buffered ? FLASH_H7_SR_WBNE : 0);
      // BSY, QW and WBNE are worked out at each read and never stored in b.sr, so a write to CCR
      // cannot clear them.
      if (b.busy && now < b.busy_until) sr |= FLASH_H7_SR_BSY | FLASH_H7_SR_QW;
      return sr;
    }
    case FLASH_H7_WPSN_CUR: return c->wpsn_cur[bank_index(c, b)];
    case FLASH_H7_WPSN_PRG: return c->wpsn_prg[bank_index(c, b)];
    default: return 0;
  }
}

uint32_t read_word(h7_controller *c, uint32_t offset, uint64_t now) {
  // Offset 0x110 splits into register 0x10 of bank index 1. The registers handled in the switch
  // below are shared, so they answer at both banks' offsets.
  const uint32_t reg = offset % FLASH_H7_BANK2_OFFSET;
  const uint32_t index = offset / FLASH_H7_BANK2_OFFSET;
  switch (reg) {
    case FLASH_H7_ACR: return c->acr;
    case FLASH_H7_OPTCR: return c->optcr;
    case FLASH_H7_OPTSR_CUR:
      return c->optsr_cur |
             (c->option_busy && now < c->option_busy_until ? FLASH_H7_OPTSR_OPT_BUSY : 0);
    case FLASH_H7_OPTSR_PRG: return c->optsr_prg;
    default: break;
  }
  if (index >= c->banks) return 0;  // the second bank's registers on a single-bank part
  return read_bank(c, c->bank[index], reg, now);
}

// A false return leaves *value untouched. An offset in range that has no register is still a good
// access and reads as 0.
bool h7_read_reg(h7_controller *c, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle_all(c, now);
  *value = emu_flash_reg_part(read_word(c, offset & ~3u, now), offset, size);
  return true;
}

// The new values are in force at once; the busy time only delays the next option change and the
// fall of OPTSTART. The caller has to check that the options are unlocked and idle.
void option_start(h7_controller *c, uint64_t now) {
  const uint8_t old_rdp = static_cast<uint8_t>(c->optsr_cur >> FLASH_H7_OPTSR_RDP_SHIFT);
  const uint8_t new_rdp = static_cast<uint8_t>(c->optsr_prg >> FLASH_H7_OPTSR_RDP_SHIFT);
  if (old_rdp == 0xCC) return;  // level 2 is for good
  // Going back to level 0 costs the flash contents: 0xBB to 0xAA erases all banks, whatever WPSN
  // protects, while 0xAA to 0xBB erases nothing. The old level must be read before optsr_cur is
  // overwritten.
  if (old_rdp != 0xAA && new_rdp == 0xAA) {
    std::memset(c->setup.flash.data(), 0xFF, c->setup.geometry.size);
  }
  c->optsr_cur = c->optsr_prg & ~FLASH_H7_OPTSR_OPT_BUSY;
  for (uint32_t i = 0; i < c->banks; ++i) c->wpsn_cur[i] = c->wpsn_prg[i];
  c->option_busy = true;
  c->option_busy_until = now + emu_flash_scaled_ns(c->v->sector_erase_us, c->setup.time_scale);
  settle_all(c, now);
}

bool h7_write_reg(h7_controller *c, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
  if (!emu_flash_reg_access_ok(offset, size) || offset >= REGS_SIZE) return false;
  settle_all(c, now);
  const uint32_t full = offset & ~3u;
  const uint32_t reg = full % FLASH_H7_BANK2_OFFSET;
  const uint32_t index = full / FLASH_H7_BANK2_OFFSET;
  // Key and clear registers build the word from 0, so no earlier content mixes into a key or
  // clears a flag. The others start from their current value.
  const bool fresh = reg == FLASH_H7_KEYR || reg == FLASH_H7_OPTKEYR || reg == FLASH_H7_CCR;
  const uint32_t word =
      emu_flash_reg_merge(fresh ? 0 : read_word(c, full, now), offset, size, value);
  // Worked out after settle_all(), so an option change whose time has just passed no longer blocks
  // this write.
  const bool options_open = (c->optcr & FLASH_H7_OPTCR_OPTLOCK) == 0 && !c->option_busy;
  switch (reg) {
    case FLASH_H7_ACR: c->acr = word & 0x3F; return true;
    case FLASH_H7_OPTKEYR:
      if (c->option_busy) return true;
      if ((c->optcr & FLASH_H7_OPTCR_OPTLOCK) == 0) return true;  // open: keys are ignored
      if (c->option_key.write(word, FLASH_H7_OPTKEY1, FLASH_H7_OPTKEY2)) {
        c->optcr &= ~FLASH_H7_OPTCR_OPTLOCK;
      }
      return !c->option_key.locked_out;
    case FLASH_H7_OPTCR:
      // While the options are locked or busy, writes to OPTCR and the PRG registers are dropped
      // but still count as good accesses.
      if (!options_open) return true;
      // OPTLOCK wins over OPTSTART in the same write: the options lock and no change starts.
      if (word & FLASH_H7_OPTCR_OPTLOCK) {
        c->option_key.lock();
        c->optcr |= FLASH_H7_OPTCR_OPTLOCK;
        return true;
      }
      if (word & FLASH_H7_OPTCR_OPTSTART) {
        // Must be set before option_start(), whose settle may already end the change when its time
        // is 0. Set afterwards, the bit would stay up with nothing left to clear it.
        c->optcr |= FLASH_H7_OPTCR_OPTSTART;
        option_start(c, now);
      }
      return true;
    case FLASH_H7_OPTSR_PRG:
      if (options_open) c->optsr_prg = word & OPTSR_WRITABLE;
      return true;
    default: break;
  }
  if (index >= c->banks) return true;
  bank_state &b = c->bank[index];
  switch (reg) {
    case FLASH_H7_KEYR:
      // Keys written to an open bank are ignored and do not count as wrong ones.
      if ((b.cr & FLASH_H7_CR_LOCK) == 0) return true;
      if (b.key.write(word, FLASH_KEY1, FLASH_KEY2)) b.cr &= ~FLASH_H7_CR_LOCK;
      return !b.key.locked_out;  // a wrong key is a bus error, and locks until reset
    case FLASH_H7_CR: write_cr(c, b, word, now); break;
    // Writing 1 clears a flag. On parts without OPERR that bit is outside the mask.
    case FLASH_H7_CCR: b.sr &= ~(word & (error_bits(c) | FLASH_H7_SR_EOP)); break;
    case FLASH_H7_WPSN_PRG:
      if (options_open) c->wpsn_prg[index] = word;
      break;
    default: break;
  }
  return true;
}

bool in_range(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  // Subtracts before adding and adds in 64 bits, so an address near the top of the range cannot
  // wrap. With a length of 0x100000, offset 0xFFFFC and size 4 just fit.
  return address >= base && static_cast<uint64_t>(address - base) + size <= length;
}

// A store into the flash fills the write buffer of the bank it addresses.
emu_flash_store_result store_flash(h7_controller *c, uint32_t address, uint32_t size,
                                   uint32_t value, uint64_t now) {
  flash_unit sector{};
  if (flash_unit_at(&c->setup.geometry, address, &sector) != 0 || sector.bank >= c->banks) {
    return EMU_FLASH_STORE_BUS_ERROR;
  }
  bank_state &b = c->bank[sector.bank];
  now = std::max(now, b.busy_until);  // the bus waits for the running one, and comes after it
  settle(c, b, now);
  const uint32_t word_bytes = c->v->word_bytes;
  // The flash word size is a power of two. For 32 bytes, a store at offset 0x2C belongs to the
  // word at 0x20 and fills it from byte 12.
  const uint32_t word_address = address & ~(word_bytes - 1);
  if ((b.cr & FLASH_H7_CR_LOCK) != 0 || (b.cr & FLASH_H7_CR_PG) == 0 ||
      (b.cr & (FLASH_H7_CR_SER | FLASH_H7_CR_BER)) != 0) {
    b.sr |= FLASH_H7_SR_PGSERR;
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (sector_protected(c, sector)) {
    b.sr |= FLASH_H7_SR_WRPERR;
    return EMU_FLASH_STORE_FLAGGED;
  }
  if (b.buffered && word_address != b.word_address) {
    // The buffer holds part of another flash word: that word is dropped.
    b.sr |= FLASH_H7_SR_INCERR;
    b.buffered = false;
    b.written = {};
    return EMU_FLASH_STORE_FLAGGED;
  }
  const uint32_t at = address - word_address;
  // All bytes are checked before one is stored, so a refused store leaves the buffer as it was.
  for (uint32_t i = 0; i < size; ++i) {
    if (b.buffered && b.written[at + i]) {
      b.sr |= FLASH_H7_SR_STRBERR;  // a byte of the buffer written twice
      return EMU_FLASH_STORE_FLAGGED;
    }
  }
  if (!b.buffered) {
    b.buffered = true;
    b.word_address = word_address;
    b.written = {};
  }
  for (uint32_t i = 0; i < size; ++i) {
    // Lowest byte first: 0x11223344 puts 0x44 at the lowest address. The size and alignment checks
    // in h7_store() keep at + i inside one flash word.
    b.data[at + i] = static_cast<uint8_t>(value >> (8 * i));
    b.written[at + i] = true;
  }
  // Looks only at the bytes this part has: eight word stores fill a 32-byte flash word, four a
  // 16-byte one.
  if (std::all_of(b.written.begin(), b.written.begin() + word_bytes, [](bool w) { return w; })) {
    program_word(c, b, now);
  }
  return EMU_FLASH_STORE_DONE;
}

emu_flash_store_result h7_store(h7_controller *c, uint32_t address, uint32_t size, uint32_t value,
                                uint64_t now) {
  settle_all(c, now);
  // Has to come before the alignment test, which would divide by zero for size 0.
  if (size != 1 && size != 2 && size != 4) return EMU_FLASH_STORE_BUS_ERROR;
  if (address % size != 0) return EMU_FLASH_STORE_BUS_ERROR;
  if (in_range(address, size, FLASH_MAIN_BASE, c->setup.geometry.size)) {
    return store_flash(c, address, size, value, now);
  }
  return EMU_FLASH_STORE_BUS_ERROR;
}

void h7_reset(h7_controller *c) {
  const uint32_t cr = c->v->second_cr_layout ? CR_RESET_AB : CR_RESET;
  for (uint32_t i = 0; i < 2; ++i) {
    bank_state &b = c->bank[i];
    // Drops a half-filled buffer, the error flags, a running operation's busy state and a key
    // lockout. Cells changed earlier keep their contents.
    b = bank_state{};
    b.cr = cr;
  }
  c->option_key.reset();
  c->optcr = FLASH_H7_OPTCR_OPTLOCK;
  c->option_busy = false;
  // The option values in force survive a reset; values written to the PRG registers but never
  // started are lost.
  c->optsr_prg = c->optsr_cur;
  c->wpsn_prg = c->wpsn_cur;
  c->acr = 0x37;
}

h7_controller *h7_create_state(const emu_flash_controller_setup &setup) {
  if (setup.geometry.flash_type != FLASH_TYPE_H7 || setup.flash.size() < setup.geometry.size ||
      setup.geometry.size == 0) {
    return nullptr;
  }
  const variant *v = nullptr;
  for (const variant &candidate : VARIANTS) {
    if (candidate.chip_id == setup.geometry.chip_id) v = &candidate;
  }
  // An unknown chip of this flash type is treated as the first entry instead of being refused.
  if (v == nullptr) v = &VARIANTS[0];
  auto *c = new (std::nothrow) h7_controller{};
  if (c == nullptr) return nullptr;
  c->setup = setup;
  c->v = v;
  c->banks = flash_bank_count(&setup.geometry);
  c->wpsn_cur = {v->wpsn_factory, v->wpsn_factory};
  c->wpsn_prg = c->wpsn_cur;
  // Needs v and wpsn_cur in place, since it picks the CR value by the part and copies the
  // protection in force.
  h7_reset(c);
  return c;
}

h7_controller *self(emu_flash_controller *ctl) { return reinterpret_cast<h7_controller *>(ctl); }
const h7_controller *self(const emu_flash_controller *ctl) {
  return reinterpret_cast<const h7_controller *>(ctl);
}

// Gives the latest end among the operations still marked busy, or 0 if there are none. It does not
// settle, so the time may already have passed.
uint64_t h7_busy_until(const h7_controller *c) {
  uint64_t until = c->option_busy ? c->option_busy_until : 0;
  for (const bank_state &b : c->bank) {
    if (b.busy) until = std::max(until, b.busy_until);
  }
  return until;
}

}  // namespace

const emu_flash_controller_ops emu_flash_h7_ops = {
    "flash-word sector flash controller",
    FLASH_H7_REGS,
    REGS_SIZE,
    [](const emu_flash_controller_setup &setup) {
      return reinterpret_cast<emu_flash_controller *>(h7_create_state(setup));
    },
    [](emu_flash_controller *ctl) { delete self(ctl); },
    [](const emu_flash_controller *ctl, std::span<uint8_t> flash, std::span<uint8_t> options) {
      const h7_controller *from = self(ctl);
      // The flash given to the copy may be larger than needed, but its option area must match in
      // size exactly.
      if (flash.size() < from->setup.geometry.size ||
          options.size() != from->setup.options.size()) {
        return static_cast<emu_flash_controller *>(nullptr);
      }
      auto *copy = new (std::nothrow) h7_controller(*from);
      if (copy != nullptr) {
        // The copied state includes a half-filled buffer and running times, but its spans still
        // point at the original's memory. They are replaced so that the two never write the same
        // cells; filling the new memory is up to the caller.
        copy->setup.flash = flash;
        copy->setup.options = options;
      }
      return reinterpret_cast<emu_flash_controller *>(copy);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now, uint32_t *value) {
      return h7_read_reg(self(ctl), offset, size, now, value);
    },
    [](emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value, uint64_t now) {
      return h7_write_reg(self(ctl), offset, size, value, now);
    },
    [](emu_flash_controller *ctl, uint32_t address, uint32_t size, uint32_t value, uint64_t now) {
      return h7_store(self(ctl), address, size, value, now);
    },
    [](emu_flash_controller *ctl) { h7_reset(self(ctl)); },
    [](const emu_flash_controller *ctl) { return h7_busy_until(self(ctl)); },
};
