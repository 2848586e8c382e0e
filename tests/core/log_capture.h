// Captures what the code under test writes to stderr, with the log time stamps masked.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "logging.h"

// Replaces every "YYYY-MM-DDThh:mm:ss " stamp with "<ts> ".
inline std::string mask_time_stamps(const std::string &text) {
  static const std::regex stamp(R"(\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, stamp, "<ts> ");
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
