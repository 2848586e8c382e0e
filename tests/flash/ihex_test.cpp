// SPDX-License-Identifier: MIT
// Intel HEX reader and writer: accepted files with their segments, refused files with the line
// named, the address range, and the writer's output read back.
#include "ihex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds Intel HEX text to ihex_read and compares the segments or the error it yields, then sends
// ihex_write's output back through the reader. Two tables drive the accepting and refusing tests;
// the address window and the writer have tests of their own. The span made here only points at the
// text, so the characters must stay alive during the read.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

struct seg {
  uint32_t addr;
  std::vector<uint8_t> data;
};

struct good_case {
  const char *name;
  const char *text;
  std::vector<seg> segments;
};

// A checksum brings the sum of a record's bytes to zero modulo 256: 04+01+02+03+04 is 0x0E, so F2
// closes the first one. A type 02 base counts in 16-byte units, so 1000 means 0x10000, and offsets
// wrap within its 64 KiB: the byte after 0x1FFFF lands at 0x10000. Under a type 04 base the
// address runs on past 0xFFFF.
const good_case GOOD[] = {
    {"plain data", ":0400000001020304F2\n:00000001FF\n", {{0x0, {1, 2, 3, 4}}}},
    {"CR LF and a blank line", ":0400000001020304F2\r\n\r\n:00000001FF\r\n", {{0x0, {1, 2, 3, 4}}}},
    {"lower-case digits, no final newline", ":02000000abcd86\n:00000001ff", {{0x0, {0xAB, 0xCD}}}},
    {"extended linear address and a gap",
     ":020000040800F2\n:020000001122CB\n:02001000334477\n:00000001FF\n",
     {{0x08000000, {0x11, 0x22}}, {0x08000010, {0x33, 0x44}}}},
    {"touching records join, given out of order",
     ":02000200334485\n:020000001122CB\n:00000001FF\n",
     {{0x0, {0x11, 0x22, 0x33, 0x44}}}},
    {"extended segment address",
     ":020000021000EC\n:0100040055A6\n:00000001FF\n",
     {{0x10004, {0x55}}}},
    {"segment offset wraps inside the segment",
     ":020000021000EC\n:02FFFF00AABB9B\n:00000001FF\n",
     {{0x10000, {0xBB}}, {0x1FFFF, {0xAA}}}},
    {"linear data crosses 64 KiB without wrapping",
     ":020000040000FA\n:02FFFF00AABB9B\n:00000001FF\n",
     {{0xFFFF, {0xAA, 0xBB}}}},
    {"start addresses are read and skipped",
     ":0400000508000101ED\n:0400000300001234B3\n:0100000042BD\n:00000001FF\n",
     {{0x0, {0x42}}}},
};

TEST(ihex_read, AcceptsRecordsAndBuildsSegments) {
  for (const good_case &c : GOOD) {
    SCOPED_TRACE(c.name);
    ihex_image image;
    ihex_error error;
    ASSERT_EQ(ihex_read(bytes(c.text), {}, &image, &error), 0)
        << error.line << ": " << error.message;
    // The loop indexes by the expected count, so a mismatch must end the test here. Comparing by
    // position also fixes the order: ascending address, not file order.
    ASSERT_EQ(image.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(image.segments[i].addr, c.segments[i].addr);
      EXPECT_EQ(image.segments[i].data, c.segments[i].data);
    }
  }
}

struct bad_case {
  const char *name;
  // A view with its own length can carry the NUL byte of the binary case, where a C string would
  // end early.
  std::string_view text;
  size_t line;
  const char *message_part;
};

// The binary literal is split because E is a hex digit and would be taken into the escape before
// it. Both overlap cases blame the later line of the file, whichever address is lower.
const bad_case BAD[] = {
    {"empty file", "", 0, "no end-of-file record"},
    {"binary junk",
     std::string_view("\x7f"
                      "ELF\x01\x00\n",
                      7),
     1, "does not start with ':'"},
    {"checksum off by one", ":0400000001020304F3\n:00000001FF\n", 1,
     "bad checksum 0xf3, expected 0xf2"},
    {"non-hex digit", ":04000000010203G4F2\n:00000001FF\n", 1, "not a hexadecimal digit"},
    {"odd digit count", ":0400000001020304F\n:00000001FF\n", 1, "odd number"},
    {"too short", ":000001\n", 1, "record of 3 bytes"},
    {"count disagrees with length", ":0500000001020304F1\n:00000001FF\n", 1, "byte count 5"},
    {"unknown type", ":00000006FA\n:00000001FF\n", 1, "unknown record type 06"},
    {"extended address of wrong size", ":0100000408F3\n:00000001FF\n", 1, "needs 2 data bytes"},
    {"end record with data", ":0400000001020304F2\n:01000001AA54\n", 2, "needs 0 data bytes"},
    {"missing end record", ":0400000001020304F2\n", 0, "no end-of-file record"},
    {"record after the end", ":00000001FF\n:0400000001020304F2\n", 2, "after the end-of-file"},
    {"overlapping data", ":0400000001020304F2\n:020002001122C9\n:00000001FF\n", 2,
     "overlaps the data of line 1"},
    {"overlap, later address first", ":020002001122C9\n:0400000001020304F2\n:00000001FF\n", 2,
     "overlaps the data of line 1"},
    {"past the 32-bit space", ":02000004FFFFFC\n:02FFFF00AABB9B\n:00000001FF\n", 2,
     "past the 32-bit address space"},
};

TEST(ihex_read, RefusesMalformedFilesNamingTheLine) {
  for (const bad_case &c : BAD) {
    SCOPED_TRACE(c.name);
    ihex_image image;
    // Stale content, so that the empty check below proves that a failed read clears the image.
    image.segments.push_back({1, {1}});
    ihex_error error;
    EXPECT_EQ(ihex_read(bytes(c.text), {}, &image, &error), -1);
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(std::string(error.message).find(c.message_part), std::string::npos) << error.message;
    EXPECT_TRUE(image.segments.empty());
  }
}

TEST(ihex_read, RefusesDataOutsideTheRange) {
  const char *text = ":020000040800F2\n:020000001122CB\n:02FFFF00AABB9B\n:00000001FF\n";
  ihex_image image;
  ihex_error error;
  ASSERT_EQ(ihex_read(bytes(text), {0x08000000, 0x10000}, &image, &error), -1);
  EXPECT_EQ(error.line, 3u);
  EXPECT_STREQ(error.message, "data at 0x0800ffff-0x08010000 lies outside 0x08000000-0x0800ffff");
  EXPECT_EQ(ihex_read(bytes(text), {0x08000000, 0x10001}, &image, &error), 0);
  EXPECT_EQ(ihex_read(bytes(text), {0x08000001, 0x20000}, &image, &error), -1);
  EXPECT_EQ(error.line, 2u);
}

TEST(ihex_write, ReadsBackAcrossA64KiBBoundary) {
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Only 8 bytes fit below 0x08010000, so a new address record must come there; the other 32 start
  // at offset 0000 with a 16-byte record.
  const std::string text = ihex_write(0x0800FFF8, data);
  EXPECT_EQ(text.substr(0, 16), ":020000040800F2\n");
  EXPECT_NE(text.find("\n:020000040801F1\n:10000000"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");
  ihex_image image;
  ihex_error error;
  ASSERT_EQ(ihex_read(bytes(text), {}, &image, &error), 0) << error.message;
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].addr, 0x0800FFF8u);
  EXPECT_EQ(image.segments[0].data, data);
  EXPECT_EQ(ihex_write(0, {}), ":00000001FF\n");
}

}  // namespace
