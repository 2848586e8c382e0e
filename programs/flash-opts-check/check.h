// SPDX-License-Identifier: MIT
// flash-opts-check: holds the flash command-line parser to a table of command lines and the
// outcomes they must give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "options.h"

// Words a case's command line may have at most.
inline constexpr size_t PARSER_CASE_MAX_WORDS = 32;

struct parser_case {
  const char *cmdline;      // words separated by blanks, without a program name
  int32_t expected_result;  // 0 or -1
  flash_options expected;   // looked at only when expected_result is 0
};

// The built-in cases, in the order the program runs them.
extern const std::span<const parser_case> parser_cases;

// Runs one case, prints its "[OK]" or "[ERROR]" line on stdout and returns whether it matched.
// A command line of more than PARSER_CASE_MAX_WORDS words fails without a line.
[[nodiscard]] bool check_case(const parser_case &c);

// Runs every case, also after a failure; returns the exit status: 0 when all matched, else 1.
[[nodiscard]] int run_parser_cases(std::span<const parser_case> cases);
