// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "numbers.h"

namespace {

// The parser's options that take the next word as their value when given alone.
constexpr std::string_view PAIR_OPTIONS[] = {"--serial", "--area", "--freq", "--format"};

// Matches the whole word only, so "--freq" takes the next word but "--freq=5k" already carries its
// value.
bool takes_value(std::string_view word) {
  for (std::string_view name : PAIR_OPTIONS) {
    if (word == name) return true;
  }
  return false;
}

// The value of "--name VALUE" or "--name=VALUE" at argv[i], or null.
const char *value_of(std::string_view name, int argc, char **argv, int i) {
  const std::string_view word(argv[i]);
  if (word == name) return i + 1 < argc ? argv[i + 1] : nullptr;
  // The '=' must follow the name directly, or a longer option that begins with the same letters
  // would match.
  if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
    return argv[i] + name.size() + 1;
  }
  return nullptr;
}

}  // namespace

// First walks the options up to the command word, then copies the untaken words to parser_args and
// adapts them to the command. The pointers kept in *words point into argv, which must outlive it.
int32_t take_tool_words(int argc, char **argv, tool_words *words) {
  *words = tool_words{};
  bool area_main = true;
  int i = 1;
  std::vector<bool> taken(static_cast<size_t>(argc), false);  // words the parser is not handed
  // A lone "-" ends the options and counts as the command word.
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    if (std::string_view(argv[i]).starts_with("--verify=")) {
      if (std::string_view(argv[i]) != "--verify=read") {
        fprintf(stderr, "corvek-flash: %s: the only --verify is --verify=read\n", argv[i]);
        return -1;
      }
      words->verify_read = true;
      taken[static_cast<size_t>(i)] = true;
      ++i;
      continue;
    }
    const bool format = value_of("--format", argc, argv, i) != nullptr;
    if (format) words->format_given = true;
    if (const char *area = value_of("--area", argc, argv, i)) area_main = strcmp(area, "main") == 0;
    // Steps over a separate value too, so that in "--serial X erase" the X is not taken for the
    // command word.
    const int n = takes_value(argv[i]) && i + 1 < argc ? 2 : 1;
    for (int k = 0; k < n && !format; ++k) words->option_text.emplace_back(argv[i + k]);
    i += n;
  }
  const int command = i;
  for (int k = 1; k < argc; ++k) {
    // For "--debug --verify=read write a.bin" this leaves "--debug write a.bin": the command word
    // moves from argv[3] to index 1.
    if (!taken[static_cast<size_t>(k)]) words->parser_args.push_back(argv[k]);
  }
  if (command >= argc) return 0;
  const std::string_view word(argv[command]);
  const int args = argc - command - 1;
  // The command word's place in parser_args.
  const auto at =
      static_cast<size_t>(command - 1 - std::count(taken.begin(), taken.begin() + command, true));

  // With any other number of words, erase goes to the parser unchanged.
  if (word == "erase" && args == 2) {
    if (parse_uint32(argv[command + 1], &words->erase_addr) != 0 ||
        parse_uint32(argv[command + 2], &words->erase_size) != 0) {
      fprintf(stderr, "corvek-flash: erase ADDR SIZE: %s %s are no numbers\n", argv[command + 1],
              argv[command + 2]);
      return -1;
    }
    words->erase_range = true;
    // Keeps everything up to the command word and drops ADDR and SIZE.
    words->parser_args.resize(at + 1);
    return 0;
  }
  if (word == "verify") {
    words->verify = true;
    words->parser_args[at] = "write";
  } else if (word != "write") {
    return 0;
  }
  // file stays null here, and the parser judges the words as they are.
  if (!area_main || args < 1) return 0;
  words->file = argv[command + 1];
  words->address_given = args == 2;
  // A file that cannot be peeked at is passed over silently, with the words left unchanged.
  if (args == 1 && !words->format_given && peek_file_kind(words->file, &words->kind) == 0 &&
      words->kind != FILE_RAW) {
    // The parser takes a lone FILE as the HEX write; the file's kind is told again when it is
    // read.
    static const char *const AS_HEX[] = {"--format", "ihex"};
    // Goes in front, ahead of the command word: "write a.hex" becomes "--format ihex write a.hex".
    // This shifts every index by two, so `at` no longer holds afterwards.
    words->parser_args.insert(words->parser_args.begin(), std::begin(AS_HEX), std::end(AS_HEX));
    words->peeked = true;
  }
  return 0;
}

std::string suggest_command(const tool_words &words, const std::string &rest) {
  std::string line = "corvek-flash";
  for (const std::string &w : words.option_text) line += " " + w;
  return line + " " + rest;
}
