// SPDX-License-Identifier: MIT
// What a session of corvek-emulate costs over the command it runs: `corvek-emulate -- true`
// beside a bare `true`, and beside a program that does nothing but load the GLib, GIO and
// umockdev libraries that the emulator links (bench_library_load), the part of the overhead
// that is those libraries' and not the emulator's own. The three run in turns, their order
// rotating, so that a change in the machine's load falls on all of them alike.
//
//   bench_emulate_startup [repetitions [EMULATOR]]
//
// EMULATOR (default: the corvek-emulate of this build) compares another build's.
// Medians and spread (10th to 90th percentile) are printed in milliseconds; the exit status is
// 1 when the median overhead over the bare command is more than 25 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timed_run.h"

extern char **environ;

namespace {

constexpr double GOAL_MS = 25.0;

struct spread {
  std::vector<double> v;
  [[nodiscard]] double at(double fraction) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    if (s.empty()) return 0;
    return s[static_cast<size_t>(fraction * static_cast<double>(s.size() - 1) + 0.5)];
  }
  void print(const char *what) const {
    printf("  %-44s %7.2f ms  (%.2f-%.2f)\n", what, at(0.5), at(0.1), at(0.9));
  }
};

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? std::max(3, atoi(argv[1])) : 40;
  const std::vector<std::vector<const char *>> commands = {
      {TRUE_PROGRAM},
      {argc > 2 ? argv[2] : CORVEK_EMULATE, "--", TRUE_PROGRAM},
      {LIBRARY_LOAD},
  };
  for (const auto &command : commands) {
    if (1000 * timed_run_s(command, false) < 0) {  // also the warm-up of the page cache
      fprintf(stderr, "bench_emulate_startup: %s failed\n", command.front());
      return 1;
    }
  }
  spread bare, session, libraries, overhead, libraries_over, own;
  for (int rep = 0; rep < reps; ++rep) {
    double ms[3] = {};
    for (size_t k = 0; k < 3; ++k) {
      const size_t which = (k + static_cast<size_t>(rep)) % 3;
      ms[which] = 1000 * timed_run_s(commands[which], false);
      if (ms[which] < 0) {
        fprintf(stderr, "bench_emulate_startup: %s failed\n", commands[which].front());
        return 1;
      }
    }
    bare.v.push_back(ms[0]);
    session.v.push_back(ms[1]);
    libraries.v.push_back(ms[2]);
    overhead.v.push_back(ms[1] - ms[0]);
    libraries_over.v.push_back(ms[2] - ms[0]);
    own.v.push_back(ms[1] - ms[2]);
  }
  double load[3] = {};
  const bool have_load = getloadavg(load, 3) == 3;
  printf("corvek-emulate start-up, %d paired repetitions (load average %.2f)\n", reps,
         have_load ? load[0] : -1.0);
  bare.print("bare `true`");
  session.print("`corvek-emulate -- true`");
  libraries.print("GLib, GIO and umockdev loaded, nothing run");
  overhead.print("session overhead over the bare command");
  libraries_over.print("of it, the libraries' load");
  own.print("overhead less the libraries' load");
  const bool met = overhead.at(0.5) <= GOAL_MS;
  printf("goal: session overhead at most %.0f ms: %s\n", GOAL_MS, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
