// SPDX-License-Identifier: MIT
// The bytes of one fuzz input, read from the front. An exhausted stream reads as zeros, so
// every input, however short, is a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct fuzz_stream {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t pos = 0;

  [[nodiscard]] bool empty() const { return pos >= size; }
  [[nodiscard]] size_t left() const { return size - pos; }

  uint8_t byte() { return empty() ? 0 : data[pos++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

  // Copies up to n bytes into out; returns how many there were.
  size_t take(uint8_t *out, size_t n) {
    const size_t count = n < left() ? n : left();
    if (count != 0) memcpy(out, data + pos, count);
    pos += count;
    return count;
  }
};

// A property of the code under test that does not hold: reported, then the run aborts, which
// the fuzzer and the replay program both count as a crash.
[[noreturn]] inline void fuzz_finding(const char *what) {
  fprintf(stderr, "finding: %s\n", what);
  abort();
}

inline void fuzz_check(bool holds, const char *what) {
  if (!holds) fuzz_finding(what);
}
