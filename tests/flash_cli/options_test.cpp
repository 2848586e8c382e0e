// SPDX-License-Identifier: MIT
// The flash command-line parser: options, command words, argument layouts, messages on stderr,
// and robustness against arbitrary words.
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child.h"

namespace {

// Checks parse_flash_options against a table of word lists, then against a null argv, the version
// option and random words. Word lists hold no program name: their first word is already an option
// or a command. A table row becomes an argv of borrowed C strings, and the parser's return code
// and its exact stderr text are compared with the row. For an accepted row, the row's function
// edits a fresh reset record, and the result is compared field by field with what the parser
// filled in. The version option ends the process, so it runs in a child and is kept out of the
// random lists.
std::string invalid(const std::string &what) {
  return "*** Error: Invalid value for " + what + "\n";
}
// In the rows below a wrong number of words gives this message, while a word that does not convert
// gives the invalid-value one: "read f 1" lacks a word, "read f 0x8 sometext" has a bad size.
std::string usage(const std::string &u) {
  return "*** Error: Expected args for this command: " + u + "\n";
}
// Comes before the invalid-value line, so such a row expects two lines: 0x100000000 as an address
// gives this one and then the one for addr. Must stay above PARSE_CASES, which copies it during
// initialization.
const std::string TOO_BIG =
    "*** Error: Integer greater than UINT32_MAX, cannot convert to int32_t\n";

using edit_fn = void (*)(flash_options &);

// A row's function is a plain function pointer, so its lambda cannot capture anything; file names
// in it are string literals, which outlive the comparison.
struct parse_case {
  std::vector<std::string> words;
  int32_t rc;
  std::string err;  // everything the parser writes to stderr
  edit_fn expect;   // the fields that differ from the reset record; null when refused
};

// Whatever a row's function leaves alone is expected to have these values, so a field that wrongly
// changes fails the row too.
flash_options reset_record() {
  flash_options o{};
  o.log_level = 50;
  return o;
}

// Takes the whole array, not the text up to the first zero, so that stale bytes behind the
// terminator count as a difference.
std::string serial_bytes(const flash_options &o) { return std::string(o.serial, sizeof o.serial); }

// Compares by field because a memcmp would also see padding bytes and the file name's address. A
// field added to flash_options goes unchecked until it is added here.
void expect_same(const flash_options &got, const flash_options &want, const std::string &label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(got.command, want.command);
  EXPECT_EQ(serial_bytes(got), serial_bytes(want));
  // The wanted name is a literal and the parsed one points into the words, so only the text can
  // match. Both must be null or neither.
  EXPECT_EQ(got.filename == nullptr, want.filename == nullptr);
  if (got.filename != nullptr && want.filename != nullptr) {
    EXPECT_STREQ(got.filename, want.filename);
  }
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.reset, want.reset);
  EXPECT_EQ(got.log_level, want.log_level);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.area, want.area);
  EXPECT_EQ(got.val, want.val);
  EXPECT_EQ(got.flash_size, want.flash_size);
  EXPECT_EQ(got.opt, want.opt);
  EXPECT_EQ(got.freq, want.freq);
  EXPECT_EQ(got.connect, want.connect);
}

// The brackets keep empty words and blanks visible in a failure: "erase" followed by an empty word
// reads [erase][].
std::string joined(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words) s += "[" + w + "]";
  return s;
}

// The pointers borrow from the strings: the vector passed in must outlive the result and stay
// unchanged. No null pointer is added at the end, so the count alone tells the parser where to
// stop.
std::vector<const char *> pointers(const std::vector<std::string> &words) {
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  return argv;
}

// The longest serial that fits; rows add one character to cross the limit. Defined before
// PARSE_CASES because both are built at startup in order of definition, and the table would
// otherwise read a string not yet constructed.
const std::string SERIAL24 = "ABCEFF544851717867216044";

// A refused row with an empty message is a check too: the parser has to stay silent there.
const std::vector<parse_case> PARSE_CASES = {
    // no command
    {{}, -1, "", nullptr},
    {{""}, -1, "", nullptr},
    {{"--debug"}, -1, "", nullptr},
    {{"--bogus", "erase"}, -1, "", nullptr},
    {{"--flash", "1M", "erase"}, -1, "", nullptr},  // "--flash" has only the "=" form
    {{"--bogus", "--version"}, -1, "", nullptr},    // the option phase ended at --bogus
    // erase and reset
    {{"erase"}, 0, "", [](flash_options &o) { o.command = CMD_ERASE; }},
    {{"erase", "sometext"}, -1, "", nullptr},
    {{"erase", ""}, -1, "", nullptr},
    {{"erase", "--debug"}, -1, "", nullptr},  // no options after the command word
    {{"erase", "read"}, -1, "", nullptr},
    {{"reset", "reset"}, -1, "", nullptr},
    {{"reset", "a", "--debug", "--version"},
     0,
     "",
     [](flash_options &o) { o.command = CMD_RESET; }},
    // flags and connect modes; the last occurrence counts
    {{"--opt", "--hot-plug", "erase"},
     0,
     "",
     [](flash_options &o) {
       // Only opt differs, since --hot-plug selects the connect mode that the reset record already
       // has.
       o.command = CMD_ERASE;
       o.opt = 1;
     }},
    {{"--connect-under-reset", "erase"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_ERASE;
       o.connect = CONNECT_UNDER_RESET;
     }},
    {{"--connect-under-reset", "--hot-plug", "erase"},
     0,
     "",
     [](flash_options &o) { o.command = CMD_ERASE; }},
    // serial
    {{"--serial", "--debug", "erase"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_ERASE;
       // The word after --serial is its value even if it looks like an option, so the log level
       // stays at 50.
       std::strcpy(o.serial, "--debug");
     }},
    {{"--serial", "--version", "erase"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_ERASE;
       // As a serial this word must not act as the option, which would end the whole test process.
       std::strcpy(o.serial, "--version");
     }},
    {{"--serial=" + SERIAL24, "--serial", "XY", "erase"},
     0,
     "",  // no bytes left from the first
     [](flash_options &o) {
       o.command = CMD_ERASE;
       // The first serial filled 24 characters, so the 22 behind XY have to be zero again.
       std::strcpy(o.serial, "XY");
     }},
    {{"--serial=", "erase"}, 0, "", [](flash_options &o) { o.command = CMD_ERASE; }},
    {{"--serial", "", "erase"}, 0, "", [](flash_options &o) { o.command = CMD_ERASE; }},
    {{"--serial", SERIAL24 + "7", "erase"}, -1, "", nullptr},  // 25 characters do not fit
    {{"--serial=" + SERIAL24 + "7", "erase"}, -1, "", nullptr},
    {{"--serial"}, -1, "", nullptr},
    // frequency
    {{"--freq", "5M", "erase"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_ERASE;
       // Stored in thousands: 5M becomes 5 * 1000. The refused 4294968M would become 4294968000,
       // above UINT32_MAX (4294967295).
       o.freq = 5000;
     }},
    {{"--freq=", "erase"}, 0, "", [](flash_options &o) { o.command = CMD_ERASE; }},
    {{"--freq", "5K", "erase"}, -1, "", nullptr},
    {{"--freq=5m", "erase"}, -1, "", nullptr},
    {{"--freq", "-5", "erase"}, -1, "", nullptr},
    {{"--freq", "4294968M", "erase"}, -1, "", nullptr},
    {{"--freq"}, -1, "", nullptr},
    // format
    {{"--format", "ihex", "--format", "binary", "write", "a", "1"},
     0,
     "",
     [](flash_options &o) {
       // The last format counts: with ihex the format field would differ, and a write would not
       // take the address 1.
       o.command = CMD_WRITE;
       o.filename = "a";
       o.addr = 1;
     }},
    {{"--format=", "write", "a"}, -1, invalid("format"), nullptr},
    {{"--format", "IHEX", "write", "a"}, -1, invalid("format"), nullptr},
    {{"--format"}, -1, "", nullptr},
    // flash size
    {{"--flash=1M", "erase"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_ERASE;
       // M is 1024 * 1024 here, not the 1000 thousands of a frequency. The refused 4096M is
       // 4294967296, one more than UINT32_MAX.
       o.flash_size = 1048576;
     }},
    {{"--flash=", "erase"}, 0, "", [](flash_options &o) { o.command = CMD_ERASE; }},
    {{"--flash=zz", "erase"}, -1, invalid("--flash"), nullptr},
    {{"--flash=4096M", "erase"}, -1, TOO_BIG + invalid("--flash"), nullptr},
    // area
    {{"--area=bogus", "erase"}, -1, "", nullptr},
    {{"--area=", "erase"}, -1, "", nullptr},
    {{"--area"}, -1, "", nullptr},
    {{"--area=system", "read", "f", "1", "2"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_READ;
       o.area = AREA_SYSTEM;
       o.filename = "f";
       o.addr = 1;
       o.size = 2;
     }},
    {{"--area", "otp", "read", "f", "1", "2"},
     -1,
     invalid("TODO: otp not implemented yet"),
     nullptr},
    {{"--area=otp", "write", "f", "0x8"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_WRITE;
       // This area is refused for a read but accepted for a write, with the path and address of a
       // main-area write.
       o.area = AREA_OTP;
       o.filename = "f";
       o.addr = 8;
     }},
    // reads and writes of the main area
    {{"read", "f", "1"}, -1, usage("read <path> <addr> <size>"), nullptr},
    {{"read", "f", "0x8", "sometext"}, -1, invalid("size"), nullptr},
    {{"read", "f", "0x100000000", "1"}, -1, TOO_BIG + invalid("addr"), nullptr},
    {{"write", "f", "1", "2"}, -1, usage("write <path> <addr>"), nullptr},
    {{"write", "f", ""},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_WRITE;
       // An empty word converts to 0 without a message, so addr keeps its reset value.
       o.filename = "f";
     }},
    // option bytes and control registers
    {{"--area=option", "read"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_READ;
       // Path and size are both optional here; without them filename stays null.
       o.area = AREA_OPTION;
     }},
    {{"--area=option", "read", "f.bin", "0x10"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_READ;
       o.area = AREA_OPTION;
       o.filename = "f.bin";
       // The second word is a size, not an address as in the main area: 0x10 goes to size and addr
       // stays 0.
       o.size = 16;
     }},
    {{"--area=option", "read", "a", "b", "c"},
     -1,
     usage("option bytes read: [path] [size]"),
     nullptr},
    {{"--area", "option", "read", "f", "zz"},
     -1,
     invalid("option bytes read: invalid size"),
     nullptr},
    {{"--area=option_boot_add", "read", "x"}, -1, usage("option bytes boot_add read"), nullptr},
    {{"--area=optcr", "read"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_READ;
       o.area = AREA_OPTCR;
     }},
    {{"--area=optcr", "read", "x"}, -1, usage("option control register read"), nullptr},
    {{"--area=optcr1", "read", "x"}, -1, usage("option control register 1 read"), nullptr},
    {{"--area", "optcr", "write", "0x1000"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_WRITE;
       o.area = AREA_OPTCR;
       // A register write takes its value from the command line, so no file name is set: 0x1000 is
       // 4096.
       o.val = 4096;
     }},
    {{"--area", "optcr1", "write"}, -1, usage("option control register 1 write <value>"), nullptr},
    {{"--area", "option", "write", "1", "2"}, -1, usage("option byte write <value>"), nullptr},
    {{"--area", "option_boot_add", "write"},
     -1,
     usage("option bytes boot_add write <value>"),
     nullptr},
    {{"--area", "optcr", "write"}, -1, usage("option control register write <value>"), nullptr},
    {{"--area", "optcr", "write", "a"}, -1, invalid("val"), nullptr},
    {{"--area", "option", "write", "0x100000000"}, -1, TOO_BIG + invalid("val"), nullptr},
    {{"--area=option", "--format=ihex", "write", "7"},
     0,
     "",
     [](flash_options &o) {
       o.command = CMD_WRITE;
       o.area = AREA_OPTION;
       o.format = FORMAT_IHEX;
       // The format is recorded but does not change the layout: the word is still a value, where
       // the main area would take a path.
       o.val = 7;
     }},
};

TEST(parse_flash_options, Cases) {
  for (const parse_case &c : PARSE_CASES) {
    const std::string label = joined(c.words);
    const std::vector<const char *> argv = pointers(c.words);
    flash_options got;
    std::memset(&got, 0x5A, sizeof got);  // the parser must reset every field itself
    // GoogleTest allows one stderr capture at a time, so it is closed before the ASSERT below can
    // leave the test.
    testing::internal::CaptureStderr();
    const int32_t rc = parse_flash_options(&got, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << label;
    // A wrong return code makes the record meaningless, so this ends the test, and later rows do
    // not run.
    ASSERT_EQ(rc, c.rc) << label;
    // For a refused row the contents of the record are left unchecked.
    if (c.expect == nullptr) continue;
    flash_options want = reset_record();
    c.expect(want);
    expect_same(got, want, label);
    if (got.filename != nullptr) {  // not copied: it is one of the words
      // std::find compares addresses here, not text, so a copy of the word would fail. The file
      // name therefore lives only as long as the caller's words.
      EXPECT_NE(std::find(argv.begin(), argv.end(), got.filename), argv.end()) << label;
    }
  }
}

// A count of zero or less has to be refused before argv is touched. With zero, the record must
// still come back reset although the answer is -1.
TEST(parse_flash_options, NullArgvWithNoWords) {
  flash_options got;
  EXPECT_EQ(parse_flash_options(&got, 0, nullptr), -1);
  expect_same(got, reset_record(), "argc 0");
  EXPECT_EQ(parse_flash_options(&got, -3, nullptr), -1);
}

int print_version_and_continue() {
  const char *argv[] = {"--debug", "--version", "erase"};
  flash_options o;
  (void)parse_flash_options(&o, 3, argv);
  // Differs from the expected status 0, so a parser that returns is told apart from one that
  // exits.
  return 3;  // not reached when the parser ends the process
}

TEST(parse_flash_options, VersionPrintsAndExitsWithZero) {
  const child_result r = run_in_child(print_version_and_continue);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "v1.7.0\n");
  EXPECT_EQ(r.err, "");
}

// Arbitrary word lists, from the vocabulary and from random bytes: the parser answers 0 or -1,
// never overruns (checked under ASan), and leaves serial zero-terminated and zero-padded.
TEST(parse_flash_options, ArbitraryWordsStayInBounds) {
  // Real words take the lists past the first option, where random bytes alone would rarely get.
  // --version is absent because it would end the test process.
  const std::vector<std::string> vocabulary = {"--debug",
                                               "--opt",
                                               "--reset",
                                               "--serial",
                                               "--serial=",
                                               "--area",
                                               "--area=option",
                                               "--freq",
                                               "--freq=5M",
                                               "--format",
                                               "--format=ihex",
                                               "--flash=",
                                               "--flash=1k",
                                               "--connect-under-reset",
                                               "--hot-plug",
                                               "erase",
                                               "read",
                                               "write",
                                               "reset",
                                               "option",
                                               "optcr",
                                               "otp",
                                               "ihex",
                                               "binary",
                                               "0x10",
                                               "-1",
                                               "1M",
                                               "",
                                               " ",
                                               SERIAL24,
                                               SERIAL24 + "x"};
  // The fixed seed gives the same lists in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string first_fault;
  // Keeps the messages of up to 20000 parses out of the test log; the text is dropped after the
  // loop.
  testing::internal::CaptureStderr();
  for (int iteration = 0; iteration < 20000 && first_fault.empty(); ++iteration) {
    std::vector<std::string> words(rng() % 40);
    for (std::string &w : words) {
      // About two words in three come from the vocabulary, the rest are 0 to 39 random bytes.
      if (rng() % 3 != 0) {
        w = vocabulary[rng() % vocabulary.size()];
        continue;
      }
      w.resize(rng() % 40);
      // Gives 1 to 255, never 0, which would cut the word short once it is passed as a C string.
      for (char &ch : w) ch = static_cast<char>(1 + rng() % 255);
      if (w == "--version") w.clear();
    }
    const std::vector<const char *> argv = pointers(words);
    flash_options got;
    const int32_t rc = parse_flash_options(&got, static_cast<int>(argv.size()), argv.data());
    // Bounded by the array: without a terminator len equals its size, and the check below fails
    // without reading beyond it.
    const size_t len = strnlen(got.serial, sizeof got.serial);
    const bool padded =
        len < sizeof got.serial &&
        std::all_of(got.serial + len, std::end(got.serial), [](char ch) { return ch == 0; });
    if ((rc != 0 && rc != -1) || !padded) first_fault = joined(words);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(first_fault, "");
}

}  // namespace
