// SPDX-License-Identifier: MIT
// The PECR flash interface of the L0 and L1 parts (flash_type 5; the register block is the
// family row's or the chip's own, t->regs). PEKEYR's pair opens PECR, then PRGKEYR's pair
// the program memory. The flash erases to 0x00. A page is erased by ERASE|PROG and a word
// written into it; the flash is programmed by the debugger's word writes: whole half pages
// (half an erase page) with FPRG|PROG, their words in order, and the words before the first
// and after the last whole half page one by one without either bit. Each half page or word
// takes one programming time (about 3.2 ms), so half pages are what makes it quick. There is
// no mass erase command: the whole flash is erased page by page. The option bytes are words
// of a value and its complement: after OPTKEYR's pair, RDP and USER are written as words,
// in force after the next reset.
#include <algorithm>
#include <array>
#include <vector>

#include "family.h"
#include "loaders.h"
#include "logging.h"

CORVEK_LOG_TAG("family_l0.cpp");

namespace {

uint32_t pecr_of(const flash_target *t) { return t->regs + FLASH_L0_PECR; }
uint32_t sr_of(const flash_target *t) { return t->regs + FLASH_L0_SR; }

constexpr uint32_t MODE_ERASE = FLASH_L0_PECR_ERASE | FLASH_L0_PECR_PROG;
constexpr uint32_t MODE_HALF_PAGE = FLASH_L0_PECR_FPRG | FLASH_L0_PECR_PROG;

uint32_t half_page(const flash_target *t) {
  return t->geometry.region_count != 0 ? t->geometry.regions[0].unit_size / 2 : 0;
}

int32_t clear_status(flash_target *t) {
  return flash_reg_write(t, sr_of(t), FLASH_L0_SR_ERRORS | FLASH_L0_SR_EOP);
}

const char *error_name(uint32_t sr) {
  if ((sr & FLASH_L0_SR_WRPERR) != 0) return "write protected or locked";
  if ((sr & FLASH_L0_SR_NOTZEROERR) != 0) return "not erased";
  if ((sr & FLASH_L0_SR_SIZERR) != 0) return "wrong program size";
  if ((sr & FLASH_L0_SR_PGAERR) != 0) return "misaligned or out of order";
  return "option or read error";
}

// Waits for the controller and checks the error bits; what names the operation, expected_us
// is the typical time of what it still has to do (0: unknown).
int32_t finish(flash_target *t, uint32_t timeout_ms, const char *what, double expected_us = 0) {
  uint32_t sr = 0;
  if (flash_wait_idle(t, sr_of(t), FLASH_L0_SR_BSY, timeout_ms, what, &sr, expected_us) != 0) {
    return -1;
  }
  if ((sr & FLASH_L0_SR_ERRORS) != 0) {
    ELOG("%s failed: status register 0x%08x (%s)\n", what, sr, error_name(sr));
    (void)clear_status(t);
    return -1;
  }
  return 0;
}

// Writes a key pair when the PECR bit is set, and checks that it cleared.
int32_t open_lock(flash_target *t, uint32_t *pecr, uint32_t bit, uint32_t keyr, uint32_t key1,
                  uint32_t key2, const char *what) {
  if ((*pecr & bit) != 0) {
    if (flash_reg_write(t, t->regs + keyr, key1) != 0 ||
        flash_reg_write(t, t->regs + keyr, key2) != 0 || flash_reg_read(t, pecr_of(t), pecr) != 0) {
      return -1;
    }
  }
  if ((*pecr & bit) != 0) {
    ELOG("the %s at 0x%08x stays locked after its keys (reset the target)\n", what, t->regs);
    return -1;
  }
  return 0;
}

int32_t l0_unlock(flash_target *t) {
  uint32_t pecr = 0;
  if (flash_reg_read(t, pecr_of(t), &pecr) != 0 ||
      open_lock(t, &pecr, FLASH_L0_PECR_PELOCK, FLASH_L0_PEKEYR, FLASH_L0_PEKEY1, FLASH_L0_PEKEY2,
                "flash interface (PECR)") != 0 ||
      open_lock(t, &pecr, FLASH_L0_PECR_PRGLOCK, FLASH_L0_PRGKEYR, FLASH_L0_PRGKEY1,
                FLASH_L0_PRGKEY2, "program memory") != 0) {
    return -1;
  }
  t->family_mode = 0;
  if (flash_reg_write(t, pecr_of(t), 0) != 0) return -1;
  return clear_status(t);
}

// PELOCK locks the program memory and the option bytes with it.
int32_t l0_lock(flash_target *t) { return flash_reg_write(t, pecr_of(t), FLASH_L0_PECR_PELOCK); }

// A page erase is a word store into the page with ERASE|PROG. The pages handed over are
// gathered into runs of consecutive pages, up to ERASE_RUN_PAGES, and each run is erased by
// the routine of loaders/loader_l0_erase.s from SRAM, which stores into each page once the
// erase before it has ended: a run costs the host one start and one wait, not a command per
// page. Where the SRAM cannot take the routine, the stores go out from the host one after the
// other without waiting (a store that comes while the controller is busy waits on the bus for
// the erase before it). erase_end erases what is left, waits for the last erase and checks
// the status once.
constexpr uint32_t ERASE_RUN_PAGES = 256;
constexpr uint32_t ERASE_ROUTINE_ROOM = 0x60;  // the routine's bytes from the start of SRAM
constexpr int32_t REG_PC = 15;

int32_t erase_by_host(flash_target *t, uint32_t start, uint32_t end, uint32_t page) {
  for (uint32_t at = start; at < end; at += page) {
    if (flash_reg_write(t, at, 0) != 0) return -1;
  }
  return 0;
}

// Runs the routine over [start, end), keeping the SRAM and the registers it takes when the
// caller asked for it.
int32_t erase_by_routine(flash_target *t, uint32_t start, uint32_t end, uint32_t page) {
  flash_loader_saved saved{};
  bool restore = false;
  if (flash_sram_keep(t, ERASE_ROUTINE_ROOM, &saved, &restore) != 0) return -1;
  const uint32_t pages = (end - start) / page;
  const double expected_us = pages * (t->desc != nullptr ? t->desc->times.unit_erase_us : 0);
  const auto timeout_ms =
      static_cast<uint32_t>(FLASH_PAGE_ERASE_TIMEOUT_MS + 4 * expected_us / 1000);
  const auto code = static_cast<uint32_t>(LOADER_L0_ERASE.size());
  std::vector<uint8_t> image(code + L0_ERASE_PARAMS_SIZE, 0);
  std::copy(LOADER_L0_ERASE.begin(), LOADER_L0_ERASE.end(), image.begin());
  const uint32_t params[] = {start, end, page, sr_of(t), FLASH_L0_SR_ERRORS};
  for (size_t i = 0; i < std::size(params); ++i) write_le32(&image[code + 4 * i], params[i]);
  std::array<uint8_t, 8> result{};  // where it stopped (0: it did not end), the last SR
  int32_t status = flash_routine_run(t, image, timeout_ms, "page erase run", expected_us,
                                     code + L0_ERASE_PARAM_RESULT, result);
  const uint32_t at = read_le32(result.data(), 0);
  t->routine_regs_back = status == 0 && at != 0;  // it reached its end
  if (status == 0 && at == 0) {
    uint32_t pc = 0;
    (void)flash_core_read_reg(t, REG_PC, &pc);
    ELOG("the page erase routine stopped at 0x%08x before its end\n", pc);
    status = -1;
  } else if (status == 0 && at < end) {
    const uint32_t sr = read_le32(result.data(), 4);
    ELOG("the erase of the page at 0x%08x failed: status register 0x%08x (%s)\n", at, sr,
         error_name(sr));
    (void)clear_status(t);
    status = -1;
  }
  if (restore && flash_loader_restore(t, saved) != 0) status = -1;
  return status;
}

// Erases the run of pages handed over and not erased yet.
int32_t erase_run(flash_target *t) {
  const uint32_t start = t->erase_run[0][0];
  const uint32_t end = t->erase_run[0][1];
  t->erase_run[0][0] = t->erase_run[0][1] = 0;
  const uint32_t page = half_page(t) * 2;
  if (start >= end || page == 0) return 0;
  if (t->sram_size < ERASE_ROUTINE_ROOM || end - start == page) {
    return erase_by_host(t, start, end, page);
  }
  return erase_by_routine(t, start, end, page);
}

int32_t l0_erase_unit(flash_target *t, const flash_unit &unit) {
  if (t->family_mode != MODE_ERASE) {
    if (finish(t, FLASH_PAGE_ERASE_TIMEOUT_MS, "page erase") != 0 ||
        flash_reg_write(t, pecr_of(t), MODE_ERASE) != 0) {
      return -1;
    }
    t->family_mode = MODE_ERASE;
    t->erase_run[0][0] = t->erase_run[0][1] = 0;
  }
  const bool joins = t->erase_run[0][1] > t->erase_run[0][0] &&
                     t->erase_run[0][1] == unit.address &&
                     (t->erase_run[0][1] - t->erase_run[0][0]) / unit.size < ERASE_RUN_PAGES;
  if (!joins) {
    if (erase_run(t) != 0) return -1;
    t->erase_run[0][0] = unit.address;
  }
  t->erase_run[0][1] = unit.address + unit.size;
  return 0;
}

int32_t l0_erase_end(flash_target *t) {
  const bool erasing = t->family_mode == MODE_ERASE;
  t->family_mode = 0;
  int32_t status = erasing ? erase_run(t) : 0;
  if (erasing && finish(t, FLASH_MASS_ERASE_TIMEOUT_MS, "page erase") != 0) status = -1;
  if (flash_reg_write(t, pecr_of(t), 0) != 0) return -1;
  return status;
}

int32_t l0_mass_erase(flash_target *t) {
  const uint32_t count = flash_unit_count(&t->geometry);
  int32_t status = 0;
  for (uint32_t n = 0; n < count && status == 0; ++n) {
    flash_unit unit{};
    status = flash_unit_by_number(&t->geometry, n, &unit) == 0 ? l0_erase_unit(t, unit) : -1;
  }
  if (l0_erase_end(t) != 0) status = -1;
  return status;
}

uint32_t l0_sr_address(const flash_target *t, uint32_t) { return sr_of(t); }

int32_t l0_program_begin(flash_target *t, uint32_t) {
  if (clear_status(t) != 0) return -1;
  return flash_reg_write(t, pecr_of(t), 0);
}

int32_t l0_program_end(flash_target *t, uint32_t, uint32_t timeout_ms, double expected_us) {
  const int32_t status = finish(t, timeout_ms, "programming", expected_us);
  if (flash_reg_write(t, pecr_of(t), 0) != 0) return -1;
  return status;
}

// PECR changes only while the controller is idle: waits for it (what was handed to it so
// far, at most `pending` programming times), then sets the mode.
int32_t set_mode(flash_target *t, uint32_t mode, uint64_t pending) {
  const auto wait_ms = static_cast<uint32_t>(FLASH_PROGRAM_TIMEOUT_MS +
                                             static_cast<double>(pending) *
                                                 t->desc->times.program_unit_max_us / 1000);
  // The stores went out at the pace of the wire; the controller takes them one programming
  // time each.
  if (finish(t, wait_ms, "programming",
             static_cast<double>(pending) * t->desc->times.program_unit_us) != 0) {
    return -1;
  }
  return flash_reg_write(t, pecr_of(t), mode);
}

// Words one by one in word mode (PECR already 0).
int32_t program_words(flash_target *t, uint32_t addr, std::span<const uint8_t> data) {
  return data.empty() ? 0 : flash_mem_write(t, addr, data);
}

int32_t l0_program_direct(flash_target *t, uint32_t addr, std::span<const uint8_t> data) {
  const uint32_t half = half_page(t);
  if (half == 0) return -1;
  const uint64_t end = uint64_t{addr} + data.size();
  const uint64_t first = std::min<uint64_t>((uint64_t{addr} + half - 1) / half * half, end);
  const uint64_t last = std::max<uint64_t>(end / half * half, first);
  const auto head = static_cast<size_t>(first - addr);
  const auto body = static_cast<size_t>(last - first);
  if (program_words(t, addr, data.first(head)) != 0) return -1;
  if (body != 0) {
    if (set_mode(t, MODE_HALF_PAGE, head / 4) != 0 ||
        flash_mem_write(t, static_cast<uint32_t>(first), data.subspan(head, body)) != 0 ||
        set_mode(t, 0, body / half) != 0) {
      return -1;
    }
  }
  return program_words(t, static_cast<uint32_t>(last), data.subspan(head + body));
}

constexpr uint8_t RDP_LEVEL0 = 0xAA;

// One option word: the value in the low half, its complement in the high half.
int32_t write_option_word(flash_target *t, uint32_t addr, uint32_t low) {
  const uint32_t word = (low & 0xFFFF) | (~low & 0xFFFF) << 16;
  if (flash_reg_write(t, addr, word) != 0) return -1;
  return finish(t, FLASH_OPTION_TIMEOUT_MS, "option byte write");
}

// val: RDP in bits 0-7, USER (OPTR bits 16-23) in bits 8-15. The other bits of both words
// (WPRMOD, and USER's upper byte) are read first and kept.
int32_t l0_option_write(flash_target *t, uint32_t val) {
  if ((val >> 16) != 0) {
    ELOG("0x%08x: the L0/L1 option value is RDP in bits 0-7 and USER in bits 8-15\n", val);
    return -1;
  }
  std::array<uint8_t, 8> current{};
  if (t->option_size < current.size() || flash_mem_read(t, t->option_base, current) != 0) {
    ELOG("cannot read the option bytes at 0x%08x\n", t->option_base);
    return -1;
  }
  uint32_t pecr = 0;
  if (flash_reg_read(t, pecr_of(t), &pecr) != 0 ||
      open_lock(t, &pecr, FLASH_L0_PECR_OPTLOCK, FLASH_L0_OPTKEYR, FLASH_L0_OPTKEY1,
                FLASH_L0_OPTKEY2, "option bytes") != 0) {
    return -1;
  }
  const uint32_t rdp = (read_le32(current.data(), 0) & 0xFF00) | (val & 0xFF);
  const uint32_t user = (read_le32(current.data(), 4) & 0xFF00) | (val >> 8 & 0xFF);
  int32_t status = write_option_word(t, t->option_base + 4, user);
  if (status == 0) status = write_option_word(t, t->option_base, rdp);
  if (flash_reg_write(t, pecr_of(t), FLASH_L0_PECR_OPTLOCK) != 0) status = -1;
  if (status != 0) ELOG("the option bytes at 0x%08x may be left half written\n", t->option_base);
  return status;
}

}  // namespace

const flash_family_ops flash_l0_ops = {
    .loader = nullptr,
    .unlock = l0_unlock,
    .lock = l0_lock,
    .erase_unit = l0_erase_unit,
    .erase_end = l0_erase_end,
    .mass_erase = l0_mass_erase,
    .mass_erase_faster = false,  // the same page erases in turn
    .sr_address = l0_sr_address,
    .program_begin = l0_program_begin,
    .program_end = l0_program_end,
    .direct_program = true,  // the debugger's word writes; a half page waits for its last word
    .program_direct = l0_program_direct,
    .option_write = l0_option_write,
    .rdp_level0 = RDP_LEVEL0,
    .optcr_read = nullptr,
    .optcr_write = nullptr,
};
