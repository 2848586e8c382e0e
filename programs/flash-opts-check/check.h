// flash-opts-check: holds the flash command-line parser to a table of command lines and the
// outcomes they must give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "options.h"

// Words a case's command line may have at most.
inline constexpr size_t PARSER_CASE_MAX_WORDS = 32;

struct parser_case {
  const char* cmdline;      // words separated by blanks, without a program name
  int32_t expected_result;  // 0 or -1
  flash_options expected;   // looked at only when expected_result is 0
};

extern const std::array<parser_case, 18> parser_cases;

// Runs one case, prints its "[OK]" or "[ERROR]" line on stdout and returns whether it matched.
// A command line of more than PARSER_CASE_MAX_WORDS words fails without a line.
[[nodiscard]] bool check_case(const parser_case& c);

// Runs every case, also after a failure; returns the exit status: 0 when all matched, else 1.
[[nodiscard]] int run_parser_cases(std::span<const parser_case> cases);

// Equal when both are null, or when neither is and their first `len` bytes agree.
[[nodiscard]] bool blocks_equal(const void* a, const void* b, size_t len);

// Equal when both are null, or when neither is and the texts agree.
[[nodiscard]] bool texts_equal(const char* a, const char* b);
