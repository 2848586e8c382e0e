#include "logging.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Messages above this level are dropped. Starts at LOG_DEBUG; the adapter open raises it to
// its verbosity.
int32_t max_level = LOG_DEBUG;

void write_time_stamp() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  fprintf(stderr, "%d-%02d-%02dT%02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void write_tag(int32_t level, const char *file) {
  switch (level) {
    case LOG_ERROR: fprintf(stderr, "ERROR %s: ", file); break;
    case LOG_WARN: fprintf(stderr, "WARN %s: ", file); break;
    case LOG_INFO: fprintf(stderr, "INFO %s: ", file); break;
    case LOG_DEBUG: fprintf(stderr, "DEBUG %s: ", file); break;
    default: fprintf(stderr, "%d %s: ", level, file); break;
  }
}

}  // namespace

int32_t log_init(int32_t level) {
  max_level = level;
  return 0;
}

int32_t log_message(int32_t level, const char *file, const char *format, ...) {
  if (level > max_level) return 0;

  // Keep anything already written to stdout ahead of this line.
  fflush(stdout);
  write_time_stamp();
  write_tag(level, file);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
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
