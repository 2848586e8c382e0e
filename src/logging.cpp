// SPDX-License-Identifier: MIT
#include "logging.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Messages above this level are dropped. Starts at LOG_DEBUG; the adapter open raises it to
// its verbosity.
int32_t max_level = LOG_DEBUG;

// A line is built in one buffer and written with one call, so that it reaches the stream in
// one piece. Lines longer than this take a heap buffer of their own.
constexpr size_t LINE_BUF_SIZE = 512;

// The stamp "YYYY-MM-DDThh:mm:ss " of the second last logged, with the zone offset it was
// converted in: most lines of a run fall in the same second, and the local-time conversion
// is the dearest part of a line.
struct stamp_cache {
  time_t second = -1;
  long zone = 0;
  size_t length = 0;
  std::array<char, 48> text{};  // an int year needs at most 11 characters; 27 in all
};

// One cache per thread: the emulator logs from the executing core's thread and from the USB
// thread at once, and a shared cache would hand one thread's half-written stamp to the other.
thread_local stamp_cache stamp;

std::string_view current_stamp() {
  const time_t now = time(nullptr);
  if (now != stamp.second || timezone != stamp.zone) {
    struct tm local {};
    localtime_r(&now, &local);
    const int n = snprintf(stamp.text.data(), stamp.text.size(), "%d-%02d-%02dT%02d:%02d:%02d ",
                           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min, local.tm_sec);
    stamp.length = n > 0 ? std::min(static_cast<size_t>(n), stamp.text.size() - 1) : 0;
    stamp.second = now;
    stamp.zone = timezone;  // read after the conversion, which sets up the zone on first use
  }
  return {stamp.text.data(), stamp.length};
}

// The level word and its space: "ERROR ", "WARN ", "INFO ", "DEBUG ", or the number.
std::string_view level_word(int32_t level, std::array<char, 16> &number) {
  switch (level) {
    case LOG_ERROR: return "ERROR ";
    case LOG_WARN: return "WARN ";
    case LOG_INFO: return "INFO ";
    case LOG_DEBUG: return "DEBUG ";
    default: break;
  }
  const int n = snprintf(number.data(), number.size(), "%d ", level);
  return {number.data(), n > 0 ? static_cast<size_t>(n) : 0};
}

char *put(char *out, std::string_view text) {
  memcpy(out, text.data(), text.size());
  return out + text.size();
}

// "<stamp><word><file>: " at out.
void put_prefix(char *out, std::string_view stamp_text, std::string_view word,
                std::string_view file) {
  out = put(out, stamp_text);
  out = put(out, word);
  out = put(out, file);
  put(out, ": ");
}

void write_line(const char *line, size_t length) {
  fwrite(line, 1, length, stderr);
  fflush(stderr);
}

}  // namespace

int32_t log_init(int32_t level) {
  max_level = level;
  return 0;
}

bool log_enabled(int32_t level) { return level <= max_level; }

int32_t log_message(int32_t level, const char *file, const char *format, ...) {
  if (level > max_level) return 0;

  // Keep anything already written to stdout ahead of this line.
  fflush(stdout);
  const std::string_view stamp_text = current_stamp();
  std::array<char, 16> number{};
  const std::string_view word = level_word(level, number);
  const std::string_view name(file);
  const size_t prefix = stamp_text.size() + word.size() + name.size() + 2;

  std::array<char, LINE_BUF_SIZE> local;
  va_list args;
  va_start(args, format);
  va_list first;
  va_copy(first, args);
  const size_t room = prefix < local.size() ? local.size() - prefix : 0;
  const int message = vsnprintf(room > 0 ? local.data() + prefix : nullptr, room, format, first);
  va_end(first);
  const size_t message_len = message > 0 ? static_cast<size_t>(message) : 0;
  const size_t length = prefix + message_len;

  char *line = local.data();
  char *heap = nullptr;
  if (length >= local.size()) {
    heap = static_cast<char *>(malloc(length + 1));
    if (heap == nullptr) {
      // Out of memory: the line still goes out, in pieces.
      fprintf(stderr, "%.*s%.*s%.*s: ", static_cast<int>(stamp_text.size()), stamp_text.data(),
              static_cast<int>(word.size()), word.data(), static_cast<int>(name.size()),
              name.data());
      vfprintf(stderr, format, args);
      va_end(args);
      fflush(stderr);
      return 1;
    }
    line = heap;
    vsnprintf(line + prefix, message_len + 1, format, args);
  }
  va_end(args);
  put_prefix(line, stamp_text, word, name);
  write_line(line, length);
  free(heap);
  return 1;
}

int32_t log_to_usb_level(int32_t level) {
  // libusb-1.0: 1 error, 2 warning, 3 info, 4 debug.
  switch (level) {
    case LOG_ERROR: return 1;
    case LOG_WARN: return 2;
    case LOG_INFO: return 3;
    case LOG_DEBUG: return 4;
    default: return 2;
  }
}
