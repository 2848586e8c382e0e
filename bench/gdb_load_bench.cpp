// SPDX-License-Identifier: MIT
// GDB's `load` through the server against the flash tool's write of the same image: the
// client sends what GDB sends for a load (one vFlashErase over the image's erase units,
// vFlashWrite packets as large as the server's PacketSize allows, vFlashDone) over a loopback
// TCP connection to corvek-gdbserver's own client loop; the floor is flash_write() of the
// flash module with verification, keeping the SRAM as the server does, which is what
// `corvek-flash write` runs. Both on the same
// emulated chip and handle, taking turns. The goal is a load throughput of at least 0.9 of
// the write's.
//
//   bench_gdb_load [google benchmark options]
//
// Exits with 1 when a case misses the goal.
// Cases: 64 KiB and the whole 128 KiB flash of an F1 chip, the first 512 KiB of an F4 chip;
// instant controller timing (the harder case: nothing hides the server's own cost) and for
// the 64 KiB case also the data sheets' typical timing. It re-executes itself under
// umockdev's preload library; each case starts its own emulated chip.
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
#include <string>
#include <thread>
#include <vector>

#include "corvek_target.h"
#include "emulator.h"
#include "flashing.h"
#include "gdb_server.h"
#include "logging.h"
#include "option_parser.h"
#include "rsp.h"
#include "serve.h"
#include "sg.h"

namespace {

// Room that a vFlashWrite packet leaves for data: the packet size less the header, and less
// again because escapes may double bytes (GDB shrinks its packets the same way).
constexpr size_t WRITE_CHUNK = (RSP_PACKET_SIZE - 32) / 2;

constexpr double GOAL_RATIO = 0.9;

struct result {
  const char *name;
  double load_kib_s;
  double write_kib_s;
  double median_ratio;  // of the iterations' own ratios: the load of the machine drifts
};
std::vector<result> results;

struct bench_case {
  const char *name;
  std::vector<std::string> emulator_args;
  uint32_t image_size;
  bool realistic;
};

bool round_trip(int fd, const std::string &body) {
  std::string packet;
  rsp_frame(body, packet);
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
    return false;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t hash = got.find('#');
    if (hash != std::string::npos && got.size() >= hash + 3) {
      return got.find("$OK#") != std::string::npos;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool gdb_load(int fd, uint32_t base, const std::vector<uint8_t> &image) {
  char text[64];
  snprintf(text, sizeof text, "vFlashErase:%x,%zx", base, image.size());
  if (!round_trip(fd, text)) return false;
  for (size_t at = 0; at < image.size(); at += WRITE_CHUNK) {
    snprintf(text, sizeof text, "vFlashWrite:%zx:", base + at);
    std::string body = text;
    const size_t len = std::min(WRITE_CHUNK, image.size() - at);
    body.append(reinterpret_cast<const char *>(image.data() + at), len);
    if (!round_trip(fd, body)) return false;
  }
  return round_trip(fd, "vFlashDone");
}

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

emu_session *start_chip(const bench_case &c) {
  std::vector<std::string> words = {"corvek-emulate"};
  words.insert(words.end(), c.emulator_args.begin(), c.emulator_args.end());
  words.push_back(c.realistic ? "--flash-timing=real" : "--flash-timing=instant");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  emu_options options;
  if (emu_parse_options(static_cast<int>(words.size()), argv.data(), &options) != 0) {
    return nullptr;
  }
  return emu_start(options.scenario);
}

void run_case(benchmark::State &state, const bench_case &c) {
  emu_session *emu = start_chip(c);
  corvek *sl = emu != nullptr ? corvek_v1_open(LOG_WARN, 0) : nullptr;
  log_init(LOG_WARN);
  int client = -1;
  int server_fd = -1;
  if (sl == nullptr || !socket_pair(&client, &server_fd)) {
    state.SkipWithError("no emulated chip");
    if (emu != nullptr) emu_stop(emu);
    return;
  }
  gdb_corvek_target target;
  target.sl = sl;
  gdb_region regions[GDB_MAX_REGIONS];
  gdb_server server;
  gdb_server_init(&server, &gdb_corvek_ops, &target, {regions, gdb_corvek_regions(sl, regions)});
  volatile sig_atomic_t stop = 0;
  std::thread serving([&] { gdb_serve_client(&server, server_fd, -1, &stop); });
  // GDB turns acknowledgements off first.
  bool ok = round_trip(client, "QStartNoAckMode") && send(client, "+", 1, MSG_NOSIGNAL) == 1;

  std::vector<uint8_t> image(c.image_size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  flash_target t{};
  ok = ok && flash_attach(&t, sl, 0) == 0;
  // The server keeps the SRAM that the loader takes (GDB has written the RAM sections before
  // the flash); the floor does the same work.
  t.keep_sram = true;
  const flash_segment seg{t.flash_base, image};
  using clock = std::chrono::steady_clock;
  clock::duration load{};
  clock::duration write{};
  bool load_first = true;
  std::vector<double> ratios;
  for (auto _ : state) {
    if (!ok) break;
    clock::duration turn_time[2]{};  // load, write
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_load = (turn == 0) == load_first;
      const auto begin = clock::now();
      ok = (is_load ? gdb_load(client, t.flash_base, image)
                    : flash_write(&t, std::span(&seg, 1), {false, true}) == 0) &&
           ok;
      turn_time[is_load ? 0 : 1] = clock::now() - begin;
    }
    load += turn_time[0];
    write += turn_time[1];
    ratios.push_back(std::chrono::duration<double>(turn_time[1]).count() /
                     std::chrono::duration<double>(turn_time[0]).count());
    load_first = !load_first;
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ok) state.SkipWithError("load or write failed");
  const auto seconds = [&](clock::duration d) {
    return std::chrono::duration<double>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["load_KiB_per_s"] = c.image_size / 1024.0 / seconds(load);
  state.counters["write_KiB_per_s"] = c.image_size / 1024.0 / seconds(write);
  state.counters["throughput_ratio"] = seconds(write) / seconds(load);
  if (ok && !ratios.empty()) {
    results.push_back({c.name, c.image_size / 1024.0 / seconds(load),
                       c.image_size / 1024.0 / seconds(write), ratios[ratios.size() / 2]});
  }

  stop = 1;
  shutdown(client, SHUT_RDWR);
  serving.join();
  close(client);
  close(server_fd);
  corvek_close(sl);
  free(sl);
  emu_stop(emu);
}

const bench_case CASES[] = {
    {"f1_64k_instant", {"--chip", "410"}, 64 * 1024, false},
    {"f1_128k_instant", {"--chip", "410"}, 128 * 1024, false},
    {"f4_512k_instant", {"--chip", "413", "--core", "m4", "--flash-kib", "512"}, 512 * 1024, false},
    {"f1_64k_real", {"--chip", "410"}, 64 * 1024, true},
};

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  log_init(LOG_WARN);
  for (const bench_case &c : CASES) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State &s) { run_case(s, c); })
        ->Iterations(c.realistic ? 1 : 9)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool met = !results.empty();
  for (const result &r : results) {
    printf(
        "%s: load %.1f KiB/s, flash write %.1f KiB/s, median throughput ratio %.3f "
        "(goal: at least %.1f)\n",
        r.name, r.load_kib_s, r.write_kib_s, r.median_ratio, GOAL_RATIO);
    met = met && r.median_ratio >= GOAL_RATIO;
  }
  return met ? 0 : 1;
}
