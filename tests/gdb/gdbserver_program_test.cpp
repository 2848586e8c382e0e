// SPDX-License-Identifier: MIT
// corvek-gdbserver as a program: its command line, and sessions over real sockets under the
// emulated adapter: dropped clients, detach and reconnection, a stream of junk, loads over
// flash boundaries, reads where the chip has nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
  EXPECT_NE(other.err.find("no v1 adapter with serial number CV1OTHER; attached: CV1TEST42"),
            std::string::npos)
      << other.err;
}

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

class gdbserver_session : public ::testing::Test {
 protected:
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
  // One client at a time: a second one is told why and turned away, the first goes on.
  const int second = connect_local(server.port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(ask(second, "qSupported"), "+" + frame("E.a debugger is already connected"));
  EXPECT_EQ(read_until(second, "never", 1000), "");  // closed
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

// Loads as the client sends them, on chips whose flash the image crosses from one kind of
// erase unit into another or from one bank into the next: the erase of whole units over the
// boundary, the data in packets of the announced size, then done; the emulated flash holds
// the image byte for byte and nothing else. A refused erase is logged with its reason.
TEST(gdbserver_program, LoadsAcrossFlashRegionsAndBanks) {
  const struct {
    std::vector<std::string> chip;
    uint32_t erase_start, erase_len;  // units of the map that cover the image
    uint32_t start, size;             // the image
    const char *bad_erase;            // ends inside an erase unit
  } cases[] = {
      // 16 KiB sectors, then the 64 KiB one: an image of over 64 KiB.
      {{"--chip", "413", "--core", "m4"},
       0x08000000,
       0x20000,
       0x08000000,
       70000,
       "vFlashErase:0800c000,8000"},
      // 2 KiB pages of two banks, the second from 0x08080000.
      {{"--chip", "430", "--core", "m3", "--flash-kib", "1024"},
       0x0807f800,
       0x1000,
       0x0807f802,
       0xffa,
       "vFlashErase:0807f800,900"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip[1]);
    char dir[] = "/tmp/corvek-gdb-load-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image_path = std::string(dir) + "/flash.img";
    std::vector<std::string> emu = {"--flash-timing", "instant", "--flash-image", image_path};
    emu.insert(emu.end(), c.chip.begin(), c.chip.end());
    server_process server(emu, {});
    ASSERT_TRUE(server.ok()) << server.log();
    const int fd = connect_local(server.port());
    ASSERT_GE(fd, 0);

    std::string image(c.size, '\0');
    for (uint32_t i = 0; i < c.size; ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    EXPECT_EQ(ask(fd, c.bad_erase), "+" + frame("E02"));
    char packet[64];
    snprintf(packet, sizeof packet, "vFlashErase:%08x,%x", c.erase_start, c.erase_len);
    EXPECT_EQ(ask(fd, packet), "+" + frame("OK"));
    constexpr uint32_t CHUNK = 0x3000;  // escapes may double a byte of the packet's body
    for (uint32_t at = 0; at < c.size; at += CHUNK) {
      snprintf(packet, sizeof packet, "vFlashWrite:%x:", c.start + at);
      ASSERT_EQ(ask(fd, packet + image.substr(at, CHUNK)), "+" + frame("OK")) << at;
    }
    EXPECT_EQ(ask(fd, "vFlashDone"), "+" + frame("OK"));
    EXPECT_EQ(ask(fd, "D"), "+" + frame("OK"));
    close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_NE(server.log().find("is inside an erase unit, not at its end"), std::string::npos)
        << server.log();

    std::ifstream in(image_path, std::ios::binary);
    std::stringstream flash;
    flash << in.rdbuf();
    const std::string all = flash.str();
    const size_t offset = c.start - 0x08000000;
    ASSERT_GE(all.size(), offset + c.size);
    EXPECT_TRUE(all.substr(offset, c.size) == image) << "the flash differs from the image";
    EXPECT_EQ(all.find_first_not_of('\xff'), offset);
    EXPECT_EQ(all.find_first_not_of('\xff', offset + c.size), std::string::npos);
    unlink(image_path.c_str());
    rmdir(dir);
  }
}

// What the chip has nothing behind answers an error, not zeros: past the end of SRAM (20 KiB
// on this chip) and of flash, and the external memory area; the peripherals answer.
TEST_F(gdbserver_session, ReadsOutsideTheChipsMemoriesAreErrors) {
  ASSERT_TRUE(server.ok()) << server.log();
  const int fd = connect_local(server.port());
  ASSERT_GE(fd, 0);
  for (const char *packet : {"m20005000,4", "m20004ffe,4", "m08020000,4", "m60000000,4"}) {
    EXPECT_EQ(ask(fd, packet), "+" + frame("E02")) << packet;
  }
  EXPECT_EQ(ask(fd, "m20004ffc,4").size(), 2 + 8 + 3);  // "+$", eight hex digits, "#cs"
  EXPECT_EQ(ask(fd, "m40021000,4").size(), 2 + 8 + 3);  // "+$", eight hex digits, "#cs"
  EXPECT_EQ(ask(fd, "D"), "+" + frame("OK"));
  close(fd);
  EXPECT_EQ(server.stop(), 0);
}

// A client that stops reading holds the server only for the send time limit, and SIGTERM ends
// the server also while a send to it waits; an idle client is dropped after --idle-timeout,
// and one that keeps a packet unfinished (a byte now and then) after the packet limit.
// Meanwhile a second client is told why it is not served, and after the first is dropped the
// next one is served.
TEST(gdbserver_limits, NonReadingAndIdleClientsLetOthersIn) {
  using clock = std::chrono::steady_clock;
  struct limit_case {
    const char *name;
    bool reads;  // false: floods the server with memory reads and reads none of the replies
    const char *dropped;
    const char *half_packet = nullptr;  // sent and left unfinished
    // The flooding client sends nothing once its flood is in, and a slow server (a sanitizer
    // build on two busy cores) may take over a second to answer enough of it to fill the
    // socket buffers: only the send limit may drop it.
    const char *idle_timeout = "1";
  };
  const limit_case cases[] = {
      {"non_reading", false, "the client took none of a reply for 10000 ms: dropped", nullptr, "0"},
      {"idle", true, "the client sent nothing for 1 s: dropped"},
      {"half_packet", true, "the client left a packet unfinished for 10000 ms: dropped",
       "$m20000000,"},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.name);
    server_process server({}, {"--idle-timeout", c.idle_timeout});
    ASSERT_TRUE(server.ok()) << server.log();
    const int first = connect_local(server.port());
    ASSERT_GE(first, 0);
    EXPECT_EQ(ask(first, "qAttached"), "+" + frame("1"));
    if (!c.reads) {
      const int small = 4096;
      (void)setsockopt(first, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string flood;
      for (int i = 0; i < 64; ++i) flood += frame("m20000000,800");
      for (int i = 0; i < 40; ++i) (void)send(first, flood.data(), flood.size(), MSG_DONTWAIT);
    }
    if (c.half_packet != nullptr) {
      // Bytes keep coming, so the idle time-out does not end it: one every half second.
      ASSERT_TRUE(send_text(first, c.half_packet));
    }
    const int second = connect_local(server.port());
    ASSERT_GE(second, 0);
    EXPECT_EQ(ask(second, "qSupported"), "+" + frame("E.a debugger is already connected"));
    close(second);

    const auto begin = clock::now();
    std::string log;
    int ticks = 0;
    while (log.find(c.dropped) == std::string::npos &&
           clock::now() - begin < std::chrono::seconds(40)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.half_packet != nullptr && ++ticks % 10 == 0) (void)send_text(first, "0");
      log = server.log();
    }
    EXPECT_NE(log.find(c.dropped), std::string::npos) << log;
    const int next = connect_local(server.port());
    ASSERT_GE(next, 0);
    EXPECT_EQ(ask(next, "qAttached"), "+" + frame("1"));
    close(next);
    close(first);
    EXPECT_EQ(server.stop(), 0);
  }

  // SIGTERM while the server waits to send to a client that reads nothing.
  server_process server({}, {});
  ASSERT_TRUE(server.ok()) << server.log();
  const int stuck = connect_local(server.port());
  ASSERT_GE(stuck, 0);
  std::string flood;
  for (int i = 0; i < 64; ++i) flood += frame("m20000000,800");
  for (int i = 0; i < 40; ++i) (void)send(stuck, flood.data(), flood.size(), MSG_DONTWAIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto begin = clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(clock::now() - begin, std::chrono::seconds(3));
  close(stuck);
}

}  // namespace
