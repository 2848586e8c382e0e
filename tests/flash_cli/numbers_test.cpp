// SPDX-License-Identifier: MIT
// The number readers: base prefixes, size suffixes, 32-bit folding of negatives, out-of-range
// magnitudes, and frequency suffixes.
#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint64_t MAX64 = UINT64_MAX;
constexpr uint64_t UNTOUCHED = 0xDEADBEEFCAFEF00Dull;
const std::string TOO_BIG =
    "*** Error: Integer greater than UINT32_MAX, cannot convert to int32_t\n";

struct u64_case {
  const char *text;
  int32_t rc;
  uint64_t value;  // UNTOUCHED when rc is -1
};

constexpr u64_case U64_CASES[] = {
    // bases
    {"1000", 0, 1000},
    {"0x1000", 0, 0x1000},
    {"0X1f", 0, 31},
    {"0x80000000", 0, 0x80000000},
    {"010", 0, 8},
    {"0b101", 0, 5},
    {"0B11", 0, 3},
    {"08", -1, UNTOUCHED},  // 8 is no octal digit
    {"0b2", -1, UNTOUCHED},
    {"0x1g", -1, UNTOUCHED},
    // no digits at all
    {"", 0, 0},
    {"0", 0, 0},
    {"0x", 0, 0},
    {"0b", 0, 0},
    {"k", 0, 0},
    {"-", -1, UNTOUCHED},
    // suffixes
    {"1k", 0, 1024},
    {"1K", 0, 1024},
    {"1m", 0, 1048576},
    {"1M", 0, 1048576},
    {"0x10k", 0, 16384},
    {"4194303k", 0, 4294966272},
    {"4194304k", 0, 4294967296},
    {"4096M", 0, 4294967296},
    {"1kB", -1, UNTOUCHED},
    {"1.5M", -1, UNTOUCHED},
    {"1 ", -1, UNTOUCHED},
    {"sometext", -1, UNTOUCHED},
    // blanks and signs as strtoul takes them
    {"  42", 0, 42},
    {"+7", 0, 7},
    {"-1", 0, 0xFFFFFFFF},
    {" -5", 0, 0xFFFFFFFB},
    {"-0x10", -1, UNTOUCHED},  // no "0x" at the start: decimal "-0", then "x10" is left
    {"0x-10", 0, 0xFFFFFFF0},
    {"0x-FFFFFFFF", 0, 1},
    {"-4294967295", 0, 1},
    // beyond 32 and 64 bits: never folded back to a small value
    {"0x100000000", 0, 0x100000000},
    {"0xFFFFFFFFFFFFFFFF", 0, MAX64},
    {"0x10000000000000000", 0, MAX64},
    {"99999999999999999999", 0, MAX64},
    {"-4294967296", 0, MAX64},
    {"0x-100000000", 0, MAX64},
    {"-18446744073709551615", 0, MAX64},  // strtoull alone would give 1
    {"0x-FFFFFFFFFFFFFFFF", 0, MAX64},
    {"-18446744073709551616", 0, MAX64},
    {"0x4000000000000k", 0, 1ull << 60},
    {"0x10000000000000M", 0, MAX64},  // 2^72: wrapping would give 256
    {"0x40000000000000k", 0, MAX64},
};

TEST(parse_uint64, Cases) {
  for (const u64_case &c : U64_CASES) {
    uint64_t value = UNTOUCHED;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_uint64(c.text, &value), c.rc) << '"' << c.text << '"';
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

struct u32_case {
  const char *text;
  int32_t rc;
  uint32_t value;  // 0xA5A5A5A5 (untouched) when rc is -1
  bool message;    // the UINT32_MAX message on stderr
};

constexpr uint32_t UNTOUCHED32 = 0xA5A5A5A5;

constexpr u32_case U32_CASES[] = {
    {"0xFFFFFFFF", 0, 0xFFFFFFFF, false},
    {"4194303k", 0, 4294966272, false},
    {"-1", 0, 0xFFFFFFFF, false},
    {"0x100000000", -1, UNTOUCHED32, true},
    {"4194304k", -1, UNTOUCHED32, true},
    {"4096M", -1, UNTOUCHED32, true},
    {"-4294967296", -1, UNTOUCHED32, true},
    {"-18446744073709551615", -1, UNTOUCHED32, true},
    {"-0x100000000", -1, UNTOUCHED32, false},  // decimal "-0", then "x100000000" is left
    {"99999999999999999999", -1, UNTOUCHED32, true},
    {"0x10000000000000M", -1, UNTOUCHED32, true},
    {"sometext", -1, UNTOUCHED32, false},
    {"08", -1, UNTOUCHED32, false},
};

TEST(parse_uint32, CasesAndMessage) {
  for (const u32_case &c : U32_CASES) {
    uint32_t value = UNTOUCHED32;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_uint32(c.text, &value), c.rc) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? TOO_BIG : "") << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

struct freq_case {
  const char *text;
  int32_t khz;
};

constexpr freq_case FREQ_CASES[] = {
    {"5", 5},
    {"5k", 5},
    {"15k", 15},
    {"5M", 5000},
    {"", 0},
    {"k", 0},
    {" 7k", 7},
    {"-5", -5},
    {"5K", -1},
    {"5m", -1},
    {"5kHz", -1},
    {"5 k", -1},
    {"0x5", -1},  // decimal only
    // the int32 range
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"4294967301", INT32_MAX},  // cutting the long to 32 bits would give 5
    {"99999999999999999999", INT32_MAX},
    {"-2147483649", INT32_MIN},
    {"2147483M", 2147483000},
    {"2147484M", -1},  // the product leaves the int32 range
    {"4294968M", -1},  // wrapping modulo 2^32 would give 704
    {"-2147484M", -1},
};

TEST(parse_freq, Cases) {
  for (const freq_case &c : FREQ_CASES) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_freq(c.text), c.khz) << '"' << c.text << '"';
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(has_prefix, Cases) {
  struct row {
    const char *text;
    const char *prefix;
    bool expected;
  };
  constexpr row ROWS[] = {
      {"--serial=x", "--serial=", true},
      {"--serial=", "--serial=", true},
      {"--serial", "--serial=", false},
      {"--Serial=x", "--serial=", false},
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
  };
  for (const row &r : ROWS) EXPECT_EQ(has_prefix(r.text, r.prefix), r.expected) << r.text;
}

}  // namespace
