// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chipid.h"
#include "log_capture.h"

namespace {

// The built-in row of an id, found without the lookup under test.
const chip_params &row_of(uint32_t id) {
  // The scan stops at the first match, which is the only one as long as TableShape finds no
  // duplicate id.
  for (const chip_params &p : builtin_chip_params) {
    if (p.chip_id == id) return p;
  }
  // A missing id fails the test without ending it, so the last row is handed back to keep the
  // returned reference valid.
  ADD_FAILURE() << "no built-in row for 0x" << std::hex << id;
  return builtin_chip_params.back();
}

// Renders a record through print_chip_params into a memory stream, so that tests can compare the
// dump as a string.
std::string dump(const chip_params &params) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  print_chip_params(out, &params);
  // Closing the stream flushes it and settles text and size, so it has to come before they are
  // read. The buffer open_memstream allocated belongs to the caller, hence the free once it is
  // copied.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(builtin_chips, TableShape) {
  std::set<uint32_t> ids;
  for (size_t row = 0; row < builtin_chip_params.size(); ++row) {
    const chip_params &p = builtin_chip_params[row];
    SCOPED_TRACE(row);
    EXPECT_TRUE(ids.insert(p.chip_id).second) << "duplicate id";
    EXPECT_EQ(p.next, nullptr);
    ASSERT_NE(p.description, nullptr);
    // The last row is the catch-all for an unknown device and has no flash type or page size, so
    // these checks stop one row short of it.
    if (row + 1 < builtin_chip_params.size()) {
      EXPECT_NE(p.flash_type, FLASH_TYPE_UNKNOWN);
      EXPECT_NE(p.flash_pagesize, 0u);  // identification divides by it
      EXPECT_LE(p.chip_id, 0xFFFu);
    }
  }
  const chip_params &last = builtin_chip_params.back();
  EXPECT_EQ(last.chip_id, 0u);
  EXPECT_STREQ(last.description, "unknown device");
  EXPECT_EQ(last.flash_type, FLASH_TYPE_UNKNOWN);
  // The OR is zero only if all seven fields are zero. A failure shows the combined bits, not the
  // field they came from.
  EXPECT_EQ(last.flash_size_reg | last.flash_pagesize | last.sram_size | last.bootrom_base |
                last.bootrom_size | last.option_base | last.option_size,
            0u);
  EXPECT_EQ(last.flags, 0);
}

// Every row against tests/core/builtin_chips.tsv, a copy of the table kept apart from the code.
TEST(builtin_chips, RowsMatchTheTableKeptApart) {
  std::ifstream file(BUILTIN_CHIPS_TSV);
  ASSERT_TRUE(file) << BUILTIN_CHIPS_TSV;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    // Splitting at tabs keeps an empty field in the middle but yields none after a trailing tab,
    // so a line whose last column is empty counts ten fields and fails the check below.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 11u) << line;
    rows.push_back(fields);
  }
  // The loop below indexes both tables with one counter, so unequal lengths must end the test
  // here. Rows are matched by position, which makes their order part of the check.
  ASSERT_EQ(rows.size(), builtin_chip_params.size());
  const auto number = [](const std::string &text) {
    // Base 0 lets the file mix notations: "0x400" reads as 1024 and "1024" does too, but a leading
    // zero means octal, so "010" would read as 8.
    return std::strtoul(text.c_str(), nullptr, 0);
  };
  for (size_t row = 0; row < rows.size(); ++row) {
    const std::vector<std::string> &want = rows[row];
    const chip_params &p = builtin_chip_params[row];
    SCOPED_TRACE("row " + std::to_string(row) + ", " + want[1]);
    EXPECT_EQ(p.chip_id, number(want[0]));
    EXPECT_STREQ(p.description, want[1].c_str());
    EXPECT_EQ(p.flash_type, static_cast<int32_t>(number(want[2])));
    EXPECT_EQ(p.flash_size_reg, number(want[3]));
    EXPECT_EQ(p.flash_pagesize, number(want[4]));
    EXPECT_EQ(p.sram_size, number(want[5]));
    EXPECT_EQ(p.bootrom_base, number(want[6]));
    EXPECT_EQ(p.bootrom_size, number(want[7]));
    EXPECT_EQ(p.option_base, number(want[8]));
    EXPECT_EQ(p.option_size, number(want[9]));
    EXPECT_EQ(p.flags, static_cast<int32_t>(number(want[10])));
  }
}

TEST(builtin_chips, LookupWithoutAddedRecords) {
  // Records left behind by another test would change the results below, so the list must be empty
  // first.
  ASSERT_EQ(added_chip_params, nullptr);
  stderr_capture capture;
  // Addresses are compared, not contents: the lookup has to return the table's own row. Id 0
  // matches the catch-all row like any other id, while an id without a row, such as 0x400, gives
  // nullptr and not the catch-all.
  EXPECT_EQ(find_chip_params(0x450), &row_of(0x450));
  EXPECT_EQ(find_chip_params(0x0), &builtin_chip_params.back());
  EXPECT_EQ(find_chip_params(0x451), &row_of(0x451));
  EXPECT_EQ(find_chip_params(0x400), nullptr);
  EXPECT_EQ(find_chip_params(0x10000450), nullptr);  // all 32 bits count
  EXPECT_EQ(capture.text(), "");
}

// Pins the text exactly, including the two spaces after flash_type and the mix of decimal
// (flash_type, flags) and hexadecimal values.
TEST(builtin_chips, DumpFormat) {
  EXPECT_EQ(dump(*find_chip_params(0x410)),
            "# Chip-ID file for F1xx Medium-density\n"
            "#\n"
            "chip_id 0x410\n"
            "description F1xx Medium-density\n"
            "flash_type  1\n"
            "flash_pagesize 0x400\n"
            "sram_size 0x5000\n"
            "bootrom_base 0x1ffff000\n"
            "bootrom_size 0x800\n"
            "option_base 0x1ffff800\n"
            "option_size 0x10\n"
            "flags 2\n"
            "\n");
  EXPECT_EQ(dump(*find_chip_params(0x450)).find("1ff1e880"), std::string::npos)
      << "the flash-size register is no part of the dump";
}

// Records linked into the added list for one test; the list is emptied afterwards.
class added_chips : public testing::Test {
 protected:
  // The linked records are locals of the test body and are gone by now, so the head must not keep
  // pointing at them for the next test.
  void TearDown() override { added_chip_params = nullptr; }

  static chip_params copy_of(uint32_t id) {
    chip_params copy = *find_chip_params(id);
    copy.next = nullptr;
    return copy;
  }
  // Makes first the head and replaces whatever list was there. Only first->next is written, so
  // second must already end the chain with a null next. The records stay owned by the caller and
  // must outlive the lookups.
  void link(chip_params *first, chip_params *second = nullptr) {
    first->next = second;
    added_chip_params = first;
  }
};

// An id known only from the added list has no built-in record to differ from, so nothing is
// printed, and built-in ids are still found behind it.
TEST_F(added_chips, AddedOnlyIdIsFoundSilently) {
  chip_params extra{0x999, "extra", FLASH_TYPE_G0, 0, 0x800, 0x1000, 0, 0, 0, 0, 0, nullptr};
  link(&extra);
  stderr_capture capture;
  EXPECT_EQ(find_chip_params(0x999), &extra);
  EXPECT_EQ(find_chip_params(0x410), &row_of(0x410));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(added_chips, EqualRecordWinsSilently) {
  chip_params same = copy_of(0x410);
  // One record shares the built-in description pointer and the other points to this array, so a
  // comparison by pointer instead of by text would report a difference for the second.
  char name[] = "F1xx Medium-density";  // equal text, another array
  chip_params same_text = copy_of(0x410);
  same_text.description = name;
  for (chip_params *added : {&same, &same_text}) {
    link(added);
    stderr_capture capture;
    EXPECT_EQ(find_chip_params(0x410), added);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST_F(added_chips, DifferingRecordWinsAndDumpsBoth) {
  // One change for each field that the comparison must cover. The description differs by a
  // trailing space only, and flash_size_reg has to count although the dump leaves it out.
  const std::pair<const char *, std::function<void(chip_params &)>> changes[] = {
      {"description", [](chip_params &p) { p.description = "F1xx Medium-density "; }},
      {"null description", [](chip_params &p) { p.description = nullptr; }},
      {"flash_type", [](chip_params &p) { p.flash_type = 2; }},
      {"flash_size_reg", [](chip_params &p) { p.flash_size_reg = 0x1ffff7e2; }},
      {"flash_pagesize", [](chip_params &p) { p.flash_pagesize = 0x800; }},
      {"sram_size", [](chip_params &p) { p.sram_size = 0x4000; }},
      {"bootrom_base", [](chip_params &p) { p.bootrom_base = 0; }},
      {"bootrom_size", [](chip_params &p) { p.bootrom_size = 0x1000; }},
      {"option_base", [](chip_params &p) { p.option_base = 1; }},
      {"option_size", [](chip_params &p) { p.option_size = 0x20; }},
      {"flags", [](chip_params &p) { p.flags = 3; }},
  };
  for (const auto &[field, change] : changes) {
    SCOPED_TRACE(field);
    chip_params added = copy_of(0x410);
    change(added);
    link(&added);
    stderr_capture capture;
    EXPECT_EQ(find_chip_params(0x410), &added);
    // The built-in record is printed as old and the added one, which the lookup returns, as new.
    EXPECT_EQ(capture.text(), "---------- old ------------\n" + dump(row_of(0x410)) +
                                  "---------- new ------------\n" + dump(added));
  }
}

TEST_F(added_chips, NullDescriptionDumpsAsEmpty) {
  chip_params added = copy_of(0x410);
  added.description = nullptr;
  const std::string text = dump(added);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(text.rfind("# Chip-ID file for \n#\nchip_id 0x410\ndescription \nflash_type", 0), 0u)
      << text;
}

TEST_F(added_chips, RecordNearerTheHeadWins) {
  chip_params near = copy_of(0x413);
  chip_params far = copy_of(0x413);
  // Makes far differ from the built-in record, so that comparing it would print a dump and break
  // the silence expected below.
  far.sram_size = 1;
  link(&near, &far);
  stderr_capture capture;
  EXPECT_EQ(find_chip_params(0x413), &near);
  EXPECT_EQ(capture.text(), "");  // near equals the built-in record; far is never looked at
}

}  // namespace
