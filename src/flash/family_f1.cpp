// SPDX-License-Identifier: MIT
// The flash controller of the F0/F1/F3 parts (flash_type 1) and of the F1 XL-density parts
// (flash_type 2), whose second bank of 512 KiB up from 0x08080000 has its own register block.
// Pages are erased one at a time (PER, AR, STRT) or all together (MER, STRT); the flash is
// programmed a half-word at a time while CR.PG is set. The option bytes are erased and
// programmed through OPTWRE, OPTER and OPTPG.
#include <array>

#include "family.h"
#include "loaders.h"
#include "logging.h"

CORVEK_LOG_TAG("family_f1.cpp");

namespace {

uint32_t regs(const flash_target *t, uint32_t bank) {
  return t->regs + flash_bank_regs_offset(t->desc, bank);
}

uint32_t bank_count(const flash_target *t) {
  uint32_t banks = 1;
  for (uint32_t i = 0; i < t->geometry.region_count; ++i) {
    if (t->geometry.regions[i].bank != 0) banks = 2;
  }
  return banks;
}

constexpr uint32_t ERRORS = FLASH_F1_SR_PGERR | FLASH_F1_SR_WRPRTERR;

// Clears the sticky status bits (write 1 to clear).
int32_t clear_status(flash_target *t, uint32_t bank) {
  return flash_reg_write(t, regs(t, bank) + FLASH_F1_SR, ERRORS | FLASH_F1_SR_EOP);
}

// Waits for the controller and checks the error bits; what names the operation.
// expected_us: the operation's typical time, which paces the polls.
int32_t finish(flash_target *t, uint32_t bank, uint32_t timeout_ms, const char *what,
               double expected_us = 0) {
  uint32_t sr = 0;
  if (flash_wait_idle(t, regs(t, bank) + FLASH_F1_SR, FLASH_F1_SR_BSY, timeout_ms, what, &sr,
                      expected_us) != 0) {
    return -1;
  }
  if ((sr & ERRORS) != 0) {
    ELOG("%s failed: status register 0x%08x (%s)\n", what, sr,
         (sr & FLASH_F1_SR_WRPRTERR) != 0 ? "write protected" : "programming error");
    (void)clear_status(t, bank);
    return -1;
  }
  return 0;
}

int32_t unlock_bank(flash_target *t, uint32_t bank) {
  const uint32_t cr_addr = regs(t, bank) + FLASH_F1_CR;
  uint32_t cr = 0;
  if (flash_reg_read(t, cr_addr, &cr) != 0) return -1;
  if ((cr & FLASH_F1_CR_LOCK) != 0) {
    if (flash_reg_write(t, regs(t, bank) + FLASH_F1_KEYR, FLASH_KEY1) != 0 ||
        flash_reg_write(t, regs(t, bank) + FLASH_F1_KEYR, FLASH_KEY2) != 0 ||
        flash_reg_read(t, cr_addr, &cr) != 0) {
      return -1;
    }
  }
  if ((cr & FLASH_F1_CR_LOCK) != 0) {
    ELOG("the flash controller at 0x%08x stays locked after its keys (reset the target)\n",
         regs(t, bank));
    return -1;
  }
  if (flash_reg_write(t, cr_addr, 0) != 0) return -1;
  return clear_status(t, bank);
}

int32_t f1_unlock(flash_target *t) {
  for (uint32_t bank = 0; bank < bank_count(t); ++bank) {
    if (unlock_bank(t, bank) != 0) return -1;
  }
  return 0;
}

int32_t f1_lock(flash_target *t) {
  int32_t status = 0;
  for (uint32_t bank = 0; bank < bank_count(t); ++bank) {
    if (flash_reg_write(t, regs(t, bank) + FLASH_F1_CR, FLASH_F1_CR_LOCK) != 0) status = -1;
  }
  return status;
}

// CR (PER) and AR go out in one memory write, CR and AR being neighbours: three adapter
// commands a page. The controller is idle between pages (each erase waits for its end), and
// CR keeps PER from one page to the next; erase_end clears it.
int32_t f1_erase_unit(flash_target *t, const flash_unit &unit) {
  const uint32_t base = regs(t, unit.bank);
  std::array<uint8_t, 8> cr_ar{};
  write_le32(&cr_ar[0], FLASH_F1_CR_PER);
  write_le32(&cr_ar[4], unit.address);
  if (flash_mem_write(t, base + FLASH_F1_CR, cr_ar) != 0 ||
      flash_reg_write(t, base + FLASH_F1_CR, FLASH_F1_CR_PER | FLASH_F1_CR_STRT) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, unit.bank, FLASH_PAGE_ERASE_TIMEOUT_MS, "page erase", flash_unit_erase_us(t, unit));
  if (status != 0) {
    (void)flash_reg_write(t, base + FLASH_F1_CR, 0);
    ELOG("page at 0x%08x was not erased\n", unit.address);
  }
  return status;
}

int32_t f1_erase_end(flash_target *t) {
  int32_t status = 0;
  for (uint32_t bank = 0; bank < bank_count(t); ++bank) {
    if (flash_reg_write(t, regs(t, bank) + FLASH_F1_CR, 0) != 0) status = -1;
  }
  return status;
}

int32_t f1_mass_erase(flash_target *t) {
  for (uint32_t bank = 0; bank < bank_count(t); ++bank) {
    const uint32_t cr = regs(t, bank) + FLASH_F1_CR;
    if (flash_reg_write(t, cr, FLASH_F1_CR_MER) != 0 ||
        flash_reg_write(t, cr, FLASH_F1_CR_MER | FLASH_F1_CR_STRT) != 0) {
      return -1;
    }
    const int32_t status =
        finish(t, bank, FLASH_MASS_ERASE_TIMEOUT_MS, "mass erase", t->desc->times.mass_erase_us);
    if (flash_reg_write(t, cr, 0) != 0 || status != 0) return -1;
  }
  return 0;
}

uint32_t f1_sr_address(const flash_target *t, uint32_t bank) { return regs(t, bank) + FLASH_F1_SR; }

int32_t f1_program_begin(flash_target *t, uint32_t bank) {
  if (clear_status(t, bank) != 0) return -1;
  return flash_reg_write(t, regs(t, bank) + FLASH_F1_CR, FLASH_F1_CR_PG);
}

int32_t f1_program_end(flash_target *t, uint32_t bank, uint32_t timeout_ms, double expected_us) {
  const int32_t status = finish(t, bank, timeout_ms, "programming", expected_us);
  if (flash_reg_write(t, regs(t, bank) + FLASH_F1_CR, 0) != 0) return -1;
  return status;
}

// One option half-word: the byte in the low half, its complement in the high half.
int32_t program_option(flash_target *t, uint32_t addr, uint8_t value) {
  const uint16_t half = static_cast<uint16_t>(value | (static_cast<uint8_t>(~value) << 8));
  std::array<uint8_t, 4> word{};
  // The v1 adapter's memory writes move whole words; the option half-word is programmed
  // through the loader's store instead: a single piece of one half-word.
  word[0] = static_cast<uint8_t>(half);
  word[1] = static_cast<uint8_t>(half >> 8);
  const flash_segment piece{addr, std::span<const uint8_t>(word.data(), 2)};
  uint64_t done = 0;
  return flash_loader_program(t, 0, std::span(&piece, 1), &done);
}

// val: RDP in bits 0-7, USER 8-15, DATA0 16-23, DATA1 24-31. The write-protection bytes are
// read first and programmed back unchanged.
int32_t f1_option_write(flash_target *t, uint32_t val) {
  std::array<uint8_t, 16> current{};
  if (t->option_size < current.size() || flash_mem_read(t, t->option_base, current) != 0) {
    ELOG("cannot read the option bytes at 0x%08x\n", t->option_base);
    return -1;
  }
  const uint32_t base = regs(t, 0);
  uint32_t cr = 0;
  if (flash_reg_write(t, base + FLASH_F1_OPTKEYR, FLASH_KEY1) != 0 ||
      flash_reg_write(t, base + FLASH_F1_OPTKEYR, FLASH_KEY2) != 0 ||
      flash_reg_read(t, base + FLASH_F1_CR, &cr) != 0) {
    return -1;
  }
  if ((cr & FLASH_F1_CR_OPTWRE) == 0) {
    ELOG("the option bytes stay write-locked after their keys\n");
    return -1;
  }
  if (flash_reg_write(t, base + FLASH_F1_CR, FLASH_F1_CR_OPTER | FLASH_F1_CR_OPTWRE) != 0 ||
      flash_reg_write(t, base + FLASH_F1_CR,
                      FLASH_F1_CR_OPTER | FLASH_F1_CR_OPTWRE | FLASH_F1_CR_STRT) != 0) {
    return -1;
  }
  int32_t status = finish(t, 0, FLASH_OPTION_TIMEOUT_MS, "option byte erase");
  if (status == 0) {
    status = flash_reg_write(t, base + FLASH_F1_CR, FLASH_F1_CR_OPTPG | FLASH_F1_CR_OPTWRE);
  }
  const std::array<uint8_t, 8> bytes = {
      static_cast<uint8_t>(val),       static_cast<uint8_t>(val >> 8),
      static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 24),
      current[FLASH_F1_OPT_WRP0],      current[FLASH_F1_OPT_WRP0 + 2],
      current[FLASH_F1_OPT_WRP0 + 4],  current[FLASH_F1_OPT_WRP0 + 6]};
  for (size_t i = 0; i < bytes.size() && status == 0; ++i) {
    status = program_option(t, t->option_base + 2 * static_cast<uint32_t>(i), bytes[i]);
  }
  if (flash_reg_write(t, base + FLASH_F1_CR, 0) != 0) status = -1;
  if (status != 0) ELOG("the option bytes at 0x%08x may be left erased\n", t->option_base);
  return status;
}

}  // namespace

const flash_family_ops flash_f1_ops = {
    .loader = &LOADER_F1,
    .unlock = f1_unlock,
    .lock = f1_lock,
    .erase_unit = f1_erase_unit,
    .erase_end = f1_erase_end,
    .mass_erase = f1_mass_erase,
    .mass_erase_faster = true,  // one page erase time for the whole flash
    .sr_address = f1_sr_address,
    .program_begin = f1_program_begin,
    .program_end = f1_program_end,
    .direct_program = false,  // the debugger's memory writes store words or bytes
    .program_direct = nullptr,
    .option_write = f1_option_write,
    .rdp_level0 = FLASH_F1_RDP_LEVEL0,
    .optcr_read = nullptr,
    .optcr_write = nullptr,
    .loader_erases = true,  // pages, erased by the loader between its buffers
};
