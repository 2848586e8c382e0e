// SPDX-License-Identifier: MIT
// Number readers of the flash tool's command line.
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace {

constexpr uint64_t MAX_U32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t MAX_U64 = std::numeric_limits<uint64_t>::max();

struct number_base {
  int base;
  size_t skip;  // characters of the prefix before the digits
};

number_base base_of(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return {16, 2};
  if (text.starts_with("0b") || text.starts_with("0B")) return {2, 2};
  if (text.starts_with("0")) return {8, 1};
  return {10, 0};
}

bool has_minus_sign(const char *digits) {
  while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
  return *digits == '-';
}

// strtoull folds a negative text into 64 bits; bring it to the 32-bit rule instead:
// -N with N <= 0xFFFFFFFF is 2^32 - N modulo 2^32, anything larger stays out of range.
uint64_t negate_32(uint64_t folded) {
  const uint64_t magnitude = 0 - folded;
  if (magnitude > MAX_U32) return MAX_U64;
  return static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude));
}

// Converts the digits like strtoul in `base`; *end is left after the digits, or at
// `digits` when there are none (value 0).
uint64_t convert_digits(const char *digits, int base, const char **end) {
  char *stop = nullptr;
  errno = 0;
  const unsigned long long raw = std::strtoull(digits, &stop, base);
  const bool overflow = errno == ERANGE;
  *end = stop;
  if (stop == digits) return 0;
  if (overflow) return MAX_U64;
  if (has_minus_sign(digits)) return negate_32(raw);
  return raw;
}

// Multiplier of a size suffix, or 0 when the rest is no size suffix.
uint64_t size_multiplier(std::string_view rest) {
  if (rest.empty()) return 1;
  if (rest == "k" || rest == "K") return 1024;
  if (rest == "m" || rest == "M") return 1048576;
  return 0;
}

}  // namespace

bool has_prefix(const char *text, const char *prefix) {
  return std::string_view(text).starts_with(prefix);
}

int32_t parse_uint64(const char *text, uint64_t *result) {
  const number_base nb = base_of(text);
  const char *end = nullptr;
  const uint64_t value = convert_digits(text + nb.skip, nb.base, &end);
  const uint64_t multiplier = size_multiplier(end);
  if (multiplier == 0) return -1;
  *result = value > MAX_U64 / multiplier ? MAX_U64 : value * multiplier;
  return 0;
}

int32_t parse_uint32(const char *text, uint32_t *result) {
  uint64_t value = 0;
  if (parse_uint64(text, &value) != 0) return -1;
  if (value > MAX_U32) {
    std::fputs("*** Error: Integer greater than UINT32_MAX, cannot convert to int32_t\n", stderr);
    return -1;
  }
  *result = static_cast<uint32_t>(value);
  return 0;
}

int32_t parse_freq(const char *text) {
  constexpr long lo = std::numeric_limits<int32_t>::min();
  constexpr long hi = std::numeric_limits<int32_t>::max();
  char *stop = nullptr;
  const long raw = std::strtol(text, &stop, 10);
  const long value = raw < lo ? lo : raw > hi ? hi : raw;
  const std::string_view rest(stop);
  if (rest.empty() || rest == "k") return static_cast<int32_t>(value);
  if (rest != "M") return -1;
  const int64_t khz = int64_t{value} * 1000;  // |value| <= 2^31: no overflow in 64 bits
  if (khz < lo || khz > hi) return -1;
  return static_cast<int32_t>(khz);
}
