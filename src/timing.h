// SPDX-License-Identifier: MIT
// Delay and clock services of the adapter library (POSIX).
#pragma once

#include <cstdint>

// Waits at least `us` microseconds: busy-waits on a monotonic clock below 1000 us, sleeps
// from 1000 us on. Always returns 0.
int32_t delay_us(uint32_t us);

// Millisecond clock, wrapping modulo 2^32; only differences between readings mean anything.
uint32_t time_ms();

// True while the reading `now` lies before `deadline` (a reading plus at most 2^31 - 1 ms),
// also across a wrap of the clock.
[[nodiscard]] constexpr bool time_ms_before(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) < 0;
}
