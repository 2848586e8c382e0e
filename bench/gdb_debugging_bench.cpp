// SPDX-License-Identifier: MIT
// The GDB server's everyday debugging costs, each beside its floor in the same run:
//  - `stepi` under Debian gdb-multiarch's defaults beside `set osabi none` (goal: at most
//    1.1 times the time, and at most 4 adapter round trips a step);
//  - a continue to a breakpoint that is already due, through the server, beside the bare
//    adapter commands of the same (run, status reads until halted, a register read): goal at
//    most 2 round trips more;
//  - RTT: up-buffer 0 read through the RTT code beside bare memory reads of the same bytes
//    (goal: at least 0.8 times the throughput), for a 1 KiB and an 8 KiB buffer; and beside
//    the same reads each followed by the write of the ring's read offset, which every reader
//    of the ring sends (the adapter has no command that writes and returns data at once);
//  - what one adapter memory read costs against its size, the sizes in turns.
// Round trips are adapter commands, counted by a table that wraps the backend's.
//
//   bench_gdb_debugging [repetitions]
//
// It re-executes itself under umockdev's preload library, serves the counter firmware on the
// emulated adapter, and runs gdb-multiarch in batch mode. Medians and spread are printed;
// the exit status is 1 when a goal is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "corvek.h"
#include "corvek_target.h"
#include "emulator.h"
#include "gdb_server.h"
#include "logging.h"
#include "rsp.h"
#include "rtt.h"
#include "serve.h"
#include "sg.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<uint64_t> round_trips{0};
const corvek_backend_ops *real = nullptr;
corvek_backend_ops counting{};

// Every slot the GDB target uses, counted once per call.
int32_t c_run(corvek *sl) { return ++round_trips, real->corvek_run(sl); }
int32_t c_status(corvek *sl) { return ++round_trips, real->corvek_status(sl); }
int32_t c_read_debug32(corvek *sl, uint32_t a, uint32_t *d) {
  return ++round_trips, real->corvek_read_debug32(sl, a, d);
}
int32_t c_write_debug32(corvek *sl, uint32_t a, uint32_t d) {
  return ++round_trips, real->corvek_write_debug32(sl, a, d);
}
int32_t c_read_mem32(corvek *sl, uint32_t a, uint32_t n) {
  return ++round_trips, real->corvek_read_mem32(sl, a, n);
}
int32_t c_write_mem32(corvek *sl, uint32_t a, uint32_t n) {
  return ++round_trips, real->corvek_write_mem32(sl, a, n);
}
int32_t c_write_mem8(corvek *sl, uint32_t a, uint32_t n) {
  return ++round_trips, real->corvek_write_mem8(sl, a, n);
}
int32_t c_read_all_regs(corvek *sl, corvek_regs *r) {
  return ++round_trips, real->corvek_read_all_regs(sl, r);
}
int32_t c_write_reg(corvek *sl, uint32_t v, int32_t i) {
  return ++round_trips, real->corvek_write_reg(sl, v, i);
}
int32_t c_step(corvek *sl) { return ++round_trips, real->corvek_step(sl); }
int32_t c_force_debug(corvek *sl) { return ++round_trips, real->corvek_force_debug(sl); }

void wrap(corvek *sl) {
  real = sl->backend;
  counting = *real;
  counting.corvek_run = c_run;
  counting.corvek_status = c_status;
  counting.corvek_read_debug32 = c_read_debug32;
  counting.corvek_write_debug32 = c_write_debug32;
  counting.corvek_read_mem32 = c_read_mem32;
  counting.corvek_write_mem32 = c_write_mem32;
  counting.corvek_write_mem8 = c_write_mem8;
  counting.corvek_read_all_regs = c_read_all_regs;
  counting.corvek_write_reg = c_write_reg;
  counting.corvek_step = c_step;
  counting.corvek_force_debug = c_force_debug;
  sl->backend = &counting;
}

struct spread {
  std::vector<double> v;
  [[nodiscard]] double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  [[nodiscard]] double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  [[nodiscard]] double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

int listen_port(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One gdb-multiarch batch session: its time and the adapter round trips it caused.
bool gdb_session(int port, bool osabi_none, int steps, double *seconds, uint64_t *trips) {
  std::string cmd = "gdb-multiarch -batch -nx -ex 'set pagination off'";
  if (osabi_none) cmd += " -ex 'set osabi none'";
  cmd += std::string(" -ex 'file ") + FIRMWARE_ELF +
         "' -ex 'target remote 127.0.0.1:" + std::to_string(port) + "' -ex 'stepi " +
         std::to_string(steps) + "' -ex detach >/dev/null 2>&1";
  const uint64_t before = round_trips;
  const auto begin = clock_type::now();
  const int status = system(cmd.c_str());
  *seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  *trips = round_trips - before;
  return status == 0;
}

// A raw protocol client for the continue benchmark.
struct raw_client {
  int fd = -1;
  bool ask(const std::string &body, std::string *reply) {
    std::string packet;
    rsp_frame(body, packet);
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return false;
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t start = got.find('$');
      const size_t hash = start == std::string::npos ? start : got.find('#', start);
      if (hash != std::string::npos && got.size() >= hash + 3) {
        if (reply != nullptr) *reply = got.substr(start + 1, hash - start - 1);
        return true;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  log_init(LOG_WARN);
  emu_scenario scenario;
  // The chip the counter firmware is linked for: 128 KiB of flash, 20 KiB of SRAM, an M3.
  scenario.target = emu_target_config_for_chip(0x410, 0x411FC231, 128);
  scenario.loads.push_back({0x08000000, {}, FIRMWARE_BIN});
  emu_session *emu = emu_start(scenario);
  if (emu == nullptr) return 1;
  corvek *sl = corvek_v1_open_device(LOG_WARN);
  if (sl == nullptr) return 1;
  (void)corvek_enter_swd_mode(sl);
  (void)corvek_load_device_params(sl);
  wrap(sl);

  gdb_corvek_target target;
  target.sl = sl;
  gdb_region regions[GDB_MAX_REGIONS];
  gdb_server server;
  gdb_server_init(&server, &gdb_corvek_ops, &target, {regions, gdb_corvek_regions(sl, regions)});
  int port = 0;
  const int listener = listen_port(&port);
  if (listener < 0) return 1;
  volatile sig_atomic_t stop = 0;
  std::thread serving([&] {
    while (stop == 0) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      gdb_serve_client(&server, fd, -1, &stop);
      close(fd);
    }
  });
  bool met = true;

  // stepi: the per-step cost is the difference between STEPS + 1 steps and 1 step. GDB's own
  // start varies by tens of milliseconds under load, so the long session is long.
  constexpr int STEPS = 300;
  spread time_ratio;
  spread trips_default;
  spread trips_none;
  spread ms_default;
  spread ms_none;
  for (int r = 0; r < reps; ++r) {
    double t[2][2] = {};
    uint64_t n[2][2] = {};
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const bool none = ((k + r) & 1) != 0;  // the order alternates
      const int big = k / 2;
      ok = gdb_session(port, none, big != 0 ? STEPS + 1 : 1, &t[none][big], &n[none][big]) && ok;
    }
    if (!ok) {
      fprintf(stderr, "a gdb-multiarch session failed\n");
      met = false;
      break;
    }
    const double step_default = (t[0][1] - t[0][0]) / STEPS;
    const double step_none = (t[1][1] - t[1][0]) / STEPS;
    ms_default.v.push_back(1000 * step_default);
    ms_none.v.push_back(1000 * step_none);
    time_ratio.v.push_back(step_default / step_none);
    trips_default.v.push_back(static_cast<double>(n[0][1] - n[0][0]) / STEPS);
    trips_none.v.push_back(static_cast<double>(n[1][1] - n[1][0]) / STEPS);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf(
      "stepi, %d repetitions of %d steps: defaults %.3f ms a step (%.3f-%.3f), osabi none "
      "%.3f ms (%.3f-%.3f); ratio %.3f (%.3f-%.3f, goal at most 1.1); round trips a step "
      "%.2f with the defaults, %.2f with osabi none (goal at most 4)\n",
      reps, STEPS, ms_default.median(), ms_default.lo(), ms_default.hi(), ms_none.median(),
      ms_none.lo(), ms_none.hi(), time_ratio.median(), time_ratio.lo(), time_ratio.hi(),
      trips_default.median(), trips_none.median());
  met = met && time_ratio.median() <= 1.1 && trips_default.median() <= 4;

  // A continue to a due breakpoint: the loop's next call of tick().
  raw_client client;
  client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string reply;
  if (connect(client.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      !client.ask("QStartNoAckMode", nullptr) || send(client.fd, "+", 1, 0) != 1 ||
      !client.ask("qXfer:features:read:target.xml:0,fff", nullptr)) {
    return 1;
  }
  // tick() is at 0x08000024 in the counter firmware (its map puts it there).
  (void)client.ask("Z1,8000024,2", &reply);
  (void)client.ask("c", &reply);
  constexpr int CONTINUES = 50;
  spread server_trips;
  spread bare_trips;
  for (int r = 0; r < reps; ++r) {
    uint64_t before = round_trips;
    for (int i = 0; i < CONTINUES; ++i) (void)client.ask("c", &reply);
    server_trips.v.push_back(static_cast<double>(round_trips - before) / CONTINUES);
    // The bare commands: step off the breakpoint's address is the server's business; the
    // floor is a run, the status reads until the core halts, and a register read.
    before = round_trips;
    for (int i = 0; i < CONTINUES; ++i) {
      (void)sl->backend->corvek_run(sl);
      uint32_t dhcsr = 0;
      do {
        (void)corvek_read_debug32(sl, CORTEX_M_DHCSR, &dhcsr);
      } while ((dhcsr & CORTEX_M_DHCSR_S_HALT) == 0);
      corvek_regs regs{};
      (void)sl->backend->corvek_read_all_regs(sl, &regs);
    }
    bare_trips.v.push_back(static_cast<double>(round_trips - before) / CONTINUES);
  }
  printf(
      "continue to a due breakpoint, %d repetitions of %d: %.2f round trips through the "
      "server (%.2f-%.2f), %.2f bare (%.2f-%.2f); %.2f more (goal at most 2)\n",
      reps, CONTINUES, server_trips.median(), server_trips.lo(), server_trips.hi(),
      bare_trips.median(), bare_trips.lo(), bare_trips.hi(),
      server_trips.median() - bare_trips.median());
  met = met && server_trips.median() - bare_trips.median() <= 2.0;
  (void)client.ask("z1,8000024,2", &reply);

  // RTT: a control block laid into SRAM with the core halted, its up-buffer full.
  constexpr uint32_t BLOCK = 0x20002000;
  constexpr uint32_t BUFFER = 0x20002100;
  const semihost_memory mem = gdb_server_memory(&server);
  for (uint32_t size : {0x400u, 0x2000u}) {
    const uint32_t words[] = {0x47474553, 0x52205245, 0x00005454, 0,        1, 0,
                              0,          BUFFER,     size,       size - 1, 0, 0};
    for (uint32_t i = 0; i < sizeof words / 4; ++i) {
      (void)corvek_write_debug32(sl, BLOCK + 4 * i, words[i]);
    }
    rtt_state rtt;
    rtt_init(&rtt, BLOCK, 0x20000000, 0x5000);
    if (rtt_attach(&rtt, mem) != 0) {
      fprintf(stderr, "the benchmark's RTT block was not taken\n");
      met = false;
      break;
    }
    // Two floors: the bare reads of the same bytes (the goal's), and the same reads with the
    // read offset's write after each, the commands that any reader of the ring must send.
    spread ratio;
    spread with_write;
    spread rtt_mb;
    for (int r = 0; r < reps; ++r) {
      constexpr int ROUNDS = 50;
      clock_type::duration rtt_time{};
      clock_type::duration bare_time{};
      clock_type::duration bare_rw_time{};
      for (int i = 0; i < ROUNDS; ++i) {
        (void)corvek_write_debug32(sl, BLOCK + 24 + 16, 0);  // the buffer full again
        std::string out;
        auto begin = clock_type::now();
        (void)rtt_read_up(&rtt, mem, out, size);
        rtt_time += clock_type::now() - begin;
        std::vector<uint8_t> bytes(size - 1);
        begin = clock_type::now();
        (void)server.ops->read_mem(server.target, BUFFER, bytes);
        bare_time += clock_type::now() - begin;
        const std::array<uint8_t, 4> offset = {0, 0, 0, 0};
        begin = clock_type::now();
        (void)server.ops->read_mem(server.target, BUFFER, bytes);
        (void)server.ops->write_mem(server.target, BLOCK + 24 + 16, offset);
        bare_rw_time += clock_type::now() - begin;
      }
      const double rtt_s = std::chrono::duration<double>(rtt_time).count();
      ratio.v.push_back(std::chrono::duration<double>(bare_time).count() / rtt_s);
      with_write.v.push_back(std::chrono::duration<double>(bare_rw_time).count() / rtt_s);
      rtt_mb.v.push_back((size - 1.0) * ROUNDS / rtt_s / 1e6);
    }
    printf(
        "RTT up-buffer of %u bytes, %d repetitions: %.2f MB/s, %.3f of bare memory reads "
        "(%.3f-%.3f, goal at least 0.8); %.3f of bare reads each with the read offset's "
        "write (%.3f-%.3f)\n",
        size, reps, rtt_mb.median(), ratio.median(), ratio.lo(), ratio.hi(), with_write.median(),
        with_write.lo(), with_write.hi());
    met = met && ratio.median() >= 0.8;
  }

  // What the adapter's memory read costs against its size: the sizes taken in turns.
  {
    constexpr uint32_t SIZES[] = {4, 1024, 4096, 16384};
    constexpr int READS = 20;
    spread ms[std::size(SIZES)];
    for (int r = 0; r < reps; ++r) {
      clock_type::duration took[std::size(SIZES)]{};
      for (int i = 0; i < READS; ++i) {
        for (size_t k = 0; k < std::size(SIZES); ++k) {
          const auto begin = clock_type::now();
          (void)corvek_read_mem32(sl, 0x20000000, SIZES[k]);
          took[k] += clock_type::now() - begin;
        }
      }
      for (size_t k = 0; k < std::size(SIZES); ++k) {
        ms[k].v.push_back(1000 * std::chrono::duration<double>(took[k]).count() / READS);
      }
    }
    printf("adapter memory read, %d repetitions:", reps);
    for (size_t k = 0; k < std::size(SIZES); ++k) {
      printf(" %u bytes %.3f ms (%.3f-%.3f)%s", SIZES[k], ms[k].median(), ms[k].lo(), ms[k].hi(),
             k + 1 < std::size(SIZES) ? "," : "\n");
    }
  }

  (void)client.ask("D", &reply);
  close(client.fd);
  stop = 1;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  serving.join();
  sl->backend = real;
  corvek_release(sl);
  emu_stop(emu);
  return met ? 0 : 1;
}
