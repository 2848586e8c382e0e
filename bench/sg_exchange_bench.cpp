// Cost of the v1 transport over bare libusb: one F2 01 round trip (CBW, two reply bytes, CSW)
// through sg_exchange, beside the same three bulk transfers issued directly, on one emulated
// adapter. Prints the ratio of the two at the end; the transport should add at most 5%.
//
//   bench_sg_exchange [google benchmark options]
// It re-executes itself under umockdev's preload library; the two benchmarks run interleaved
// in random order, ten repetitions each, and the ratio uses the fastest repetition of each.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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

void bm_sg_exchange(benchmark::State &state) {
  corvek *sl = sg_usb_open(LOG_INFO);
  if (sl == nullptr) {
    state.SkipWithError("cannot open the emulated adapter");
    return;
  }
  auto *sg = static_cast<corvek_sg *>(sl->backend_data);
  for (auto _ : state) {
    memset(sg->cdb, 0, sizeof sg->cdb);
    memcpy(sg->cdb, STATUS_CDB, sizeof STATUS_CDB);
    sl->data_len = REPLY_LEN;
    if (sg_exchange(sl) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  corvek_close(sl);
  free(sl);
}

// The same three transfers with nothing around them but the CSW's signature and status check.
void bm_bare_libusb(benchmark::State &state) {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    state.SkipWithError("libusb_init failed");
    return;
  }
  libusb_device_handle *handle =
      libusb_open_device_with_vid_pid(ctx, CORVEK_USB_VID, CORVEK_V1_USB_PID);
  if (handle == nullptr || libusb_claim_interface(handle, CORVEK_V1_INTERFACE) != 0) {
    state.SkipWithError("cannot open the emulated adapter");
    if (handle != nullptr) libusb_close(handle);
    libusb_exit(ctx);
    return;
  }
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
  libusb_close(handle);
  libusb_exit(ctx);
}

BENCHMARK(bm_sg_exchange)->Repetitions(10)->MinTime(0.5)->UseRealTime();
BENCHMARK(bm_bare_libusb)->Repetitions(10)->MinTime(0.5)->UseRealTime();

// Console output as usual, plus the fastest repetition of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double &best = fastest_.try_emplace(run.run_name.function_name,
                                          std::numeric_limits<double>::infinity())
                         .first->second;
      best = std::min(best, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio() const {
    const auto exchange = fastest_.find("bm_sg_exchange");
    const auto bare = fastest_.find("bm_bare_libusb");
    if (exchange == fastest_.end() || bare == fastest_.end()) return;
    const double ratio = exchange->second / bare->second;
    printf("fastest repetition: sg_exchange %.2f us, bare libusb %.2f us, ratio %.3f "
           "(goal: at most 1.050)\n",
           exchange->second / 1000.0, bare->second / 1000.0, ratio);
  }

 private:
  std::map<std::string, double> fastest_;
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
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  emu_stop(emu);
  return 0;
}
