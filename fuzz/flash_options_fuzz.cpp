// SPDX-License-Identifier: MIT
// The flash command-line parser and its number readers on any words. The input is split at
// NUL bytes into words, each in an allocation of exactly its size, so that a read past a
// word's end is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "numbers.h"
#include "options.h"

namespace {

constexpr size_t MAX_WORDS = 64;

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "finding: %s\n", what);
  abort();
}

void check(bool holds, const char *what) {
  if (!holds) finding(what);
}

struct words {
  std::vector<char *> argv;
  ~words() {
    for (char *w : argv) free(w);
  }
};

// Splits data at NUL bytes; a trailing part without NUL is a word too.
bool split(const uint8_t *data, size_t size, words *out) {
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) continue;
    if (i == size && start == size) break;  // no word after a final NUL, none in no bytes
    if (out->argv.size() == MAX_WORDS) return false;
    const size_t len = i - start;
    auto *w = static_cast<char *>(malloc(len + 1));
    if (w == nullptr) return false;
    memcpy(w, data + start, len);
    w[len] = '\0';
    out->argv.push_back(w);
    start = i + 1;
  }
  return true;
}

// parse_uint32 is parse_uint64 with the 32-bit range check; a failure writes nothing.
void check_number_readers(const char *text) {
  constexpr uint64_t UNTOUCHED64 = 0xA5A5A5A5A5A5A5A5;
  constexpr uint32_t UNTOUCHED32 = 0x5A5A5A5A;
  uint64_t v64 = UNTOUCHED64;
  uint32_t v32 = UNTOUCHED32;
  const int32_t r64 = parse_uint64(text, &v64);
  const int32_t r32 = parse_uint32(text, &v32);
  check(r64 == 0 || r64 == -1, "parse_uint64 result");
  check(r32 == 0 || r32 == -1, "parse_uint32 result");
  if (r64 != 0) check(v64 == UNTOUCHED64, "failed parse_uint64 wrote its result");
  if (r32 != 0) check(v32 == UNTOUCHED32, "failed parse_uint32 wrote its result");
  const bool fits = r64 == 0 && v64 <= UINT32_MAX;
  check((r32 == 0) == fits, "parse_uint32 disagrees with parse_uint64 and the range");
  if (fits) check(v32 == v64, "parse_uint32 value differs from parse_uint64");
  const int32_t freq = parse_freq(text);
  (void)freq;
  const std::string_view t(text);
  for (const char *prefix : {"--serial=", "--flash=", ""}) {
    check(has_prefix(text, prefix) == t.starts_with(prefix), "has_prefix");
  }
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

void check_record(const flash_options &o, int32_t result, const words &w) {
  check(result == 0 || result == -1, "parser result not 0 or -1");
  const char *nul = static_cast<const char *>(memchr(o.serial, 0, sizeof o.serial));
  check(nul != nullptr, "serial not terminated");
  for (const char *p = nul; p < o.serial + sizeof o.serial; ++p) {
    check(*p == 0, "serial has bytes after its text");
  }
  if (o.filename != nullptr) {
    bool points_at_word = false;
    for (const char *word : w.argv) points_at_word |= o.filename == word;
    check(points_at_word, "filename points at no word");
  }
  if (result != 0) return;
  check(in_range(o.command, CMD_WRITE, CMD_RESET), "command out of range");
  check(in_range(o.area, AREA_MAIN, AREA_OPTCR1), "area out of range");
  check(in_range(o.format, FORMAT_BINARY, FORMAT_IHEX), "format out of range");
  check(o.connect == CONNECT_HOT_PLUG || o.connect == CONNECT_UNDER_RESET, "connect");
  check(o.log_level == FLASH_LOG_LEVEL_DEFAULT || o.log_level == FLASH_LOG_LEVEL_DEBUG,
        "log level");
  check(o.freq >= 0, "accepted a negative frequency");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  words w;
  if (!split(data, size, &w)) return 0;
  for (const char *word : w.argv) {
    // "--version" among the options ends the process, which would end the fuzzer too.
    if (strcmp(word, "--version") == 0) return 0;
  }
  std::vector<std::vector<char>> before;
  for (const char *word : w.argv) before.emplace_back(word, word + strlen(word) + 1);

  flash_options o;
  memset(&o, 0xEE, sizeof o);  // the parser must reset every field itself
  const int32_t result = parse_flash_options(&o, static_cast<int>(w.argv.size()), w.argv.data());
  check_record(o, result, w);
  for (size_t i = 0; i < w.argv.size(); ++i) {
    check(memcmp(before[i].data(), w.argv[i], before[i].size()) == 0, "parser changed a word");
  }
  for (const char *word : w.argv) check_number_readers(word);
  return 0;
}
