// SPDX-License-Identifier: MIT
// corvek-emulate's command line: options that build an emu_scenario.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator.h"

// With several adapters (--adapters N), `scenario` and `trace_path` are adapter 1's and
// `more_adapters` and `more_traces` hold adapters 2 to N; emu_options_adapters() gives all.
struct emu_options {
  emu_scenario scenario;
  std::string trace_path;  // empty: no trace
  std::vector<emu_scenario> more_adapters;
  std::vector<std::string> more_traces;  // their --trace files, "" for none
  std::string pcap_path;                 // empty: no pcap record
  int command_index = -1;                // index in argv of COMMAND, -1 when none was given
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. Returns 0, or -1 after writing the reason to stderr.
[[nodiscard]] int32_t emu_parse_options(int argc, char *const argv[], emu_options *out);

// Parses one fault: KIND[,KEY=VALUE...] (see emu_print_help). Returns 0, or -1 after writing
// the reason to stderr.
[[nodiscard]] int32_t emu_parse_fault(const char *text, emu_fault *out);

void emu_print_help(FILE *out);

// Every adapter's scenario, adapter 1 first.
std::vector<emu_scenario> emu_options_adapters(const emu_options &options);
