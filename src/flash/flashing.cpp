// SPDX-License-Identifier: MIT
// Flash operations on an identified target: range checks, the erase units an image touches,
// padding to the controller's program unit, and the unlock ... lock bracket around every
// operation. The controller's own steps are in the family tables (family_f1.cpp,
// family_f4.cpp); the loader that programs from SRAM is in target.cpp.
#include "flashing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "chipid.h"
#include "family.h"
#include "logging.h"

CORVEK_LOG_TAG("flashing.cpp");

namespace {

// Set from a signal handler: a lock-free atomic is async-signal-safe.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr uint32_t VERIFY_CHUNK = 0xF000;
// With skip_erased, runs of the erased value shorter than this are programmed anyway: a new
// loader chunk costs more than programming a few erased-value units.
constexpr uint32_t SKIP_MIN_RUN = 32;
// Bytes programmed between two progress reports when the debugger writes the flash directly
// (flash_mem_write splits them to the backend's transfer limits).
constexpr uint32_t DIRECT_CHUNK = 0x8000;

int32_t require_controller(const flash_target *t, const char *what) {
  if (t->ops != nullptr) return 0;
  ELOG("%s is not supported on the %s family (flash_type %d): nothing was done\n", what, t->family,
       t->flash_type);
  return -1;
}

void phase_begin(flash_target *t, const char *phase, uint64_t total, bool reads) {
  t->progress_base = 0;
  t->progress_reads = reads;
  if (t->progress != nullptr && t->progress->begin != nullptr) {
    t->progress->begin(t->progress->ctx, phase, total);
  }
}

void phase_advance(flash_target *t, uint64_t done) {
  if (t->progress != nullptr && t->progress->advance != nullptr) {
    t->progress->advance(t->progress->ctx, done);
  }
}

int32_t phase_end(flash_target *t, int32_t status) {
  t->progress_reads = false;
  if (t->progress != nullptr && t->progress->end != nullptr) {
    t->progress->end(t->progress->ctx, status);
  }
  return status;
}

// Unlocks the controller for work in the banks of the mask `banks` (0: every bank); a family
// whose banks have their own controllers may leave the others locked.
int32_t unlock(flash_target *t, uint32_t banks) {
  t->unlock_banks = banks;
  const int32_t status = t->ops->unlock(t);
  t->unlock_banks = 0;
  return status;
}

// Locks again after work done on an unlocked controller, whatever the work's outcome.
int32_t lock_after(flash_target *t, int32_t status) {
  if (t->ops->lock(t) != 0) {
    ELOG("the flash controller could not be locked again\n");
    return -1;
  }
  return status;
}

// The erase units that [addr, addr + len) touches, in address order, appended to units.
void touched_units(const flash_target *t, uint32_t addr, uint64_t len,
                   std::vector<flash_unit> &units) {
  const uint64_t end = uint64_t{addr} + len;
  uint64_t at = addr;
  while (at < end) {
    flash_unit unit{};
    if (flash_unit_at(&t->geometry, static_cast<uint32_t>(at), &unit) != 0) return;
    if (units.empty() || units.back().address != unit.address) units.push_back(unit);
    at = uint64_t{unit.address} + unit.size;
  }
}

int32_t erase_units_in_turn(flash_target *t, std::span<const flash_unit> units,
                            uint64_t *erased_end);

// Erases the units in turn; when they are all the units of the flash and the family's mass
// erase is the quicker, one mass erase does the same. Where the family erases by a routine in
// SRAM, the SRAM it takes is kept once over all its runs. With later (programming by the
// debugger's writes follows), a successful erase leaves what the routine took in *later, to be
// put back while the controller programs (t->restore_due).
int32_t erase_units(flash_target *t, std::span<const flash_unit> units, uint64_t *erased_end,
                    flash_loader_saved *later = nullptr) {
  flash_loader_saved saved{};
  t->erase_saved = t->keep_sram && units.size() > 1 ? &saved : nullptr;
  t->erase_saved_taken = false;
  int32_t status = erase_units_in_turn(t, units, erased_end);
  t->erase_saved = nullptr;
  if (t->erase_saved_taken && status == 0 && later != nullptr) {
    *later = std::move(saved);
    t->restore_due = later;
  } else if (t->erase_saved_taken && flash_loader_restore(t, saved) != 0) {
    status = -1;
  }
  t->erase_saved_taken = false;
  return status;
}

// Puts back what an erase routine took, if that waits still; a failure (which names what was
// not put back) fails the write after its programming and verify.
void restore_due(flash_target *t) {
  flash_loader_saved *saved = t->restore_due;
  t->restore_due = nullptr;
  if (saved != nullptr && flash_loader_restore(t, *saved) != 0) t->restore_failed = true;
}

int32_t erase_units_in_turn(flash_target *t, std::span<const flash_unit> units,
                            uint64_t *erased_end) {
  uint64_t total = 0;
  for (const flash_unit &u : units) total += u.size;
  phase_begin(t, "erase", total, false);
  if (t->ops->mass_erase_faster && !units.empty() &&
      units.size() == flash_unit_count(&t->geometry)) {
    if (t->ops->mass_erase(t) != 0) return phase_end(t, -1);
    *erased_end = uint64_t{units.back().address} + units.back().size;
    phase_advance(t, total);
    return phase_end(t, 0);
  }
  uint64_t done = 0;
  for (const flash_unit &u : units) {
    if (flash_stop_requested()) {
      ELOG("erase stopped on request before 0x%08x\n", u.address);
      if (done != 0) {
        ELOG("0x%08x-0x%08llx was left erased\n", units.front().address,
             static_cast<unsigned long long>(*erased_end - 1));
      }
      *erased_end = 0;  // named here already
      (void)t->ops->erase_end(t);
      return phase_end(t, -1);
    }
    if (t->ops->erase_unit(t, u) != 0) return phase_end(t, -1);
    done += u.size;
    *erased_end = uint64_t{u.address} + u.size;
    phase_advance(t, done);
  }
  return phase_end(t, t->ops->erase_end(t));
}

// Where the second bank starts when it has its own register block, else 0.
uint32_t own_block_bank2(const flash_target *t) {
  if (t->desc->banks != FLASH_BANKS_OWN_BLOCK) return 0;
  for (uint32_t i = 0; i < t->geometry.region_count; ++i) {
    if (t->geometry.regions[i].bank != 0) return t->geometry.regions[i].address;
  }
  return 0;
}

// Splits padded data into the pieces to program: at the boundary of banks with their own
// register blocks, and with skip_erased around runs of erased-value units.
void program_pieces(const flash_target *t, const flash_segment &seg, bool skip_erased,
                    std::vector<flash_segment> &pieces) {
  const uint32_t unit = t->desc->program_unit;
  const uint8_t erased = t->erased;
  const uint32_t bank2 = own_block_bank2(t);
  size_t start = 0;
  size_t i = 0;
  const size_t n = seg.data.size();
  auto emit = [&](size_t from, size_t to) {
    if (to > from)
      pieces.push_back({seg.addr + static_cast<uint32_t>(from), seg.data.subspan(from, to - from)});
  };
  while (i < n) {
    const uint32_t at = seg.addr + static_cast<uint32_t>(i);
    if (bank2 != 0 && at == bank2) {
      emit(start, i);
      start = i;
    }
    if (skip_erased) {
      size_t run = i;
      while (run < n && seg.data[run] == erased &&
             (bank2 == 0 || seg.addr + static_cast<uint32_t>(run) != bank2 || run == i)) {
        ++run;
      }
      run -= (run - i) % unit;  // whole units only
      if (run - i >= SKIP_MIN_RUN || (run == n && run > i)) {
        emit(start, i);
        start = i = run;
        continue;
      }
    }
    i += unit;
  }
  emit(start, n);
}

uint32_t bank_of(const flash_target *t, uint32_t addr) {
  flash_unit unit{};
  return flash_unit_at(&t->geometry, addr, &unit) == 0 ? unit.bank : 0;
}

// The banks that units and pieces lie in, for the unlock (flash_target::unlock_banks).
uint32_t banks_of(const flash_target *t, std::span<const flash_unit> units,
                  std::span<const flash_segment> pieces) {
  uint32_t banks = 0;
  for (const flash_unit &u : units) banks |= 1u << u.bank;
  for (const flash_segment &p : pieces) {
    banks |= 1u << bank_of(t, p.addr);
    if (!p.data.empty())
      banks |= 1u << bank_of(t, p.addr + static_cast<uint32_t>(p.data.size() - 1));
  }
  return banks;
}

// Programs pieces with the debugger's word writes, chunk by chunk.
int32_t direct_program(flash_target *t, std::span<const flash_segment> pieces, uint64_t *done) {
  for (const flash_segment &p : pieces) {
    if (t->ops->program_direct != nullptr) {
      // In chunks that end on aligned addresses, so that only a piece's own ends are
      // ragged.
      for (size_t off = 0; off < p.data.size();) {
        const uint32_t at = p.addr + static_cast<uint32_t>(off);
        const size_t n = std::min<size_t>(DIRECT_CHUNK - at % DIRECT_CHUNK, p.data.size() - off);
        if (t->ops->program_direct(t, at, p.data.subspan(off, n)) != 0) return -1;
        off += n;
        *done += n;
        phase_advance(t, t->progress_base + *done);
      }
      continue;
    }
    for (size_t off = 0; off < p.data.size(); off += DIRECT_CHUNK) {
      const size_t n = std::min<size_t>(DIRECT_CHUNK, p.data.size() - off);
      if (flash_stop_requested()) {
        ELOG("programming stopped on request before 0x%08zx\n", p.addr + off);
        return -1;
      }
      if (flash_mem_write(t, p.addr + static_cast<uint32_t>(off), p.data.subspan(off, n)) != 0) {
        return -1;
      }
      *done += n;
      phase_advance(t, t->progress_base + *done);
    }
  }
  return 0;
}

// Programs pieces bank by bank; *done counts the bytes known programmed, *failed_at is the
// first address not known programmed after a failure.
// With loader_erase the loader erases the pages it programs.
int32_t program_banks(flash_target *t, std::span<const flash_segment> pieces, uint32_t *failed_at,
                      bool loader_erase = false) {
  size_t i = 0;
  uint64_t base = 0;
  while (i < pieces.size()) {
    const uint32_t bank = bank_of(t, pieces[i].addr);
    size_t j = i;
    while (j < pieces.size() && bank_of(t, pieces[j].addr) == bank) ++j;
    const auto group = pieces.subspan(i, j - i);
    t->progress_base = base;
    uint64_t done = 0;
    uint64_t bytes = 0;
    for (const flash_segment &p : group) bytes += p.data.size();
    // The controller may still be busy with what the bus handed it last.
    const auto wait_ms = static_cast<uint32_t>(
        FLASH_PROGRAM_TIMEOUT_MS +
        (t->ops->direct_program
             ? bytes / t->desc->program_unit * t->desc->times.program_unit_max_us / 1000
             : 0));
    int32_t status = t->ops->program_begin(t, bank);
    // The debugger's writes hand the controller its program units as fast as the wire takes
    // them (where no family step paces them); it programs them in turn, so it cannot be done
    // before their typical time from the first one, of which the writes may have taken some.
    const auto begun = std::chrono::steady_clock::now();
    if (status == 0) {
      status = t->ops->direct_program ? direct_program(t, group, &done)
                                      : flash_loader_program(t, bank, group, &done, loader_erase);
    }
    restore_due(t);  // while the controller programs what it was handed
    double rest_us = 0;
    if (status == 0 && t->ops->direct_program && t->ops->program_direct == nullptr) {
      const std::chrono::duration<double, std::micro> spent =
          std::chrono::steady_clock::now() - begun;
      const double typical_us =
          static_cast<double>(bytes / t->desc->program_unit) * t->desc->times.program_unit_us;
      rest_us = std::max(0.0, typical_us - spent.count());
    }
    if (t->ops->program_end(t, bank, wait_ms, rest_us) != 0) status = -1;
    if (status != 0) {
      *failed_at = group.front().addr;
      for (const flash_segment &p : group) {
        if (done < p.data.size()) {
          *failed_at = p.addr + static_cast<uint32_t>(done);
          break;
        }
        done -= p.data.size();
      }
      return -1;
    }
    for (const flash_segment &p : group) base += p.data.size();
    i = j;
  }
  return 0;
}

// Runs work, which uses the first `bytes` bytes of SRAM (the loader, the checksum routine),
// with that SRAM and the core registers that the routines change saved before and put back
// after when the caller asked for it.
template <typename Work>
int32_t keeping_sram(flash_target *t, uint32_t bytes, Work work) {
  if (!t->keep_sram || bytes == 0) return work();  // no routine, no SRAM taken
  flash_loader_saved saved{};
  if (flash_sram_save(t, bytes, &saved) != 0) return -1;
  int32_t status = work();
  if (flash_loader_restore(t, saved) != 0) status = -1;
  return status;
}

// What to verify on the target after programming: the flash as padded, and the image that
// tells its own bytes from the padding.
struct verify_plan {
  std::span<const flash_segment> expected;
  std::span<const flash_segment> image;
};

int32_t verify_on_target(flash_target *t, const verify_plan &plan);

// Programs the pieces; with `crc`, verifies them by the target's checksum while the SRAM is
// still the routines' (a loader family only). *verify_failed tells a failed verify from a
// failed programming.
int32_t program_all(flash_target *t, std::span<const flash_segment> pieces, uint64_t total,
                    uint32_t *failed_at, const verify_plan *crc = nullptr,
                    bool *verify_failed = nullptr, bool loader_erase = false) {
  phase_begin(t, "program", total, false);
  if (t->ops->direct_program) return phase_end(t, program_banks(t, pieces, failed_at));
  uint64_t largest = 0;
  for (const flash_segment &p : pieces) largest = std::max<uint64_t>(largest, p.data.size());
  *failed_at = pieces.empty() ? 0 : pieces.front().addr;
  uint32_t sram = flash_loader_sram_bytes(t, largest);
  if (crc != nullptr) {
    sram = std::max(sram, flash_target_crc32_sram_bytes(crc->expected.size()));
  }
  bool programmed = false;
  bool verified = false;
  const int32_t status = keeping_sram(t, sram, [&] {
    const int32_t s = program_banks(t, pieces, failed_at, loader_erase);
    programmed = true;
    if (phase_end(t, s) != 0 || crc == nullptr) return s;
    verified = true;
    return verify_on_target(t, *crc);
  });
  if (!programmed) (void)phase_end(t, -1);  // the SRAM could not be saved
  if (verify_failed != nullptr) *verify_failed = verified && status != 0;
  return status;
}

// Segments widened to whole program units, the added bytes erased-value; segments that come
// to share a unit are joined.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pad_segments(
    const flash_target *t, std::span<const flash_segment> image) {
  const uint32_t unit = t->desc->program_unit;
  const uint8_t erased = t->erased;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (const flash_segment &seg : image) {
    if (seg.data.empty()) continue;
    const uint32_t start = seg.addr & ~(unit - 1);
    if (!out.empty() && start <= out.back().first + out.back().second.size()) {
      std::vector<uint8_t> &prev = out.back().second;
      prev.resize(seg.addr - out.back().first, erased);
      prev.insert(prev.end(), seg.data.begin(), seg.data.end());
    } else {
      std::vector<uint8_t> data(seg.addr - start, erased);
      data.insert(data.end(), seg.data.begin(), seg.data.end());
      out.emplace_back(start, std::move(data));
    }
    std::vector<uint8_t> &last = out.back().second;
    last.resize((last.size() + unit - 1) & ~size_t{unit - 1}, erased);
  }
  return out;
}

bool all_erased(std::span<const flash_segment> image, const flash_unit &u, uint8_t erased) {
  const uint64_t lo = u.address;
  const uint64_t hi = lo + u.size;
  for (const flash_segment &seg : image) {
    const uint64_t s = std::max<uint64_t>(lo, seg.addr);
    const uint64_t e = std::min<uint64_t>(hi, uint64_t{seg.addr} + seg.data.size());
    for (uint64_t a = s; a < e; ++a) {
      if (seg.data[a - seg.addr] != erased) return false;
    }
  }
  return true;
}

// *blank is 1 when every byte of the unit reads as erased.
int32_t unit_blank(flash_target *t, const flash_unit &u, int32_t *blank) {
  std::vector<uint8_t> buf(u.size);
  if (flash_mem_read(t, u.address, buf) != 0) return -1;
  const uint8_t erased = t->erased;
  *blank = std::all_of(buf.begin(), buf.end(), [&](uint8_t b) { return b == erased; }) ? 1 : 0;
  return 0;
}

bool in_image(std::span<const flash_segment> image, uint32_t addr) {
  return std::any_of(image.begin(), image.end(), [&](const flash_segment &seg) {
    return addr >= seg.addr && addr - seg.addr < seg.data.size();
  });
}

// Reads back what the flash should hold and compares. image tells the image's own bytes from
// the padding that widened it to whole program units: padding lies in units that this write
// erased (or, with skip_erased, left blank), so it must read as erased.
// Inside a verify phase: *done counts the bytes compared before and goes on counting.
int32_t compare_by_reading(flash_target *t, std::span<const flash_segment> expected,
                           std::span<const flash_segment> image, uint64_t *done_so_far) {
  std::vector<uint8_t> buf(VERIFY_CHUNK);
  uint64_t &done = *done_so_far;
  for (const flash_segment &seg : expected) {
    for (size_t off = 0; off < seg.data.size(); off += VERIFY_CHUNK) {
      const size_t n = std::min<size_t>(VERIFY_CHUNK, seg.data.size() - off);
      const uint32_t at = seg.addr + static_cast<uint32_t>(off);
      if (flash_stop_requested()) {
        const flash_segment &last = expected.back();
        ELOG("verify stopped on request: 0x%08x-0x%08zx is programmed but not verified\n", at,
             last.addr + last.data.size() - 1);
        return -1;
      }
      if (flash_mem_read(t, at, std::span(buf).first(n)) != 0) return -1;
      const auto want = seg.data.subspan(off, n);
      const auto diff = std::mismatch(want.begin(), want.end(), buf.begin());
      if (diff.first != want.end()) {
        const auto i = static_cast<uint32_t>(diff.first - want.begin());
        phase_advance(t, done + i);  // the bytes before the bad one compared equal
        if (in_image(image, at + i)) {
          ELOG("verify failed at 0x%08x: wrote 0x%02x, read 0x%02x\n", at + i, *diff.first,
               *diff.second);
        } else {
          ELOG(
              "verify failed at 0x%08x, beside the image in its program unit: should read "
              "0x%02x (erased), read 0x%02x\n",
              at + i, *diff.first, *diff.second);
        }
        return -1;
      }
      done += n;
      phase_advance(t, done);
    }
  }
  return 0;
}

uint64_t total_size(std::span<const flash_segment> segments) {
  uint64_t total = 0;
  for (const flash_segment &seg : segments) total += seg.data.size();
  return total;
}

int32_t verify_segments(flash_target *t, std::span<const flash_segment> expected,
                        std::span<const flash_segment> image) {
  phase_begin(t, "verify", total_size(expected), false);
  uint64_t done = 0;
  return phase_end(t, compare_by_reading(t, expected, image, &done));
}

// The target's CRC-32 of each range against the host's; a range whose checksums differ is read
// back, which names its first wrong byte. Where the routine cannot run, everything is read back.
int32_t verify_on_target(flash_target *t, const verify_plan &plan) {
  phase_begin(t, "verify", total_size(plan.expected), false);
  uint64_t done = 0;
  if (flash_stop_requested() && !plan.expected.empty()) {
    const flash_segment &last = plan.expected.back();
    ELOG("verify stopped on request: 0x%08x-0x%08zx is programmed but not verified\n",
         plan.expected.front().addr, last.addr + last.data.size() - 1);
    return phase_end(t, -1);
  }
  std::vector<uint32_t> crcs(plan.expected.size());
  if (flash_target_crc32(t, plan.expected, crcs) != 0) {
    WLOG("the target's checksum could not be had: verifying by reading the flash back\n");
    return phase_end(t, compare_by_reading(t, plan.expected, plan.image, &done));
  }
  for (size_t i = 0; i < plan.expected.size(); ++i) {
    const flash_segment &seg = plan.expected[i];
    if (crcs[i] == flash_crc32(seg.data)) {
      done += seg.data.size();
      phase_advance(t, done);
      continue;
    }
    DLOG("the target's CRC-32 of 0x%08x + %zu bytes is 0x%08x, not 0x%08x: reading it back\n",
         seg.addr, seg.data.size(), crcs[i], flash_crc32(seg.data));
    if (compare_by_reading(t, plan.expected.subspan(i, 1), plan.image, &done) != 0) {
      return phase_end(t, -1);
    }
    WLOG("the target's checksum of 0x%08x + %zu bytes differed, but they read back as written\n",
         seg.addr, seg.data.size());
  }
  return phase_end(t, 0);
}

int32_t check_image(const flash_target *t, std::span<const flash_segment> image) {
  uint64_t end = 0;
  for (const flash_segment &seg : image) {
    if (flash_check_range(t, seg.addr, seg.data.size()) != 0) return -1;
    if (seg.addr < end) {
      ELOG("image data at 0x%08x overlaps or comes before the data before it\n", seg.addr);
      return -1;
    }
    end = uint64_t{seg.addr} + seg.data.size();
  }
  return 0;
}

}  // namespace

int32_t flash_describe(flash_target *t, corvek *sl, uint32_t flash_size) {
  *t = flash_target{};
  t->sl = sl;
  if (sl == nullptr || sl->backend == nullptr) {
    ELOG("no adapter\n");
    return -1;
  }
  const chip_params *chip = sl->chip_id != 0 ? find_chip_params(sl->chip_id) : nullptr;
  if (chip == nullptr) {
    ELOG("the target chip could not be identified (device id 0x%03x)\n", sl->chip_id);
    return -1;
  }
  t->chip_id = sl->chip_id;
  t->flash_type = chip->flash_type;
  t->desc = flash_family_for(chip->flash_type);
  t->family = t->desc->name;
  t->regs = flash_family_regs(t->desc, t->chip_id);
  t->erased = t->desc->erased;
  t->flash_base = FLASH_MAIN_BASE;
  t->flash_size = flash_size != 0 ? flash_size : sl->flash_size;
  t->sram_base = sl->sram_base != 0 ? sl->sram_base : 0x20000000;
  t->sram_size = sl->sram_size;
  t->option_base = chip->option_base;
  t->option_size = chip->option_size;
  t->bootrom_base = chip->bootrom_base;
  t->bootrom_size = chip->bootrom_size;
  if (t->flash_size == 0) {
    ELOG("the flash size of the %s is unknown\n", chip->description);
    return -1;
  }
  if (t->desc->ops != nullptr) {
    // The layout from what identification made of the chip: its page size and flags as the
    // chip rules corrected them.
    flash_layout_params p = flash_layout_params_of(chip, t->flash_size);
    if (sl->flash_pagesize != 0) p.page_size = sl->flash_pagesize;
    p.chip_flags = static_cast<int32_t>(sl->chip_flags);
    if (flash_family_geometry(&t->geometry, p) != 0) {
      ELOG("a flash of %u bytes does not fit the erase units of the %s\n", t->flash_size,
           chip->description);
      return -1;
    }
    t->ops = t->desc->ops;
  }
  return 0;
}

int32_t flash_attach(flash_target *t, corvek *sl, uint32_t flash_size) {
  if (flash_describe(t, sl, flash_size) != 0) return -1;
  // A chip without a supported controller is only read, which needs no halt: it is left
  // untouched.
  return t->ops != nullptr ? flash_core_halt(t) : 0;
}

int32_t flash_check_range(const flash_target *t, uint32_t addr, uint64_t len) {
  if (flash_range_inside(addr, len, t->flash_base, t->flash_size)) return 0;
  ELOG("%s\n", flash_range_outside(addr, len, "flash", t->flash_base, t->flash_size).c_str());
  return -1;
}

bool flash_range_inside(uint32_t addr, uint64_t len, uint32_t base, uint64_t size) {
  return addr >= base && uint64_t{addr} + len <= uint64_t{base} + size;
}

std::string flash_range_outside(uint32_t addr, uint64_t len, const char *area, uint32_t base,
                                uint64_t size) {
  const uint64_t last = uint64_t{addr} + len - 1;
  char end[24] = "";
  if (len != 0 && last <= UINT32_MAX) {
    snprintf(end, sizeof end, " (to 0x%08llx)", static_cast<unsigned long long>(last));
  }
  char text[160];
  snprintf(text, sizeof text, "0x%08x + %llu byte%s%s lies outside the %s 0x%08x-0x%08llx", addr,
           static_cast<unsigned long long>(len), len == 1 ? "" : "s", end, area, base,
           static_cast<unsigned long long>(uint64_t{base} + size - 1));
  return text;
}

int32_t flash_erase_range(flash_target *t, uint32_t addr, uint32_t len) {
  if (require_controller(t, "erasing flash") != 0 || flash_check_range(t, addr, len) != 0) {
    return -1;
  }
  if (len == 0) return 0;
  std::vector<flash_unit> units;
  touched_units(t, addr, len, units);
  if (unlock(t, banks_of(t, units, {})) != 0) return lock_after(t, -1);
  uint64_t erased_end = 0;
  return lock_after(t, erase_units(t, units, &erased_end));
}

int32_t flash_mass_erase(flash_target *t) {
  if (require_controller(t, "mass erase") != 0) return -1;
  phase_begin(t, "erase", t->flash_size, false);
  int32_t status = unlock(t, 0);
  if (status == 0) status = t->ops->mass_erase(t);
  if (status == 0) phase_advance(t, t->flash_size);
  return lock_after(t, phase_end(t, status));
}

int32_t flash_program(flash_target *t, uint32_t addr, std::span<const uint8_t> data,
                      bool skip_erased) {
  if (require_controller(t, "programming flash") != 0 ||
      flash_check_range(t, addr, data.size()) != 0) {
    return -1;
  }
  const uint32_t unit = t->desc->program_unit;
  if (addr % unit != 0 || data.size() % unit != 0) {
    ELOG("0x%zx bytes at 0x%08x are no whole %u-byte program units\n", data.size(), addr, unit);
    return -1;
  }
  std::vector<flash_segment> pieces;
  program_pieces(t, {addr, data}, skip_erased, pieces);
  if (unlock(t, banks_of(t, {}, pieces)) != 0) return lock_after(t, -1);
  uint32_t failed_at = 0;
  const int32_t status = program_all(t, pieces, data.size(), &failed_at);
  if (status != 0) {
    ELOG("0x%08x-0x%08zx was left unprogrammed\n", failed_at, addr + data.size() - 1);
  }
  return lock_after(t, status);
}

int32_t flash_verify(flash_target *t, uint32_t addr, std::span<const uint8_t> data) {
  const flash_segment seg{addr, data};
  return verify_segments(t, std::span(&seg, 1), std::span(&seg, 1));
}

int32_t flash_write(flash_target *t, std::span<const flash_segment> image,
                    const flash_write_options &options) {
  if (require_controller(t, "writing flash") != 0 || check_image(t, image) != 0) return -1;
  std::vector<flash_unit> units;
  for (const flash_segment &seg : image) touched_units(t, seg.addr, seg.data.size(), units);
  if (options.skip_erased) {
    // A unit that the image leaves all erased needs no erase only when it is blank already.
    std::vector<flash_unit> keep;
    for (const flash_unit &u : units) {
      if (!all_erased(image, u, t->erased)) {
        keep.push_back(u);
        continue;
      }
      int32_t blank = 0;
      if (unit_blank(t, u, &blank) != 0) return -1;
      if (blank == 0) keep.push_back(u);
    }
    units = std::move(keep);
  }
  const auto padded = pad_segments(t, image);
  std::vector<flash_segment> pieces;
  uint64_t total = 0;
  for (const auto &[addr, data] : padded) {
    const size_t before = pieces.size();
    program_pieces(t, {addr, data}, options.skip_erased, pieces);
    for (size_t i = before; i < pieces.size(); ++i) total += pieces[i].data.size();
  }

  // Where the loader erases the pages it programs (a page erase is its own, not a mass erase),
  // the host erases only the units that no piece touches.
  const bool mass =
      t->ops->mass_erase_faster && !units.empty() && units.size() == flash_unit_count(&t->geometry);
  const bool loader_erase =
      t->ops->loader_erases && !t->ops->direct_program && !mass && !pieces.empty();
  std::vector<flash_unit> host_units;
  for (const flash_unit &u : units) {
    if (!loader_erase || std::none_of(pieces.begin(), pieces.end(), [&](const flash_segment &p) {
          return p.addr < uint64_t{u.address} + u.size &&
                 u.address < uint64_t{p.addr} + p.data.size();
        })) {
      host_units.push_back(u);
    }
  }
  if (unlock(t, banks_of(t, host_units, pieces)) != 0) return lock_after(t, -1);
  uint64_t erased_end = 0;
  flash_loader_saved erase_taken{};
  t->restore_failed = false;
  if ((!loader_erase || !host_units.empty()) &&
      erase_units(t, host_units, &erased_end,
                  t->ops->direct_program && !pieces.empty() ? &erase_taken : nullptr) != 0) {
    if (erased_end != 0) {
      ELOG("0x%08x-0x%08llx was left erased\n", host_units.front().address,
           static_cast<unsigned long long>(erased_end - 1));
    }
    return lock_after(t, -1);
  }
  // Verified as padded: the padding bytes are the flash's too.
  std::vector<flash_segment> expected;
  for (const auto &[addr, data] : padded) expected.push_back({addr, data});
  // Where the loader runs, the target checks its own flash; elsewhere, or when asked, the
  // flash is read back.
  const verify_plan plan{expected, image};
  const bool on_target = options.verify && !options.verify_read && !t->ops->direct_program &&
                         t->ops->loader != nullptr;
  uint32_t failed_at = 0;
  bool verify_failed = false;
  const int32_t programmed = program_all(t, pieces, total, &failed_at, on_target ? &plan : nullptr,
                                         &verify_failed, loader_erase);
  restore_due(t);
  if (programmed != 0) {
    if (verify_failed) return lock_after(t, -1);
    const uint64_t end =
        units.empty() ? failed_at : uint64_t{units.back().address} + units.back().size;
    ELOG("0x%08x-0x%08llx was left erased or unprogrammed\n", failed_at,
         static_cast<unsigned long long>(end - 1));
    return lock_after(t, -1);
  }
  const int32_t status = options.verify && !on_target ? verify_segments(t, expected, image) : 0;
  return lock_after(t, t->restore_failed ? -1 : status);
}

int32_t flash_read(flash_target *t, uint32_t addr, std::span<uint8_t> out) {
  phase_begin(t, "read", out.size(), true);
  return phase_end(t, flash_mem_read(t, addr, out));
}

int32_t flash_reset_run(flash_target *t) {
  t->core_thumb = false;
  if (corvek_reset(t->sl, RESET_SYSRESETREQ) != 0) {
    ELOG("the target did not come out of its reset\n");
    return -1;
  }
  return flash_core_run(t);
}

bool flash_can_write_options(const flash_target *t) {
  return t->ops != nullptr && t->ops->option_write != nullptr;
}

bool flash_has_optcr(const flash_target *t, bool write) {
  if (t->ops == nullptr) return false;
  return write ? t->ops->optcr_write != nullptr : t->ops->optcr_read != nullptr;
}

int32_t flash_option_read(flash_target *t, std::span<uint8_t> out) {
  if (t->option_base == 0 || t->option_size == 0) {
    ELOG("the %s family declares no option bytes for this chip\n", t->family);
    return -1;
  }
  if (out.size() > t->option_size) {
    ELOG("the option bytes at 0x%08x are %u bytes, not %zu\n", t->option_base, t->option_size,
         out.size());
    return -1;
  }
  return flash_mem_read(t, t->option_base, out);
}

int32_t flash_option_write(flash_target *t, uint32_t val) {
  if (t->ops == nullptr || t->ops->option_write == nullptr) {
    ELOG("writing the option bytes is not supported on the %s family: nothing was done\n",
         t->family);
    return -1;
  }
  if (static_cast<uint8_t>(val) == 0xCC) {
    ELOG("RDP 0xcc sets read protection level 2, which can never be undone: refused\n");
    return -1;
  }
  if (static_cast<uint8_t>(val) != t->ops->rdp_level0) {
    WLOG(
        "RDP 0x%02x turns read protection on after the next reset; turning it off again "
        "erases the flash\n",
        static_cast<uint8_t>(val));
  }
  if (unlock(t, 0) != 0) return lock_after(t, -1);
  // The F0/F1/F3 option bytes go through the loader a half-word at a time.
  return lock_after(t, keeping_sram(t, flash_loader_sram_bytes(t, 2),
                                    [&] { return t->ops->option_write(t, val); }));
}

int32_t flash_optcr_read(flash_target *t, int which, uint32_t *val) {
  if (t->ops == nullptr || t->ops->optcr_read == nullptr) {
    ELOG("the %s family has no option control register: nothing was done\n", t->family);
    return -1;
  }
  return t->ops->optcr_read(t, which, val);
}

int32_t flash_optcr_write(flash_target *t, int which, uint32_t val) {
  if (t->ops == nullptr || t->ops->optcr_write == nullptr) {
    ELOG("the %s family has no option control register: nothing was done\n", t->family);
    return -1;
  }
  return t->ops->optcr_write(t, which, val);
}

void flash_request_stop() { stop_requested.store(true); }

bool flash_stop_requested() { return stop_requested.load(); }

void flash_clear_stop() { stop_requested.store(false); }
