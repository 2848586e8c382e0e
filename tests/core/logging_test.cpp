// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "corvek.h"
#include "log_capture.h"
#include "logging.h"

namespace {

// Checks what log_message writes and returns for a level, how its stamp follows the time zone, and
// how its output reaches the stream. The maximum level is shared by the whole process: tests on
// this fixture begin with it at 99, while the start-level test stays off the fixture to see the
// untouched value. Where flushing or the number of writes matters, a forked child does the logging
// and the parent reads a pipe or socket until it closes.
class logger : public logged_test {};

struct level_case {
  int32_t max_level;
  int32_t level;
  int32_t written;
  const char *line;  // expected output, stamp masked; empty when filtered
};

// A message passes when its level is not above the maximum: at 30, level 30 is written and 50 is
// not, and at -5 even -6 is written. Levels without a name, such as 40 or 99, are tagged with
// their number.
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
  // One above the starting maximum of 90, so it is dropped. A log_init call before this point
  // would replace the value under test.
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
  // Captured directly, because stderr_capture would mask the very stamp being checked.
  testing::internal::CaptureStderr();
  log_message(LOG_INFO, "common.cpp", "hello %s\n", "world");
  const std::string line = testing::internal::GetCapturedStderr();
  // The second may change during the call, so a stamp from either side of it is accepted.
  const time_t after = time(nullptr);

  std::string expected_before = stamp_at(before) + "INFO common.cpp: hello world\n";
  std::string expected_after = stamp_at(after) + "INFO common.cpp: hello world\n";
  EXPECT_TRUE(line == expected_before || line == expected_after) << line;
  unsetenv("TZ");
  tzset();
}

// Both streams of the child end in one pipe, so the byte order there is the order of flushing. The
// text "after" is still in the stdout buffer at _exit and must not arrive.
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
  // As long as the parent holds a write end, read never reports the end of the pipe and the loop
  // below would hang.
  close(pipe_fds[1]);
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(mask_time_stamps(seen), "out <ts> ERROR f: err\n");
}

// Runs fn in a child whose stderr is a packet socket: every write(2) arrives as one packet,
// so each packet shows one piece as it reached the stream.
std::vector<std::string> packets_written_by(void (*fn)()) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {"socketpair failed"};
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending text and
  // could write it a second time.
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    fn();
    _exit(0);
  }
  close(fds[1]);
  std::vector<std::string> packets;
  // A packet longer than the buffer would lose its tail, so the buffer is far larger than the
  // longest message here, about 3000 bytes.
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = recv(fds[0], buf.data(), buf.size(), 0)) > 0;) {
    packets.push_back(mask_time_stamps(std::string(buf.data(), size_t(n))));
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return packets;
}

// Builds the expected dump for bytes i * 7 % 256: a count of 3 gives " 00 07 0e" and a newline.
// The test below fills data_buf by the same formula, so the two must change together.
std::string hex_line(size_t count) {
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    char byte[4];
    snprintf(byte, sizeof byte, " %02x", unsigned(i * 7 % 256));
    line += byte;
  }
  return line + "\n";
}

TEST(logger_writes, EachLineAndEachHexDumpReachesTheStreamInOneWrite) {
  const std::vector<std::string> packets = packets_written_by([] {
    log_init(99);
    log_message(LOG_DEBUG, "sg.cpp", "Sending usb m-s cmd: cdblen:%d, rxsize=%d\n", 10, 2);
    log_message(40, "common.cpp", "odd level\n");
    log_message(LOG_WARN, "sg.cpp", "%s\n", std::string(3000, 'x').c_str());  // past the stack
    static corvek handle;
    handle.verbose = 99;
    for (size_t i = 0; i < CORVEK_DATA_BUF_SIZE; ++i) handle.data_buf[i] = uint8_t(i * 7 % 256);
    // Each length yields two packets, the data_len line and then the dump. For 1000 bytes the dump
    // is 3001 characters and must still come as one write.
    for (int32_t len : {6, 1000}) {
      handle.data_len = len;
      corvek_print_data(&handle);
    }
  });
  const std::vector<std::string> expected = {
      "<ts> DEBUG sg.cpp: Sending usb m-s cmd: cdblen:10, rxsize=2\n",
      "<ts> 40 common.cpp: odd level\n",
      "<ts> WARN sg.cpp: " + std::string(3000, 'x') + "\n",
      "<ts> DEBUG common.cpp: data_len = 6 0x6\n",
      hex_line(6),
      "<ts> DEBUG common.cpp: data_len = 1000 0x3e8\n",
      hex_line(1000),
  };
  EXPECT_EQ(packets, expected);
}

// Levels 20, 30, 50 and 90 map to 1 to 4. The other values tried give 2, even 99, which lies above
// debug.
TEST(logger_levels, MapsToUsbLibraryLevels) {
  constexpr std::pair<int32_t, int32_t> cases[] = {{20, 1}, {30, 2}, {50, 3}, {90, 4},
                                                   {99, 2}, {0, 2},  {40, 2}, {-1, 2}};
  for (const auto &[level, usb] : cases) EXPECT_EQ(log_to_usb_level(level), usb) << level;
}

}  // namespace
