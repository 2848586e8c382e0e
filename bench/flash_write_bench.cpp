// SPDX-License-Identifier: MIT
// Write plus verify through the flash module on the emulated adapter, against its floor: the
// larger of (a) the same bytes moved bare (F2 08 memory writes of the loader's chunk size into
// SRAM, and the reads of the same bytes back where verify reads what was written; the writes
// alone where the target computes the checksum of what was written) and (b)
// the emulated chip's own erase and program time for the image. Each repetition times the
// write and then its bare floor, so that both see the same machine; the ratio's median and
// spread over the repetitions are reported. Goals: with real timing at most 1.15 on the
// 0x410, 0x430 and 0x413, 1.3 on the other families; with instant timing at most 1.5. A
// missed goal makes the benchmark exit 1.
//
//   bench_flash_write [google benchmark options]
//
// Cases: 64 KiB on an F1 (128 KiB), the whole 128 KiB F1 flash, 64 KiB across the banks of an
// F1 XL, the whole 512 KiB F4 flash, 64 KiB on an L0, L4, G0, G4 and WB, 256 KiB on two H7s
// and 64 KiB on the H7Ax/H7Bx;
// each with instant and with real (the
// data sheets' typical) controller timing. It re-executes itself under umockdev's preload library;
// each case starts its own emulated chip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"
#include "family.h"
#include "flashing.h"
#include "logging.h"
#include "option_parser.h"
#include "sg.h"

namespace {

// The emulated controllers' typical times (the data sheets' figures that the models use).
constexpr double F1_PROGRAM_US = 52.5;  // per half-word
constexpr double F1_PAGE_ERASE_US = 30000;
constexpr double F4_PROGRAM_US = 16;                                 // per word, x32
constexpr double F4_SECTOR_ERASE_US[] = {400000, 1200000, 2000000};  // 16, 64, 128 KiB
// L0/L1: a page erase, a half page or a word each take one programming time (3.2 ms on L0).
constexpr double L0_PROGRAM_US = 3200;
// The double-word and flash-word families: one program unit's time and size, one erase unit's.
struct unit_times {
  double program_us;
  uint32_t program_bytes;
  double erase_us;
};
constexpr unit_times L4_TIMES = {81.69, 8, 22020};
constexpr unit_times G0_TIMES = {85, 8, 22000};
constexpr unit_times G4_WB_TIMES = {81.7, 8, 22020};
constexpr unit_times H7_TIMES = {100, 32, 1000000};  // 128 KiB sectors
constexpr unit_times H7AB_TIMES = {50, 16, 2200};    // 8 KiB sectors
constexpr uint32_t BARE_CHUNK = 0x4000;
constexpr uint32_t BARE_READ_CHUNK = 0x1000;  // the flash module's read piece

constexpr int REPETITIONS = 5;

struct bench_case {
  const char *name;
  std::vector<std::string> emulator_args;
  uint32_t image_size;
  bool realistic;
  bool f4;
  bool keep_sram;                     // the SRAM that the loader takes saved and put back
  double goal;                        // the largest ratio to the floor that passes
  uint32_t offset = 0;                // of the image from the start of the flash
  bool l0 = false;                    // an L0/L1 part (f4 false)
  const unit_times *units = nullptr;  // an L4/G0/G4/WB/WL or H7 part
};

bool missed_goal = false;

// The chip's least time for the image: erasing what it touches (on the F1 a whole flash goes in
// one mass erase, the time of one page) and programming every unit of it.
double chip_time_s(const flash_target &t, uint32_t offset, uint32_t size, bool f4, bool l0,
                   const unit_times *units) {
  double us = 0;
  if (units != nullptr) {
    for (uint32_t at = offset; at < offset + size;) {
      flash_unit unit{};
      if (flash_unit_at(&t.geometry, t.flash_base + at, &unit) != 0) break;
      us += units->erase_us;
      at = unit.address + unit.size - t.flash_base;
    }
    us += static_cast<double>(size / units->program_bytes) * units->program_us;
    return us / 1e6;
  }
  if (l0) {
    // Every page it touches erased, then whole half pages, and words at ragged ends.
    const uint32_t page = t.geometry.regions[0].unit_size;
    const uint32_t first = offset / page * page;
    const uint32_t pages = (offset + size - first + page - 1) / page;
    const uint32_t half = page / 2;
    const uint32_t lo = (offset + half - 1) / half * half;
    const uint32_t hi = std::max((offset + size) / half * half, lo);
    const uint32_t ops = pages + (hi - lo) / half + (lo - offset) / 4 + (offset + size - hi) / 4;
    return ops * L0_PROGRAM_US / 1e6;
  }
  if (!f4 && offset == 0 && size == t.flash_size) {
    us += F1_PAGE_ERASE_US;
    size_t units = size / 2;
    return (us + static_cast<double>(units) * F1_PROGRAM_US) / 1e6;
  }
  for (uint32_t at = offset; at < offset + size;) {
    flash_unit unit{};
    if (flash_unit_at(&t.geometry, t.flash_base + at, &unit) != 0) break;
    if (!f4) {
      us += F1_PAGE_ERASE_US;
    } else {
      us += F4_SECTOR_ERASE_US[unit.size <= 0x4000 ? 0 : unit.size <= 0x10000 ? 1 : 2];
    }
    at = unit.address + unit.size - t.flash_base;
  }
  us += f4 ? size / 4 * F4_PROGRAM_US : size / 2 * F1_PROGRAM_US;
  return us / 1e6;
}

// The same bytes through bare memory writes into SRAM, chunk by chunk, and, where verify reads
// the flash back (reads), read back in the pieces that verify reads; where the target computes
// the checksum, the writes alone.
double bare_floor_s(corvek *sl, uint32_t size, bool reads) {
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t done = 0; done < size; done += BARE_CHUNK) {
    memset(sl->data_buf, 0x5A, BARE_CHUNK);
    if (sl->backend->corvek_write_mem32(sl, 0x20000000, BARE_CHUNK) != 0) return -1;
  }
  for (uint32_t done = 0; reads && done < size; done += BARE_READ_CHUNK) {
    if (corvek_read_mem32(sl, 0x20000000, BARE_READ_CHUNK) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run_case(benchmark::State &state, const bench_case &c) {
  std::vector<std::string> words = {"corvek-emulate"};
  words.insert(words.end(), c.emulator_args.begin(), c.emulator_args.end());
  words.push_back(c.realistic ? "--flash-timing=real" : "--flash-timing=instant");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  emu_options options;
  if (emu_parse_options(static_cast<int>(words.size()), argv.data(), &options) != 0) {
    state.SkipWithError("bad emulator options");
    return;
  }
  emu_session *emu = emu_start(options.scenario);
  corvek *sl = emu != nullptr ? corvek_v1_open(LOG_WARN, 0) : nullptr;
  flash_target t{};
  if (sl == nullptr || flash_attach(&t, sl, 0) != 0) {
    state.SkipWithError("no emulated chip");
    if (sl != nullptr) {
      corvek_close(sl);
      free(sl);
    }
    if (emu != nullptr) emu_stop(emu);
    return;
  }
  t.keep_sram = c.keep_sram;
  std::vector<uint8_t> image(c.image_size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  const flash_segment seg{t.flash_base + c.offset, image};
  const double chip_s =
      c.realistic ? chip_time_s(t, c.offset, c.image_size, c.f4, c.l0, c.units) : 0;
  std::vector<double> totals;
  std::vector<double> ratios;
  // A loader family verifies by the target's CRC-32: the floor reads nothing back.
  const bool crc_verify = t.ops->loader != nullptr && !t.ops->direct_program;
  for (auto _ : state) {
    // Each repetition starts as a fresh corvek-flash run does, with nothing learnt of the
    // chip's pace.
    t.pace = flash_pace{};
    const auto begin = std::chrono::steady_clock::now();
    if (flash_write(&t, std::span(&seg, 1), {false, true}) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    const double total_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double floor_s = std::max(bare_floor_s(sl, c.image_size, !crc_verify), chip_s);
    totals.push_back(total_s);
    ratios.push_back(total_s / floor_s);
  }
  if (!ratios.empty()) {
    const double ratio = median(ratios);
    state.counters["KiB_per_s"] = c.image_size / 1024.0 / median(totals);
    state.counters["write_verify_s"] = median(totals);
    state.counters["chip_s"] = chip_s;
    state.counters["ratio"] = ratio;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["goal"] = c.goal;
    if (ratio > c.goal) {
      missed_goal = true;
      fprintf(stderr, "bench_flash_write: %s misses its goal: ratio %.3f > %.2f\n", c.name, ratio,
              c.goal);
    }
  }
  if (c.keep_sram) {
    // The saving and restoring alone, for the same image.
    const auto begin = std::chrono::steady_clock::now();
    flash_loader_saved saved{};
    const bool kept =
        flash_loader_save(&t, c.image_size, &saved) == 0 && flash_loader_restore(&t, saved) == 0;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (kept) state.counters["save_restore_s"] = s;
    state.counters["sram_kept_bytes"] = static_cast<double>(saved.sram.size());
  }
  corvek_close(sl);
  free(sl);
  emu_stop(emu);
}

constexpr double GOAL_REAL_MAIN = 1.15;  // 0x410, 0x430, 0x413
constexpr double GOAL_REAL = 1.3;        // the other families
constexpr double GOAL_INSTANT = 1.5;
constexpr double NO_GOAL = 1e9;  // the SRAM-keeping cases measure a cost, not a goal

const std::vector<std::string> F1 = {"--chip", "410"};
const std::vector<std::string> F1_XL = {"--chip", "430", "--flash-kib", "1024"};
const std::vector<std::string> F4 = {"--chip", "413", "--core", "m4", "--flash-kib", "512"};
const std::vector<std::string> L0 = {"--chip", "447", "--core", "m0+", "--flash-kib", "192"};
const std::vector<std::string> L4 = {"--chip", "415", "--core", "m4", "--flash-kib", "1024"};
const std::vector<std::string> G0 = {"--chip", "467", "--core", "m0+", "--flash-kib", "512"};
const std::vector<std::string> G4 = {"--chip", "468", "--core", "m4", "--flash-kib", "128"};
const std::vector<std::string> WB = {"--chip", "495", "--core", "m4", "--flash-kib", "1024"};
const std::vector<std::string> H7 = {"--chip", "450", "--core", "m7", "--flash-kib", "2048"};
const std::vector<std::string> H7AB = {"--chip", "480", "--core", "m7", "--flash-kib", "2048"};

const bench_case CASES[] = {
    {"f1_64k_instant", F1, 64 * 1024, false, false, false, GOAL_INSTANT},
    {"f1_128k_instant", F1, 128 * 1024, false, false, false, GOAL_INSTANT},
    // 64 KiB across the two banks of the XL part: 32 KiB at the end of the first, 32 KiB at the
    // start of the second.
    {"f1xl_64k_instant", F1_XL, 64 * 1024, false, false, false, GOAL_INSTANT, 0x78000},
    {"f4_512k_instant", F4, 512 * 1024, false, true, false, GOAL_INSTANT},
    {"f1_64k_real", F1, 64 * 1024, true, false, false, GOAL_REAL_MAIN},
    {"f1_128k_real", F1, 128 * 1024, true, false, false, GOAL_REAL_MAIN},
    {"f1xl_64k_real", F1_XL, 64 * 1024, true, false, false, GOAL_REAL_MAIN, 0x78000},
    {"f4_512k_real", F4, 512 * 1024, true, true, false, GOAL_REAL_MAIN},
    // 64 KiB on an L0 (Cat.5, 192 KiB, flash erased to 0x00): its 512 pages erased by the
    // routine in SRAM, then half pages by direct writes.
    {"l0_64k_instant", L0, 64 * 1024, false, false, false, GOAL_INSTANT, 0, true},
    {"l0_64k_real", L0, 64 * 1024, true, false, false, GOAL_REAL, 0, true},
    // The double-word families (64 KiB; on the L4 and G0 across their two banks) and the
    // flash-word H7s (256 KiB across the banks at 0x08100000, and 64 KiB in the first bank of
    // the H7Ax/H7Bx), all by the adapter's word writes, the double-word families' pages and
    // the H7Ax/H7Bx's sectors erased by one run of a routine in SRAM. The
    // WB's and the H7s' instant figures are reported, with no goal.
    {"l4_64k_instant", L4, 64 * 1024, false, false, false, GOAL_INSTANT, 0x78000, false, &L4_TIMES},
    {"g0_64k_instant", G0, 64 * 1024, false, false, false, GOAL_INSTANT, 0x38000, false, &G0_TIMES},
    {"g4_64k_instant", G4, 64 * 1024, false, false, false, GOAL_INSTANT, 0, false, &G4_WB_TIMES},
    {"wb_64k_instant", WB, 64 * 1024, false, false, false, NO_GOAL, 0, false, &G4_WB_TIMES},
    {"h7_256k_instant", H7, 256 * 1024, false, false, false, NO_GOAL, 0xE0000, false, &H7_TIMES},
    {"h7ab_256k_instant", H7AB, 256 * 1024, false, false, false, NO_GOAL, 0xE0000, false,
     &H7AB_TIMES},
    {"h7ab_64k_instant", H7AB, 64 * 1024, false, false, false, NO_GOAL, 0, false, &H7AB_TIMES},
    {"l4_64k_real", L4, 64 * 1024, true, false, false, GOAL_REAL, 0x78000, false, &L4_TIMES},
    {"g0_64k_real", G0, 64 * 1024, true, false, false, GOAL_REAL, 0x38000, false, &G0_TIMES},
    {"g4_64k_real", G4, 64 * 1024, true, false, false, GOAL_REAL, 0, false, &G4_WB_TIMES},
    {"wb_64k_real", WB, 64 * 1024, true, false, false, GOAL_REAL, 0, false, &G4_WB_TIMES},
    {"h7_256k_real", H7, 256 * 1024, true, false, false, GOAL_REAL, 0xE0000, false, &H7_TIMES},
    {"h7ab_256k_real", H7AB, 256 * 1024, true, false, false, GOAL_REAL, 0xE0000, false,
     &H7AB_TIMES},
    {"h7ab_64k_real", H7AB, 64 * 1024, true, false, false, GOAL_REAL, 0, false, &H7AB_TIMES},
    // The same F1 writes keeping the SRAM, as corvek-flash and the GDB server write: the cost
    // of saving and restoring it against the cases above.
    {"f1_64k_instant_keep_sram", F1, 64 * 1024, false, false, true, NO_GOAL},
    {"f1_128k_instant_keep_sram", F1, 128 * 1024, false, false, true, NO_GOAL},
    {"f1_64k_real_keep_sram", F1, 64 * 1024, true, false, true, NO_GOAL},
    {"f1_128k_real_keep_sram", F1, 128 * 1024, true, false, true, NO_GOAL},
};

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  log_init(LOG_WARN);
  for (const bench_case &c : CASES) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State &s) { run_case(s, c); })
        ->Iterations(REPETITIONS)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return missed_goal ? 1 : 0;
}
