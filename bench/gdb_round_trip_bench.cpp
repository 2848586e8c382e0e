// SPDX-License-Identifier: MIT
// Cost of the GDB server over the adapter's own commands: a register read ("g") and a 1 KiB
// memory read ("m20000000,400") sent by a client over a loopback TCP connection, served by
// corvek-gdbserver's own client loop, beside the adapter commands that answer them (F2 04 and
// one F2 07 of 1 KiB) issued directly on the same handle and emulated adapter. The goal is a
// ratio of at most 1.2.
//
//   bench_gdb_round_trip [google benchmark options]
//
// It re-executes itself under umockdev's preload library. Each benchmark alternates the two
// kinds round trip by round trip and times each one, so both see the same load of the
// machine; the median ratio over the repetitions is printed at the end, and the exit status is
// 1 when one misses the goal.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corvek.h"
#include "corvek_target.h"
#include "emulator.h"
#include "gdb_server.h"
#include "logging.h"
#include "rsp.h"
#include "serve.h"
#include "sg.h"

namespace {

constexpr double GOAL_RATIO = 1.2;
constexpr uint32_t MEM_ADDR = 0x20000000;
constexpr uint32_t MEM_LEN = 1024;

corvek *adapter = nullptr;
int client_fd = -1;

// Sends one packet and reads its whole reply, "$...#cs" (an ack before it while acks are on).
bool gdb_round_trip(const std::string &packet) {
  if (send(client_fd, packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size())) {
    return false;
  }
  std::string got;
  char buf[8192];
  for (;;) {
    const size_t hash = got.find('#');
    if (hash != std::string::npos && got.size() >= hash + 3) {
      return got.find('$') == got.find_first_not_of('+');  // acks only before the packet
    }
    const ssize_t n = recv(client_fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool adapter_regs() {
  corvek_regs regs{};
  return adapter->backend->corvek_read_all_regs(adapter, &regs) == 0;
}

bool adapter_mem() { return corvek_read_mem32(adapter, MEM_ADDR, MEM_LEN) == 0; }

std::string framed(std::string_view body) {
  std::string out;
  rsp_frame(body, out);
  return out;
}

// The two kinds in turn, the order swapped every iteration; each round trip timed alone.
void paired(benchmark::State &state, const std::string &packet, bool (*floor)()) {
  using clock = std::chrono::steady_clock;
  clock::duration gdb{};
  clock::duration bare{};
  bool gdb_first = true;
  for (auto _ : state) {
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_gdb = (turn == 0) == gdb_first;
      const auto begin = clock::now();
      ok = (is_gdb ? gdb_round_trip(packet) : floor()) && ok;
      (is_gdb ? gdb : bare) += clock::now() - begin;
    }
    gdb_first = !gdb_first;
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const auto us = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["gdb_us"] = us(gdb);
  state.counters["adapter_us"] = us(bare);
  state.counters["ratio"] = us(gdb) / us(bare);
}

void bm_register_read(benchmark::State &state) { paired(state, framed("g"), adapter_regs); }

void bm_memory_read_1k(benchmark::State &state) {
  char body[32];
  snprintf(body, sizeof body, "m%x,%x", MEM_ADDR, MEM_LEN);
  paired(state, framed(body), adapter_mem);
}

BENCHMARK(bm_register_read)->Repetitions(10)->MinTime(0.5)->UseRealTime();
BENCHMARK(bm_memory_read_1k)->Repetitions(10)->MinTime(0.5)->UseRealTime();

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const char *name : {"gdb_us", "adapter_us", "ratio"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) {
          values_[run.run_name.function_name][name].push_back(counter->second.value);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the medians; false when a benchmark misses the goal or did not run.
  bool print_summary() {
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    bool met = values_.size() == 2;
    for (auto &[name, counters] : values_) {
      const double ratio = median(counters["ratio"]);
      printf(
          "%s, median of %zu repetitions: through GDB %.1f us, adapter alone %.1f us, "
          "ratio %.3f (goal: at most %.3f)\n",
          name.c_str(), counters["ratio"].size(), median(counters["gdb_us"]),
          median(counters["adapter_us"]), ratio, GOAL_RATIO);
      met = met && ratio <= GOAL_RATIO;
    }
    return met;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// A connected loopback pair: the client's end and the server's end.
bool socket_pair(int *client, int *server) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return false;
  }
  *client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
  *server = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return *server >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  benchmark::Initialize(&argc, argv);

  const emu_scenario scenario;
  emu_session *emu = emu_start(scenario);
  if (emu == nullptr) return 1;
  adapter = corvek_v1_open_device(LOG_WARN);
  if (adapter == nullptr) {
    emu_stop(emu);
    return 1;
  }
  (void)corvek_enter_swd_mode(adapter);
  (void)corvek_load_device_params(adapter);

  gdb_corvek_target target;
  target.sl = adapter;
  gdb_region regions[GDB_MAX_REGIONS];
  gdb_server server;
  gdb_server_init(&server, &gdb_corvek_ops, &target,
                  {regions, gdb_corvek_regions(adapter, regions)});
  int server_fd = -1;
  if (!socket_pair(&client_fd, &server_fd)) return 1;
  volatile sig_atomic_t stop = 0;
  std::thread serving([&] { gdb_serve_client(&server, server_fd, -1, &stop); });
  // As GDB does: no acknowledgements after the first exchange.
  const bool no_ack =
      gdb_round_trip(framed("QStartNoAckMode")) && send(client_fd, "+", 1, MSG_NOSIGNAL) == 1;

  ratio_reporter reporter;
  if (no_ack) benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.print_summary();
  benchmark::Shutdown();

  stop = 1;
  shutdown(client_fd, SHUT_RDWR);
  serving.join();
  close(client_fd);
  close(server_fd);
  corvek_close(adapter);
  free(adapter);
  emu_stop(emu);
  return no_ack && met ? 0 : 1;
}
