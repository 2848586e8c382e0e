// Cost of the v1 transport over bare libusb: one F2 01 round trip (CBW, two reply bytes, CSW)
// through sg_exchange, beside the same three bulk transfers issued directly, on one emulated
// adapter. Prints the ratio of the two at the end; the transport should add at most 5%.
//
//   bench_sg_exchange [google benchmark options]
// It re-executes itself under umockdev's preload library; the two benchmarks run interleaved
// in random order, twenty repetitions each; the ratio is given for the fastest and for the
// median repetition of each.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corvek.h"
#include "emulator.h"
#include "logging.h"
#include "sg.h"

namespace {

constexpr uint8_t STATUS_CDB[] = {0xF2, 0x01};
constexpr int REPLY_LEN = 2;

// One handle serves both benchmarks: the same device handle, endpoints and emulated adapter.
corvek *adapter = nullptr;

void bm_sg_exchange(benchmark::State &state) {
  auto *sg = static_cast<corvek_sg *>(adapter->backend_data);
  for (auto _ : state) {
    memset(sg->cdb, 0, sizeof sg->cdb);
    memcpy(sg->cdb, STATUS_CDB, sizeof STATUS_CDB);
    adapter->data_len = REPLY_LEN;
    if (sg_exchange(adapter) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}

// The same three transfers with nothing around them but the CSW's signature and status check.
void bm_bare_libusb(benchmark::State &state) {
  libusb_device_handle *handle = static_cast<corvek_sg *>(adapter->backend_data)->usb_handle;
  uint32_t tag = 1;
  std::array<uint8_t, 31> cbw{};
  std::array<uint8_t, REPLY_LEN> reply{};
  std::array<uint8_t, 13> csw{};
  for (auto _ : state) {
    cbw.fill(0);
    write_le32(&cbw[0], 0x43425355);
    write_le32(&cbw[4], tag++);
    write_le32(&cbw[8], REPLY_LEN);
    cbw[12] = 0x80;
    cbw[14] = CORVEK_CDB_LEN;
    memcpy(&cbw[15], STATUS_CDB, sizeof STATUS_CDB);
    int n = 0;
    if (libusb_bulk_transfer(handle, CORVEK_V1_EP_OUT, cbw.data(), 31, &n,
                             CORVEK_USB_TIMEOUT_MS) != 0 ||
        libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, reply.data(), REPLY_LEN, &n,
                             CORVEK_USB_TIMEOUT_MS) != 0 ||
        libusb_bulk_transfer(handle, CORVEK_V1_EP_IN, csw.data(), 13, &n,
                             CORVEK_USB_TIMEOUT_MS) != 0 ||
        read_le32(csw.data(), 0) != 0x53425355 || csw[12] != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

BENCHMARK(bm_sg_exchange)->Repetitions(20)->MinTime(0.5)->UseRealTime();
BENCHMARK(bm_bare_libusb)->Repetitions(20)->MinTime(0.5)->UseRealTime();

// Console output as usual, plus the fastest and the median repetition of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio() {
    std::vector<double> &exchange = times_["bm_sg_exchange"];
    std::vector<double> &bare = times_["bm_bare_libusb"];
    if (exchange.empty() || bare.empty()) return;
    for (auto *times : {&exchange, &bare}) std::sort(times->begin(), times->end());
    const auto median = [](const std::vector<double> &t) { return t[t.size() / 2]; };
    printf("fastest: sg_exchange %.1f us, bare libusb %.1f us, ratio %.3f\n",
           exchange.front() / 1000.0, bare.front() / 1000.0, exchange.front() / bare.front());
    printf("median:  sg_exchange %.1f us, bare libusb %.1f us, ratio %.3f\n",
           median(exchange) / 1000.0, median(bare) / 1000.0, median(exchange) / median(bare));
    printf("goal: the transport adds at most 5%% (ratio at most 1.050)\n");
  }

 private:
  std::map<std::string, std::vector<double>> times_;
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
  reporter.print_ratio();
  benchmark::Shutdown();
  corvek_close(adapter);
  free(adapter);
  emu_stop(emu);
  return 0;
}
