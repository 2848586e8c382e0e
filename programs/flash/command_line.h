// SPDX-License-Identifier: MIT
// The words corvek-flash takes itself before the flash option parser sees the command line:
//   verify FILE [ADDR]   compared as "write" is parsed, then nothing is erased or written
//   erase ADDR SIZE      the range is taken here; the parser sees a plain "erase"
//   write FILE           an ELF or Intel HEX file without --format: parsed as the HEX write
//   --verify=read        (among the options) verify a write by reading the flash back
// The parser's vocabulary and messages are left as they are; these words only change what it
// is handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

struct tool_words {
  bool verify;          // the command word was "verify"
  bool verify_read;     // --verify=read
  bool erase_range;     // "erase ADDR SIZE"
  uint32_t erase_addr;  // of the range
  uint32_t erase_size;
  bool format_given;   // a --format option stood among the options
  bool address_given;  // write or verify with FILE and ADDR
  bool peeked;         // write or verify FILE: the file was found to be `kind`
  file_kind kind;
  const char *file;                       // write or verify: the FILE word, else null
  std::vector<std::string> option_text;   // the options before the command word, as given
  std::vector<const char *> parser_args;  // the words after the program name for the parser
};

// Fills *words from the command line. -1 with a message on stderr for a malformed range of
// "erase ADDR SIZE" (a usage error).
[[nodiscard]] int32_t take_tool_words(int argc, char **argv, tool_words *words);

// The command line that does `command FILE` with the same options, for a message: the given
// options without --format, then the extra words.
[[nodiscard]] std::string suggest_command(const tool_words &words, const std::string &rest);
