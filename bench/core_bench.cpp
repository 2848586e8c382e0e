// SPDX-License-Identifier: MIT
// The executing core of the emulated target, each figure beside a floor measured in the same
// run:
//  - instruction rate: a tight loop in flash run by the emulated core (core.h, with its block
//    hook and the target's memories) beside the same loop on a bare Unicorn engine, on a
//    thread of the same low scheduling share as the core's; the two run in turns, and each
//    counts the loop's instructions per second of the process's CPU time, with the process on
//    one CPU. Goal: at least 0.7 of the bare engine;
//  - the same loop with SysTick interrupting it at 1 kHz of a 72 MHz core (every 72000
//    instructions, into a handler that counts), beside the loop with SysTick off. Goal: at
//    least 0.9 of it;
//  - round trip: one F2 36 debug read (which stops the core for the access) while the core
//    spins, beside the same read while it is halted; taken in turns, each timed on its own.
//    Goal: ratio at most 1.2;
//  - idle cost: the CPU time of this process while an emulated adapter with a halted core sits
//    idle, beside the same without an executing core. Goal: no more than the floor;
//  - the alignment and divide checks where they are on: a load and store loop on the M0 (its
//    accesses always checked) beside the same loop on the M3 (unchecked), the loop on the M3
//    with CCR.UNALIGN_TRP beside the M3 without, and the tight loop, the load and store loop
//    and a divide loop (alone in flash, and with 100 more divides) on the M3 with
//    CCR.DIV_0_TRP beside the M3 without; in turns, per CPU second. No goal: the figures say
//    what the checks cost.
//
//   bench_core [google benchmark options]
// re-executes itself under umockdev's preload library and emulates the adapter in process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "corvek.h"
#include "emulator.h"
#include "logging.h"
#include "quiet_stderr.h"
#include "sg_transport.h"
#include "target_model.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double ROUND_TRIP_GOAL = 1.2;
constexpr double CORE_RATE_GOAL = 0.7;
constexpr double SYSTICK_GOAL = 0.9;
constexpr uint32_t SYSTICK_RELOAD = 72000 - 1;  // 1 kHz at 72 MHz, one instruction a clock
constexpr int CORE_THREAD_NICE = 5;             // as the emulated core's thread runs
constexpr uint32_t CPUID = 0xE000ED00;

// loop: adds r0, #1; adds r1, #1; adds r2, #1; b loop — four instructions per turn of r0.
constexpr uint16_t LOOP[] = {0x3001, 0x3101, 0x3201, 0xE7FB};
constexpr uint32_t LOOP_INSNS = 4;

// The SysTick handler: ldr r3, [pc, #8]; ldr r2, [r3]; adds r2, #1; str r2, [r3]; bx lr;
// the address of its count (0x20000800).
constexpr uint16_t HANDLER[] = {0x4B02, 0x681A, 0x3201, 0x601A, 0x4770, 0xBF00, 0x0800, 0x2000};

// Loads and stores: r4 = 0x20000000; then ldr, str, ldrh, strh, adds r0 and the branch back.
constexpr uint16_t ACCESS_LOOP[] = {0x2420, 0x0624, 0x6823, 0x6063, 0x8925, 0x8165, 0x3001, 0xE7F9};
constexpr uint32_t ACCESS_LOOP_INSNS = 6;
// r2 = 3; then sdiv r5, r1, r2, adds r0 and the branch back.
constexpr uint16_t DIVIDE_LOOP[] = {0x2203, 0xFB91, 0xF5F2, 0x3001, 0xE7FB};
constexpr uint32_t DIVIDE_LOOP_INSNS = 3;

// Flash of the default chip: the vector table (SP, reset vector, SysTick vector), the loop at
// 0x100 (up to 16 halfwords) and the SysTick handler at 0x120.
std::vector<uint8_t> loop_image(std::span<const uint16_t> loop = LOOP) {
  std::vector<uint8_t> image(0x120 + sizeof HANDLER, 0xFF);
  const uint32_t words[2] = {0x20001000, 0x08000101};
  memcpy(image.data(), words, sizeof words);
  const uint32_t systick_vector = 0x08000121;
  memcpy(image.data() + 4 * 15, &systick_vector, 4);
  memcpy(image.data() + 0x100, loop.data(), std::min<size_t>(loop.size_bytes(), 0x20));
  memcpy(image.data() + 0x120, HANDLER, sizeof HANDLER);
  return image;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// This thread and those it starts meanwhile share the CPU it runs on: the two sides of a rate
// figure then run on the same CPU, whatever else keeps the machine busy (a thread placed on a
// CPU whose sibling is busy runs slower per CPU second).
class pinned_here {
 public:
  pinned_here() {
    saved_ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    const int cpu = sched_getcpu();
    if (!saved_ok_ || cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
  }
  ~pinned_here() {
    if (saved_ok_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  pinned_here(const pinned_here &) = delete;
  pinned_here &operator=(const pinned_here &) = delete;

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
};

// The loop on an emulated core, with SysTick interrupting it or not; or another loop of
// `per_turn` instructions a turn of r0, on another core, with CCR bits set.
struct loop_core {
  emu_target target;
  emu_core *core = nullptr;
  uint32_t per_turn;
  double insns = 0, busy = 0, cpu = 0;

  explicit loop_core(bool systick) : loop_core(systick, 0x411fc231, 0, LOOP, LOOP_INSNS) {}
  loop_core(bool systick, uint32_t cpuid, uint32_t ccr_bits, std::span<const uint16_t> loop,
            uint32_t loop_insns)
      : target{emu_target_config_for_chip(0x410, cpuid, 128)}, per_turn(loop_insns) {
    const std::vector<uint8_t> image = loop_image(loop);
    (void)target.load(0x08000000, image.data(), image.size());
    target.power_on();
    target.halted = true;
    if (systick) {
      (void)target.write32(0xE000E014, SYSTICK_RELOAD);
      (void)target.write32(0xE000E018, 0);
      (void)target.write32(0xE000E010, 7);  // enabled, with its exception
    }
    uint32_t ccr = 0;
    if (ccr_bits != 0 && target.read32(0xE000ED14, &ccr)) {
      (void)target.write32(0xE000ED14, ccr | ccr_bits);
    }
    core = emu_core_create(&target);
  }
  ~loop_core() { emu_core_destroy(core); }
  loop_core(const loop_core &) = delete;
  loop_core &operator=(const loop_core &) = delete;

  // r0 counted over the time the core runs between two pauses.
  void run_20ms() {
    emu_core_pause(core);
    target.regs[0] = 0;
    target.run();
    const auto begin = clock_type::now();
    const double cpu_begin = process_cpu_s();
    emu_core_resume(core);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The times are taken before the stop, as the bare engine's are: what the stop costs this
    // thread is not the core's.
    busy += seconds(clock_type::now() - begin);
    cpu += process_cpu_s() - cpu_begin;
    emu_core_pause(core);
    insns += static_cast<double>(target.regs[0]) * per_turn;
    target.force_debug();
    emu_core_resume(core);
  }
  double mips() const { return busy > 0 ? insns / busy / 1e6 : 0; }
  // Per second of CPU time: nothing else of this process runs meanwhile, so the figure holds
  // on a machine that other work keeps busy.
  double cpu_mips() const { return cpu > 0 ? insns / cpu / 1e6 : 0; }
  uint32_t ticks() const {
    uint32_t n = 0;
    (void)target.read_memory(0x20000800, 4, &n);
    return n;
  }
};

// The floor: the same loop on a bare engine, on a thread of the core thread's scheduling
// share, stopped from here after the same time.
struct bare_loop {
  uc_engine *uc = nullptr;
  std::vector<uint8_t> flash = std::vector<uint8_t>(128 * 1024, 0xFF);
  double insns = 0, busy = 0, cpu = 0;

  bare_loop() {
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) !=
        UC_ERR_OK) {
      uc = nullptr;
      return;
    }
    (void)uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    const std::vector<uint8_t> image = loop_image();
    memcpy(flash.data(), image.data(), image.size());
    (void)uc_mem_map_ptr(uc, 0x08000000, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data());
  }
  ~bare_loop() {
    if (uc != nullptr) uc_close(uc);
  }
  bare_loop(const bare_loop &) = delete;
  bare_loop &operator=(const bare_loop &) = delete;

  void run_20ms() {
    uint32_t zero = 0;
    (void)uc_reg_write(uc, UC_ARM_REG_R0, &zero);
    const auto begin = clock_type::now();
    const double cpu_begin = process_cpu_s();
    std::atomic<bool> done{false};
    std::thread runner([this, &done] {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), CORE_THREAD_NICE);
      (void)uc_emu_start(uc, 0x08000101, UINT64_MAX, 0, 0);
      done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    busy += seconds(clock_type::now() - begin);
    cpu += process_cpu_s() - cpu_begin;
    // A stop before the engine has started is lost: stop until it has ended.
    while (!done.load()) {
      (void)uc_emu_stop(uc);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    runner.join();
    uint32_t r0 = 0;
    (void)uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    insns += static_cast<double>(r0) * LOOP_INSNS;
  }
  double mips() const { return busy > 0 ? insns / busy / 1e6 : 0; }
  double cpu_mips() const { return cpu > 0 ? insns / cpu / 1e6 : 0; }
};

// Runs `a` and `b` for 20 ms each per iteration, each going first every other time.
template <class A, class B>
void in_turns(benchmark::State &state, A &a, B &b) {
  bool a_first = true;
  for (auto _ : state) {
    if (a_first) a.run_20ms();
    b.run_20ms();
    if (!a_first) a.run_20ms();
    a_first = !a_first;
  }
}

// The emulated core beside the bare engine, in turns (each going first every other time), so
// that the load of the machine falls on both alike.
void bm_core_rate(benchmark::State &state) {
  const pinned_here pin;
  loop_core loop(false);
  bare_loop bare;
  if (loop.core == nullptr || bare.uc == nullptr) {
    state.SkipWithError("no core");
    return;
  }
  in_turns(state, loop, bare);
  state.counters["core_MIPS"] = loop.cpu_mips();
  state.counters["bare_MIPS"] = bare.cpu_mips();
  state.counters["ratio"] = bare.cpu_mips() > 0 ? loop.cpu_mips() / bare.cpu_mips() : 0;
  state.counters["core_wall_MIPS"] = loop.mips();
  state.counters["bare_wall_MIPS"] = bare.mips();
}

// SysTick at 1 kHz of a 72 MHz core against none: two cores, run in turns (each going first
// every other time), so that the load of the machine falls on both alike; instructions per
// CPU second of each.
void bm_systick_rate(benchmark::State &state) {
  const pinned_here pin;
  loop_core off(false), on(true);
  if (off.core == nullptr || on.core == nullptr) {
    state.SkipWithError("no core");
    return;
  }
  in_turns(state, off, on);
  if (on.ticks() == 0) state.SkipWithError("the SysTick handler never ran");
  state.counters["off_MIPS"] = off.cpu_mips();
  state.counters["on_MIPS"] = on.cpu_mips();
  state.counters["ratio"] = off.cpu_mips() > 0 ? on.cpu_mips() / off.cpu_mips() : 0;
}

BENCHMARK(bm_core_rate)->Iterations(24)->Repetitions(5)->UseRealTime();
BENCHMARK(bm_systick_rate)->Iterations(24)->Repetitions(5)->UseRealTime();

constexpr uint32_t M0_CPUID = 0x410cc200;
constexpr uint32_t M3_CPUID = 0x411fc231;

// A loop with the checks on beside the same loop with them off, in turns; with `divides`
// more divides in flash (at 0x400), which never run.
void bm_trap_cost(benchmark::State &state, uint32_t checked_cpuid, uint32_t ccr_bits,
                  std::span<const uint16_t> loop, uint32_t loop_insns, uint32_t divides = 0) {
  const pinned_here pin;
  loop_core on(false, checked_cpuid, ccr_bits, loop, loop_insns);
  loop_core off(false, M3_CPUID, 0, loop, loop_insns);
  if (on.core == nullptr || off.core == nullptr) {
    state.SkipWithError("no core");
    return;
  }
  for (loop_core *c : {&on, &off}) {
    emu_core_pause(c->core);
    for (uint32_t i = 0; i < divides; ++i) {
      const uint16_t sdiv[] = {0xFB91, 0xF5F2};
      (void)c->target.load(0x08000400 + 4 * i, reinterpret_cast<const uint8_t *>(sdiv), 4);
    }
    emu_core_resume(c->core);
  }
  in_turns(state, off, on);
  state.counters["off_MIPS"] = off.cpu_mips();
  state.counters["on_MIPS"] = on.cpu_mips();
  state.counters["ratio"] = off.cpu_mips() > 0 ? on.cpu_mips() / off.cpu_mips() : 0;
}

BENCHMARK_CAPTURE(bm_trap_cost, m0_accesses, M0_CPUID, 0, ACCESS_LOOP, ACCESS_LOOP_INSNS)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(bm_trap_cost, unalign_trp_accesses, M3_CPUID, EMU_CCR_UNALIGN_TRP, ACCESS_LOOP,
                  ACCESS_LOOP_INSNS)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(bm_trap_cost, div_0_trp_adds, M3_CPUID, EMU_CCR_DIV_0_TRP, LOOP, LOOP_INSNS)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(bm_trap_cost, div_0_trp_accesses, M3_CPUID, EMU_CCR_DIV_0_TRP, ACCESS_LOOP,
                  ACCESS_LOOP_INSNS)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(bm_trap_cost, div_0_trp_divides, M3_CPUID, EMU_CCR_DIV_0_TRP, DIVIDE_LOOP,
                  DIVIDE_LOOP_INSNS)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(bm_trap_cost, div_0_trp_divides_100_in_flash, M3_CPUID, EMU_CCR_DIV_0_TRP,
                  DIVIDE_LOOP, DIVIDE_LOOP_INSNS, 100)
    ->Iterations(24)
    ->Repetitions(5)
    ->UseRealTime();

// One adapter session with the loop in flash serves the round trips.
corvek *adapter = nullptr;

bool debug_read() {
  uint32_t value = 0;
  return sg_backend.corvek_read_debug32(adapter, CPUID, &value) == 0 && value == 0x411fc231;
}

void bm_round_trip(benchmark::State &state) {
  clock_type::duration running{}, halted{};
  bool ok = true;
  for (auto _ : state) {
    ok = sg_backend.corvek_run(adapter) == 0 && ok;
    auto begin = clock_type::now();
    ok = debug_read() && ok;
    running += clock_type::now() - begin;
    ok = sg_backend.corvek_force_debug(adapter) == 0 && ok;
    begin = clock_type::now();
    ok = debug_read() && ok;
    halted += clock_type::now() - begin;
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const auto us = [&](clock_type::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["running_us"] = us(running);
  state.counters["halted_us"] = us(halted);
  state.counters["ratio"] = us(running) / us(halted);
}

BENCHMARK(bm_round_trip)->Repetitions(10)->MinTime(0.3)->UseRealTime();

// CPU time of this process over a quiet stretch of wall time.
double idle_cpu_ms_per_s() {
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  const auto begin = clock_type::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double wall = seconds(clock_type::now() - begin);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  return cpu * 1e3 / wall;
}

class figures_reporter : public benchmark::ConsoleReporter {
 public:
  figures_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto &[name, counter] : run.counters) {
        figures_[run.run_name.function_name + "." + name].push_back(counter.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The runs' values, lowest to highest.
  std::string spread(const std::string &key) {
    std::vector<double> values = figures_[key];
    std::sort(values.begin(), values.end());
    std::string text;
    for (double v : values) text += (text.empty() ? "" : " ") + std::to_string(v).substr(0, 5);
    return text;
  }

  double median(const std::string &key) {
    std::vector<double> values = figures_[key];
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> figures_;
};

emu_scenario loop_scenario(bool halted, bool executes) {
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(0x410, 0x411fc231, 128);
  emu_load load;
  load.address = 0x08000000;
  load.data = loop_image();
  scenario.loads.push_back(load);
  scenario.start_mode = EMU_MODE_DEBUG;
  scenario.target_halted = halted;
  scenario.core_executes = executes;
  return scenario;
}

// Idle cost: the median of five quiet stretches with a halted core, and with none.
bool idle_figures(double *halted, double *floor) {
  for (const bool executes : {true, false}) {
    emu_session *session = emu_start(loop_scenario(true, executes));
    if (session == nullptr) return false;
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) samples.push_back(idle_cpu_ms_per_s());
    emu_stop(session);
    std::sort(samples.begin(), samples.end());
    *(executes ? halted : floor) = samples[samples.size() / 2];
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  emu_reexec_with_preload(argv);
  benchmark::Initialize(&argc, argv);
  log_init(LOG_INFO);

  double idle_halted = 0, idle_floor = 0;
  if (!idle_figures(&idle_halted, &idle_floor)) return 1;

  // Halted until the round trips let it run: no core of it spins during the rate figures.
  emu_session *session = emu_start(loop_scenario(true, true));
  if (session == nullptr) return 1;
  adapter = sg_usb_open(LOG_INFO);
  if (adapter == nullptr) {
    emu_stop(session);
    return 1;
  }
  figures_reporter reporter;
  const int saved = silence_stderr();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  restore_stderr(saved);
  corvek_close(adapter);
  free(adapter);
  emu_stop(session);

  const double ratio = reporter.median("bm_round_trip.ratio");
  const double core_ratio = reporter.median("bm_core_rate.ratio");
  printf(
      "instruction rate on a tight loop: emulated core %.0f MIPS per CPU second, bare engine %.0f, "
      "ratio %.2f (median of %s; goal: at least %.1f)\n",
      reporter.median("bm_core_rate.core_MIPS"), reporter.median("bm_core_rate.bare_MIPS"),
      core_ratio, reporter.spread("bm_core_rate.ratio").c_str(), CORE_RATE_GOAL);
  const double tick_ratio = reporter.median("bm_systick_rate.ratio");
  printf(
      "instruction rate with SysTick at 1 kHz of 72 MHz: %.0f MIPS per CPU second, beside %.0f "
      "with it off, ratio %.3f (median of %s; goal: at least %.1f)\n",
      reporter.median("bm_systick_rate.on_MIPS"), reporter.median("bm_systick_rate.off_MIPS"),
      tick_ratio, reporter.spread("bm_systick_rate.ratio").c_str(), SYSTICK_GOAL);
  printf(
      "F2 36 round trip: core running %.1f us, halted %.1f us, ratio %.3f (goal: at most %.1f)\n",
      reporter.median("bm_round_trip.running_us"), reporter.median("bm_round_trip.halted_us"),
      ratio, ROUND_TRIP_GOAL);
  printf(
      "idle CPU: halted core %.3f ms/s, no core %.3f ms/s (goal: no more than without, "
      "within 0.5 ms/s of noise)\n",
      idle_halted, idle_floor);
  benchmark::Shutdown();
  const bool met = ratio > 0 && ratio <= ROUND_TRIP_GOAL && idle_halted <= idle_floor + 0.5 &&
                   tick_ratio >= SYSTICK_GOAL && core_ratio >= CORE_RATE_GOAL;
  return met ? 0 : 1;
}
