// SPDX-License-Identifier: MIT
// flash-opts-check's driver in process: which fields decide a match, the word limit, and the
// failure path with a table that holds wrong cases.
#include "check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Both references pick a table entry by position, so inserting or reordering entries in
// parser_cases changes what the tests below run. The compare rows also need this entry to hold the
// file name "test.bin" and values that differ from the ones their edits set.
const parser_case &READ_CASE = parser_cases[1];    // "--debug --reset read test.bin ..."
const parser_case &ERASE_CASE = parser_cases[10];  // "erase"

struct check_result {
  bool matched;
  std::string out;
};

// Runs one case with both streams captured. The stderr text is fetched only to end that capture
// and is then dropped, so a case is judged by its verdict and its stdout line. Each capture must
// be ended before the next call, as gtest allows one active capture per stream.
check_result check(const parser_case &c) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool matched = check_case(c);
  testing::internal::GetCapturedStderr();
  return {matched, testing::internal::GetCapturedStdout()};
}

using edit_fn = void (*)(flash_options &);

struct compare_row {
  const char *what;
  const parser_case *base;
  edit_fn edit;  // applied to the expected record
  bool matches;
};

// A named array has its own address, whereas a second "test.bin" literal could be merged with the
// table's. A comparison of pointers instead of text would therefore fail the row that uses it.
const char SAME_NAME[] = "test.bin";  // another copy of the text, at another address

// Each edit touches at most one field, so a row's verdict can be traced to that field alone. The
// serial row changes a byte behind the terminator and still expects a mismatch: the array counts
// as bytes, not as a C string.
const compare_row COMPARE_ROWS[] = {
    {"unchanged", &READ_CASE, [](flash_options &) {}, true},
    {"area", &READ_CASE, [](flash_options &o) { o.area = AREA_OPTCR1; }, true},
    {"val", &READ_CASE, [](flash_options &o) { o.val = 1; }, true},
    {"flash_size", &READ_CASE, [](flash_options &o) { o.flash_size = 1; }, true},
    {"opt", &READ_CASE, [](flash_options &o) { o.opt = 1; }, true},
    {"connect", &READ_CASE, [](flash_options &o) { o.connect = CONNECT_UNDER_RESET; }, true},
    {"filename same text", &READ_CASE, [](flash_options &o) { o.filename = SAME_NAME; }, true},
    {"filename other text", &READ_CASE, [](flash_options &o) { o.filename = "test.bim"; }, false},
    {"filename null", &READ_CASE, [](flash_options &o) { o.filename = nullptr; }, false},
    {"filename a prefix", &READ_CASE, [](flash_options &o) { o.filename = "test.bi"; }, false},
    {"no filename on either side", &ERASE_CASE, [](flash_options &) {}, true},
    {"command", &READ_CASE, [](flash_options &o) { o.command = CMD_WRITE; }, false},
    {"addr", &READ_CASE, [](flash_options &o) { o.addr += 1; }, false},
    {"size", &READ_CASE, [](flash_options &o) { o.size += 1; }, false},
    {"reset", &READ_CASE, [](flash_options &o) { o.reset = 0; }, false},
    {"log_level", &READ_CASE, [](flash_options &o) { o.log_level = 90; }, false},
    {"format", &READ_CASE, [](flash_options &o) { o.format = FORMAT_IHEX; }, false},
    {"freq", &READ_CASE, [](flash_options &o) { o.freq = 1; }, false},
    {"serial byte after the zero", &ERASE_CASE, [](flash_options &o) { o.serial[5] = 'x'; }, false},
    {"filename on erase", &ERASE_CASE, [](flash_options &o) { o.filename = "x"; }, false},
};

TEST(check_case, ComparedAndIgnoredFields) {
  for (const compare_row &row : COMPARE_ROWS) {
    // The edit works on a copy, which keeps the shared table intact for the following rows and
    // tests.
    parser_case c = *row.base;
    row.edit(c.expected);
    const check_result r = check(c);
    EXPECT_EQ(r.matched, row.matches) << row.what;
    // The number in the line is the parser's own result. It equals expected_result here because
    // the edits change only the expected record, never the command line or the expected result.
    EXPECT_EQ(r.out, std::string(row.matches ? "[OK] (" : "[ERROR] (") +
                         (c.expected_result == 0 ? "0) " : "-1) ") + c.cmdline + "\n")
        << row.what;
  }
}

// "reset" followed by `args` arguments, each surrounded by extra spaces.
std::string reset_line(int args) {
  std::string line = "  reset";
  for (int i = 0; i < args; ++i) line += "   a";
  return line + "  ";
}

TEST(check_case, AtMost32Words) {
  // "reset" counts as a word too: 31 arguments make 32 words, the longest line accepted.
  const std::string words32 = reset_line(31);
  const parser_case ok{words32.c_str(), 0, ERASE_CASE.expected};
  parser_case accepted = ok;
  // The erase record with only the command replaced is enough, since the surplus arguments leave
  // no trace in the compared fields.
  accepted.expected.command = CMD_RESET;
  const check_result r32 = check(accepted);
  EXPECT_TRUE(r32.matched);
  EXPECT_EQ(r32.out, "[OK] (0) " + words32 + "\n");

  const std::string words33 = reset_line(32);
  // Everything but the command line is kept from the accepted case, so the 33rd word alone causes
  // the failure.
  parser_case too_long = accepted;
  too_long.cmdline = words33.c_str();
  const check_result r33 = check(too_long);
  EXPECT_FALSE(r33.matched);
  EXPECT_EQ(r33.out, "");
}

TEST(run_parser_cases, WrongCasesFailAndLaterCasesStillRun) {
  const std::string too_long = reset_line(32);
  // Five cases give four output lines, because the overlong one fails silently. The good case
  // comes last to show that the loop goes on after every kind of failure.
  const parser_case cases[] = {
      {"erase", -1, flash_options{}},              // the parser accepts it
      {"   erase ", 0, ERASE_CASE.expected},       // printed as the table holds it
      {"bogus", 0, ERASE_CASE.expected},           // the parser refuses it
      {too_long.c_str(), 0, ERASE_CASE.expected},  // fails without a line
      READ_CASE,
  };
  testing::internal::CaptureStdout();
  const int status = run_parser_cases(cases);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // The first line shows 0, what the parser returned, and not the -1 that its case expects.
  EXPECT_EQ(out, std::string("[ERROR] (0) erase\n") + "[OK] (0)    erase \n" +
                     "[ERROR] (-1) bogus\n" + "[OK] (0) " + READ_CASE.cmdline + "\n");
}

TEST(run_parser_cases, AllMatchGivesZero) {
  // The first entry is a line that the parser refuses, as its case expects: a foreseen -1 is a
  // match and leaves the status at 0.
  const parser_case cases[] = {parser_cases[0], ERASE_CASE};
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_parser_cases(cases), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[OK] (-1) \n[OK] (0) erase\n");
}

}  // namespace
