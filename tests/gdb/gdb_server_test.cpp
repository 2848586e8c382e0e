// SPDX-License-Identifier: MIT
// The GDB server's handlers on byte strings against a fake target: what each packet answers,
// what it does to the target, and that bad input gets an error or nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_target.h"
#include "gdb_server.h"

namespace {

std::string frame(std::string_view body) {
  std::string out;
  rsp_frame(body, out);
  return out;
}

std::string hex_text(std::string_view text) {
  std::string out;
  rsp_append_hex(out, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  return out;
}

class gdb_server_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto regions = fake_target::regions();
    gdb_server_init(&server, &fake_target::ops, &target, regions);
    ASSERT_EQ(gdb_server_connect(&server), 0);
  }

  std::string feed(std::string_view bytes) {
    std::string out;
    gdb_server_feed(&server, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, out);
    return out;
  }

  // Sends one packet; returns the reply's body (after the ack), or the raw bytes when the
  // answer is not one acknowledged packet.
  std::string ask(std::string_view body) {
    const std::string out = feed(frame(body));
    if (out.size() < 5 || out.substr(0, 2) != "+$" || out[out.size() - 3] != '#') return out;
    return out.substr(2, out.size() - 5);
  }

  fake_target target;
  gdb_server server;
};

TEST_F(gdb_server_test, AcknowledgesAndNegotiates) {
  const std::string supported = ask("qSupported:multiprocess+;swbreak+");
  EXPECT_NE(supported.find("PacketSize=10000"), std::string::npos) << supported;
  EXPECT_NE(supported.find("qXfer:memory-map:read+"), std::string::npos);
  EXPECT_EQ(feed("$g#68"), "-");           // bad checksum: asked again
  EXPECT_EQ(feed("-"), frame(supported));  // a nack repeats the last reply
  EXPECT_EQ(ask("vMustReplyEmpty"), "");   // unknown packets: empty reply
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("Hg0"), "OK");

  EXPECT_EQ(ask("QStartNoAckMode"), "OK");  // still acknowledged itself
  EXPECT_EQ(feed(frame("qC")), frame("QC1"));
  EXPECT_EQ(feed("$g#68"), "");  // no acks, no nacks
}

TEST_F(gdb_server_test, Registers) {
  for (uint32_t i = 0; i < GDB_REG_COUNT; ++i) target.regs[i] = 0x11111111u * (i % 16) + i;
  target.regs[GDB_REG_PC] = 0x08000131;
  const std::string all = ask("g");
  ASSERT_EQ(all.size(), GDB_REG_COUNT * 8);
  EXPECT_EQ(all.substr(15 * 8, 8), "31010008");
  EXPECT_EQ(ask("pf"), "31010008");
  EXPECT_EQ(ask("P11=44332211"), "OK");
  EXPECT_EQ(target.regs[17], 0x11223344u);  // MSP

  std::string values;
  for (uint32_t i = 0; i < GDB_REG_COUNT; ++i) rsp_append_le32(values, 0x20000000 + i);
  EXPECT_EQ(ask("G" + values), "OK");
  EXPECT_EQ(target.regs[18], 0x20000012u);

  const std::string stop = ask("?");
  EXPECT_EQ(stop.substr(0, 3), "T05");
  EXPECT_NE(stop.find("0d:0d000020;"), std::string::npos) << stop;  // SP
  EXPECT_NE(stop.find("0f:0f000020;"), std::string::npos) << stop;  // PC
}

TEST_F(gdb_server_test, Memory) {
  EXPECT_EQ(ask("M20000010,4:deadbeef"), "OK");
  EXPECT_EQ(ask("m20000010,4"), "deadbeef");
  EXPECT_EQ(ask("m2000000f,3"), "00dead");  // unaligned
  // Binary write with escaped '#', '$', '}' and '*' bytes.
  EXPECT_EQ(ask(std::string("X20000020,4:\x23\x24\x7d\x2a", 16)), "OK");
  EXPECT_EQ(ask("m20000020,4"), "23247d2a");
  EXPECT_EQ(ask("X20000020,0:"), "OK");  // the client's probe for X
  // A long read is cut to what one reply holds.
  EXPECT_EQ(ask("m20000000,fffff").size(), RSP_PACKET_SIZE);
  // Flash is written only through the flash packets.
  EXPECT_EQ(ask("M08000000,2:0000"), "E02");
  EXPECT_EQ(target.flash[0], 0xFF);
}

// Reads answer an error wherever the memory map declares nothing, byte for byte, while a
// read may run on from one region into the next.
TEST_F(gdb_server_test, ReadsOutsideTheMemoryMapAreErrors) {
  const gdb_region map[] = {{GDB_REGION_FLASH, 0x08000000, 0x2000, 0x1000},
                            {GDB_REGION_FLASH, 0x08002000, 0x2000, 0x2000},
                            {GDB_REGION_ROM, 0x1FFFF000, 0x800, 0},
                            {GDB_REGION_RAM, 0x20000000, 0x10000, 0}};
  gdb_server_init(&server, &fake_target::ops, &target, map);
  const struct {
    const char *packet;
    bool answered;
  } cases[] = {
      {"m2000fffc,4", true},  {"m2000fffe,4", false},  // the last word of RAM, and past it
      {"m20010000,1", false}, {"m60000000,4", false}, {"m1ffff7fc,8", false},
      {"m07fffffe,4", false}, {"m08001ffe,4", true},  {"m0800fffc,4", false},
      {"mfffffffc,4", false}, {"m30000000,0", true},  // no bytes: nothing to refuse
  };
  for (const auto &c : cases) {
    const std::string got = ask(c.packet);
    EXPECT_EQ(got != "E02", c.answered) << c.packet << " -> " << got;
  }
}

TEST_F(gdb_server_test, MalformedPacketsGetAnErrorReply) {
  for (const char *packet : {"m",
                             "m20000000",
                             "mzz,4",
                             "m20000000,",
                             "m123456789,4",
                             "mffffffff,2",
                             "M20000000,4:00",
                             "M20000000,2:zzzz",
                             "M20000000,2",
                             "X20000000,4:ab",
                             "p",
                             "p1x",
                             "P1=0102",
                             "P=01020304",
                             "G00",
                             "Z0,zz,2",
                             "Z0,20000000",
                             "z",
                             "vFlashErase:8000000",
                             "qRcmd,7",
                             "qRcmd,zz",
                             "qXfer:features:read:target.xml:0",
                             "vCont",
                             "vCont;x"}) {
    EXPECT_EQ(ask(packet), "E01") << packet;
  }
  EXPECT_EQ(ask("p17"), "E02");  // no register 23
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E02");
}

TEST_F(gdb_server_test, OversizedPacketIsRefusedAndTheSessionGoesOn) {
  const std::string big = "M20000000,8000:" + std::string(RSP_PACKET_SIZE, '0');
  EXPECT_EQ(feed(frame(big)), "+" + frame("E01"));
  EXPECT_EQ(ask("qAttached"), "1");
}

TEST_F(gdb_server_test, ContinueInterruptAndPoll) {
  target.regs[GDB_REG_PC] = 0x08000200;
  EXPECT_EQ(feed(frame("c")), "+");  // no reply while running
  EXPECT_TRUE(gdb_server_running(&server));
  std::string out;
  gdb_server_poll(&server, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(feed("\x03").substr(0, 4), "$T02");  // halted on the spot
  EXPECT_FALSE(gdb_server_running(&server));
  EXPECT_EQ(feed("\x03"), "");  // halted already: nothing to do

  target.polls_until_halt = 2;  // stops on its own, say on a breakpoint
  EXPECT_EQ(feed(frame("vCont;c:1")), "+");
  for (int i = 0; i < 3; ++i) gdb_server_poll(&server, out);
  EXPECT_EQ(out.substr(0, 4), "$T05");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"run", "halt", "run"}));
}

TEST_F(gdb_server_test, StepAndContinueAt) {
  target.regs[GDB_REG_PC] = 0x08000100;
  EXPECT_EQ(ask("s").substr(0, 3), "T05");
  EXPECT_EQ(target.regs[GDB_REG_PC], 0x08000102u);
  EXPECT_EQ(ask("vCont;s:1").substr(0, 3), "T05");
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
  EXPECT_EQ(feed(frame("c08000300")), "+");
  EXPECT_EQ(target.regs[GDB_REG_PC], 0x08000300u);
}

TEST_F(gdb_server_test, BreakpointsPatchRamAndUseHardwareElsewhere) {
  target.ram[0x40] = 0x12;
  target.ram[0x41] = 0x34;
  EXPECT_EQ(ask("Z0,20000040,2"), "OK");
  EXPECT_EQ(target.ram[0x40], 0x00);  // BKPT #0
  EXPECT_EQ(target.ram[0x41], 0xBE);
  EXPECT_EQ(ask("Z0,20000040,2"), "OK");  // twice is once
  EXPECT_EQ(ask("z0,20000040,2"), "OK");
  EXPECT_EQ(target.ram[0x40], 0x12);
  EXPECT_EQ(target.ram[0x41], 0x34);

  EXPECT_EQ(ask("Z0,8000100,2"), "OK");   // flash: the breakpoint unit
  EXPECT_EQ(ask("Z1,20000044,2"), "OK");  // hardware, though in RAM
  EXPECT_EQ(target.ram[0x44], 0x00);
  EXPECT_EQ(ask("z0,8000100,2"), "OK");
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"hw+ 08000100", "hw+ 20000044", "hw- 08000100"}));
  target.calls.clear();
  EXPECT_EQ(ask("Z2,20000000,4"), "OK");
  EXPECT_EQ(ask("Z2,20000000,4"), "OK");  // twice is once
  EXPECT_EQ(ask("Z3,20000010,2"), "OK");
  EXPECT_EQ(ask("Z4,20000020,8"), "E04");  // the target refused it
  EXPECT_EQ(ask("z2,20000000,4"), "OK");
  EXPECT_EQ(ask("z2,20000000,4"), "OK");  // already out
  EXPECT_EQ(ask("Z4,20000030,1"), "OK");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"watch+ 2 20000000 4", "watch+ 3 20000010 2",
                                                    "watch+ 4 20000020 8", "watch- 2 20000000 4",
                                                    "watch+ 4 20000030 1"}));
  // What the client leaves in goes when it does.
  target.calls.clear();
  EXPECT_EQ(ask("Z0,20000048,2"), "OK");
  gdb_server_disconnect(&server);
  EXPECT_EQ(target.ram[0x48], 0x00);
  EXPECT_EQ(target.ram[0x49], 0x00);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"hw- 20000044", "watch- 3 20000010 2",
                                                    "watch- 4 20000030 1"}));
}

// A halt on a watchpoint names it and the address it watches.
TEST_F(gdb_server_test, WatchpointStopsNameTheWatchpoint) {
  const std::pair<uint8_t, const char *> cases[] = {
      {GDB_WATCH_WRITE, "T05watch:20000100;thread:1;"},
      {GDB_WATCH_READ, "T05rwatch:20000100;thread:1;"},
      {GDB_WATCH_ACCESS, "T05awatch:20000100;thread:1;"},
      {0, "T05thread:1;"},
  };
  for (const auto &[kind, head] : cases) {
    target.stop_watch = kind;
    target.stop_watch_addr = 0x20000100;
    target.polls_until_halt = 1;
    EXPECT_EQ(feed(frame("c")), "+");
    std::string out;
    gdb_server_poll(&server, out);
    gdb_server_poll(&server, out);
    EXPECT_EQ(out.substr(0, 1 + strlen(head)), std::string("$") + head) << out;
  }
}

TEST_F(gdb_server_test, BreakpointSlotsAreBounded) {
  for (size_t i = 0; i < GDB_MAX_BREAKPOINTS; ++i) {
    char packet[32];
    snprintf(packet, sizeof packet, "Z0,%zx,2", fake_target::RAM_BASE + 2 * i);
    ASSERT_EQ(ask(packet), "OK");
  }
  EXPECT_EQ(ask("Z0,20003f00,2"), "E04");
}

// The description read in small pieces, as the client does with a short packet size.
TEST_F(gdb_server_test, TargetDescriptionAndMemoryMap) {
  std::string doc;
  for (;;) {
    char range[32];
    snprintf(range, sizeof range, "%zx,40", doc.size());
    const std::string part = ask(std::string("qXfer:features:read:target.xml:") + range);
    ASSERT_FALSE(part.empty());
    doc += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_EQ(doc, gdb_target_xml());
  EXPECT_NE(doc.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_NE(doc.find("name=\"psp\" bitsize=\"32\" regnum=\"18\""), std::string::npos);
  EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,10"), "l");

  const std::string map = ask("qXfer:memory-map:read::0,1000");
  EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x4000\">"
                     "<property name=\"blocksize\">0x400</property></memory>"),
            std::string::npos)
      << map;
  EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/>"),
            std::string::npos);
}

TEST_F(gdb_server_test, FlashLoading) {
  EXPECT_EQ(ask("vFlashErase:08000000,400"), "OK");
  EXPECT_EQ(ask(std::string("vFlashWrite:08000000:\x01\x23\x7d", 24)), "OK");
  EXPECT_EQ(ask("vFlashDone"), "OK");
  EXPECT_EQ(target.flash[1], 0x23);
  EXPECT_EQ(target.flash[2], 0x7d);
  // Nothing outside the flash reaches the target.
  EXPECT_EQ(ask("vFlashErase:08003c00,800"), "E02");
  EXPECT_EQ(ask("vFlashErase:20000000,400"), "E02");
  EXPECT_EQ(ask("vFlashWrite:08003fff:ab"), "E02");
  // An erase covers whole erase units.
  EXPECT_EQ(ask("vFlashErase:08000200,200"), "E02");
  EXPECT_EQ(ask("vFlashErase:08000000,600"), "E02");
  EXPECT_EQ(ask("vFlashErase:08000000,0"), "E02");
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"erase 08000000 400", "write 08000000 3", "done"}));
}

// Sector flash: regions of several erase units, which one load may cross.
TEST_F(gdb_server_test, FlashLoadsMayCrossRegions) {
  const gdb_region sectors[] = {{GDB_REGION_FLASH, 0x08000000, 0x2000, 0x1000},
                                {GDB_REGION_FLASH, 0x08002000, 0x2000, 0x2000},
                                {GDB_REGION_RAM, 0x20000000, 0x4000, 0}};
  gdb_server_init(&server, &fake_target::ops, &target, sectors);
  EXPECT_EQ(ask("vFlashErase:08000000,4000"), "OK");
  EXPECT_EQ(ask("vFlashWrite:08001fff:ab"), "OK");
  EXPECT_EQ(ask("vFlashErase:08000000,4001"), "E02");  // one byte past the flash
  // From the middle of the small units into the large ones: whole units on both sides.
  EXPECT_EQ(ask("vFlashErase:08001000,3000"), "OK");
  EXPECT_EQ(ask("vFlashErase:08001000,2000"), "E02");  // ends inside a large unit
  EXPECT_EQ(ask("vFlashErase:08001800,2800"), "E02");  // starts inside a small one
  EXPECT_EQ(target.flash[0x1fff], 0x61);
  EXPECT_EQ(target.flash[0x2000], 0x62);
}

TEST_F(gdb_server_test, MonitorCommands) {
  struct monitor_case {
    const char *command;
    const char *call;
  } cases[] = {
      {"reset", "reset"}, {"reset halt", "reset halt"}, {"halt", "halt"}, {"help", nullptr}};
  for (const monitor_case &c : cases) {
    target.calls.clear();
    const std::string out = feed(frame("qRcmd," + hex_text(c.command)));
    EXPECT_EQ(out.substr(0, 3), "+$O") << c.command;
    EXPECT_TRUE(out.ends_with(frame("OK"))) << out;
    EXPECT_EQ(target.calls,
              c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
  // An unknown command: a message naming it and the commands, then the empty reply.
  target.calls.clear();
  const std::string out = feed(frame("qRcmd," + hex_text("explode")));
  EXPECT_EQ(out.substr(0, 3), "+$O") << out;
  EXPECT_NE(out.find(hex_text("Unknown monitor command 'explode'")), std::string::npos) << out;
  EXPECT_NE(out.find(hex_text("reset halt")), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(frame(""))) << out;
  EXPECT_TRUE(target.calls.empty());
}

TEST_F(gdb_server_test, DetachRunsTheCoreAndEndsTheSession) {
  EXPECT_EQ(ask("Z0,20000040,2"), "OK");
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(server.closed);
  EXPECT_EQ(target.ram[0x41], 0x00);  // the BKPT is gone
  EXPECT_EQ(target.calls.back(), "run");
  EXPECT_EQ(feed(frame("g")), "");            // nothing after the detach
  ASSERT_EQ(gdb_server_connect(&server), 0);  // the next client starts afresh
  EXPECT_FALSE(server.closed);
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(feed(frame("k")), "+");
  EXPECT_TRUE(server.closed);
}

TEST_F(gdb_server_test, TargetFailuresAreErrorReplies) {
  target.fail_all = true;
  for (const char *packet :
       {"g", "p0", "P0=00000000", "m20000000,4", "M20000000,1:00", "Z1,08000000,2", "c", "s"}) {
    const std::string r = ask(packet);
    EXPECT_TRUE(r == "E03" || r == "E04") << packet << " -> " << r;
  }
  EXPECT_EQ(ask("?"), "S05");  // no registers for the stop reply
}

// Random packets, well framed or not: every answer is bounded and the server keeps serving.
TEST_F(gdb_server_test, RandomInputLeavesItServing) {
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789abcdefgmMXpPGZzcsvqQDkH?,:;=#$}*\x03+-";
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) body += alphabet[rng() % alphabet.size()];
    const std::string bytes = rng() % 4 == 0 ? body : frame(body);
    const std::string out = feed(bytes);
    EXPECT_LT(out.size(), 2 * RSP_PACKET_SIZE + 64);
    if (server.closed || gdb_server_running(&server)) {
      target.halted = true;
      ASSERT_EQ(gdb_server_connect(&server), 0);
    }
  }
  feed("#00");  // end whatever packet the noise left open
  EXPECT_EQ(ask("qAttached"), "1");
}

}  // namespace
