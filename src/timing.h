// Delay and clock services of the adapter library (POSIX).
#pragma once

#include <cstdint>

// Seconds and microseconds within the second (0 to 999999).
struct corvek_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Minutes west of UTC (negative east of it) and the daylight-saving flag.
struct corvek_timezone {
  int32_t tz_minuteswest;
  int32_t tz_dsttime;
};

// Waits at least `us` microseconds: busy-waits on a monotonic clock below 1000 us, sleeps
// from 1000 us on. Always returns 0.
int32_t delay_us(uint32_t us);

// Fills each non-null pair. Always returns 0.
int32_t time_of_day(corvek_timeval *tv, corvek_timezone *tz);

// Millisecond clock, wrapping modulo 2^32; only differences between readings mean anything.
uint32_t time_ms();

// True while the reading `now` lies before `deadline` (a reading plus at most 2^31 - 1 ms),
// also across a wrap of the clock.
[[nodiscard]] constexpr bool time_ms_before(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) < 0;
}
