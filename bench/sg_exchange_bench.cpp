// Cost of the v1 transport over bare libusb: one F2 01 round trip (CBW, two reply bytes, CSW)
// through sg_exchange, beside the same three bulk transfers issued directly, on one emulated
// adapter and one device handle. The transport should add at most 5%.
//
//   bench_sg_exchange [google benchmark options]
//
// It re-executes itself under umockdev's preload library. bm_sg_exchange and bm_bare_libusb
// time each kind on its own (interleaved in random order). Their times drift with the load of
// the machine, so bm_paired alternates the two kinds round trip by round trip and times each
// one: both see the same load, and its ratio is the figure to read. At the end the median
// over the repetitions is printed.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corvek.h"
#include "emulator.h"
#include "logging.h"
#include "sg_transport.h"

namespace {

constexpr uint8_t STATUS_CDB[] = {0xF2, 0x01};
constexpr int REPLY_LEN = 2;

// One handle serves all benchmarks: the same device handle, endpoints and emulated adapter.
corvek *adapter = nullptr;
uint32_t bare_tag = 1;

bool transport_round_trip() {
  auto *sg = static_cast<corvek_sg *>(adapter->backend_data);
  memset(sg->cdb, 0, sizeof sg->cdb);
  memcpy(sg->cdb, STATUS_CDB, sizeof STATUS_CDB);
  adapter->data_len = REPLY_LEN;
  return sg_exchange(adapter) == 0;
}

// The same three transfers with nothing around them but the CSW's signature and status check.
bool bare_round_trip() {
  libusb_device_handle *handle = static_cast<corvek_sg *>(adapter->backend_data)->usb_handle;
  std::array<uint8_t, 31> cbw{};
  std::array<uint8_t, REPLY_LEN> reply{};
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
         libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, reply.data(), REPLY_LEN, &n,
                              CORVEK_USB_TIMEOUT_MS) == 0 &&
         libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, csw.data(), 13, &n, CORVEK_USB_TIMEOUT_MS) ==
             0 &&
         read_le32(csw.data(), 0) == 0x53425355 && csw[12] == 0;
}

void bm_sg_exchange(benchmark::State &state) {
  for (auto _ : state) {
    if (!transport_round_trip()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}

void bm_bare_libusb(benchmark::State &state) {
  for (auto _ : state) {
    if (!bare_round_trip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

// Both kinds in turn, the order swapped every iteration; each round trip timed on its own.
void bm_paired(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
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

BENCHMARK(bm_sg_exchange)->Repetitions(10)->MinTime(0.5)->UseRealTime();
BENCHMARK(bm_bare_libusb)->Repetitions(10)->MinTime(0.5)->UseRealTime();
BENCHMARK(bm_paired)->Repetitions(10)->MinTime(1.0)->UseRealTime();

// Console output as usual; keeps the paired counters of each repetition for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      if (run.run_name.function_name != "bm_paired") continue;
      for (const char *name : {"sg_us", "bare_us", "ratio"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) paired_[name].push_back(counter->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() {
    if (paired_["ratio"].empty()) return;
    const auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    printf(
        "paired round trips, median of %zu repetitions: sg_exchange %.1f us, bare libusb "
        "%.1f us, ratio %.3f (goal: at most 1.050)\n",
        paired_["ratio"].size(), median(paired_["sg_us"]), median(paired_["bare_us"]),
        median(paired_["ratio"]));
  }

 private:
  std::map<std::string, std::vector<double>> paired_;
};

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  log_init(LOG_INFO);  // the transport's debug lines are filtered, not written

  // Interleaving first, so that an option given on the command line overrides it.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char *> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  emu_session *emu = emu_start(emu_scenario{});
  if (emu == nullptr) return 1;
  adapter = sg_usb_open(LOG_INFO);
  if (adapter == nullptr) {
    emu_stop(emu);
    return 1;
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  corvek_close(adapter);
  free(adapter);
  emu_stop(emu);
  return 0;
}
