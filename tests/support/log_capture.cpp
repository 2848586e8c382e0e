// SPDX-License-Identifier: MIT
#include "log_capture.h"

#include <unistd.h>

#include "logging.h"

namespace {

// The number of `width` digits at text[at], or -1 when they are not all digits.
int number_at(std::string_view text, size_t at, size_t width) {
  int value = 0;
  // No bounds check here: the caller must keep at + width within text.
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool in_range(int value, int lo, int hi) { return value >= lo && value <= hi; }

}  // namespace

size_t time_stamp_length(std::string_view text, size_t at) {
  constexpr size_t LENGTH = 20;  // "YYYY-MM-DDThh:mm:ss "
  if (at + LENGTH > text.size()) return 0;
  const std::string_view s = text.substr(at, LENGTH);
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != ' ') {
    return 0;
  }
  // number_at's -1 lies below every lower bound, so a non-digit fails the range test too. Second
  // 60 admits a leap second.
  const bool fields = in_range(number_at(s, 0, 4), 1970, 9999) &&
                      in_range(number_at(s, 5, 2), 1, 12) && in_range(number_at(s, 8, 2), 1, 31) &&
                      in_range(number_at(s, 11, 2), 0, 23) &&
                      in_range(number_at(s, 14, 2), 0, 59) && in_range(number_at(s, 17, 2), 0, 60);
  return fields ? LENGTH : 0;
}

std::string mask_time_stamps(std::string_view text, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t stamp = time_stamp_length(text, i);
    // A stamp is skipped whole: "2024-05-01T10:00:00 hi" becomes the mask followed by "hi".
    // Otherwise one character is copied and the next position is tried.
    if (stamp != 0) {
      out += mask;
      i += stamp;
    } else {
      out += text[i++];
    }
  }
  return out;
}

stderr_capture::stderr_capture() {
  // Text buffered earlier belongs to the old stderr and must leave before the switch.
  fflush(stderr);
  file_ = tmpfile();
  saved_fd_ = dup(STDERR_FILENO);
  dup2(fileno(file_), STDERR_FILENO);
}

stderr_capture::~stderr_capture() {
  // Puts descriptor 2 back when text() was never called.
  if (file_ != nullptr) (void)text();
}

std::string stderr_capture::text() {
  if (file_ == nullptr) return text_;
  // Must come before descriptor 2 is restored, or text still buffered would miss the capture.
  fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  std::string captured;
  // The duplicated descriptor shares the file's offset, which the captured writes have moved
  // forward.
  rewind(file_);
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, file_)) > 0;) captured.append(chunk, n);
  fclose(file_);
  file_ = nullptr;
  text_ = mask_time_stamps(captured);
  return text_;
}

void logged_test::SetUp() { log_init(99); }

void logged_test::TearDown() { log_init(LOG_DEBUG); }
