// SPDX-License-Identifier: MIT
// The built flash-opts-check run as a process: its stdout byte for byte, the parser's messages
// on stderr and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

// Runs the built program in a child process, once without arguments and once with some, and
// compares both output streams and the exit status with fixed texts. Each stdout line holds a
// case's return code in parentheses and then its words, so a refused case is still an [OK] line
// when the refusal is expected.
constexpr const char *EXPECTED_OUT =
    "[OK] (-1) \n"
    "[OK] (0) --debug --reset read test.bin 0x80000000 0x1000\n"
    "[OK] (0) --debug --reset write test.bin 0x80000000\n"
    "[OK] (0) --debug --freq 5k --reset write test.bin 0x80000000\n"
    "[OK] (0) --debug --freq 15k --reset write test.bin 0x80000000\n"
    "[OK] (0) --debug --freq=5k --reset write test.bin 0x80000000\n"
    "[OK] (0) --debug --reset read test.bin 0x80000000 1000\n"
    "[OK] (0) --debug --reset read test.bin 0x80000000 1k\n"
    "[OK] (0) --debug --reset read test.bin 0x80000000 1M\n"
    "[OK] (0) --debug --reset write test.bin 0x80000000\n"
    "[OK] (0) erase\n"
    "[OK] (0) --debug --reset --format=ihex write test.hex\n"
    "[OK] (-1) --debug --reset --format=binary write test.hex\n"
    "[OK] (-1) --debug --reset --format=ihex write test.hex 0x80000000\n"
    "[OK] (-1) --debug --reset write test.hex sometext\n"
    "[OK] (-1) --serial ABCEFF544851717867216044 erase sometext\n"
    "[OK] (0) --serial ABCEFF544851717867216044 erase\n"
    "[OK] (0) --serial=ABCEFF544851717867216044 erase\n";

// Five cases return -1 but only three write a message, in case order: binary without an address,
// ihex with one, and "sometext" as an address. The empty list and "erase sometext" are refused
// silently.
constexpr const char *EXPECTED_ERR =
    "*** Error: Expected args for this command: write <path> <addr>\n"
    "*** Error: Expected args for this command: write <path>\n"
    "*** Error: Invalid value for addr\n";

TEST(flash_opts_check_program, AllCasesMatch) {
  // The parser would answer --version by printing and exiting, so equal output shows that the
  // program does not parse its own arguments.
  const std::vector<std::vector<std::string>> arg_lists = {{}, {"--version", "x", ""}};
  for (const std::vector<std::string> &args : arg_lists) {  // arguments are ignored
    const child_result r = run_program(FLASH_OPTS_CHECK_PATH, args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, EXPECTED_OUT);
    EXPECT_EQ(r.err, EXPECTED_ERR);
  }
}

}  // namespace
