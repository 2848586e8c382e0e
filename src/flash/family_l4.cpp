// SPDX-License-Identifier: MIT
// The flash controller of the L4, G0, G4 and WB/WL parts (flash_type 6 to 9). Pages are erased
// one at a time (PER, the page number, BKER for the second bank, STRT) or a bank at a time
// (MER1, MER2); the flash is programmed by 64-bit double words, two word writes each, while
// CR.PG is set. The G0 and WB/WL parts also show CFGBSY while a double word is under way.
// OPTR is written after the option keys and stored by OPTSTRT. Runs of pages are erased by a
// routine in SRAM.
#include <algorithm>
#include <array>
#include <vector>

#include "family.h"
#include "flash_regs_l4.h"
#include "loaders.h"
#include "logging.h"

CORVEK_LOG_TAG("family_l4.cpp");

namespace {

uint32_t sr_of(const flash_target *t) { return t->regs + FLASH_L4_SR; }
uint32_t cr_of(const flash_target *t) { return t->regs + FLASH_L4_CR; }

// Any of these set: an operation runs (BSY2 and CFGBSY read 0 where the part has none).
constexpr uint32_t BUSY = FLASH_L4_SR_BSY | FLASH_L4_SR_BSY2 | FLASH_L4_SR_CFGBSY;
constexpr uint32_t CLEAR = FLASH_L4_SR_ERRORS | FLASH_L4_SR_EOP;

bool g0(const flash_target *t) { return t->flash_type == FLASH_TYPE_G0; }

bool two_banks(const flash_target *t) { return flash_bank_count(&t->geometry) > 1; }

int32_t clear_status(flash_target *t) { return flash_reg_write(t, sr_of(t), CLEAR); }

const char *error_name(uint32_t sr) {
  if ((sr & FLASH_L4_SR_WRPERR) != 0) return "write protected";
  if ((sr & FLASH_L4_SR_PROGERR) != 0) return "not erased before programming";
  if ((sr & FLASH_L4_SR_SIZERR) != 0) return "wrong program size";
  if ((sr & FLASH_L4_SR_PGAERR) != 0) return "misaligned";
  if ((sr & FLASH_L4_SR_PGSERR) != 0) return "wrong programming sequence";
  return "operation error";
}

int32_t finish(flash_target *t, uint32_t timeout_ms, const char *what, double expected_us = 0) {
  uint32_t sr = 0;
  if (flash_wait_idle(t, sr_of(t), BUSY, timeout_ms, what, &sr, expected_us) != 0) return -1;
  if ((sr & FLASH_L4_SR_ERRORS) != 0) {
    ELOG("%s failed: status register 0x%08x (%s)\n", what, sr, error_name(sr));
    (void)clear_status(t);
    return -1;
  }
  return 0;
}

int32_t l4_unlock(flash_target *t) {
  t->erase_runs = 0;
  uint32_t cr = 0;
  if (flash_reg_read(t, cr_of(t), &cr) != 0) return -1;
  if ((cr & FLASH_L4_CR_LOCK) != 0) {
    if (flash_reg_write(t, t->regs + FLASH_L4_KEYR, FLASH_KEY1) != 0 ||
        flash_reg_write(t, t->regs + FLASH_L4_KEYR, FLASH_KEY2) != 0 ||
        flash_reg_read(t, cr_of(t), &cr) != 0) {
      ELOG("the flash controller at 0x%08x refused its keys (reset the target)\n", t->regs);
      return -1;
    }
  }
  if ((cr & FLASH_L4_CR_LOCK) != 0) {
    ELOG("the flash controller at 0x%08x stays locked after its keys (reset the target)\n",
         t->regs);
    return -1;
  }
  // An operation of the firmware may still run; errors it left would stop the next one.
  uint32_t sr = 0;
  if (flash_wait_idle(t, sr_of(t), BUSY, FLASH_MASS_ERASE_TIMEOUT_MS, "unlock", &sr) != 0 ||
      flash_reg_write(t, cr_of(t), 0) != 0) {
    return -1;
  }
  return clear_status(t);
}

int32_t l4_lock(flash_target *t) {
  return flash_reg_write(t, cr_of(t), FLASH_L4_CR_LOCK | FLASH_L4_CR_OPTLOCK);
}

// CR's page selection: the page's number within its bank (on G0 the second bank's pages are
// numbered from 256) and BKER for the second bank.
uint32_t page_select(const flash_target *t, const flash_unit &unit) {
  uint32_t pnb = flash_unit_index_in_bank(&t->geometry, unit);
  uint32_t bker = 0;
  if (unit.bank != 0) {
    pnb += g0(t) ? FLASH_G0_BANK2_FIRST_PAGE : 0;
    bker = g0(t) ? FLASH_G0_CR_BKER : FLASH_L4_CR_BKER;
  }
  const uint32_t mask = g0(t) ? FLASH_G0_CR_PNB_MASK : FLASH_L4_CR_PNB_MASK;
  return (pnb << FLASH_L4_CR_PNB_SHIFT & mask) | bker;
}

// One page by the host: CR twice, then the wait.
int32_t erase_by_host(flash_target *t, const flash_unit &unit) {
  const uint32_t per = FLASH_L4_CR_PER | page_select(t, unit);
  if (flash_reg_write(t, cr_of(t), per) != 0 ||
      flash_reg_write(t, cr_of(t), per | FLASH_L4_CR_STRT) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, FLASH_PAGE_ERASE_TIMEOUT_MS, "page erase", t->desc->times.unit_erase_us);
  if (status != 0) {
    (void)flash_reg_write(t, cr_of(t), 0);
    ELOG("page %u at 0x%08x was not erased\n", unit.number, unit.address);
  }
  return status;
}

// The pages handed over are gathered into runs of consecutive pages of one bank (up to
// flash_target::ERASE_RUNS_MAX runs, and pages for about ERASE_RUN_US of typical erase time,
// so that a request to stop is seen within that), and all of them are erased by one run of
// the routine of loaders/loader_l4_erase.s from SRAM, which selects and starts each page and
// waits for it: the pages cost the host one start and one wait, not two register writes and
// a wait each. A lone page, and every page where the SRAM cannot take the routine, goes from
// the host. erase_end erases what is left and puts CR back to idle.
constexpr uint32_t PNB_STEP = 1u << FLASH_L4_CR_PNB_SHIFT;
constexpr double ERASE_RUN_US = 1e6;

// Pages handed over and not erased yet.
uint32_t pending_pages(const flash_target *t) {
  uint32_t pages = 0;
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    if (flash_unit_at(&t->geometry, t->erase_run[r][0], &first) == 0) {
      pages += (t->erase_run[r][1] - t->erase_run[r][0]) / first.size;
    }
  }
  return pages;
}

uint32_t routine_bytes() {
  return static_cast<uint32_t>(LOADER_L4_ERASE.size()) + L4_ERASE_PARAM_RUNS +
         (flash_target::ERASE_RUNS_MAX + 1) * L4_ERASE_RUN_SIZE;
}

// The page of a run whose CR value is cr; false when none is.
bool page_of_cr(const flash_target *t, uint32_t cr, uint32_t *addr) {
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    if (flash_unit_at(&t->geometry, t->erase_run[r][0], &first) != 0) continue;
    const uint32_t first_cr = FLASH_L4_CR_PER | page_select(t, first);
    const uint32_t pages = (t->erase_run[r][1] - t->erase_run[r][0]) / first.size;
    if (cr >= first_cr && (cr - first_cr) % PNB_STEP == 0 && (cr - first_cr) / PNB_STEP < pages) {
      *addr = first.address + (cr - first_cr) / PNB_STEP * first.size;
      return true;
    }
  }
  return false;
}

int32_t erase_by_routine(flash_target *t, uint32_t pages) {
  const auto code = static_cast<uint32_t>(LOADER_L4_ERASE.size());
  std::vector<uint8_t> image(routine_bytes(), 0);
  std::copy(LOADER_L4_ERASE.begin(), LOADER_L4_ERASE.end(), image.begin());
  write_le32(&image[code + L4_ERASE_PARAM_SR], sr_of(t));
  write_le32(&image[code + L4_ERASE_PARAM_ERRORS], FLASH_L4_SR_ERRORS);
  write_le32(&image[code + L4_ERASE_PARAM_RESULT], L4_ERASE_RUNNING);
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    if (flash_unit_at(&t->geometry, t->erase_run[r][0], &first) != 0) return -1;
    uint8_t *run = &image[code + L4_ERASE_PARAM_RUNS + r * L4_ERASE_RUN_SIZE];
    write_le32(run, FLASH_L4_CR_PER | page_select(t, first));
    write_le32(run + 4, (t->erase_run[r][1] - t->erase_run[r][0]) / first.size);
  }
  flash_loader_saved saved{};
  bool restore = false;
  if (flash_sram_keep(t, routine_bytes(), &saved, &restore) != 0) return -1;
  const double expected_us = pages * t->desc->times.unit_erase_us;
  const auto timeout_ms =
      static_cast<uint32_t>(FLASH_PAGE_ERASE_TIMEOUT_MS + 4 * expected_us / 1000);
  std::array<uint8_t, 8> result{};
  int32_t status = flash_routine_run(t, image, timeout_ms, "page erase run", expected_us,
                                     code + L4_ERASE_PARAM_RESULT, result);
  const uint32_t sr = read_le32(result.data(), 0);
  t->routine_regs_back = status == 0 && sr != L4_ERASE_RUNNING;  // it reached its end
  if (status == 0 && sr == L4_ERASE_RUNNING) {
    uint32_t pc = 0;
    (void)flash_core_read_reg(t, 15, &pc);
    ELOG("the page erase routine stopped at 0x%08x before its end\n", pc);
    status = -1;
  } else if (status == 0 && sr != 0) {
    uint32_t at = 0;
    if (page_of_cr(t, read_le32(result.data(), 4), &at)) {
      ELOG("the erase of the page at 0x%08x failed: status register 0x%08x (%s)\n", at, sr,
           error_name(sr));
    } else {
      ELOG("a page erase failed: status register 0x%08x (%s)\n", sr, error_name(sr));
    }
    status = -1;
  }
  if (status != 0) {
    (void)flash_reg_write(t, cr_of(t), 0);
    (void)clear_status(t);
  }
  if (restore && flash_loader_restore(t, saved) != 0) status = -1;
  return status;
}

// Erases the runs handed over and not erased yet; *cr_idle tells that the routine did it,
// which leaves CR idle.
int32_t erase_runs(flash_target *t, bool *cr_idle = nullptr) {
  const uint32_t pages = pending_pages(t);
  int32_t status = 0;
  if (pages > 1 && t->sram_size >= routine_bytes()) {
    status = erase_by_routine(t, pages);
    if (cr_idle != nullptr) *cr_idle = status == 0;
  } else {
    status = flash_erase_runs_by_host(t, erase_by_host);
  }
  t->erase_runs = 0;
  return status;
}

int32_t l4_erase_unit(flash_target *t, const flash_unit &unit) {
  const double most = std::max(1.0, ERASE_RUN_US / std::max(1.0, t->desc->times.unit_erase_us));
  if (t->erase_runs != 0 && pending_pages(t) + 1 > most && erase_runs(t) != 0) return -1;
  if (flash_erase_run_add(t, unit)) return 0;
  if (erase_runs(t) != 0) return -1;
  return flash_erase_run_add(t, unit) ? 0 : -1;
}

int32_t l4_erase_end(flash_target *t) {
  bool cr_idle = false;
  int32_t status = erase_runs(t, &cr_idle);
  if (!cr_idle && flash_reg_write(t, cr_of(t), 0) != 0) status = -1;
  return status;
}

int32_t l4_mass_erase(flash_target *t) {
  const uint32_t mer = FLASH_L4_CR_MER1 | (two_banks(t) ? FLASH_L4_CR_MER2 : 0);
  if (flash_reg_write(t, cr_of(t), mer) != 0 ||
      flash_reg_write(t, cr_of(t), mer | FLASH_L4_CR_STRT) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, FLASH_MASS_ERASE_TIMEOUT_MS, "mass erase", t->desc->times.mass_erase_us);
  if (flash_reg_write(t, cr_of(t), 0) != 0) return -1;
  return status;
}

uint32_t l4_sr_address(const flash_target *t, uint32_t) { return sr_of(t); }

int32_t l4_program_begin(flash_target *t, uint32_t) {
  if (clear_status(t) != 0) return -1;
  return flash_reg_write(t, cr_of(t), FLASH_L4_CR_PG);
}

int32_t l4_program_end(flash_target *t, uint32_t, uint32_t timeout_ms, double expected_us) {
  const int32_t status = finish(t, timeout_ms, "programming", expected_us);
  if (flash_reg_write(t, cr_of(t), 0) != 0) return -1;
  return status;
}

// OPTR is the option register of the family (which 0); it has no second one.
int32_t optr_check(const flash_target *t, int which) {
  if (which == 0) return 0;
  ELOG("the %s family has one option register, OPTR: there is no second one\n", t->family);
  return -1;
}

int32_t l4_optr_read(flash_target *t, int which, uint32_t *val) {
  if (optr_check(t, which) != 0) return -1;
  return flash_reg_read(t, t->regs + FLASH_L4_OPTR, val);
}

int32_t l4_optr_write(flash_target *t, int which, uint32_t val) {
  if (optr_check(t, which) != 0) return -1;
  if ((val & FLASH_L4_OPTR_RDP_MASK) == FLASH_L4_RDP_LEVEL2) {
    ELOG("OPTR value 0x%08x sets read protection level 2, which can never be undone: refused\n",
         val);
    return -1;
  }
  int32_t status = l4_unlock(t);
  uint32_t cr = 0;
  if (status == 0) status = flash_reg_read(t, cr_of(t), &cr);
  if (status == 0 && (cr & FLASH_L4_CR_OPTLOCK) != 0) {
    status = flash_reg_write(t, t->regs + FLASH_L4_OPTKEYR, FLASH_L4_OPTKEY1);
    if (status == 0) status = flash_reg_write(t, t->regs + FLASH_L4_OPTKEYR, FLASH_L4_OPTKEY2);
    if (status == 0) status = flash_reg_read(t, cr_of(t), &cr);
    if (status == 0 && (cr & FLASH_L4_CR_OPTLOCK) != 0) {
      ELOG("OPTR stays locked after the option keys\n");
      status = -1;
    }
  }
  if (status == 0) status = flash_reg_write(t, t->regs + FLASH_L4_OPTR, val);
  if (status == 0) status = flash_reg_write(t, cr_of(t), FLASH_L4_CR_OPTSTRT);
  if (status == 0) status = finish(t, FLASH_OPTION_TIMEOUT_MS, "option write");
  if (status == 0) {
    WLOG("OPTR 0x%08x is stored; it takes effect after the next reset\n", val);
  }
  if (l4_lock(t) != 0) status = -1;
  return status;
}

}  // namespace

const flash_family_ops flash_l4_ops = {
    .loader = nullptr,
    .unlock = l4_unlock,
    .lock = l4_lock,
    .erase_unit = l4_erase_unit,
    .erase_end = l4_erase_end,
    .mass_erase = l4_mass_erase,
    .mass_erase_faster = true,  // a bank erase takes what one page takes
    .sr_address = l4_sr_address,
    .program_begin = l4_program_begin,
    .program_end = l4_program_end,
    .direct_program = true,  // double words as two word writes: the adapter's 32-bit write
    .program_direct = nullptr,
    .option_write = nullptr,
    .rdp_level0 = 0,
    .optcr_read = l4_optr_read,
    .optcr_write = l4_optr_write,
};
