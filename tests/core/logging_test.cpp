#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log_capture.h"
#include "logging.h"

namespace {

class logger : public logged_test {};

struct level_case {
  int32_t max_level;
  int32_t level;
  int32_t written;
  const char *line;  // expected output, stamp masked; empty when filtered
};

TEST_F(logger, FiltersByMaximumLevelAndTagsEachLevel) {
  constexpr level_case cases[] = {
      {30, 90, 0, ""},
      {30, 50, 0, ""},
      {30, 30, 1, "<ts> WARN f.cpp: m 7\n"},
      {30, 20, 1, "<ts> ERROR f.cpp: m 7\n"},
      {99, 50, 1, "<ts> INFO f.cpp: m 7\n"},
      {99, 90, 1, "<ts> DEBUG f.cpp: m 7\n"},
      {99, 40, 1, "<ts> 40 f.cpp: m 7\n"},
      {99, 99, 1, "<ts> 99 f.cpp: m 7\n"},
      {99, 100, 0, ""},
      {-5, -6, 1, "<ts> -6 f.cpp: m 7\n"},
      {-5, 0, 0, ""},
  };
  for (const level_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_level << " level " << c.level);
    EXPECT_EQ(log_init(c.max_level), 0);
    stderr_capture capture;
    EXPECT_EQ(log_message(c.level, "f.cpp", "m %d\n", 7), c.written);
    EXPECT_EQ(capture.text(), c.line);
  }
}

// ctest runs every test in a process of its own, so this sees the level at program start.
TEST(logger_start, MaximumLevelIsDebug) {
  stderr_capture capture;
  EXPECT_EQ(log_message(90, "f", "x\n"), 1);
  EXPECT_EQ(log_message(91, "f", "y\n"), 0);
  EXPECT_EQ(capture.text(), "<ts> DEBUG f: x\n");
}

std::string stamp_at(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S ", &local);
  return text;
}

TEST_F(logger, StampIsLocalTimeInTheRuntimeZone) {
  // Five and a half hours east of UTC: a wrong zone or a UTC stamp shows in the hour field.
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  const time_t before = time(nullptr);
  testing::internal::CaptureStderr();
  log_message(LOG_INFO, "common.cpp", "hello %s\n", "world");
  const std::string line = testing::internal::GetCapturedStderr();
  const time_t after = time(nullptr);

  std::string expected_before = stamp_at(before) + "INFO common.cpp: hello world\n";
  std::string expected_after = stamp_at(after) + "INFO common.cpp: hello world\n";
  EXPECT_TRUE(line == expected_before || line == expected_after) << line;
  unsetenv("TZ");
  tzset();
}

TEST_F(logger, FlushesStandardOutputBeforeTheLine) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    setvbuf(stdout, nullptr, _IOFBF, 4096);  // a pipe: fully buffered, as in a log file
    setvbuf(stderr, nullptr, _IOFBF, 4096);
    fputs("out ", stdout);
    log_message(LOG_ERROR, "f", "err\n");
    fputs("after", stdout);
    _exit(0);  // no exit-time flush: what was not flushed is lost
  }
  close(pipe_fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(mask_time_stamps(seen), "out <ts> ERROR f: err\n");
}

TEST(logger_levels, MapsToUsbLibraryLevels) {
  constexpr std::pair<int32_t, int32_t> cases[] = {
      {20, 1}, {30, 2}, {50, 3}, {90, 4}, {99, 2}, {0, 2}, {40, 2}, {-1, 2}};
  for (const auto &[level, usb] : cases) EXPECT_EQ(log_to_usb_level(level), usb) << level;
}

TEST(logger_levels, BaseNameOfSourcePath) {
  static_assert(std::string_view(corvek_base_name("/work/src/common.cpp")) == "common.cpp");
  static_assert(std::string_view(corvek_base_name("src\\corvek-lib\\sg.cpp")) == "sg.cpp");
  static_assert(std::string_view(corvek_base_name("a\\b/c.cpp")) == "c.cpp");
  static_assert(std::string_view(corvek_base_name("a/b\\c.cpp")) == "b\\c.cpp");
  static_assert(std::string_view(corvek_base_name("plain.cpp")) == "plain.cpp");
  static_assert(std::string_view(corvek_base_name("dir/")).empty());
  SUCCEED();
}

}  // namespace
