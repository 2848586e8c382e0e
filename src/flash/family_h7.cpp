// SPDX-License-Identifier: MIT
// The flash controller of the H7 parts (flash_type 10). Each bank has its own key register,
// CR, SR and CCR (the second bank's 0x100 above the first's): sectors are erased one at a time
// (SER, the sector number, START) or a bank at a time (BER, START); the flash is programmed by
// flash words of 256 bits (128 on the H7Ax/H7Bx), filled by the adapter's word writes while
// CR.PG is set, each programmed once complete. A partial word at the end is forced out with
// FW. Errors stay in SR until written to CCR. The option status word goes through OPTSR_PRG
// and OPTSTART after the option keys. Runs of sectors are erased by a routine in SRAM.
#include <algorithm>
#include <array>
#include <vector>

#include "family.h"
#include "flash_regs_h7.h"
#include "loaders.h"
#include "logging.h"

CORVEK_LOG_TAG("family_h7.cpp");

namespace {

constexpr uint32_t BUSY = FLASH_H7_SR_BSY | FLASH_H7_SR_QW;
constexpr uint32_t CLEAR = FLASH_H7_SR_ERRORS | FLASH_H7_SR_EOP;
constexpr uint8_t RDP_LEVEL2 = 0xCC;
// The H7Ax/H7Bx's 8 KiB sectors erase in about 2.2 ms, against the 1 s of the family row's
// 128 KiB sectors.
constexpr double H7AB_SECTOR_ERASE_US = 2200;

bool second_layout(const flash_target *t) { return t->chip_id == FLASH_H7AB_CHIP_ID; }

uint32_t bank_reg(const flash_target *t, uint32_t bank, uint32_t offset) {
  return t->regs + flash_bank_regs_offset(t->desc, bank) + offset;
}

uint32_t start_bit(const flash_target *t) {
  return second_layout(t) ? FLASH_H7AB_CR_START : FLASH_H7_CR_START;
}

// PG, with the largest parallelism on the parts that have PSIZE.
uint32_t pg_bits(const flash_target *t) {
  return FLASH_H7_CR_PG | (second_layout(t) ? 0 : FLASH_H7_CR_PSIZE_MASK);
}

uint32_t sector_bits(const flash_target *t, uint32_t index) {
  return second_layout(t)
             ? (index << FLASH_H7AB_CR_SSN_SHIFT & FLASH_H7AB_CR_SSN_MASK)
             : (index << FLASH_H7_CR_SNB_SHIFT & FLASH_H7_CR_SNB_MASK) | FLASH_H7_CR_PSIZE_MASK;
}

const char *error_name(uint32_t sr) {
  if ((sr & FLASH_H7_SR_WRPERR) != 0) return "write protected";
  if ((sr & FLASH_H7_SR_PGSERR) != 0) return "wrong programming sequence";
  if ((sr & FLASH_H7_SR_STRBERR) != 0) return "byte written twice into the flash word";
  if ((sr & FLASH_H7_SR_INCERR) != 0) return "flash word left incomplete";
  return "operation error";
}

// Waits for the bank to be idle and checks its errors; *last gets the last SR read.
int32_t finish(flash_target *t, uint32_t bank, uint32_t timeout_ms, const char *what,
               double expected_us = 0, uint32_t *last = nullptr) {
  uint32_t sr = 0;
  if (flash_wait_idle(t, bank_reg(t, bank, FLASH_H7_SR), BUSY, timeout_ms, what, &sr,
                      expected_us) != 0) {
    return -1;
  }
  if (last != nullptr) *last = sr;
  if ((sr & FLASH_H7_SR_ERRORS) != 0) {
    ELOG("%s failed: bank %u status register 0x%08x (%s)\n", what, bank + 1, sr, error_name(sr));
    (void)flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CCR), CLEAR);
    return -1;
  }
  return 0;
}

// The banks that the unlock opened: the lock closes them, and the routine's clean-up after a
// failure and the end of an erase set their CRs idle; the others stay locked.
bool bank_open(const flash_target *t, uint32_t bank) { return (t->banks_open >> bank & 1) != 0; }

// A bank's CR and SR, side by side, in one memory read.
int32_t read_cr_sr(flash_target *t, uint32_t bank, uint32_t *cr, uint32_t *sr) {
  std::array<uint8_t, 8> regs{};
  if (flash_mem_read(t, bank_reg(t, bank, FLASH_H7_CR), regs) != 0) return -1;
  static_assert(FLASH_H7_SR == FLASH_H7_CR + 4);
  *cr = read_le32(regs.data(), 0);
  *sr = read_le32(regs.data(), 4);
  return 0;
}

// Only the banks that the operation touches (t->unlock_banks).
int32_t h7_unlock(flash_target *t) {
  t->erase_runs = 0;
  const uint32_t all = (1u << flash_bank_count(&t->geometry)) - 1;
  t->banks_open = t->unlock_banks != 0 ? t->unlock_banks & all : all;
  for (uint32_t bank = 0; bank < flash_bank_count(&t->geometry); ++bank) {
    if (!bank_open(t, bank)) continue;
    const uint32_t cr_addr = bank_reg(t, bank, FLASH_H7_CR);
    uint32_t cr = 0;
    uint32_t sr = 0;
    if (read_cr_sr(t, bank, &cr, &sr) != 0) return -1;
    if ((cr & FLASH_H7_CR_LOCK) != 0) {
      if (flash_reg_write(t, bank_reg(t, bank, FLASH_H7_KEYR), FLASH_KEY1) != 0 ||
          flash_reg_write(t, bank_reg(t, bank, FLASH_H7_KEYR), FLASH_KEY2) != 0 ||
          read_cr_sr(t, bank, &cr, &sr) != 0) {
        ELOG("bank %u's flash controller refused its keys (reset the target)\n", bank + 1);
        return -1;
      }
    }
    if ((cr & FLASH_H7_CR_LOCK) != 0) {
      ELOG("bank %u's flash controller stays locked after its keys (reset the target)\n", bank + 1);
      return -1;
    }
    // CR back to idle and the flags cleared, each only where the registers just read show
    // something left over (an operation of an earlier session, its errors).
    const uint32_t idle = second_layout(t) ? 0 : FLASH_H7_CR_PSIZE_MASK;
    if (((sr & BUSY) != 0 && flash_wait_idle(t, bank_reg(t, bank, FLASH_H7_SR), BUSY,
                                             FLASH_MASS_ERASE_TIMEOUT_MS, "unlock", &sr) != 0) ||
        (cr != idle && flash_reg_write(t, cr_addr, idle) != 0) ||
        ((sr & CLEAR) != 0 && flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CCR), CLEAR) != 0)) {
      return -1;
    }
  }
  return 0;
}

int32_t h7_lock(flash_target *t) {
  int32_t status = 0;
  for (uint32_t bank = 0; bank < flash_bank_count(&t->geometry); ++bank) {
    if (bank_open(t, bank) &&
        flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CR), FLASH_H7_CR_LOCK) != 0)
      status = -1;
  }
  return status;
}

uint32_t sector_step(const flash_target *t) {
  return 1u << (second_layout(t) ? FLASH_H7AB_CR_SSN_SHIFT : FLASH_H7_CR_SNB_SHIFT);
}

uint32_t sector_select(const flash_target *t, const flash_unit &unit) {
  return FLASH_H7_CR_SER | sector_bits(t, flash_unit_index_in_bank(&t->geometry, unit));
}

double sector_erase_us(const flash_target *t, const flash_unit &unit) {
  return second_layout(t) ? H7AB_SECTOR_ERASE_US : flash_unit_erase_us(t, unit);
}

// One sector by the host: CR twice, then the wait.
int32_t erase_by_host(flash_target *t, const flash_unit &unit) {
  const uint32_t cr = bank_reg(t, unit.bank, FLASH_H7_CR);
  const uint32_t ser = sector_select(t, unit);
  if (flash_reg_write(t, cr, ser) != 0 || flash_reg_write(t, cr, ser | start_bit(t)) != 0) {
    return -1;
  }
  const int32_t status =
      finish(t, unit.bank, FLASH_SECTOR_ERASE_TIMEOUT_MS, "sector erase", sector_erase_us(t, unit));
  if (status != 0) {
    (void)flash_reg_write(t, cr, 0);
    ELOG("sector %u of bank %u at 0x%08x was not erased\n",
         flash_unit_index_in_bank(&t->geometry, unit), unit.bank + 1, unit.address);
  }
  return status;
}

// The sectors handed over are gathered into runs of consecutive sectors of one bank (up to
// flash_target::ERASE_RUNS_MAX runs, and sectors for about ERASE_RUN_US of typical erase time,
// so that a request to stop is seen within that), and all of them are erased by one run of
// the routine of loaders/loader_h7_erase.s from SRAM, which selects and starts each sector
// through its bank's CR and waits for it: the sectors cost the host one start and one wait,
// not two register writes and a wait each. A lone sector (so every 128 KiB sector of the
// H74x/H75x, which takes about the whole run's time), and every sector where the SRAM cannot
// take the routine, goes from the host. erase_end erases what is left and puts CR back to idle.
constexpr double ERASE_RUN_US = 1e6;

uint32_t run_sectors(const flash_target *t, uint32_t r, flash_unit *first) {
  if (flash_unit_at(&t->geometry, t->erase_run[r][0], first) != 0) return 0;
  return (t->erase_run[r][1] - t->erase_run[r][0]) / first->size;
}

// Sectors handed over and not erased yet, and their typical erase time.
uint32_t pending_sectors(const flash_target *t, double *erase_us = nullptr) {
  uint32_t sectors = 0;
  double us = 0;
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    const uint32_t n = run_sectors(t, r, &first);
    sectors += n;
    us += n * sector_erase_us(t, first);
  }
  if (erase_us != nullptr) *erase_us = us;
  return sectors;
}

uint32_t routine_bytes() {
  return static_cast<uint32_t>(LOADER_H7_ERASE.size()) + H7_ERASE_PARAM_RUNS +
         (flash_target::ERASE_RUNS_MAX + 1) * H7_ERASE_RUN_SIZE;
}

// The sector of a run whose CR value (in the bank whose CR is at cr_addr) is cr; false when
// none is.
bool sector_of_cr(const flash_target *t, uint32_t cr_addr, uint32_t cr, flash_unit *sector) {
  const uint32_t step = sector_step(t);
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    const uint32_t n = run_sectors(t, r, &first);
    if (n == 0 || bank_reg(t, first.bank, FLASH_H7_CR) != cr_addr) continue;
    const uint32_t first_cr = sector_select(t, first);
    if (cr >= first_cr && (cr - first_cr) % step == 0 && (cr - first_cr) / step < n) {
      return flash_unit_at(&t->geometry, first.address + (cr - first_cr) / step * first.size,
                           sector) == 0;
    }
  }
  return false;
}

int32_t erase_by_routine(flash_target *t, double expected_us) {
  const auto code = static_cast<uint32_t>(LOADER_H7_ERASE.size());
  std::vector<uint8_t> image(routine_bytes(), 0);
  std::copy(LOADER_H7_ERASE.begin(), LOADER_H7_ERASE.end(), image.begin());
  write_le32(&image[code + H7_ERASE_PARAM_BUSY], BUSY);
  write_le32(&image[code + H7_ERASE_PARAM_ERRORS], FLASH_H7_SR_ERRORS);
  write_le32(&image[code + H7_ERASE_PARAM_RESULT], H7_ERASE_RUNNING);
  write_le32(&image[code + H7_ERASE_PARAM_START], start_bit(t));
  write_le32(&image[code + H7_ERASE_PARAM_STEP], sector_step(t));
  for (uint32_t r = 0; r < t->erase_runs; ++r) {
    flash_unit first{};
    const uint32_t n = run_sectors(t, r, &first);
    if (n == 0) return -1;
    uint8_t *run = &image[code + H7_ERASE_PARAM_RUNS + r * H7_ERASE_RUN_SIZE];
    write_le32(run, sector_select(t, first));
    write_le32(run + 4, n);
    write_le32(run + 8, bank_reg(t, first.bank, FLASH_H7_CR));
  }
  flash_loader_saved saved{};
  bool restore = false;
  if (flash_sram_keep(t, routine_bytes(), &saved, &restore) != 0) return -1;
  const auto timeout_ms =
      static_cast<uint32_t>(FLASH_SECTOR_ERASE_TIMEOUT_MS + 4 * expected_us / 1000);
  std::array<uint8_t, 12> result{};
  int32_t status = flash_routine_run(t, image, timeout_ms, "sector erase run", expected_us,
                                     code + H7_ERASE_PARAM_RESULT, result);
  const uint32_t sr = read_le32(result.data(), 0);
  t->routine_regs_back = status == 0 && sr != H7_ERASE_RUNNING;  // it reached its end
  if (status == 0 && sr == H7_ERASE_RUNNING) {
    uint32_t pc = 0;
    (void)flash_core_read_reg(t, 15, &pc);
    ELOG("the sector erase routine stopped at 0x%08x before its end\n", pc);
    status = -1;
  } else if (status == 0 && sr != 0) {
    flash_unit at{};
    if (sector_of_cr(t, read_le32(result.data(), 8), read_le32(result.data(), 4), &at)) {
      ELOG("sector %u of bank %u at 0x%08x was not erased: status register 0x%08x (%s)\n",
           flash_unit_index_in_bank(&t->geometry, at), at.bank + 1, at.address, sr, error_name(sr));
    } else {
      ELOG("a sector erase failed: status register 0x%08x (%s)\n", sr, error_name(sr));
    }
    status = -1;
  }
  if (status != 0) {
    for (uint32_t bank = 0; bank < flash_bank_count(&t->geometry); ++bank) {
      if (!bank_open(t, bank)) continue;
      (void)flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CR), 0);
      (void)flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CCR), CLEAR);
    }
  }
  if (restore && flash_loader_restore(t, saved) != 0) status = -1;
  return status;
}

// Erases the runs handed over and not erased yet; *cr_idle tells that the routine did it,
// which leaves every bank's CR idle.
int32_t erase_runs(flash_target *t, bool *cr_idle = nullptr) {
  double expected_us = 0;
  const uint32_t sectors = pending_sectors(t, &expected_us);
  int32_t status = 0;
  if (sectors > 1 && t->sram_size >= routine_bytes()) {
    status = erase_by_routine(t, expected_us);
    if (cr_idle != nullptr) *cr_idle = status == 0;
  } else {
    status = flash_erase_runs_by_host(t, erase_by_host);
  }
  t->erase_runs = 0;
  return status;
}

int32_t h7_erase_unit(flash_target *t, const flash_unit &unit) {
  double pending_us = 0;
  if (t->erase_runs != 0) (void)pending_sectors(t, &pending_us);
  if (t->erase_runs != 0 && pending_us + sector_erase_us(t, unit) > ERASE_RUN_US &&
      erase_runs(t) != 0) {
    return -1;
  }
  if (flash_erase_run_add(t, unit)) return 0;
  if (erase_runs(t) != 0) return -1;
  return flash_erase_run_add(t, unit) ? 0 : -1;
}

int32_t h7_erase_end(flash_target *t) {
  bool cr_idle = false;
  int32_t status = erase_runs(t, &cr_idle);
  if (cr_idle) return status;
  for (uint32_t bank = 0; bank < flash_bank_count(&t->geometry); ++bank) {
    if (bank_open(t, bank) && flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CR), 0) != 0)
      status = -1;
  }
  return status;
}

// Both banks erase at once, each through its own registers.
int32_t h7_mass_erase(flash_target *t) {
  const uint32_t banks = flash_bank_count(&t->geometry);
  const uint32_t ber = FLASH_H7_CR_BER | (second_layout(t) ? 0 : FLASH_H7_CR_PSIZE_MASK);
  for (uint32_t bank = 0; bank < banks; ++bank) {
    const uint32_t cr = bank_reg(t, bank, FLASH_H7_CR);
    if (flash_reg_write(t, cr, ber) != 0 || flash_reg_write(t, cr, ber | start_bit(t)) != 0) {
      return -1;
    }
  }
  int32_t status = 0;
  for (uint32_t bank = 0; bank < banks; ++bank) {
    if (finish(t, bank, FLASH_MASS_ERASE_TIMEOUT_MS, "bank erase", t->desc->times.mass_erase_us) !=
        0) {
      status = -1;
    }
  }
  for (uint32_t bank = 0; bank < banks; ++bank) {
    if (flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CR), 0) != 0) status = -1;
  }
  return status;
}

uint32_t h7_sr_address(const flash_target *t, uint32_t bank) {
  return bank_reg(t, bank, FLASH_H7_SR);
}

// The bank's error flags are clear here: the unlock cleared what it found, and each erase and
// programming step checks them after it and clears them when it fails.
int32_t h7_program_begin(flash_target *t, uint32_t bank) {
  return flash_reg_write(t, bank_reg(t, bank, FLASH_H7_CR), pg_bits(t));
}

// A word that the image left incomplete (it waits in the write buffer, which the busy bits do
// not count) is forced out with FW once the words before it are done, before PG clears.
int32_t h7_program_end(flash_target *t, uint32_t bank, uint32_t timeout_ms, double expected_us) {
  const uint32_t cr = bank_reg(t, bank, FLASH_H7_CR);
  uint32_t sr = 0;
  int32_t status = finish(t, bank, timeout_ms, "programming", expected_us, &sr);
  if (status == 0 && (sr & FLASH_H7_SR_WBNE) != 0) {
    status =
        flash_reg_write(t, cr, pg_bits(t) | (second_layout(t) ? FLASH_H7AB_CR_FW : FLASH_H7_CR_FW));
    if (status == 0) status = finish(t, bank, timeout_ms, "programming");
  }
  if (flash_reg_write(t, cr, 0) != 0) return -1;
  return status;
}

int32_t optsr_check(const flash_target *t, int which) {
  if (which == 0) return 0;
  ELOG("the %s family's option status is one register, OPTSR: there is no second one\n", t->family);
  return -1;
}

int32_t h7_optsr_read(flash_target *t, int which, uint32_t *val) {
  if (optsr_check(t, which) != 0) return -1;
  return flash_reg_read(t, t->regs + FLASH_H7_OPTSR_CUR, val);
}

int32_t h7_optsr_write(flash_target *t, int which, uint32_t val) {
  if (optsr_check(t, which) != 0) return -1;
  if (static_cast<uint8_t>(val >> FLASH_H7_OPTSR_RDP_SHIFT) == RDP_LEVEL2) {
    ELOG("OPTSR value 0x%08x sets read protection level 2, which can never be undone: refused\n",
         val);
    return -1;
  }
  const uint32_t optcr = t->regs + FLASH_H7_OPTCR;
  uint32_t current = 0;
  int32_t status = flash_reg_read(t, optcr, &current);
  if (status == 0 && (current & FLASH_H7_OPTCR_OPTLOCK) != 0) {
    status = flash_reg_write(t, t->regs + FLASH_H7_OPTKEYR, FLASH_H7_OPTKEY1);
    if (status == 0) status = flash_reg_write(t, t->regs + FLASH_H7_OPTKEYR, FLASH_H7_OPTKEY2);
    if (status == 0) status = flash_reg_read(t, optcr, &current);
    if (status == 0 && (current & FLASH_H7_OPTCR_OPTLOCK) != 0) {
      ELOG("OPTCR stays locked after the option keys\n");
      status = -1;
    }
  }
  if (status == 0) status = flash_reg_write(t, t->regs + FLASH_H7_OPTSR_PRG, val);
  if (status == 0) status = flash_reg_write(t, optcr, FLASH_H7_OPTCR_OPTSTART);
  if (status == 0) {
    uint32_t optsr = 0;
    status = flash_wait_idle(t, t->regs + FLASH_H7_OPTSR_CUR, FLASH_H7_OPTSR_OPT_BUSY,
                             FLASH_OPTION_TIMEOUT_MS, "option write", &optsr);
  }
  if (flash_reg_write(t, optcr, FLASH_H7_OPTCR_OPTLOCK) != 0) status = -1;
  return status;
}

}  // namespace

const flash_family_ops flash_h7_ops = {
    .loader = nullptr,
    .unlock = h7_unlock,
    .lock = h7_lock,
    .erase_unit = h7_erase_unit,
    .erase_end = h7_erase_end,
    .mass_erase = h7_mass_erase,
    .mass_erase_faster = true,  // both banks at once, in the time of a bank
    .sr_address = h7_sr_address,
    .program_begin = h7_program_begin,
    .program_end = h7_program_end,
    .direct_program = true,  // flash words from the adapter's word writes
    .program_direct = nullptr,
    .option_write = nullptr,
    .rdp_level0 = 0,
    .optcr_read = h7_optsr_read,
    .optcr_write = h7_optsr_write,
};
