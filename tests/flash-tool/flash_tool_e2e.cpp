// SPDX-License-Identifier: MIT
// corvek-flash end to end: the built tool runs as a child of corvek-emulate, whose flash image
// file shows afterwards what the tool did to the chip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child.h"

namespace {

using words = std::vector<std::string>;

// A scratch folder per test, removed with its files.
class flash_tool : public ::testing::Test {
 protected:
  // Gives each test its own folder. If mkdtemp fails, the fatal assertion returns before dir_ is
  // set and the test body is skipped, but TearDown still runs; its rm -rf then gets an empty
  // argument and removes nothing.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X in place; dir_ must be copied from it
    // afterwards.
    char tmpl[] = "/tmp/corvek-flash-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // corvek-emulate EMULATOR_ARGS -- corvek-flash TOOL_ARGS
  static child_result flash(const words &emulator_args, const words &tool_args) {
    // Everything before "--" configures the emulator, everything after it is the command it runs.
    // The result is that of the emulator process, which exits with the command's status, so tests
    // can check the tool's own exit codes through it.
    words args = emulator_args;
    args.push_back("--");
    args.push_back(CORVEK_FLASH);
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    return run_program(CORVEK_EMULATE, args);
  }

  // Runs the tool with no emulator around it, for cases that must end before an adapter is needed.
  static child_result tool(const words &tool_args) { return run_program(CORVEK_FLASH, tool_args); }

  void write_file(const std::string &name, const std::string &content) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool can be started on it. Binary mode keeps the bytes as given.
    std::ofstream(path(name), std::ios::binary) << content;
  }

  bool exists(const std::string &name) const {
    struct stat st {};
    return stat(path(name).c_str(), &st) == 0;
  }

  std::string dir_;
};

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_F(flash_tool, HelpVersionAndUsageErrors) {
  for (const char *help : {"--help", "-h"}) {
    // Help has to win over the option before it: --debug may add nothing to standard error.
    const child_result r = tool({"--debug", help});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(has(r.out, "Usage: corvek-flash")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const child_result v = tool({"--version"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.out, "v1.7.0\n");

  struct usage_case {
    words args;
    bool short_usage;  // the parser stays silent, the tool adds its short usage
  };
  const usage_case cases[] = {
      {{}, true},
      {{"--bogus", "erase"}, true},
      {{"erase", "extra"}, true},
      {{"--area=nowhere", "read", "f", "0", "1"}, true},
      {{"write", "f"}, false},  // the parser names the expected arguments
      {{"read", "f", "0x08000000", "lots"}, false},
  };
  // Exit status 2 is for usage errors, while the other tests expect 1 for refusals and failures.
  // The comparison with short_usage works both ways: where the parser has already printed its own
  // message, the short usage must be absent.
  for (const usage_case &c : cases) {
    const child_result r = tool(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(has(r.err, "Usage: corvek-flash"), c.short_usage) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(flash_tool, RefusesBeforeTouchingTheTarget) {
  // The first record adds up to 0x0E, and 0x0E + 0xF2 = 0x100, so its checksum holds. The second
  // adds up to 0x12 and would need 0xEE; its 0xFF is wrong, hence "bad.hex:2" in the expected
  // message.
  write_file("bad.hex", ":0400000001020304F2\n:0400040001020304FF\n:00000001FF\n");
  write_file("empty.bin", "");
  struct refusal {
    words args;
    const char *message;
  };
  // Order matters in the system area row: its file is empty too, yet the message must be about the
  // area. The last two rows are refused for the value alone, 0xCC in bits 8 to 15 of the optcr
  // word and in the lowest byte of the option word.
  const refusal cases[] = {
      {{"--format=ihex", "write", path("bad.hex")}, "bad.hex:2: bad checksum"},
      {{"write", path("empty.bin"), "0x08000000"}, "is empty"},
      {{"write", path("missing.bin"), "0x08000000"}, "cannot open"},
      {{"--area=system", "write", path("empty.bin"), "0x1ffff000"}, "cannot write the system area"},
      {{"read", path("no/such/dir/out.bin"), "0x08000000", "16"}, "cannot create"},
      {{"--area=optcr", "write", "0x0fffcced"}, "read protection level 2"},
      {{"--area=option", "write", "0x00ff00cc"}, "read protection level 2"},
  };
  for (const refusal &c : cases) {
    // No emulator: the tool must fail on the file alone, before it looks for an adapter.
    const child_result r = tool(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_FALSE(has(r.err, "adapter")) << r.err;
  }
}

TEST_F(flash_tool, SerialNumberPicksTheAdapter) {
  const child_result match = flash({"--serial", "CV1EMU-7"}, {"--serial", "CV1EMU-7", "read",
                                                              path("a.bin"), "0x08000000", "64"});
  EXPECT_EQ(match.exit_status, 0) << match.err;
  EXPECT_TRUE(exists("a.bin"));

  const child_result other = flash(
      {"--serial", "CV1EMU-7"}, {"--serial=CV1EMU-8", "read", path("b.bin"), "0x08000000", "64"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_TRUE(has(other.err, "no v1 adapter with serial number CV1EMU-8")) << other.err;
  // An output path that cannot be created is refused without an adapter, yet a failed adapter
  // lookup must leave no output file behind.
  EXPECT_FALSE(exists("b.bin"));
}

TEST_F(flash_tool, RefusesChipsWithoutAControllerAndRangesOutsideTheFlash) {
  write_file("fw.bin", std::string(256, '\x5a'));
  const child_result l4 = flash({"--chip", "415", "--core", "m4"}, {"erase"});
  EXPECT_EQ(l4.exit_status, 1);
  EXPECT_TRUE(has(l4.err, "not supported on the L4 family")) << l4.err;

  // 256 bytes from 0x0801ff80 end at 0x0802007f, so the first 128 bytes would still fit. The whole
  // range is refused, and no erase may be reported for the part inside.
  const child_result beyond = flash({}, {"write", path("fw.bin"), "0x0801ff80"});
  EXPECT_EQ(beyond.exit_status, 1);
  EXPECT_TRUE(
      has(beyond.err, "0x0801ff80-0x0802007f lies outside the flash at 0x08000000-0x0801ffff"))
      << beyond.err;
  EXPECT_FALSE(has(beyond.err, "erase")) << beyond.err;

  // 0x20 bytes from 0x0801fff0 run 16 bytes past the end of the flash; no shortened file may
  // appear.
  const child_result read_beyond = flash({}, {"read", path("r.bin"), "0x0801fff0", "0x20"});
  EXPECT_EQ(read_beyond.exit_status, 1);
  EXPECT_FALSE(exists("r.bin"));
}

// Several runs of the tool on one emulated chip: the chip keeps its state between them.
child_result session(const words &emulator_args, const std::string &script) {
  // One emulator process spans the whole script, whereas each flash() call starts a fresh chip.
  // Joining commands with && makes the first failure the script's exit status.
  words args = emulator_args;
  args.insert(args.end(), {"--", "/bin/sh", "-c", script});
  return run_program(CORVEK_EMULATE, args);
}

const std::string TOOL = CORVEK_FLASH;

TEST_F(flash_tool, OptionAreas) {
  const words f4 = {"--chip", "413", "--core", "m4", "--flash-timing", "instant"};
  // The write prints nothing to standard output, so the two lines are the reads before and after
  // it. From 0x...ed to 0x...e1 bits 2 and 3 are cleared; bit 0 was written as 0 but reads back as
  // 1, because the register is locked again.
  const child_result r =
      session(f4, TOOL + " --area=optcr read && " + TOOL + " --area=optcr write 0x0fffaae0 && " +
                      TOOL + " --area optcr read");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "0x0fffaaed\n0x0fffaae1\n") << r.err;  // BOR level 0, OPTLOCK set again

  const child_result f1 = flash({"--flash-timing", "instant"}, {"--area=option", "read"});
  EXPECT_EQ(f1.exit_status, 0) << f1.err;
  EXPECT_TRUE(has(f1.out, "0x1ffff800: 0x")) << f1.out;
  EXPECT_EQ(std::count(f1.out.begin(), f1.out.end(), '\n'), 4) << f1.out;

  const child_result no_optcr = flash({}, {"--area=optcr", "read"});
  EXPECT_EQ(no_optcr.exit_status, 1);
  EXPECT_TRUE(has(no_optcr.err, "F0/F1/F3 family has no option control register")) << no_optcr.err;
}

TEST_F(flash_tool, UsbTimeOutMidwayLeavesTheControllerLocked) {
  // The sixth register write (the mass erase's start) gets no answer: one 3 s time-out.
  const std::string trace = path("wire.trace");
  // The fault's op=f2.35 selects the commands that the trace shows as "cb=f2 35". It strikes at
  // the csw stage, so the tool gets no status for that write and still has to lock the controller
  // on its way out.
  const child_result r = flash({"--chip", "413", "--core", "m4", "--flash-timing", "instant",
                                "--fault", "no-answer,op=f2.35,nth=6,stage=csw", "--trace", trace},
                               {"erase"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "cannot write 0x00000204 to the register at 0x40023c10")) << r.err;
  EXPECT_TRUE(has(r.err, "erase failed")) << r.err;
  // The last write to the control register sets LOCK.
  std::ifstream in(trace);
  std::string line, last_cr;
  // Each match replaces the one before, leaving the last write. The address is in the trace low
  // byte first: 10 3c 02 40 is 0x40023c10.
  while (std::getline(in, line)) {
    if (has(line, "cb=f2 35 10 3c 02 40")) last_cr = line;
  }
  // The value is low byte first as well: 00 00 00 80 is 0x80000000, bit 31 alone. Without any
  // matching line last_cr stays empty and the check fails.
  EXPECT_TRUE(has(last_cr, "cb=f2 35 10 3c 02 40 00 00 00 80")) << last_cr;
}

}  // namespace
