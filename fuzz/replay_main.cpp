// SPDX-License-Identifier: MIT
// A fuzz target's plain replay program, for builds without libFuzzer: runs every file named
// on the command line (a folder: every file in it, in name order) through the target once.
// Exit 0 when all ran; a finding aborts, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

// The inputs a command-line argument names; empty when there are none.
std::vector<fs::path> inputs_of(const fs::path &arg) {
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) return {arg};
  std::vector<fs::path> files;
  for (const fs::directory_entry &e : fs::directory_iterator(arg, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool replay(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // An exact-size copy, so that a read past the end is caught as under the fuzzer.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  static const uint8_t no_bytes = 0;  // the fuzzer never passes null, also for no bytes
  (void)LLVMFuzzerTestOneInput(data.empty() ? &no_bytes : data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> files = inputs_of(argv[i]);
    if (files.empty()) {
      fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path &file : files) {
      if (!replay(file)) return 1;
      ++count;
    }
  }
  printf("replayed %zu inputs\n", count);
  return 0;
}
