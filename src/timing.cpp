// SPDX-License-Identifier: MIT
#include "timing.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr uint32_t BUSY_WAIT_LIMIT_US = 1000;
constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_S = 1000000000;

int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// Short waits spin: a sleep's wake-up latency is of the order of the wait itself.
void busy_wait_us(uint32_t us) {
  const int64_t start = monotonic_ns();
  const int64_t wait = static_cast<int64_t>(us) * NS_PER_US;
  while (monotonic_ns() - start < wait) {
  }
}

// Sleeps the whole time; a signal handler interrupting the sleep does not shorten it.
void sleep_us(uint32_t us) {
  struct timespec remaining {};
  remaining.tv_sec = static_cast<time_t>(us / 1000000);
  remaining.tv_nsec = static_cast<long>(us % 1000000) * NS_PER_US;
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

}  // namespace

int32_t delay_us(uint32_t us) {
  if (us < BUSY_WAIT_LIMIT_US) {
    busy_wait_us(us);
  } else {
    sleep_us(us);
  }
  return 0;
}

// Monotonic rather than wall-clock time: the reset's deadlines must not jump when the system
// clock is set.
uint32_t time_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}
