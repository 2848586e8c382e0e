// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "timing.h"

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Checks delay_us and time_ms against the steady clock and the thread's CPU clock: a delay lasts
// at least as long as asked, sleeps rather than spins from one millisecond on, and outlasts
// signals, while the 32-bit millisecond count moves forward and compares correctly with a deadline
// across its wrap. Elapsed time is rounded down, so a delay that is slightly short can't pass.
int64_t elapsed_us(steady_clock::time_point start) {
  return std::chrono::duration_cast<microseconds>(steady_clock::now() - start).count();
}

// This clock stands still while the thread sleeps, which is what tells a sleep from a busy wait.
int64_t thread_cpu_us() {
  struct timespec now {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(delay, WaitsAtLeastTheRequestedTime) {
  // The values crowd around 1000, where the busy wait gives way to the sleep.
  for (uint32_t us : {0u, 1u, 250u, 998u, 999u, 1000u, 1001u, 2500u, 10000u}) {
    const auto start = steady_clock::now();
    EXPECT_EQ(delay_us(us), 0);
    EXPECT_GE(elapsed_us(start), us) << us;
  }
}

TEST(delay, SleepsFromOneMillisecondOn) {
  // Twenty busy-waited milliseconds would cost twenty milliseconds of CPU.
  const int64_t cpu_before = thread_cpu_us();
  for (int i = 0; i < 20; ++i) delay_us(1000);
  EXPECT_LT(thread_cpu_us() - cpu_before, 10000);
}

void on_alarm(int) {}

TEST(delay, SignalsDoNotShortenTheSleep) {
  struct sigaction action {};
  action.sa_handler = on_alarm;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // Fires every 2 ms, so the 30 ms delay below is interrupted about fifteen times.
  struct itimerval every_2ms {
    {0, 2000}, { 0, 2000 }
  };
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_2ms, nullptr), 0);

  const auto start = steady_clock::now();
  delay_us(30000);
  const int64_t waited = elapsed_us(start);

  // The timer stops before the old handler returns, since a late SIGALRM under the default action
  // would end the process.
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(waited, 30000);
}

TEST(time_ms, AdvancesWithoutSteppingBack) {
  const uint32_t first = time_ms();  // read before the wall clock starts: no lost ticks
  const auto start = steady_clock::now();
  uint32_t previous = first;
  // Long enough to cross at least one second boundary.
  while (elapsed_us(start) < 1050000) {
    const uint32_t now = time_ms();
    // The signed difference accepts a wrap: from 0xFFFFFFFF to 0 is a step of 1.
    ASSERT_GE(static_cast<int32_t>(now - previous), 0) << previous << " then " << now;
    previous = now;
  }
  EXPECT_GE(time_ms() - first, 1049u);
}

TEST(time_ms, DeadlineComparisonSurvivesTheWrap) {
  struct deadline_case {
    uint32_t start;
    uint32_t now;
    bool before;
  };
  constexpr deadline_case cases[] = {
      {1000, 1000, true},
      {1000, 1499, true},
      {1000, 1500, false},
      {1000, 900000, false},
      {0xFFFFFF00, 0xFFFFFFFF, true},  // deadline lies past the wrap
      {0xFFFFFF00, 0x00000000, true},
      {0xFFFFFF00, 0x000000F3, true},
      {0xFFFFFF00, 0x000000F4, false},
      {0xFFFFFF00, 0x00100000, false},
      {0xFFFFFE0B, 0xFFFFFFFE, true},  // deadline at 2^32 - 1
      {0xFFFFFE0B, 0xFFFFFFFF, false},
      {0xFFFFFE0C, 0xFFFFFFFF, true},  // deadline wraps to 0
      {0xFFFFFE0C, 0x00000000, false},
  };
  for (const deadline_case &c : cases) {
    // The sum wraps as unsigned: 0xFFFFFF00 + 500 is 0xF4, so 0xF3 is still before the deadline
    // and 0xF4 is not. A plain less-than would call 0xFFFFFFFF late.
    EXPECT_EQ(time_ms_before(c.now, c.start + 500), c.before) << c.start << " " << c.now;
  }
}

}  // namespace
