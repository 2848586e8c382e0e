// SPDX-License-Identifier: MIT
// Number readers of the flash tool's command line: unsigned numbers with a base prefix
// ("0x", "0b", "0") and an optional size suffix ("k" = KiB, "M" = MiB), and frequencies in kHz.
#pragma once

#include <cstdint>

// True when `text` begins with `prefix`; an empty prefix matches every text. Nothing in the
// readers or the option parser calls it; it is kept for the flash tool's own parsing.
[[nodiscard]] bool has_prefix(const char *text, const char *prefix);

// Reads an unsigned number. Returns 0 with *result written, or -1 (nothing written, no message)
// when anything but "k", "K", "m" or "M" follows the digits. A number that does not fit in
// 32 bits always comes out above 0xFFFFFFFF (UINT64_MAX when it does not fit in 64 bits).
[[nodiscard]] int32_t parse_uint64(const char *text, uint64_t *result);

// As parse_uint64, and refuses a value above UINT32_MAX with a message on stderr.
[[nodiscard]] int32_t parse_uint32(const char *text, uint32_t *result);

// Reads a decimal frequency in kHz; "k" (kHz) or "M" (MHz) may follow the digits.
// Returns the frequency, or -1 for any other suffix or an "M" value beyond the int32 range.
// A negative number gives a negative result; callers refuse every negative result.
[[nodiscard]] int32_t parse_freq(const char *text);
