// SPDX-License-Identifier: MIT
// What the code under test writes to stderr, and the logger's time stamps masked in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

// Length of a well-formed "YYYY-MM-DDThh:mm:ss " stamp at text[at] (fields in range), or 0.
[[nodiscard]] size_t time_stamp_length(std::string_view text, size_t at);

// Replaces every well-formed time stamp in text with mask.
[[nodiscard]] std::string mask_time_stamps(std::string_view text, std::string_view mask = "<ts> ");

// Captures file descriptor 2 (stdio's stderr and anything written to the descriptor, libusb's
// lines too) from construction until text() or the end of the scope.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;

  // Ends the capture on the first call; the captured text with its stamps masked as "<ts> ".
  std::string text();

 private:
  std::string text_;
  int saved_fd_ = -1;
  FILE *file_ = nullptr;
};

// Every test starts with all messages enabled, as the adapter open leaves the logger, and
// leaves the logger at its start-up level.
class logged_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
