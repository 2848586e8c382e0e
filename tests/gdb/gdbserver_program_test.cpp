// SPDX-License-Identifier: MIT
// corvek-gdbserver as a program: its command line, and sessions over real sockets under the
// emulated adapter: dropped clients, detach and reconnection, a stream of junk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "rsp.h"
#include "server_process.h"

namespace {

constexpr int REPLY_TIMEOUT_MS = 5000;

std::string frame(std::string_view body) {
  std::string out;
  rsp_frame(body, out);
  return out;
}

TEST(gdbserver_program, CommandLine) {
  struct cli_case {
    std::vector<std::string> args;
    int status;
    const char *out;  // expected in stdout
    const char *err;  // expected in stderr
  } cases[] = {
      {{"--help"}, 0, "Usage: corvek-gdbserver", ""},
      {{"-h"}, 0, "--connect-under-reset", ""},
      {{"--version"}, 0, "corvek-gdbserver ", ""},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"--port"}, 2, "", "needs an argument"},
      {{"--port", "65536"}, 2, "", "bad port"},
      {{"--port", "-1"}, 2, "", "bad port"},
      {{"--listen", "localhost:1"}, 2, "", "bad listen address"},
      {{"extra"}, 2, "", "unexpected argument"},
  };
  for (const cli_case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const child_result r = run_program(CORVEK_GDBSERVER, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(gdbserver_program, NoAdapterFails) {
  const child_result r = run_program(CORVEK_GDBSERVER, {"--port", "0"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("no usable adapter"), std::string::npos) << r.err;
}

// --serial picks the adapter by its USB serial number; without a match nothing is served.
TEST(gdbserver_program, SerialNumber) {
  server_process matching({"--serial", "CV1TEST42"}, {"--serial", "CV1TEST42"});
  EXPECT_TRUE(matching.ok()) << matching.log();
  EXPECT_EQ(matching.stop(), 0);
  const child_result other = run_program(
      CORVEK_EMULATE,
      {"--serial", "CV1TEST42", "--", CORVEK_GDBSERVER, "--port", "0", "--serial", "CV1OTHER"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_NE(other.err.find("no v1 adapter with the serial number CV1OTHER"), std::string::npos)
      << other.err;
}

class gdbserver_session : public ::testing::Test {
 protected:
  // A packet and its answer, acknowledgements included.
  std::string ask(int fd, std::string_view body) {
    EXPECT_TRUE(send_text(fd, frame(body)));
    std::string got = read_until(fd, "#", REPLY_TIMEOUT_MS);
    while (got.find('#') != std::string::npos && got.size() < got.find('#') + 3) {
      const std::string more = read_until(fd, "#", 200);  // the two checksum digits
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

  server_process server{{}, {}};
};

TEST_F(gdbserver_session, DroppedAndDetachedClientsLeaveItServing) {
  ASSERT_TRUE(server.ok()) << server.log();
  // Gone in the middle of a packet.
  int fd = connect_local(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "$m20000000,"));
  close(fd);

  fd = connect_local(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "qAttached"), "+" + frame("1"));
  // One client at a time: a second one is turned away, the first goes on.
  const int second = connect_local(server.port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(read_until(second, "never", REPLY_TIMEOUT_MS), "");
  close(second);
  EXPECT_EQ(ask(fd, "qAttached"), "+" + frame("1"));
  EXPECT_EQ(ask(fd, "D"), "+" + frame("OK"));
  EXPECT_EQ(read_until(fd, "never", 2000), "");  // the server hangs up
  close(fd);

  fd = connect_local(server.port());
  ASSERT_GE(fd, 0);
  // Junk, then a real question.
  std::mt19937 rng(7);
  std::string junk;
  for (int i = 0; i < 20000; ++i) {
    const auto c = static_cast<char>(rng() % 256);
    junk += c == '$' || c == RSP_INTERRUPT_BYTE ? 'x' : c;  // no packet starts, no halts
  }
  ASSERT_TRUE(send_text(fd, junk));
  EXPECT_EQ(ask(fd, "qAttached"), "+" + frame("1"));
  close(fd);
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
