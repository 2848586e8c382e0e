// SPDX-License-Identifier: MIT
// flash-opts-check's driver: split each case's command line, run the parser, compare.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"

namespace {

struct word_list {
  std::array<const char *, PARSER_CASE_MAX_WORDS> words{};
  int count = 0;
};

// Cuts `line` into words at spaces, in place; false when it has too many words.
bool split_words(std::string &line, word_list *out) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      line[i++] = '\0';
      continue;
    }
    if (static_cast<size_t>(out->count) == out->words.size()) return false;
    out->words[static_cast<size_t>(out->count++)] = line.data() + i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  return true;
}

// Equal when both are null, or when neither is and the texts agree.
bool texts_equal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// The fields a case compares; area, val, flash_size, opt and connect are not looked at.
bool records_match(const flash_options &got, const flash_options &want) {
  return got.command == want.command && got.addr == want.addr && got.size == want.size &&
         got.reset == want.reset && got.log_level == want.log_level && got.format == want.format &&
         got.freq == want.freq && std::memcmp(got.serial, want.serial, sizeof got.serial) == 0 &&
         texts_equal(got.filename, want.filename);
}

}  // namespace

bool check_case(const parser_case &c) {
  std::string line(c.cmdline);  // the parsed record's filename points into this copy
  word_list list;
  if (!split_words(line, &list)) return false;
  flash_options got{};
  const int32_t result = parse_flash_options(&got, list.count, list.words.data());
  const bool matched =
      result == c.expected_result && (result != 0 || records_match(got, c.expected));
  std::printf("[%s] (%d) %s\n", matched ? "OK" : "ERROR", result, c.cmdline);
  return matched;
}

int run_parser_cases(std::span<const parser_case> cases) {
  bool all_matched = true;
  for (const parser_case &c : cases) {
    if (!check_case(c)) all_matched = false;
  }
  return all_matched ? 0 : 1;
}
