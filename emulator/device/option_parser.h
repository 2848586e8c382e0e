// SPDX-License-Identifier: MIT
// corvek-emulate's command line: options that build an emu_scenario.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "emulator.h"

struct emu_options {
  emu_scenario scenario;
  std::string trace_path;  // empty: no trace
  int command_index = -1;  // index in argv of COMMAND, -1 when none was given
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. Returns 0, or -1 after writing the reason to stderr.
[[nodiscard]] int32_t emu_parse_options(int argc, char *const argv[], emu_options *out);

// Parses one fault: KIND[,KEY=VALUE...] (see emu_print_help). Returns 0, or -1 after writing
// the reason to stderr.
[[nodiscard]] int32_t emu_parse_fault(const char *text, emu_fault *out);

void emu_print_help(FILE *out);
