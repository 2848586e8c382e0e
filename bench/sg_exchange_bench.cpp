// SPDX-License-Identifier: MIT
// Cost of the v1 transport over bare libusb: one F2 01 round trip (CBW, two reply bytes, CSW)
// through sg_exchange, beside the same three bulk transfers issued directly into the same
// buffer (the handle's data_buf), on one emulated adapter and one device handle. In two
// settings:
//  - verbose: the logger at the access test's verbosity 99; sg_exchange logs its two lines
//    per command, and the bare round trip writes the same bytes with one fprintf per line;
//  - filtered: the logger at LOG_INFO; neither writes anything.
// Whatever is logged goes to /dev/null while the round trips run.
//
//   bench_sg_exchange [google benchmark options]
//     Time. Each benchmark alternates the two kinds round trip by round trip and times each
//     one, so that both see the same load; at the end it prints the median ratio of the
//     repetitions beside its goal. It re-executes itself under umockdev's preload library
//     and emulates the adapter in process.
//   corvek-emulate -- valgrind --tool=callgrind --collect-atstart=no
//       bench_sg_exchange --instructions N
//     Instructions. N round trips of each kind, each kind counted on its own and written as
//     a callgrind dump named after it; the adapter is the one corvek-emulate provides.
//     bench/callgrind-ratio runs this and prints the figures per exchange beside their goals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvek.h"
#include "emulator.h"
#include "logging.h"
#include "quiet_stderr.h"
#include "sg_transport.h"

// callgrind's client requests (valgrind's headers); without them there is no counting mode.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define CORVEK_HAVE_CALLGRIND 1
#else
#define CORVEK_HAVE_CALLGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace {

constexpr uint8_t STATUS_CDB[] = {0xF2, 0x01};
constexpr int REPLY_LEN = 2;
constexpr int32_t VERBOSE = 99;  // the access test's verbosity
constexpr double TIME_GOAL = 1.05;

// One handle serves all benchmarks: the same device handle, endpoints and emulated adapter.
corvek *adapter = nullptr;
uint32_t bare_tag = 1;
bool bare_logs = false;  // the bare round trip writes the transport's lines

bool transport_round_trip() {
  auto *sg = static_cast<corvek_sg *>(adapter->backend_data);
  memset(sg->cdb, 0, sizeof sg->cdb);
  memcpy(sg->cdb, STATUS_CDB, sizeof STATUS_CDB);
  adapter->data_len = REPLY_LEN;
  return sg_exchange(adapter) == 0;
}

// "YYYY-MM-DDThh:mm:ss " of now, formatted again only when the second changes.
const char *stamp() {
  static time_t second = -1;
  static char text[80];
  const time_t now = time(nullptr);
  if (now != second) {
    struct tm local {};
    localtime_r(&now, &local);
    snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    second = now;
  }
  return text;
}

// The same three transfers with nothing around them but the CSW's signature and status
// check, and in the verbose setting the transport's two lines.
bool bare_round_trip() {
  if (bare_logs) {
    fprintf(stderr, "%sDEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:%d, rxsize=%d\n", stamp(),
            CORVEK_CDB_LEN, REPLY_LEN);
    fprintf(stderr, "%sDEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x1 00 00 00 00 00 00 00 00]\n",
            stamp());
  }
  libusb_device_handle *handle = static_cast<corvek_sg *>(adapter->backend_data)->usb_handle;
  std::array<uint8_t, 31> cbw{};
  std::array<uint8_t, 13> csw{};
  write_le32(&cbw[0], 0x43425355);
  write_le32(&cbw[4], bare_tag++);
  write_le32(&cbw[8], REPLY_LEN);
  cbw[12] = 0x80;
  cbw[14] = CORVEK_CDB_LEN;
  memcpy(&cbw[15], STATUS_CDB, sizeof STATUS_CDB);
  int n = 0;
  return libusb_bulk_transfer(handle, CORVEK_V1_EP_OUT, cbw.data(), 31, &n,
                              CORVEK_USB_TIMEOUT_MS) == 0 &&
         libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, adapter->data_buf, REPLY_LEN, &n,
                              CORVEK_USB_TIMEOUT_MS) == 0 &&
         libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, csw.data(), 13, &n, CORVEK_USB_TIMEOUT_MS) ==
             0 &&
         read_le32(csw.data(), 0) == 0x53425355 && csw[12] == 0;
}

void set_verbose(bool verbose) {
  log_init(verbose ? VERBOSE : LOG_INFO);
  bare_logs = verbose;
}

// Both kinds in turn, the order swapped every iteration; each round trip timed on its own.
// state.range(0): 1 verbose, 0 filtered.
void bm_paired(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  set_verbose(state.range(0) != 0);
  clock::duration transport{};
  clock::duration bare{};
  bool transport_first = true;
  for (auto _ : state) {
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_transport = (turn == 0) == transport_first;
      const auto begin = clock::now();
      ok = (is_transport ? transport_round_trip() : bare_round_trip()) && ok;
      (is_transport ? transport : bare) += clock::now() - begin;
    }
    transport_first = !transport_first;
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const auto us = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["sg_us"] = us(transport);
  state.counters["bare_us"] = us(bare);
  state.counters["ratio"] = us(transport) / us(bare);
}

BENCHMARK(bm_paired)
    ->ArgName("verbose")
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(10)
    ->MinTime(0.5)
    ->UseRealTime();

// Console output as usual; keeps the paired counters of each repetition for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto &figures = paired_[run.run_name.args];
      for (const char *name : {"sg_us", "bare_us", "ratio"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) figures[name].push_back(counter->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints each setting's median beside its goal; false when one is missed.
  bool print_summary() {
    bool met = true;
    for (auto &[args, figures] : paired_) {
      if (figures["ratio"].empty()) continue;
      const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
      };
      const double ratio = median(figures["ratio"]);
      printf(
          "paired round trips, %s, median of %zu repetitions: sg_exchange %.1f us, bare "
          "libusb %.1f us, ratio %.3f (goal: at most %.3f)\n",
          args == "verbose:1" ? "logged at verbosity 99" : "debug lines filtered",
          figures["ratio"].size(), median(figures["sg_us"]), median(figures["bare_us"]), ratio,
          TIME_GOAL);
      met = met && ratio <= TIME_GOAL;
    }
    return met;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> paired_;
};

int run_time_benchmarks(int argc, char **argv) {
  emu_reexec_with_preload(argv);

  // Interleaving first, so that an option given on the command line overrides it.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char *> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  const emu_scenario scenario;
  emu_session *emu = emu_start(scenario);
  if (emu == nullptr) return 1;
  adapter = sg_usb_open(LOG_INFO);
  if (adapter == nullptr) {
    emu_stop(emu);
    return 1;
  }
  ratio_reporter reporter;
  const int saved = silence_stderr();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  restore_stderr(saved);
  const bool met = reporter.print_summary();
  benchmark::Shutdown();
  corvek_close(adapter);
  free(adapter);
  emu_stop(emu);
  return met ? 0 : 1;
}

struct counted_kind {
  const char *name;  // the callgrind dump's name
  bool (*round_trip)();
  bool verbose;
};

constexpr counted_kind COUNTED[] = {
    {"sg_exchange verbose", transport_round_trip, true},
    {"bare verbose", bare_round_trip, true},
    {"sg_exchange filtered", transport_round_trip, false},
    {"bare filtered", bare_round_trip, false},
};

// N round trips of each kind, counted by callgrind from zero and dumped under the kind's
// name. A few uncounted round trips first settle the lazy bindings and the stamp.
int count_instructions(const char *count_text) {
  if (!CORVEK_HAVE_CALLGRIND) {
    fprintf(stderr, "bench_sg_exchange: built without valgrind's headers; no --instructions\n");
    return 1;
  }
  const long rounds = strtol(count_text, nullptr, 10);
  if (rounds <= 0) {
    fprintf(stderr, "bench_sg_exchange: --instructions needs a positive count\n");
    return 2;
  }
  adapter = sg_usb_open(LOG_INFO);
  if (adapter == nullptr) {
    fprintf(stderr, "bench_sg_exchange: no adapter; run under corvek-emulate\n");
    return 1;
  }
  const int saved = silence_stderr();
  bool ok = true;
  for (const counted_kind &kind : COUNTED) {
    set_verbose(kind.verbose);
    for (int i = 0; i < 10; ++i) ok = kind.round_trip() && ok;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < rounds; ++i) ok = kind.round_trip() && ok;
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(kind.name);
  }
  restore_stderr(saved);
  if (!ok) fprintf(stderr, "bench_sg_exchange: a round trip failed\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--instructions") {
    return count_instructions(argv[2]);
  }
  return run_time_benchmarks(argc, argv);
}
