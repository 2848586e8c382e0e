// SPDX-License-Identifier: MIT
// corvek-emulate [options] -- COMMAND [ARGS...]: runs COMMAND against the emulated v1
// adapter and returns its exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"
#include "logging.h"
#include "option_parser.h"
#include "startup.h"
#include "std_fds.h"
#include "version.h"

CORVEK_LOG_TAG("main.cpp");

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_EMULATOR_FAILED = 125;

bool write_trace(const std::string &path, const emu_record &record) {
  FILE *out = fopen(path.c_str(), "w");
  if (out == nullptr) {
    ELOG("cannot write the trace %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  const std::string text = emu_format_record(record);
  const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  if (fclose(out) != 0 || !written) {
    ELOG("cannot write the trace %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // While this process has one thread: the testbed in a memory file system, and the
  // environment variable that it sets already there.
  emu_prefer_memory_testbed();
  emu_reserve_testbed_variable();
  // The command inherits the descriptors, so it is covered as well.
  if (corvek_guard_std_fds() != 0) return EXIT_EMULATOR_FAILED;
  emu_options options;
  if (emu_parse_options(argc, argv, &options) != 0) {
    fputs("corvek-emulate: see corvek-emulate --help\n", stderr);
    return EXIT_USAGE;
  }
  if (options.help) {
    emu_print_help(stdout);
    return 0;
  }
  if (options.version) {
    fputs("corvek-emulate " CORVEK_VERSION "\n", stdout);
    return 0;
  }
  if (options.command_index < 0) {
    fputs("corvek-emulate: no command given (corvek-emulate [options] -- COMMAND)\n", stderr);
    return EXIT_USAGE;
  }
  std::vector<emu_record> records;
  const int32_t status = emu_run_bus(emu_options_adapters(options), argv + options.command_index,
                                     &records, options.pcap_path);
  if (status < 0) return EXIT_EMULATOR_FAILED;
  std::vector<std::string> traces = {options.trace_path};
  traces.insert(traces.end(), options.more_traces.begin(), options.more_traces.end());
  bool written = true;
  for (size_t i = 0; i < traces.size() && i < records.size(); ++i) {
    if (!traces[i].empty()) written = write_trace(traces[i], records[i]) && written;
  }
  return written ? status : EXIT_EMULATOR_FAILED;
}
