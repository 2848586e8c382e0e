// SPDX-License-Identifier: MIT
// Write plus verify through the flash module on the emulated adapter, against its floor: the
// larger of (a) moving the same bytes with bare memory writes (F2 08, the loader's chunk size,
// into SRAM) and (b) the emulated chip's own erase and program time for the image. The goal is
// a ratio of at most 1.3.
//
//   bench_flash_write [google benchmark options]
//
// Cases: 64 KiB on an F1 (128 KiB), the whole 128 KiB F1 flash, the whole 512 KiB F4 flash;
// each with instant and with realistic (the data sheets' typical) controller timing. It
// re-executes itself under umockdev's preload library; each case starts its own emulated chip.
#include <benchmark/benchmark.h>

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
constexpr uint32_t BARE_CHUNK = 0x4000;

struct bench_case {
  const char *name;
  std::vector<std::string> emulator_args;
  uint32_t image_size;
  bool realistic;
  bool f4;
  bool keep_sram;  // the SRAM that the loader takes saved and put back
};

// The chip's least time for the image: erasing what it touches (on the F1 a whole flash goes in
// one mass erase, the time of one page) and programming every unit of it.
double chip_time_s(const flash_target &t, uint32_t size, bool f4) {
  double us = 0;
  if (!f4 && size == t.flash_size) {
    us += F1_PAGE_ERASE_US;
    size_t units = size / 2;
    return (us + static_cast<double>(units) * F1_PROGRAM_US) / 1e6;
  }
  for (uint32_t at = 0; at < size;) {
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

// The same bytes through bare memory writes into SRAM, chunk by chunk.
double bare_writes_s(corvek *sl, uint32_t size) {
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t done = 0; done < size; done += BARE_CHUNK) {
    memset(sl->data_buf, 0x5A, BARE_CHUNK);
    if (sl->backend->corvek_write_mem32(sl, 0x20000000, BARE_CHUNK) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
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
  const flash_segment seg{t.flash_base, image};
  double total_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (flash_write(&t, std::span(&seg, 1), {false, true}) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bare_s += bare_writes_s(sl, c.image_size);
  }
  const double n = static_cast<double>(state.iterations());
  const double chip_s = c.realistic ? chip_time_s(t, c.image_size, c.f4) : 0;
  const double floor_s = std::max(bare_s / n, chip_s);
  state.counters["KiB_per_s"] = c.image_size / 1024.0 / (total_s / n);
  state.counters["floor_s"] = floor_s;
  state.counters["write_verify_s"] = total_s / n;
  state.counters["ratio"] = (total_s / n) / floor_s;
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

const bench_case CASES[] = {
    {"f1_64k_instant", {"--chip", "410"}, 64 * 1024, false, false, false},
    {"f1_128k_instant", {"--chip", "410"}, 128 * 1024, false, false, false},
    {"f4_512k_instant",
     {"--chip", "413", "--core", "m4", "--flash-kib", "512"},
     512 * 1024,
     false,
     true,
     false},
    {"f1_64k_real", {"--chip", "410"}, 64 * 1024, true, false, false},
    {"f1_128k_real", {"--chip", "410"}, 128 * 1024, true, false, false},
    {"f4_512k_real",
     {"--chip", "413", "--core", "m4", "--flash-kib", "512"},
     512 * 1024,
     true,
     true,
     false},
    // The same F1 writes keeping the SRAM, as corvek-flash and the GDB server write: the cost
    // of saving and restoring it against the cases above.
    {"f1_64k_instant_keep_sram", {"--chip", "410"}, 64 * 1024, false, false, true},
    {"f1_128k_instant_keep_sram", {"--chip", "410"}, 128 * 1024, false, false, true},
    {"f1_64k_real_keep_sram", {"--chip", "410"}, 64 * 1024, true, false, true},
    {"f1_128k_real_keep_sram", {"--chip", "410"}, 128 * 1024, true, false, true},
};

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  log_init(LOG_WARN);
  for (const bench_case &c : CASES) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State &s) { run_case(s, c); })
        ->Iterations(c.realistic ? 1 : 3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
