// SPDX-License-Identifier: MIT
// corvek-flash end to end: the built tool runs as a child of corvek-emulate, whose flash image
// file shows afterwards what the tool did to the chip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "elf_file.h"
#include "ihex.h"

namespace {

using words = std::vector<std::string>;

// A scratch folder per test, removed with its files.
class flash_tool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvek-flash-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // corvek-emulate EMULATOR_ARGS -- corvek-flash TOOL_ARGS
  static child_result flash(const words &emulator_args, const words &tool_args) {
    words args = emulator_args;
    args.push_back("--");
    args.push_back(CORVEK_FLASH);
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    return run_program(CORVEK_EMULATE, args);
  }

  static child_result tool(const words &tool_args) { return run_program(CORVEK_FLASH, tool_args); }

  void write_file(const std::string &name, const std::string &content) const {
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

// No write to DHCSR: the core was never halted.
bool core_left_alone(const std::string &trace) {
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (has(line, "cb=f2 35 f0 ed 00 e0")) return false;
  }
  return true;
}

TEST_F(flash_tool, HelpVersionAndUsageErrors) {
  for (const char *help : {"--help", "-h"}) {
    const child_result r = tool({"--debug", help});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(has(r.out, "Usage: corvek-flash")) << r.out;
    // What can be read, and the words taken before the option parser.
    for (const char *said : {"verify FILE [ADDR]", "erase ADDR SIZE", "peripheral space",
                             "before its option parser", "--verify=read"}) {
      EXPECT_TRUE(has(r.out, said)) << said;
    }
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
      {{"--verify=crc", "write", "f", "0x08000000"}, true},
  };
  for (const usage_case &c : cases) {
    const child_result r = tool(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(has(r.err, "Usage: corvek-flash"), c.short_usage) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(flash_tool, RefusesBeforeTouchingTheTarget) {
  write_file("bad.hex", ":0400000001020304F2\n:0400040001020304FF\n:00000001FF\n");
  write_file("empty.bin", "");
  struct refusal {
    words args;
    const char *message;
  };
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
  // With the other connection options: held in reset while connecting, and a clock that the
  // v1 adapter cannot set.
  const child_result match =
      flash({"--serial", "CV1EMU-7"}, {"--serial", "CV1EMU-7", "--connect-under-reset", "--freq",
                                       "4M", "read", path("a.bin"), "0x08000000", "64"});
  EXPECT_EQ(match.exit_status, 0) << match.err;
  EXPECT_TRUE(exists("a.bin"));
  EXPECT_TRUE(has(match.err, "--freq ignored")) << match.err;
  EXPECT_FALSE(has(match.err, "DEBUG")) << match.err;

  const child_result other = flash(
      {"--serial", "CV1EMU-7"}, {"--serial=CV1EMU-8", "read", path("b.bin"), "0x08000000", "64"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_TRUE(has(other.err, "no v1 adapter with serial number CV1EMU-8")) << other.err;
  EXPECT_FALSE(exists("b.bin"));
}

// Every family of the chip table has its controller now; what is left to refuse is a range.
TEST_F(flash_tool, RefusesRangesOutsideTheFlash) {
  write_file("fw.bin", std::string(256, '\x5a'));

  // Write and read say it alike, as the tool's own line: the start, the size and the end
  // where it fits 32 bits ("-1" is read as 0xffffffff, and -5 as 2^32 - 5).
  struct outside {
    words args;
    const char *message;
  };
  const outside cases[] = {
      {{"write", path("fw.bin"), "0x0801ff80"},
       "corvek-flash: 0x0801ff80 + 256 bytes (to 0x0802007f) lies outside the flash "
       "0x08000000-0x0801ffff\n"},
      {{"write", path("fw.bin"), "-1"},
       "corvek-flash: 0xffffffff + 256 bytes lies outside the flash 0x08000000-0x0801ffff\n"},
      {{"read", path("r.bin"), "0x0801fff0", "0x20"},
       "corvek-flash: 0x0801fff0 + 32 bytes (to 0x0802000f) lies outside the flash "
       "0x08000000-0x0801ffff\n"},
      {{"read", path("r.bin"), "0x08000000", "-5"},
       "corvek-flash: 0x08000000 + 4294967291 bytes lies outside the flash "
       "0x08000000-0x0801ffff\n"},
      {{"--area=system", "read", path("r.bin"), "0x1ffff7ff", "2"},
       "corvek-flash: 0x1ffff7ff + 2 bytes (to 0x1ffff800) lies outside the system memory "
       "0x1ffff000-0x1ffff7ff\n"},
  };
  for (const outside &c : cases) {
    const child_result r = flash({}, c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_FALSE(has(r.err, "ERROR")) << r.err;
    EXPECT_FALSE(has(r.err, "erase")) << r.err;
    EXPECT_FALSE(exists("r.bin"));
  }
}

// Several runs of the tool on one emulated chip: the chip keeps its state between them.
child_result session(const words &emulator_args, const std::string &script) {
  words args = emulator_args;
  args.insert(args.end(), {"--", "/bin/sh", "-c", script});
  return run_program(CORVEK_EMULATE, args);
}

const std::string TOOL = CORVEK_FLASH;

TEST_F(flash_tool, OptionAreas) {
  const words f4 = {"--chip", "413", "--core", "m4", "--flash-timing", "instant"};
  const child_result r =
      session(f4, TOOL + " --area=optcr read && " + TOOL + " --area=optcr write 0x0fffaae0 && " +
                      TOOL + " --area optcr read");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "0x0fffaaed\n0x0fffaae1\n") << r.err;  // BOR level 0, OPTLOCK set again

  // RDP 0xa5, USER 0xff, DATA0 0x34, DATA1 0x12: each byte beside its complement.
  const child_result f1 =
      session({"--flash-timing", "instant"},
              TOOL + " --area=option write 0x1234ffa5 && " + TOOL + " --area=option read");
  EXPECT_EQ(f1.exit_status, 0) << f1.err;
  EXPECT_EQ(f1.out,
            "0x1ffff800: 0x00ff5aa5\n0x1ffff804: 0xed12cb34\n0x1ffff808: 0x00ff00ff\n"
            "0x1ffff80c: 0x00ff00ff\n")
      << f1.err;

  // L0: RDP 0xaa and USER 0x78 as words beside their complements; the WRPROT words stay.
  const child_result l0 =
      session({"--chip", "417", "--core", "m0+", "--flash-timing", "instant"},
              TOOL + " --area=option write 0x78aa && " + TOOL + " --area=option read");
  EXPECT_EQ(l0.exit_status, 0) << l0.err;
  EXPECT_EQ(l0.out,
            "0x1ff80000: 0xff5500aa\n0x1ff80004: 0xff870078\n0x1ff80008: 0xffff0000\n"
            "0x1ff8000c: 0xffff0000\n0x1ff80010: 0xffff0000\n")
      << l0.err;

  const std::string trace = path("wire.trace");
  const child_result no_optcr = flash({"--trace", trace}, {"--area=optcr", "read"});
  EXPECT_EQ(no_optcr.exit_status, 1);
  EXPECT_TRUE(has(no_optcr.err, "F0/F1/F3 family has no option control register")) << no_optcr.err;
  EXPECT_TRUE(core_left_alone(trace));  // refused before the core is halted
}

TEST_F(flash_tool, UsbTimeOutMidwayLeavesTheControllerLocked) {
  // The sixth register write (the mass erase's start) gets no answer: one 3 s time-out.
  const std::string trace = path("wire.trace");
  const child_result r = flash({"--chip", "413", "--core", "m4", "--flash-timing", "instant",
                                "--fault", "no-answer,op=f2.35,nth=6,stage=csw", "--trace", trace},
                               {"erase"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "cannot write 0x00000204 to the register at 0x40023c10")) << r.err;
  EXPECT_TRUE(has(r.err, "erase failed")) << r.err;
  // The last write to the control register sets LOCK.
  std::ifstream in(trace);
  std::string line, last_cr;
  while (std::getline(in, line)) {
    if (has(line, "cb=f2 35 10 3c 02 40")) last_cr = line;
  }
  EXPECT_TRUE(has(last_cr, "cb=f2 35 10 3c 02 40 00 00 00 80")) << last_cr;
}

// ---------------------------------------------------------------------------------------------
// On the executing emulated chip, whose flash persists in an image file
// ---------------------------------------------------------------------------------------------

constexpr uint32_t BASE = 0x08000000;
constexpr uint8_t OLD = 0xA5;  // what the chip holds before a test

struct chip {
  const char *name;
  words args;
  uint32_t flash_size;
  uint32_t fw_addr;               // where the binary write goes
  uint32_t erased_lo, erased_hi;  // the erase units that this write touches
  size_t fw_size;
  uint8_t erased = 0xFF;  // the value of an erased byte
};

const chip F1 = {
    "F1", {"--flash-timing", "instant"}, 128 * 1024, BASE + 0x400, BASE + 0x400, BASE + 0x1000,
    3000};
const chip F4 = {"F4",          {"--chip", "413", "--core", "m4", "--flash-timing", "instant"},
                 128 * 1024,    BASE + 0x4000,
                 BASE + 0x4000, BASE + 0xC000,
                 20000};

// The XL parts' write crosses from the first bank's last page into the second bank.
const chip F1_XL = {"F1 XL",
                    {"--chip", "430", "--flash-kib", "1024", "--flash-timing", "instant"},
                    1024 * 1024,
                    BASE + 0x7F800,
                    BASE + 0x7F800,
                    BASE + 0x80800,
                    4096};

// The double-word and flash-word families, each write crossing into the second bank where the
// part has one; the odd sizes leave a program unit partly filled at the end.
const chip L4 = {
    "L4",
    {"--chip", "415", "--core", "m4", "--flash-kib", "1024", "--flash-timing", "instant"},
    1024 * 1024,
    BASE + 0x7F800,
    BASE + 0x7F800,
    BASE + 0x80800,
    3001};
const chip G0 = {
    "G0",
    {"--chip", "467", "--core", "m0+", "--flash-kib", "512", "--flash-timing", "instant"},
    512 * 1024,
    BASE + 0x3FC00,
    BASE + 0x3F800,
    BASE + 0x40800,
    2052};
const chip G4 = {
    "G4",
    {"--chip", "468", "--core", "m4", "--flash-kib", "128", "--flash-timing", "instant"},
    128 * 1024,
    BASE + 0x1000,
    BASE + 0x1000,
    BASE + 0x2800,
    4100};
const chip WB = {
    "WB",
    {"--chip", "495", "--core", "m4", "--flash-kib", "1024", "--flash-timing", "instant"},
    1024 * 1024,
    BASE + 0x3000,
    BASE + 0x3000,
    BASE + 0x5000,
    5000};
const chip WL = {
    "WL",
    {"--chip", "497", "--core", "m4", "--flash-kib", "256", "--flash-timing", "instant"},
    256 * 1024,
    BASE + 0x800,
    BASE + 0x800,
    BASE + 0x1000,
    1999};
const chip H7 = {
    "H7",
    {"--chip", "450", "--core", "m7", "--flash-kib", "2048", "--flash-timing", "instant"},
    2048 * 1024,
    BASE + 0xFFF00,
    BASE + 0xE0000,
    BASE + 0x120000,
    1000};
const chip H7AB = {
    "H7Ax",
    {"--chip", "480", "--core", "m7", "--flash-kib", "2048", "--flash-timing", "instant"},
    2048 * 1024,
    BASE + 0xFFFF0,
    BASE + 0xFE000,
    BASE + 0x102000,
    40};
// The L0/L1 parts erase to 0x00. The L0 write starts inside a half page (words first, then
// half pages), the L1 write inside a word (0x00 padding before it).
const chip L0 = {
    "L0",
    {"--chip", "417", "--core", "m0+", "--flash-kib", "64", "--flash-timing", "instant"},
    64 * 1024,
    BASE + 0x1010,
    BASE + 0x1000,
    BASE + 0x1C00,
    3000,
    0x00};
const chip L1 = {
    "L1",
    {"--chip", "429", "--core", "m3", "--flash-kib", "128", "--flash-timing", "instant"},
    128 * 1024,
    BASE + 0x2002,
    BASE + 0x2000,
    BASE + 0x3400,
    5000,
    0x00};

std::string bytes_of(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

std::vector<uint8_t> firmware(size_t n) {
  std::vector<uint8_t> fw(n);
  for (size_t i = 0; i < n; ++i) fw[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + 1);
  fw[n / 2] = 0xFF;  // erased-value bytes inside the image are programmed too
  return fw;
}

class flash_image : public flash_tool {
 protected:
  std::string image() const { return path("chip.img"); }

  void fill_image(const chip &c, uint8_t value) const {
    write_file("chip.img", std::string(c.flash_size, static_cast<char>(value)));
  }
  std::vector<uint8_t> read_image() const { return read_bytes("chip.img"); }
  std::vector<uint8_t> read_bytes(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  words emulator(const chip &c, const words &more = {}) const {
    words args = c.args;
    args.insert(args.end(), {"--flash-image", image()});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(flash_image, BinaryWriteAtAnOffsetErasesOnlyTheUnitsItTouches) {
  for (const chip &c : {F1, F4, F1_XL, L0, L1, L4, G0, G4, WB, WL, H7, H7AB}) {
    SCOPED_TRACE(c.name);
    fill_image(c, OLD);
    const std::vector<uint8_t> fw = firmware(c.fw_size);
    write_file("fw.bin", bytes_of(fw));
    char addr[16];
    snprintf(addr, sizeof addr, "0x%08x", c.fw_addr);
    const child_result r = flash(emulator(c), {"write", path("fw.bin"), addr});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "wrote and verified")) << r.err;

    std::vector<uint8_t> want(c.flash_size, OLD);
    std::fill(want.begin() + (c.erased_lo - BASE), want.begin() + (c.erased_hi - BASE), c.erased);
    std::copy(fw.begin(), fw.end(), want.begin() + (c.fw_addr - BASE));
    EXPECT_TRUE(read_image() == want);
  }
}

// Read back, the erase of the units of a range, and the mass erase of every bank, on the
// double-word and flash-word families.
TEST_F(flash_image, ReadRangeEraseAndMassEraseOnTheNewerFamilies) {
  for (const chip &c : {L4, G0, G4, WB, WL, H7, H7AB}) {
    SCOPED_TRACE(c.name);
    fill_image(c, OLD);
    const std::vector<uint8_t> fw = firmware(c.fw_size);
    write_file("fw.bin", bytes_of(fw));
    char addr[16], lo[16], size[16], count[16];
    snprintf(addr, sizeof addr, "0x%08x", c.fw_addr);
    snprintf(lo, sizeof lo, "0x%08x", c.erased_lo);
    snprintf(size, sizeof size, "0x%x", c.erased_hi - c.erased_lo);
    snprintf(count, sizeof count, "%zu", c.fw_size);
    ASSERT_EQ(flash(emulator(c), {"write", path("fw.bin"), addr}).exit_status, 0);
    const child_result read = flash(emulator(c), {"read", path("back.bin"), addr, count});
    ASSERT_EQ(read.exit_status, 0) << read.err;
    EXPECT_TRUE(read_bytes("back.bin") == fw);

    const child_result range = flash(emulator(c), {"erase", lo, size});
    ASSERT_EQ(range.exit_status, 0) << range.err;
    std::vector<uint8_t> want(c.flash_size, OLD);
    std::fill(want.begin() + (c.erased_lo - BASE), want.begin() + (c.erased_hi - BASE), 0xFF);
    EXPECT_TRUE(read_image() == want);

    const child_result mass = flash(emulator(c), {"erase"});
    ASSERT_EQ(mass.exit_status, 0) << mass.err;
    EXPECT_TRUE(read_image() == std::vector<uint8_t>(c.flash_size, 0xFF));
  }
}

TEST_F(flash_image, IntelHexWithExtendedLinearAddressAndAGap) {
  fill_image(F1, OLD);
  // 16 bytes at 0x08000000 and 4 at 0x08000802: pages 0 and 2 are erased, page 1 kept.
  write_file("fw.hex",
             ":020000040800F2\n"
             ":10000000000102030405060708090A0B0C0D0E0F78\n"
             ":04080200DEADBEEFBA\n"
             ":00000001FF\n");
  const child_result r = flash(emulator(F1), {"--format=ihex", "write", path("fw.hex")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<uint8_t> want(F1.flash_size, OLD);
  std::fill(want.begin(), want.begin() + 0x400, 0xFF);
  std::fill(want.begin() + 0x800, want.begin() + 0xC00, 0xFF);
  for (int i = 0; i < 16; ++i) want[i] = static_cast<uint8_t>(i);
  const uint8_t tail[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::copy(std::begin(tail), std::end(tail), want.begin() + 0x802);
  EXPECT_TRUE(read_image() == want);
}

TEST_F(flash_image, OptSkipsUnitsThatAreBlankAndLeftBlank) {
  // Pages 0 and 2 hold data, page 1 is all 0xFF in the image. On a blank chip page 1 is
  // neither erased nor programmed; on a chip where it holds data it is erased all the same.
  std::vector<uint8_t> fw(3 * 1024, 0xFF);
  for (size_t i = 0; i < 1024; ++i) fw[i] = fw[2048 + i] = static_cast<uint8_t>(i);
  write_file("fw.bin", bytes_of(fw));
  const std::string trace = path("wire.trace");
  const child_result blank =
      flash(emulator(F1, {"--trace", trace}), {"--opt", "write", path("fw.bin"), "0x08000000"});
  ASSERT_EQ(blank.exit_status, 0) << blank.err;
  // The loader erases the pages that its buffers name: each memory write into a buffer (F2 08
  // at an SRAM address past the loader's code) starts with the data's address, the result
  // word, and the first and end page to erase.
  std::ifstream in(trace);
  std::string line, erased;
  bool buffer = false;
  while (std::getline(in, line)) {
    const size_t data = line.find("data=");
    if (buffer && line.rfind("OUT ", 0) == 0 && data != std::string::npos) {
      const std::string range = line.substr(data + 5 + 8 * 3, 8 * 3 - 1);
      if (range != "00 00 00 00 00 00 00 00") erased += range + ";";
    }
    buffer = has(line, "cb=f2 08") && has(line, " 00 20 ") && !has(line, "cb=f2 08 00 00 00 20");
  }
  // Pages 0 and 2 only.
  EXPECT_EQ(erased, "00 00 00 08 00 04 00 08;00 08 00 08 00 0c 00 08;") << erased;
  std::vector<uint8_t> want(F1.flash_size, 0xFF);
  std::copy(fw.begin(), fw.end(), want.begin());
  EXPECT_TRUE(read_image() == want);

  fill_image(F1, OLD);
  const child_result old = flash(emulator(F1), {"--opt", "write", path("fw.bin"), "0x08000000"});
  ASSERT_EQ(old.exit_status, 0) << old.err;
  std::vector<uint8_t> want_old(F1.flash_size, OLD);
  std::copy(fw.begin(), fw.end(), want_old.begin());
  EXPECT_TRUE(read_image() == want_old);
}

TEST_F(flash_image, EraseLeavesEveryByteErased) {
  for (const chip &c : {F1, F4, L0}) {
    SCOPED_TRACE(c.name);
    fill_image(c, OLD);
    const child_result r = flash(emulator(c), {"erase"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_image() == std::vector<uint8_t>(c.flash_size, c.erased));
  }
}

TEST_F(flash_image, ReadGivesBackWhatWasWritten) {
  const std::vector<uint8_t> fw = firmware(5000);
  write_file("fw.bin", bytes_of(fw));
  const child_result r =
      session(emulator(F4), TOOL + " write " + path("fw.bin") + " 0x08004000 && " + TOOL +
                                " read " + path("back.bin") + " 0x08004000 5000 && " + TOOL +
                                " --format ihex read " + path("back.hex") + " 0x08004000 5000");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_bytes("back.bin") == fw);
  const std::vector<uint8_t> hex = read_bytes("back.hex");
  ihex_image parsed;
  ihex_error error;
  ASSERT_EQ(ihex_read(hex, {}, &parsed, &error), 0) << error.message;
  ASSERT_EQ(parsed.segments.size(), 1u);
  EXPECT_EQ(parsed.segments[0].addr, 0x08004000u);
  EXPECT_TRUE(parsed.segments[0].data == fw);
}

// On the parts that erase to 0x00, --opt skips runs and blank units of 0x00, not of 0xFF;
// what was written reads back as it was.
TEST_F(flash_image, ZeroErasedPartsSkipAndReadBackTheirOwnErasedValue) {
  std::vector<uint8_t> fw(3 * 128, 0x00);  // L0 pages 0 and 2 hold data, page 1 is all 0x00
  for (size_t i = 0; i < 128; ++i) fw[i] = fw[256 + i] = static_cast<uint8_t>(0xFF - i);
  write_file("fw.bin", bytes_of(fw));
  fill_image(L0, 0x00);
  const child_result r =
      session(emulator(L0), TOOL + " --opt write " + path("fw.bin") + " 0x08000000 && " + TOOL +
                                " read " + path("back.bin") + " 0x08000000 384");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "erase: 256 bytes")) << r.err;  // pages 0 and 2 only
  EXPECT_TRUE(read_bytes("back.bin") == fw);
  std::vector<uint8_t> want(L0.flash_size, 0x00);
  std::copy(fw.begin(), fw.end(), want.begin());
  EXPECT_TRUE(read_image() == want);
}

TEST_F(flash_image, RefusedImagesLeaveTheFlashUnchanged) {
  fill_image(F1, OLD);
  write_file("fw.bin", std::string(0x200, '\x11'));
  write_file("junk.hex",
             ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:1000\n:00000001FF\n");
  write_file("outside.hex", ":020000040802F0\n:0400000001020304F2\n:00000001FF\n");
  struct refused {
    words args;
    const char *message;
  };
  const refused cases[] = {
      {{"write", path("fw.bin"), "0x0801ff00"}, "lies outside the flash 0x08000000-0x0801ffff"},
      {{"--format=ihex", "write", path("junk.hex")}, "junk.hex:3: "},
      {{"--format=ihex", "write", path("outside.hex")},
       "outside.hex:2: data at 0x08020000-0x08020003 lies outside 0x08000000-0x0801ffff"},
  };
  for (const refused &c : cases) {
    const child_result r = flash(emulator(F1), c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(read_image() == std::vector<uint8_t>(F1.flash_size, OLD));
  }
}

TEST_F(flash_image, VerifyNamesTheCorruptedByte) {
  const chip F0 = {"F0", {"--chip", "440", "--flash-timing", "instant"}, 128 * 1024, 0, 0, 0, 0};
  // The F0/F1/F3 parts verify by the target's checksum, which a range that differs turns into
  // the read-back that names the byte; --verify=read reads back at once.
  struct corrupted {
    const chip &c;
    const char *addr;  // of the image
    size_t size;
    const char *corrupt;
    words messages;
    words options;
  };
  const corrupted cases[] = {
      {F1,
       "0x08004000",
       10000,
       "0x08005001",
       {"verify failed at 0x08005001: wrote 0x", "verify: failed after 4097 of 10000 bytes"},
       {}},
      {F1,
       "0x08004000",
       10000,
       "0x08005001",
       {"verify failed at 0x08005001: wrote 0x", "verify: failed after 4097 of 10000 bytes"},
       {"--verify=read"}},
      // The padding byte before an image at an odd address shares its half-word: it must stay
      // erased.
      {F0,
       "0x08004001",
       100,
       "0x08004000",
       {"verify failed at 0x08004000, beside the image in its program unit: should read 0xff "
        "(erased), read 0xfe",
        "verify: failed after 0 of 102 bytes"},
       {}},
      {F0,
       "0x08004001",
       100,
       "0x08004065",
       {"verify failed at 0x08004065, beside the image", "verify: failed after 101 of 102 bytes"},
       {}},
  };
  for (const corrupted &k : cases) {
    SCOPED_TRACE(k.corrupt);
    fill_image(k.c, OLD);
    write_file("fw.bin", bytes_of(firmware(k.size)));
    words args = k.options;
    for (const std::string &w : {std::string("write"), path("fw.bin"), std::string(k.addr)}) {
      args.push_back(w);
    }
    const child_result r = flash(emulator(k.c, {"--flash-corrupt", k.corrupt}), args);
    EXPECT_EQ(r.exit_status, 1);
    for (const std::string &m : k.messages) EXPECT_TRUE(has(r.err, m)) << r.err;
    EXPECT_TRUE(has(r.err, "write failed")) << r.err;
  }
}

TEST_F(flash_image, UsbTimeOutWhileProgrammingLocksAndNamesTheRange) {
  // The F4 is programmed by memory writes of 32 KiB: the second of them gets no answer.
  write_file("fw.bin", bytes_of(firmware(100000)));
  const std::string trace = path("wire.trace");
  const child_result r =
      flash(emulator(F4, {"--fault", "no-answer,op=f2.08,nth=2,stage=csw", "--trace", trace}),
            {"write", path("fw.bin"), "0x08000000"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(has(r.err, "cannot write 32768 bytes at 0x08008000")) << r.err;
  EXPECT_TRUE(has(r.err, "0x08008000-0x0801ffff was left erased or unprogrammed")) << r.err;
  std::ifstream in(trace);
  std::string line, last_cr;
  while (std::getline(in, line)) {
    if (has(line, "cb=f2 35 10 3c 02 40")) last_cr = line;
  }
  EXPECT_TRUE(has(last_cr, "cb=f2 35 10 3c 02 40 00 00 00 80")) << last_cr;  // CR = LOCK
}

TEST_F(flash_image, WritesLeaveTheSramAsItWas) {
  // The F1 programs through a loader in SRAM; the tool puts back what it overwrote, also
  // after a failure: the loader's code and its second header take the first two memory
  // writes, the fourth fills the loader's second buffer.
  constexpr uint32_t SRAM_SIZE = 20 * 1024;
  std::vector<uint8_t> sram(SRAM_SIZE);
  for (size_t i = 0; i < sram.size(); ++i) sram[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
  write_file("sram.bin", bytes_of(sram));
  write_file("fw.bin", bytes_of(firmware(12000)));
  struct kept {
    words emulator_args;
    words tool_args;
    int exit_status;
  };
  const kept cases[] = {
      {{}, {"write", path("fw.bin"), "0x08000000"}, 0},
      {{"--fault", "csw-status,op=f2.08,nth=4"}, {"write", path("fw.bin"), "0x08000000"}, 1},
      {{}, {"--area=option", "write", "0x00ff00a5"}, 0},
  };
  for (const kept &c : cases) {
    SCOPED_TRACE(c.tool_args[0] + (c.exit_status != 0 ? " failing" : ""));
    words args = c.emulator_args;
    args.insert(args.end(), {"--load", "0x20000000=" + path("sram.bin"), "--dump",
                             "0x20000000," + std::to_string(SRAM_SIZE) + "=" + path("after.bin")});
    const child_result r = flash(emulator(F1, args), c.tool_args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_TRUE(read_bytes("after.bin") == sram);
  }
}

TEST_F(flash_image, ResetStartsTheWrittenProgram) {
  const std::string dump = path("marker.bin");
  const child_result r = flash(emulator(F1, {"--dump", "0x20000800,4=" + dump}),
                               {"--reset", "write", MARKER_FIRMWARE, "0x08000000"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_bytes("marker.bin"), (std::vector<uint8_t>{0x42, 0xEE, 0xFF, 0xC0}));
}

// ---------------------------------------------------------------------------------------------
// ELF images, verify, range erase, reads of the memory map, and the files around them
// ---------------------------------------------------------------------------------------------

void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}

uint32_t get_le32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Offset of program header `index`'s field at `field` (p_paddr is 12) in a 32-bit ELF file.
size_t phdr_field(const std::vector<uint8_t> &elf, uint32_t index, size_t field) {
  return get_le32(elf, 28) + index * (elf[42] | elf[43] << 8) + field;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(flash_image, ElfSegmentsLandAtTheirLoadAddresses) {
  // The fixture, built by arm-none-eabi-gcc: code and constants, and .data that runs in SRAM
  // and is loaded after them.
  const std::vector<uint8_t> elf = file_bytes(SECTIONS_ELF);
  const std::vector<uint8_t> bin = file_bytes(SECTIONS_BIN);
  std::vector<elf_segment> segs;
  std::string error;
  ASSERT_EQ(elf_read(elf, &segs, &error), 0) << error;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].vaddr, 0x20000000u);
  EXPECT_EQ(segs[1].paddr, segs[0].paddr + segs[0].data.size());

  fill_image(F1, OLD);
  const child_result w = flash(emulator(F1), {"write", SECTIONS_ELF});
  ASSERT_EQ(w.exit_status, 0) << w.err;
  std::vector<uint8_t> want(F1.flash_size, OLD);
  std::fill(want.begin(), want.begin() + 0x400, 0xFF);
  std::copy(bin.begin(), bin.end(), want.begin());  // objcopy places .data at its load address
  EXPECT_TRUE(read_image() == want);

  const child_result same = flash(emulator(F1), {"verify", SECTIONS_ELF});
  EXPECT_EQ(same.exit_status, 0) << same.err;
  EXPECT_TRUE(has(same.err, std::to_string(bin.size()) + " bytes compared equal")) << same.err;

  // The raw image four bytes on: the first difference and the count of them.
  char line[160];
  write_file("shifted.bin", std::string(bin.begin() + 4, bin.end()) + std::string(4, '\xff'));
  const std::vector<uint8_t> shifted = read_bytes("shifted.bin");
  size_t count = 0;
  size_t first = shifted.size();
  for (size_t i = 0; i < shifted.size(); ++i) {
    if (shifted[i] != want[i]) {
      if (first == shifted.size()) first = i;
      ++count;
    }
  }
  ASSERT_LT(first, shifted.size());
  snprintf(line, sizeof line,
           "differs first at 0x%08zx: expected 0x%02x, read 0x%02x; %zu of %zu bytes differ",
           BASE + first, shifted[first], want[first], count, shifted.size());
  const child_result other = flash(emulator(F1), {"verify", path("shifted.bin"), "0x08000000"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_TRUE(has(other.err, line)) << other.err;
  EXPECT_TRUE(read_image() == want);  // verify wrote nothing

  // --format binary writes any file raw, an ELF file too.
  const child_result raw =
      flash(emulator(F1), {"--format", "binary", "write", SECTIONS_ELF, "0x08000800"});
  ASSERT_EQ(raw.exit_status, 0) << raw.err;
  EXPECT_TRUE(std::equal(elf.begin(), elf.end(), read_image().begin() + 0x800));
}

TEST_F(flash_image, FilesInTheWrongFormAreRefusedBeforeTheCoreIsHalted) {
  const std::vector<uint8_t> elf = file_bytes(SECTIONS_ELF);
  const auto variant = [&](const std::string &name, auto change) {
    std::vector<uint8_t> v = elf;
    change(v);
    write_file(name, bytes_of(v));
    return path(name);
  };
  const std::string wide = variant("wide.elf", [](auto &v) { v[4] = 2; });
  const std::string big = variant("big.elf", [](auto &v) { v[5] = 2; });
  const std::string x86 = variant("x86.elf", [](auto &v) { v[18] = 62; });
  const std::string overlap = variant("overlap.elf", [](auto &v) {
    put_le32(v, phdr_field(v, 1, 12), get_le32(v, phdr_field(v, 0, 12)) + 0x10);
  });
  const std::string in_sram =
      variant("sram.elf", [](auto &v) { put_le32(v, phdr_field(v, 1, 12), 0x20000000); });
  // CR LF lines after a blank one, as some tools write them: still told as Intel HEX.
  write_file("fw.hex", "\r\n:020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n");
  struct refused {
    words args;
    std::string message;
  };
  const refused cases[] = {
      {{"write", wide}, "wide.elf is a 64-bit ELF file"},
      {{"write", big}, "big.elf is a big-endian ELF file"},
      {{"write", x86}, "x86.elf is an ELF file for machine 62, not for ARM"},
      {{"write", overlap}, "overlap.elf segment 1 at 0x08000010-"},
      {{"write", in_sram},
       "sram.elf: segment 1: 0x20000000 + 28 bytes (to 0x2000001b) lies outside the flash "
       "0x08000000-0x0801ffff"},
      {{"--serial", "CV1EMU-1", "write", SECTIONS_ELF, "0x08000000"},
       std::string("is an ELF file, not a raw image: write it with 'corvek-flash --serial "
                   "CV1EMU-1 write ") +
           SECTIONS_ELF + "', or give --format binary"},
      {{"write", path("fw.hex"), "0x08000000"},
       "fw.hex is an Intel HEX file, not a raw image: write it with 'corvek-flash write " +
           path("fw.hex") + "'"},
      {{"--format=ihex", "write", SECTIONS_ELF}, "is an ELF file, not Intel HEX"},
      {{"verify", in_sram, "0x08000000"}, "sram.elf is an ELF file, not a raw image: verify it"},
  };
  fill_image(F1, OLD);
  const std::string trace = path("wire.trace");
  for (const refused &c : cases) {
    SCOPED_TRACE(c.message);
    const child_result r = flash(emulator(F1, {"--serial", "CV1EMU-1", "--trace", trace}), c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(core_left_alone(trace));
    EXPECT_TRUE(read_image() == std::vector<uint8_t>(F1.flash_size, OLD));
  }
  // A raw file alone stays the parser's usage error, with what the file is said beside it.
  const child_result lone = tool({"write", SECTIONS_BIN});
  EXPECT_EQ(lone.exit_status, 2);
  EXPECT_TRUE(has(lone.err, "Expected args for this command: write <path> <addr>")) << lone.err;
  EXPECT_TRUE(has(lone.err, "is neither an ELF nor an Intel HEX file")) << lone.err;
}

TEST_F(flash_image, RangeEraseTakesWholeUnitsOnly) {
  struct range_case {
    const chip &c;
    words args;
    uint32_t lo, hi;      // erased, when the erase is taken
    const char *refusal;  // or the refusal
  };
  const range_case cases[] = {
      {F1, {"erase", "0x08000400", "2k"}, 0x400, 0xC00, nullptr},
      {F4, {"erase", "0x08004000", "0x8000"}, 0x4000, 0xC000, nullptr},
      {F1,
       {"erase", "0x08000410", "0x400"},
       0,
       0,
       "its start 0x08000410 lies inside the erase unit 0x08000400-0x080007ff; the nearest "
       "boundaries are 0x08000400 and 0x08000800"},
      {F4,
       {"erase", "0x08004000", "0x5000"},
       0,
       0,
       "its end 0x08009000 lies inside the erase unit 0x08008000-0x0800bfff; the nearest "
       "boundaries are 0x08008000 and 0x0800c000"},
      {F1, {"erase", "0x0801fc00", "0x800"}, 0, 0, "lies outside the flash 0x08000000-0x0801ffff"},
  };
  for (const range_case &k : cases) {
    SCOPED_TRACE(k.args[1] + " " + k.args[2]);
    fill_image(k.c, OLD);
    const child_result r = flash(emulator(k.c), k.args);
    std::vector<uint8_t> want(k.c.flash_size, OLD);
    if (k.refusal == nullptr) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      std::fill(want.begin() + k.lo, want.begin() + k.hi, 0xFF);
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_TRUE(has(r.err, k.refusal)) << r.err;
    }
    EXPECT_TRUE(read_image() == want);
  }
  const child_result bad = tool({"erase", "0x08000000", "lots"});
  EXPECT_EQ(bad.exit_status, 2);
}

TEST_F(flash_image, ReadsTakeEveryAreaOfTheMemoryMap) {
  std::vector<uint8_t> sram(256);
  for (size_t i = 0; i < sram.size(); ++i) sram[i] = static_cast<uint8_t>(i * 7 + 3);
  write_file("sram.bin", bytes_of(sram));
  const child_result r = flash(emulator(F1, {"--load", "0x20000100=" + path("sram.bin")}),
                               {"read", path("back.bin"), "0x20000100", "256"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_bytes("back.bin") == sram);

  // The option bytes and a peripheral register block, by address.
  for (const char *addr : {"0x1ffff800", "0x40022000"}) {
    const child_result a = flash(emulator(F1), {"read", path("a.bin"), addr, "16"});
    EXPECT_EQ(a.exit_status, 0) << a.err;
    EXPECT_EQ(read_bytes("a.bin").size(), 16u);
  }
  const std::string trace = path("wire.trace");
  const child_result none =
      flash(emulator(F1, {"--trace", trace}), {"read", path("none.bin"), "0x30000000", "4"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_TRUE(has(none.err,
                  "0x30000000 is not in the chip's memory map: flash 0x08000000-0x0801ffff, "
                  "system memory 0x1ffff000-0x1ffff7ff, option bytes 0x1ffff800-0x1ffff80f, "
                  "SRAM 0x20000000-0x20004fff, peripheral space 0x40000000-0x5fffffff, core "
                  "system area 0xe0000000-0xffffffff"))
      << none.err;
  EXPECT_TRUE(core_left_alone(trace));
  EXPECT_FALSE(exists("none.bin"));
}

TEST_F(flash_image, ReadOutputsKeepSpecialFilesAndLinks) {
  fill_image(F1, OLD);
  const std::vector<uint8_t> want(32, OLD);
  const words read32 = {"read", "", "0x08000000", "32"};
  const auto read_into = [&](const std::string &out) {
    words args = read32;
    args[1] = out;
    return flash(emulator(F1), args);
  };

  // A device node is written into, not replaced.
  const child_result dev = read_into("/dev/null");
  EXPECT_EQ(dev.exit_status, 0) << dev.err;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A FIFO that nobody reads is refused at once; one with a reader gets the bytes through it.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const child_result unread = tool({"read", path("fifo"), "0x08000000", "32"});
  EXPECT_EQ(unread.exit_status, 1);
  EXPECT_TRUE(has(unread.err, "is a FIFO that no process reads: refused")) << unread.err;
  // The reader is there before the tool looks (opened here, without waiting for a writer),
  // and it drains the FIFO until the tool has ended.
  const int fd = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> through;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    uint8_t buf[64];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, 20);
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        through.insert(through.end(), buf, buf + n);
      } else if (ended.load()) {
        break;
      } else if (n == 0) {  // no writer yet: poll does not wait for one
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  const child_result fifo = read_into(path("fifo"));
  ended.store(true);
  reader.join();
  close(fd);
  EXPECT_EQ(fifo.exit_status, 0) << fifo.err;
  EXPECT_TRUE(through == want);
  ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A symlink stays a link; its target, existing or not yet, takes the bytes.
  for (const char *target : {"old.bin", "new.bin"}) {
    SCOPED_TRACE(target);
    if (std::string(target) == "old.bin") write_file(target, "old contents");
    const std::string link = path(std::string("link-") + target);
    ASSERT_EQ(symlink(target, link.c_str()), 0);
    const child_result r = read_into(link);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(read_bytes(target) == want);
  }

  // A directory is refused before the adapter is even looked for; a failed read leaves no
  // temporary file.
  const child_result dir = tool({"read", dir_, "0x08000000", "32"});
  EXPECT_EQ(dir.exit_status, 1);
  EXPECT_TRUE(has(dir.err, "is a directory: refused")) << dir.err;
  EXPECT_FALSE(has(dir.err, "adapter")) << dir.err;
  const child_result failed = flash(emulator(F1, {"--fault", "csw-status,op=f2.07,nth=1"}),
                                    {"read", path("failed.bin"), "0x08000000", "32"});
  EXPECT_EQ(failed.exit_status, 1) << failed.err;
  // SIGTERM while the read waits for an answer that does not come: no temporary file either.
  const child_result term = session(emulator(F1, {"--fault", "no-answer,op=f2.07,nth=1,stage=csw"}),
                                    TOOL + " read " + path("term.bin") +
                                        " 0x08000000 32 & p=$!; sleep 1; kill -TERM $p; wait $p");
  EXPECT_EQ(term.exit_status, 143) << term.err;
  const child_result ls = run_program("/bin/ls", {"-a", dir_});
  EXPECT_FALSE(has(ls.out, "failed.bin")) << ls.out;
  EXPECT_FALSE(has(ls.out, "term.bin")) << ls.out;
}

TEST_F(flash_tool, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
  // Nothing writes to the FIFO: opening it must not wait for a writer.
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
  for (const std::string &input : {path("in.fifo"), std::string("/dev/zero"), dir_}) {
    const child_result r = tool({"write", input, "0x08000000"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(has(r.err, "not a regular file: refused")) << r.err;
  }
}

}  // namespace
