// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipid.h"
#include "corvek.h"
#include "log_capture.h"
#include "minimal_backend.h"

namespace {

using calls = std::vector<std::string>;

// Checks how a target's chip is identified and how its flash, SRAM and option geometry is filled
// in, using an emulated target. A test builds a minimal_adapter, changes single values in its
// config such as the CPUID word, the port id or an unreadable address, then calls corvek_cpuid,
// corvek_chip_id or corvek_load_device_params on its handle. Results are judged by the handle's
// fields, the recorded adapter calls and the captured log. A load goes from core id to CPUID,
// device id word, flash-size field and, for G47x/G48x, an option word, so the config has to be
// changed before the load.
constexpr uint32_t M0 = 0x410CC200;
constexpr uint32_t M0PLUS = 0x410CC601;
constexpr uint32_t M3 = 0x411FC231;
constexpr uint32_t M4 = 0x410FC241;
constexpr uint32_t M7 = 0x411FC272;
constexpr uint32_t M33 = 0x410FD214;

// Spells a read the way the adapter records it, so the text can be compared with calls() and also
// serves as a key into fail. For 0xE0042000 it gives "read_debug32 0xe0042000", lower-case hex
// padded to eight digits. With its terminator that takes 24 bytes, so it fits the buffer.
std::string read_of(uint32_t addr) {
  char text[40];
  snprintf(text, sizeof text, "read_debug32 0x%08x", addr);
  return text;
}

class identification : public logged_test {
 protected:
  // A target of the given chip whose flash-size field reads flash_kib.
  static minimal_adapter chip(uint32_t id, uint16_t flash_kib, uint32_t cpuid = M3) {
    return minimal_adapter(emu_target_config_for_chip(id, cpuid, flash_kib));
  }
};

// 0x412FC231 splits into implementer 0x41 from the top byte, variant 2 from the next nibble, part
// 0xC23 from bits 15 to 4 and revision 1 from the low nibble. The row of all ones shows that a
// field has its full width and takes in no bits of its neighbour.
TEST_F(identification, CpuidFields) {
  struct cpuid_case {
    uint32_t word;
    cortex_cpuid fields;
  };
  constexpr cpuid_case cases[] = {
      {0x412FC231, {0x41, 2, 0xC23, 1}},
      {0xFFFFFFFF, {0xFF, 0xF, 0xFFF, 0xF}},
      {0x000F0000, {0, 0, 0, 0}},  // the architecture field is not kept
  };
  for (const cpuid_case &c : cases) {
    minimal_adapter t;
    t.target.config.cpuid = c.word;
    // Starting from ones makes a field that was never written visible in the row that expects
    // zeros.
    cortex_cpuid got{1, 1, 1, 1};
    EXPECT_EQ(corvek_cpuid(t.sl(), &got), 0);
    EXPECT_EQ(got.implementer, c.fields.implementer) << std::hex << c.word;
    EXPECT_EQ(got.variant, c.fields.variant) << std::hex << c.word;
    EXPECT_EQ(got.part, c.fields.part) << std::hex << c.word;
    EXPECT_EQ(got.revision, c.fields.revision) << std::hex << c.word;
  }

  minimal_adapter t;
  t.target.config.unreadable.insert(CORTEX_M_CPUID);
  cortex_cpuid got{1, 1, 1, 1};
  EXPECT_EQ(corvek_cpuid(t.sl(), &got), -1);
  // A failed read must also clear the output: the OR of the four fields is 0 only if none still
  // holds its initial 1.
  EXPECT_EQ(got.implementer | got.variant | got.part | got.revision, 0);
}

// The device id register is picked by the core's part number and, for an M7, by the debug port id
// as well. An M7 behind 0x6BA02477 or 0x6BA00477 uses 0x5C001000, but behind 0x5BA02477 it falls
// back to 0xE0042000. An M33 keeps 0xE0044000 even behind an M7 port, so the port id alone must
// not decide.
TEST_F(identification, DeviceIdRegisterFollowsTheCore) {
  struct core_case {
    const char *name;
    uint32_t cpuid;
    uint32_t dp_id;
    uint32_t id_address;
  };
  constexpr core_case cases[] = {
      {"M0", M0, 0x0BB11477, 0x40015800},
      {"M0+", M0PLUS, 0x0BC11477, 0x40015800},
      {"M3, no rule of its own", M3, 0x1BA01477, 0xE0042000},
      {"M4", M4, 0x2BA01477, 0xE0042000},
      {"M7 behind 0x6BA02477", M7, 0x6BA02477, 0x5C001000},
      {"M7 behind 0x6BA00477", M7, 0x6BA00477, 0x5C001000},
      {"M7 behind another port", M7, 0x5BA02477, 0xE0042000},
      {"M33", M33, 0x0BE12477, 0xE0044000},
      {"M33 behind an M7 port", M33, 0x6BA02477, 0xE0044000},
  };
  for (const core_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter t = chip(0x410, 128, c.cpuid);
    t.target.config.dp_id = c.dp_id;
    EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
    EXPECT_EQ(t.sl()->chip_id, 0x410u);
    const calls sent = t.calls();
    // Has to be an ASSERT: with fewer than three calls, the range built below would run past the
    // end of the vector.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(calls(sent.begin(), sent.begin() + 3),
              (calls{"core_id", read_of(CORTEX_M_CPUID), read_of(c.id_address)}));
  }
}

// Covers two ways to have no usable core: a CPUID word that reads but carries implementer 0x42
// instead of 0x41, and a CPUID that cannot be read. Both must end the load with -1 before the
// device id register is touched.
TEST_F(identification, NoArmCoreStopsBeforeTheDeviceId) {
  for (bool unreadable : {false, true}) {
    minimal_adapter t = chip(0x410, 128, 0x420FC241);  // implementer 0x42
    if (unreadable) t.target.config.unreadable.insert(CORTEX_M_CPUID);
    // A recognisable old value, to show that a load stopped this early leaves chip_id alone.
    t.sl()->chip_id = 0x123;
    stderr_capture capture;
    EXPECT_EQ(corvek_load_device_params(t.sl()), -1);
    const std::string log = capture.text();
    // Comparing from the first ERROR to the end of the log also proves that nothing is logged
    // after it.
    EXPECT_EQ(log.substr(log.find("<ts> ERROR")),
              "<ts> ERROR " CORVEK_CORE_LOG_TAG
              ": Can not connect to target. Please use 'connect under "
              "reset' and try again\n");
    EXPECT_EQ(t.calls(), (calls{"core_id", read_of(CORTEX_M_CPUID)}));
    EXPECT_EQ(t.sl()->chip_id, 0x123u);
  }
}

// The id is the low 12 bits of the word, so 0xFFFFF413 gives 0x413. Id 0x411 turns into 0x413 on
// an M4 but stays as it is on an M3 or M7. Failure depends on the whole word, not on the id:
// 0x00001000 succeeds with id 0, while a zero word returns -1. A failed read passes its own
// status, -9, through.
TEST_F(identification, ChipIdFromTheDeviceIdWord) {
  struct word_case {
    const char *name;
    uint32_t cpuid;
    uint32_t word;
    int32_t read_status;  // 0: the read succeeds
    int32_t result;
    uint32_t id;
    bool logged;  // "Could not find chip id!"
  };
  constexpr word_case cases[] = {
      {"upper bits ignored", M3, 0xFFFFF413, 0, 0, 0x413, false},
      {"F2 id on an M4 is an F4", M4, 0x10006411, 0, 0, 0x413, false},
      {"F2 id on an M3", M3, 0x10006411, 0, 0, 0x411, false},
      {"F2 id on an M7", M7, 0x411, 0, 0, 0x411, false},
      {"low bits zero", M3, 0x00001000, 0, 0, 0, false},
      {"word zero", M3, 0, 0, -1, 0, true},
      {"read fails", M3, 0x10006410, -9, -9, 0, true},
  };
  for (const word_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter t;
    t.target.config.cpuid = c.cpuid;
    t.target.config.device_id_word = c.word;
    // The key must name the address that the core selects, which is 0xE0042000 for the M3 in the
    // failing row.
    if (c.read_status != 0) t.fail[read_of(0xE0042000)] = c.read_status;
    // No row expects 0xABC, so the failing rows prove that the id is overwritten with 0 and not
    // left alone.
    uint32_t id = 0xABC;
    stderr_capture capture;
    EXPECT_EQ(corvek_chip_id(t.sl(), &id), c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(capture.text().find("<ts> ERROR " CORVEK_CORE_LOG_TAG
                                  ": Could not find chip id!\n") != std::string::npos,
              c.logged);
  }
}

TEST_F(identification, LoadLogsAndFillsTheWholeDescription) {
  minimal_adapter t = chip(0x410, 0x80);
  stderr_capture capture;
  EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
  // The complete log is compared, so an added, missing or reordered line fails the test.
  EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": Loading device parameters....\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_core_id ***\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": core_id = 0x1ba01477\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_read_debug32 0x411fc231 at 0xe000ed00\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_read_debug32 0x10000410 at 0xe0042000\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_read_debug32 0x00000080 at 0x1ffff7e0\n"
                            "<ts> INFO " CORVEK_CORE_LOG_TAG
                            ": F1xx Medium-density: 20 KiB SRAM, 128 KiB flash in at least 1 "
                            "KiB pages.\n");

  minimal_adapter f7 = chip(0x451, 1024, M7);
  // This port id keeps the M7 on the device id register at 0xE0042000. The field value 1024 counts
  // KiB, hence the flash_size of 1024 * 1024 = 0x100000 below.
  f7.target.config.dp_id = 0x5BA02477;
  corvek *sl = f7.sl();
  EXPECT_EQ(corvek_load_device_params(sl), 0);
  EXPECT_EQ(sl->chip_id, 0x451u);
  EXPECT_EQ(sl->flash_type, 4u);
  EXPECT_EQ(sl->flash_base, 0x08000000u);
  EXPECT_EQ(sl->flash_size, 0x100000u);
  EXPECT_EQ(sl->flash_pagesize, 0x800u);
  EXPECT_EQ(sl->sram_base, 0x20000000u);
  EXPECT_EQ(sl->sram_size, 0x80000u);
  EXPECT_EQ(sl->bootrom_base, 0x200000u);
  EXPECT_EQ(sl->bootrom_size, 0xEDC0u);
  EXPECT_EQ(sl->option_base, 0x1FFF0000u);
  EXPECT_EQ(sl->option_size, 0x20u);
  EXPECT_EQ(sl->chip_flags, 3u);
  // The size field sits in the upper half of the word below 0x1ff0f442.
  EXPECT_EQ(f7.calls().back(), read_of(0x1FF0F440));
}

// Here field is the raw 16-bit flash-size value held by the target, while the sizes after it are
// in bytes, as the handle must hold them after the load.
struct geometry_case {
  const char *name;
  uint32_t id;
  uint16_t field;
  uint32_t flash_size;
  uint32_t sram_size;
  uint32_t pagesize;
  uint32_t flags;
};

// Flash size is the field times 1024 unless the chip has a rule. Field 0 means 128 KiB on 0x416,
// 0x427 and 0x420, but stays 0 on 0x410. 0x429 uses the low byte: 0x0140 becomes 0x40, or 64 KiB.
// 0x436 gives 384 KiB for 0 and 256 KiB for the other fields tried. Below 64 KiB of flash, 0x420
// has half the SRAM. On 0x450 and 0x480, flag bit 0 needs more than one page: on 0x480, 8 KiB
// gives flags 2 and 16 KiB gives 3.
TEST_F(identification, FlashSizeAndChipRules) {
  constexpr geometry_case cases[] = {
      {"F1 medium density", 0x410, 0x80, 0x20000, 0x5000, 0x400, 2},
      {"F1 field 0", 0x410, 0, 0, 0x5000, 0x400, 2},
      {"largest field", 0x410, 0xFFFF, 0xFFFF * 1024, 0x5000, 0x400, 2},
      {"L1 cat.1 field 0", 0x416, 0, 0x20000, 0x4000, 0x100, 2},
      {"L1 cat.1", 0x416, 0x20, 0x8000, 0x4000, 0x100, 2},
      {"L1 cat.3 field 0", 0x427, 0, 0x20000, 0x8000, 0x100, 2},
      {"L1 cat.3", 0x427, 0x100, 0x40000, 0x8000, 0x100, 2},
      {"F1 value line field 0", 0x420, 0, 0x20000, 0x2000, 0x400, 2},
      {"F1 value line 32 KiB", 0x420, 32, 0x8000, 0x1000, 0x400, 2},
      {"F1 value line 63 KiB", 0x420, 63, 63 * 1024, 0x1000, 0x400, 2},
      {"F1 value line 64 KiB", 0x420, 64, 0x10000, 0x2000, 0x400, 2},
      {"L1 cat.2 low byte", 0x429, 0x0140, 0x10000, 0x8000, 0x100, 2},
      {"L1 cat.4 field 0", 0x436, 0, 0x60000, 0xC000, 0x100, 2},
      {"L1 cat.4", 0x436, 0x80, 0x40000, 0xC000, 0x100, 2},
      {"L1 cat.4 large field", 0x436, 0x200, 0x40000, 0xC000, 0x100, 2},
      {"F4 upper half", 0x413, 1024, 0x100000, 0x30000, 0x4000, 2},
      {"H74x one page", 0x450, 128, 0x20000, 0x20000, 0x20000, 2},
      {"H74x", 0x450, 2048, 0x200000, 0x20000, 0x20000, 3},
      {"H7Ax one page", 0x480, 8, 0x2000, 0x20000, 0x2000, 2},
      {"H7Ax two pages", 0x480, 16, 0x4000, 0x20000, 0x2000, 3},
      {"H7Ax no flash", 0x480, 0, 0, 0x20000, 0x2000, 2},
      {"H72x single bank", 0x483, 1024, 0x100000, 0x20000, 0x20000, 2},
      {"F76x is no H7", 0x451, 2, 0x800, 0x80000, 0x800, 3},
  };
  for (const geometry_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter t = chip(c.id, c.field);
    EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
    EXPECT_EQ(t.sl()->flash_size, c.flash_size);
    EXPECT_EQ(t.sl()->sram_size, c.sram_size);
    EXPECT_EQ(t.sl()->flash_pagesize, c.pagesize);
    EXPECT_EQ(t.sl()->chip_flags, c.flags);
  }
}

TEST_F(identification, FailedReadsAfterTheIdAreNotFatal) {
  // Flash-size field unreadable: taken as 0, and the chip's rule for 0 applies.
  const std::pair<uint32_t, uint32_t> sizes[] = {{0x410, 0}, {0x416, 0x20000}, {0x436, 0x60000}};
  for (const auto &[id, flash_size] : sizes) {
    minimal_adapter t = chip(id, 64);
    // Reads are word-aligned, so the address to block is the register rounded down to a multiple
    // of 4. The target still holds 64 there, so a flash_size of 0x10000 would mean that the read
    // got through.
    t.target.config.unreadable.insert(t.target.config.flash_size_reg & ~3u);
    EXPECT_EQ(corvek_load_device_params(t.sl()), 0) << std::hex << id;
    EXPECT_EQ(t.sl()->flash_size, flash_size) << std::hex << id;
  }

  // G47x/G48x: pages double only when the option word reads with bit 22 clear.
  // Double pages are a single bank: the dual-bank flag goes.
  struct option_case {
    uint32_t word;
    bool readable;
    uint32_t pagesize;
    uint32_t flags;
  };
  // The first word has just bit 22 set and the second has just bit 22 clear, so no other bit can
  // be what decides. The third word has bit 22 clear too but cannot be read, and must keep the
  // 0x800 pages and both flags.
  constexpr option_case options[] = {
      {0x00400000, true, 0x800, 3}, {0xFFBFFFFF, true, 0x1000, 2}, {0, false, 0x800, 3}};
  for (const option_case &c : options) {
    // The chip comes up with its option word: the emulated controller shows it in OPTR.
    emu_target_config cfg = emu_target_config_for_chip(0x469, M3, 512);
    cfg.option_word = c.word;
    minimal_adapter t(cfg);
    if (!c.readable) t.target.config.unreadable.insert(0x40022020);
    EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
    EXPECT_EQ(t.sl()->flash_pagesize, c.pagesize) << std::hex << c.word;
    EXPECT_EQ(t.sl()->chip_flags, c.flags) << std::hex << c.word;
    EXPECT_EQ(t.calls().back(), read_of(0x40022020));
  }
}

// Page sizes under 1024 are printed in bytes, larger ones in KiB, so 0x4000 shows as 16 KiB. The
// 0x416 row has field 0 yet reports 128 KiB: the summary prints the size after the chip's rule was
// applied.
TEST_F(identification, SummaryUnits) {
  struct summary_case {
    uint32_t id;
    uint16_t field;
    uint32_t cpuid;
    const char *summary;
  };
  constexpr summary_case cases[] = {
      {0x417, 64, M0PLUS, "L0xx Cat.3: 8 KiB SRAM, 64 KiB flash in at least 128 byte pages.\n"},
      {0x416, 0, M3, "L1xx Cat.1: 16 KiB SRAM, 128 KiB flash in at least 256 byte pages.\n"},
      {0x440, 64, M0, "F05x: 8 KiB SRAM, 64 KiB flash in at least 1 KiB pages.\n"},
      {0x450, 2048, M7, "H74x/H75x: 128 KiB SRAM, 2048 KiB flash in at least 128 KiB pages.\n"},
      {0x411, 512, M4, "F4x5/F4x7: 192 KiB SRAM, 512 KiB flash in at least 16 KiB pages.\n"},
  };
  for (const summary_case &c : cases) {
    minimal_adapter t = chip(c.id, c.field, c.cpuid);
    stderr_capture capture;
    EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
    const std::string log = capture.text();
    EXPECT_EQ(log.substr(log.rfind("<ts> ")),
              std::string("<ts> INFO " CORVEK_CORE_LOG_TAG ": ") + c.summary);
  }
}

// The two cases end differently. Id 0x400 returns -1, while id 0 draws a flash-type warning and
// still returns 0. In both, chip_id is stored and the load stops after the device id read.
TEST_F(identification, UnknownAndUndeclaredChipsLeaveTheGeometry) {
  struct unknown_case {
    const char *name;
    uint32_t word;
    int32_t result;
    uint32_t id;
    const char *warning;
  };
  constexpr unknown_case cases[] = {
      {"id not in the table", 0x10006400, -1, 0x400,
       "<ts> WARN " CORVEK_CORE_LOG_TAG ": unknown chip id! 0x400\n"},
      {"id 0", 0x00001000, 0, 0,
       "<ts> WARN " CORVEK_CORE_LOG_TAG ": Invalid flash type, please check device declaration\n"},
  };
  for (const unknown_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter t;
    t.target.config.device_id_word = c.word;
    corvek *sl = t.sl();
    // 77 is a marker: a field that still holds it after the load was not written.
    sl->flash_size = sl->flash_base = sl->sram_size = sl->flash_pagesize = sl->chip_flags = 77;
    stderr_capture capture;
    EXPECT_EQ(corvek_load_device_params(sl), c.result);
    const std::string log = capture.text();
    EXPECT_EQ(log.substr(log.rfind("<ts> ")), c.warning);
    EXPECT_EQ(sl->chip_id, c.id);
    // Id 0 clears flash_size but none of the other marked fields; the unknown id leaves this one
    // alone too.
    EXPECT_EQ(sl->flash_size, c.result == 0 ? 0u : 77u);
    EXPECT_EQ(sl->flash_base, 77u);
    EXPECT_EQ(sl->sram_size, 77u);
    EXPECT_EQ(sl->flash_pagesize, 77u);
    EXPECT_EQ(sl->chip_flags, 77u);
    EXPECT_EQ(t.calls().size(), 3u) << "no flash-size read";
  }
}

// A page size of 0 must not upset the page count or the summary: 64 KiB is more than one page of 0
// bytes, so the flags stay 3, and the size is printed as 0 byte.
TEST_F(identification, AddedRecordWithoutPageSize) {
  chip_params odd{0x7A1, "odd", FLASH_TYPE_H7, 0x1ffff7e0, 0, 0x1000, 0, 0, 0, 0, 3, nullptr};
  added_chip_params = &odd;
  minimal_adapter t = chip(0x7A1, 64);
  t.target.config.flash_size_reg = 0x1ffff7e0;
  stderr_capture capture;
  EXPECT_EQ(corvek_load_device_params(t.sl()), 0);
  // The record lives on this stack frame, so the global pointer has to be cleared before the test
  // returns, or later lookups would follow a dangling pointer.
  added_chip_params = nullptr;
  const std::string log = capture.text();
  EXPECT_EQ(log.substr(log.rfind("<ts> ")),
            "<ts> INFO " CORVEK_CORE_LOG_TAG
            ": odd: 4 KiB SRAM, 64 KiB flash in at least 0 byte pages.\n");
  EXPECT_EQ(t.sl()->chip_flags, 3u);
}

}  // namespace
