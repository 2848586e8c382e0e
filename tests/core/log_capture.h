// Captures what the code under test writes to stderr, with the log time stamps masked.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "logging.h"

// Length of a "YYYY-MM-DDThh:mm:ss " stamp starting at text[at], or 0.
inline size_t time_stamp_length(const std::string &text, size_t at) {
  static constexpr char shape[] = "-dd-ddTdd:dd:dd ";  // after the year's digits
  size_t i = at;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  if (i - at < 4) return 0;
  for (const char *p = shape; *p != '\0'; ++p, ++i) {
    if (i >= text.size()) return 0;
    const bool ok = *p == 'd' ? isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == *p;
    if (!ok) return 0;
  }
  return i - at;
}

// Replaces every time stamp with "<ts> ".
inline std::string mask_time_stamps(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t stamp = time_stamp_length(text, i);
    if (stamp != 0) {
      out += "<ts> ";
      i += stamp;
    } else {
      out += text[i++];
    }
  }
  return out;
}

class stderr_capture {
 public:
  stderr_capture() { testing::internal::CaptureStderr(); }
  ~stderr_capture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;

  // Ends the capture and returns the text with masked stamps.
  std::string text() {
    taken_ = true;
    return mask_time_stamps(testing::internal::GetCapturedStderr());
  }

 private:
  bool taken_ = false;
};

// Every test starts with all messages enabled, as the adapter open leaves the logger.
class logged_test : public testing::Test {
 protected:
  void SetUp() override { log_init(99); }
  void TearDown() override { log_init(LOG_DEBUG); }
};
