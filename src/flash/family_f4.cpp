// SPDX-License-Identifier: MIT
// The flash controller of the F2/F4/F7 parts (flash_type 3, and 4 for the F76x/F77x). Sectors
// are erased one at a time (SER, SNB, STRT) or all together (MER, and MER1 for the second bank
// of the dual-bank parts); the flash is programmed a word at a time with PSIZE x32 while
// CR.PG is set. The option control registers OPTCR and OPTCR1 are written after the option
// keys and take effect with OPTSTRT.
#include "family.h"
#include "loaders.h"
#include "logging.h"

// Carries out flash operations for one controller by writing its registers over the debug link;
// the rest of the program gets in through the table at the end. Erasing and programming share one
// pattern: set CR, let finish wait on SR and turn its error flags into 0 or -1, then put CR back
// to zero. No state is kept here beyond the registers and the flash_target. CR has to be unlocked
// before any erase or programming, while the option write handles its own lock.
CORVEK_LOG_TAG("family_f4.cpp");

namespace {

uint32_t sr_of(const flash_target *t) { return t->regs + FLASH_F4_SR; }
uint32_t cr_of(const flash_target *t) { return t->regs + FLASH_F4_CR; }

// CR is always written whole, so each value that starts an erase or enables programming has to
// carry these bits again.
constexpr uint32_t PSIZE = FLASH_F4_PSIZE_X32 << FLASH_F4_CR_PSIZE_SHIFT;
constexpr uint8_t RDP_LEVEL2 = 0xCC;

bool dual_bank(const flash_target *t) {
  for (uint32_t i = 0; i < t->geometry.region_count; ++i) {
    if (t->geometry.regions[i].bank != 0) return true;
  }
  return false;
}

// SR flags clear by writing ones to them, so the mask itself is the value to write.
int32_t clear_status(flash_target *t) {
  return flash_reg_write(t, sr_of(t), FLASH_F4_SR_ERRORS | FLASH_F4_SR_EOP);
}

// The first match wins when several flags are set; the raw SR value logged beside the name still
// shows the others.
const char *error_name(uint32_t sr) {
  if ((sr & FLASH_F4_SR_WRPERR) != 0) return "write protected";
  if ((sr & FLASH_F4_SR_PGAERR) != 0) return "misaligned";
  if ((sr & FLASH_F4_SR_PGPERR) != 0) return "wrong program size";
  if ((sr & FLASH_F4_SR_PGSERR) != 0) return "wrong programming sequence";
  return "operation error";
}

// expected_us: the operation's typical time, which paces the polls.
int32_t finish(flash_target *t, uint32_t timeout_ms, const char *what, double expected_us = 0) {
  uint32_t sr = 0;
  if (flash_wait_idle(t, sr_of(t), FLASH_F4_SR_BSY, timeout_ms, what, &sr, expected_us) != 0) {
    return -1;
  }
  // Flags are cleared after a failure because they are sticky: left set, they would make the next
  // operation look failed too.
  if ((sr & FLASH_F4_SR_ERRORS) != 0) {
    ELOG("%s failed: status register 0x%08x (%s)\n", what, sr, error_name(sr));
    (void)clear_status(t);
    return -1;
  }
  return 0;
}

int32_t f4_unlock(flash_target *t) {
  uint32_t cr = 0;
  if (flash_reg_read(t, cr_of(t), &cr) != 0) return -1;
  if ((cr & FLASH_F4_CR_LOCK) != 0) {
    if (flash_reg_write(t, t->regs + FLASH_F4_KEYR, FLASH_KEY1) != 0 ||
        flash_reg_write(t, t->regs + FLASH_F4_KEYR, FLASH_KEY2) != 0 ||
        flash_reg_read(t, cr_of(t), &cr) != 0) {
      return -1;
    }
  }
  // Tests the value read back after the keys, or the first read if the controller was already
  // open. A wrong key sequence blocks the register until a reset, so trying again would not help.
  if ((cr & FLASH_F4_CR_LOCK) != 0) {
    ELOG("the flash controller at 0x%08x stays locked after its keys (reset the target)\n",
         t->regs);
    return -1;
  }
  if (flash_reg_write(t, cr_of(t), 0) != 0) return -1;
  return clear_status(t);
}

int32_t f4_lock(flash_target *t) { return flash_reg_write(t, cr_of(t), FLASH_F4_CR_LOCK); }

// The controller is idle between sectors (each erase waits for its end); erase_end clears CR.
int32_t f4_erase_unit(flash_target *t, const flash_unit &unit) {
  // The shift binds tighter than the mask, so a sector number too wide for SNB is cut off instead
  // of spilling into other CR bits.
  const uint32_t ser = FLASH_F4_CR_SER | PSIZE |
                       (flash_f4_snb(unit) << FLASH_F4_CR_SNB_SHIFT & FLASH_F4_CR_SNB_MASK);
  // The sector is selected first and STRT set by a second write, with the selection repeated
  // because the write replaces all of CR.
  if (flash_reg_write(t, cr_of(t), ser) != 0 ||
      flash_reg_write(t, cr_of(t), ser | FLASH_F4_CR_STRT) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, FLASH_SECTOR_ERASE_TIMEOUT_MS, "sector erase", flash_unit_erase_us(t, unit));
  // Only a failure clears CR here. After a success SER stays set, and the next sector's write or
  // f4_erase_end replaces it.
  if (status != 0) {
    (void)flash_reg_write(t, cr_of(t), 0);
    ELOG("sector %u at 0x%08x was not erased\n", unit.number, unit.address);
  }
  return status;
}

int32_t f4_erase_end(flash_target *t) { return flash_reg_write(t, cr_of(t), 0); }

int32_t f4_mass_erase(flash_target *t) {
  // MER alone covers only the first bank, so without MER1 a dual-bank part would keep its second
  // bank's contents.
  const uint32_t mer = FLASH_F4_CR_MER | (dual_bank(t) ? FLASH_F4_CR_MER1 : 0) | PSIZE;
  if (flash_reg_write(t, cr_of(t), mer) != 0 ||
      flash_reg_write(t, cr_of(t), mer | FLASH_F4_CR_STRT) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, FLASH_MASS_ERASE_TIMEOUT_MS, "mass erase", t->desc->times.mass_erase_us);
  if (flash_reg_write(t, cr_of(t), 0) != 0) return -1;
  return status;
}

uint32_t f4_sr_address(const flash_target *t, uint32_t) { return t->regs + FLASH_F4_SR; }

// Old flags are cleared first so that f4_program_end reports only errors from this run of words.
int32_t f4_program_begin(flash_target *t, uint32_t) {
  if (clear_status(t) != 0) return -1;
  return flash_reg_write(t, cr_of(t), FLASH_F4_CR_PG | PSIZE);
}

// One check covers all the words written since f4_program_begin, as error flags stay set until
// cleared. PG is dropped even when programming failed.
int32_t f4_program_end(flash_target *t, uint32_t, uint32_t timeout_ms, double expected_us) {
  const int32_t status = finish(t, timeout_ms, "programming", expected_us);
  if (flash_reg_write(t, cr_of(t), 0) != 0) return -1;
  return status;
}

int32_t optcr_address(flash_target *t, int which, uint32_t *addr) {
  if (which == 0) {
    *addr = t->regs + FLASH_F4_OPTCR;
    return 0;
  }
  // The dual-bank F42x/F43x and F46x/F47x, and the F7s (the chip's flash facts).
  const chip_flash_facts *facts = find_chip_flash_facts(t->chip_id);
  // A chip without a facts entry is treated as having no OPTCR1.
  if (facts != nullptr && (facts->flags & CHIP_FLASH_OPTCR1) != 0) {
    *addr = t->regs + FLASH_F4_OPTCR1;
    return 0;
  }
  ELOG("chip 0x%03x of the %s family has no OPTCR1\n", t->chip_id, t->family);
  return -1;
}

int32_t f4_optcr_read(flash_target *t, int which, uint32_t *val) {
  uint32_t addr = 0;
  if (optcr_address(t, which, &addr) != 0) return -1;
  return flash_reg_read(t, addr, val);
}

int32_t f4_optcr_write(flash_target *t, int which, uint32_t val) {
  uint32_t addr = 0;
  if (optcr_address(t, which, &addr) != 0) return -1;
  // The cast keeps only the RDP byte: with RDP in bits 15:8, 0x0FFFCCED shifts to 0x0FFFCC and is
  // cut to 0xCC, so it is refused before any register is touched.
  if (which == 0 && static_cast<uint8_t>(val >> FLASH_F4_OPTCR_RDP_SHIFT) == RDP_LEVEL2) {
    ELOG(
        "OPTCR value 0x%08x sets read protection level 2, which can never be undone: "
        "refused\n",
        val);
    return -1;
  }
  // OPTLOCK and OPTSTRT sit in OPTCR even when OPTCR1 is the register being changed, so both
  // addresses are needed.
  const uint32_t optcr = t->regs + FLASH_F4_OPTCR;
  uint32_t current = 0;
  uint32_t sr = 0;
  if (flash_wait_idle(t, sr_of(t), FLASH_F4_SR_BSY, FLASH_PROGRAM_TIMEOUT_MS, "option write",
                      &sr) != 0 ||
      flash_reg_read(t, optcr, &current) != 0) {
    return -1;
  }
  if ((current & FLASH_F4_OPTCR_OPTLOCK) != 0) {
    if (flash_reg_write(t, t->regs + FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY1) != 0 ||
        flash_reg_write(t, t->regs + FLASH_F4_OPTKEYR, FLASH_F4_OPTKEY2) != 0 ||
        flash_reg_read(t, optcr, &current) != 0) {
      return -1;
    }
    if ((current & FLASH_F4_OPTCR_OPTLOCK) != 0) {
      ELOG("OPTCR stays locked after the option keys\n");
      return -1;
    }
  }
  constexpr uint32_t CONTROL = FLASH_F4_OPTCR_OPTLOCK | FLASH_F4_OPTCR_OPTSTRT;
  int32_t status = 0;
  // The caller's control bits are stripped, since OPTLOCK would close the register before the
  // start. For example 0x0FFFAAED is written as 0x0FFFAAEC, started as 0x0FFFAAEE and locked as
  // 0x0FFFAAED.
  if (which == 0) {
    current = val & ~CONTROL;
    status = flash_reg_write(t, optcr, current);
  } else {
    status = flash_reg_write(t, addr, val);
  }
  // For OPTCR1, current still holds what was read from OPTCR, so the start leaves those options
  // unchanged.
  if (status == 0) status = flash_reg_write(t, optcr, current | FLASH_F4_OPTCR_OPTSTRT);
  if (status == 0) status = finish(t, FLASH_OPTION_TIMEOUT_MS, "option write");
  // Runs after a failure as well, so the option registers are not left open; the option bits are
  // written back along with the lock.
  if (flash_reg_write(t, optcr, (current & ~CONTROL) | FLASH_F4_OPTCR_OPTLOCK) != 0) {
    status = -1;
  }
  return status;
}

}  // namespace

// program_direct and option_write are null, so they must be tested before a call through the
// table.
const flash_family_ops flash_f4_ops = {
    .loader = &LOADER_F4,
    .unlock = f4_unlock,
    .lock = f4_lock,
    .erase_unit = f4_erase_unit,
    .erase_end = f4_erase_end,
    .mass_erase = f4_mass_erase,
    .mass_erase_faster = false,  // 16 s against 8.8 s sector by sector on 512 KiB
    .sr_address = f4_sr_address,
    .program_begin = f4_program_begin,
    .program_end = f4_program_end,
    .direct_program = true,  // word writes with PSIZE x32: the debugger's F2 08 stores words
    .program_direct = nullptr,
    .option_write = nullptr,
    .rdp_level0 = 0,
    .optcr_read = f4_optcr_read,
    .optcr_write = f4_optcr_write,
};
