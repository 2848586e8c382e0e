// SPDX-License-Identifier: MIT
// Semihosting calls against a small target memory: host files confined to their folder, and
// pointers and lengths that leave the memory failing the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "semihost.h"

namespace {

// Runs semihosting calls against 4 KiB of fake target RAM and a temporary folder on the host. The
// fixture builds the folder, a file outside it and links leading inside and out before it
// initialises the state; call then hands the RAM's three callbacks to semihost_call. A test places
// a parameter block in the RAM, passes its address, and checks r0, the console text, the RAM or
// the host's files. The blocks sit at fixed offsets and are overwritten from one call to the next.
constexpr uint32_t BASE = 0x20000000;
constexpr uint32_t SIZE = 0x1000;

struct memory {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(SIZE, 0);

  static int32_t read(void *ctx, uint32_t addr, std::span<uint8_t> out) {
    auto &m = *static_cast<memory *>(ctx);
    // The sum is taken in 64 bits: 0xFFFFFFF0 plus 0x100 is 0x1000000F0 and fails, where 32 bits
    // would wrap to 0xF0 and pass.
    if (addr < BASE || uint64_t{addr} + out.size() > uint64_t{BASE} + SIZE) return -1;
    memcpy(out.data(), m.bytes.data() + (addr - BASE), out.size());
    return 0;
  }
  static int32_t write(void *ctx, uint32_t addr, std::span<const uint8_t> data) {
    auto &m = *static_cast<memory *>(ctx);
    if (addr < BASE || uint64_t{addr} + data.size() > uint64_t{BASE} + SIZE) return -1;
    memcpy(m.bytes.data() + (addr - BASE), data.data(), data.size());
    return 0;
  }
  static bool valid(void *, uint32_t addr, uint32_t len) {
    return addr >= BASE && uint64_t{addr} + len <= uint64_t{BASE} + SIZE;
  }
  // Unlike read and write this checks no bounds, so the whole list must fit in the RAM. Words go
  // in the host's byte order.
  void words(uint32_t addr, std::initializer_list<uint32_t> values) {
    for (uint32_t v : values) {
      memcpy(bytes.data() + (addr - BASE), &v, 4);
      addr += 4;
    }
  }
  void text(uint32_t addr, const std::string &s) {
    memcpy(bytes.data() + (addr - BASE), s.data(), s.size());
  }
};

class semihost_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvek-semihost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    folder = root + "/files";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    // A real file outside the folder, so a refused open cannot be put down to a missing target.
    std::ofstream(root + "/secret") << "outside";
    std::ofstream(folder + "/sub/inside.txt") << "inside";
    ASSERT_EQ(symlink((root + "/secret").c_str(), (folder + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink(root.c_str(), (folder + "/dir-out").c_str()), 0);
    ASSERT_EQ(symlink("sub/inside.txt", (folder + "/link-in").c_str()), 0);
    ASSERT_EQ(semihost_init(&state, folder.c_str()), 0);
    // No input descriptor, which makes a console read report end of file.
    state.input_fd = -1;
  }
  void TearDown() override {
    semihost_release(&state);
    const std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  semihost_result call(uint32_t op, uint32_t arg) {
    return semihost_call(&state, {&mem, memory::read, memory::write, memory::valid}, op, arg);
  }
  // SYS_OPEN of name in mode; the handle or 0xFFFFFFFF.
  uint32_t open(const std::string &name, uint32_t mode) {
    mem.text(BASE + 0x100, name);
    // The block is name address, mode, length. The length matters because old names are not
    // cleared: link-in written over sub/inside.txt leaves link-inide.txt in the RAM.
    mem.words(BASE + 0x10, {BASE + 0x100, mode, static_cast<uint32_t>(name.size())});
    return call(SYS_OPEN, BASE + 0x10).r0;
  }

  std::string root;
  std::string folder;
  memory mem;
  semihost_state state;
};

TEST_F(semihost_test, HostFilesStayInTheirFolder) {
  // The refused names cover climbing out with .., an absolute path, links whose target lies
  // outside, an empty name and an empty path component.
  const struct {
    const char *name;
    bool opens;
  } cases[] = {
      {"sub/inside.txt", true},   {"link-in", true},
      {"../secret", false},       {"sub/../../secret", false},
      {"/etc/passwd", false},     {"link-out", false},
      {"dir-out/secret", false},  {"", false},
      {"sub//inside.txt", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t h = open(c.name, 0);
    EXPECT_EQ(h != 0xFFFFFFFF, c.opens);
    if (h == 0xFFFFFFFF) {
      EXPECT_NE(call(SYS_ERRNO, 0).r0, 0u);
      continue;
    }
    mem.words(BASE + 0x20, {h});
    EXPECT_EQ(call(SYS_FLEN, BASE + 0x20).r0, 6u);
    mem.words(BASE + 0x20, {h, BASE + 0x200, 16});
    EXPECT_EQ(call(SYS_READ, BASE + 0x20).r0, 10u);  // 16 asked, 6 read
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mem.bytes.data() + 0x200), 6), "inside");
    mem.words(BASE + 0x20, {h});
    EXPECT_EQ(call(SYS_CLOSE, BASE + 0x20).r0, 0u);
  }
  // A new file beneath the folder; none outside, even by creating through a link.
  const uint32_t h = open("new.txt", 4);
  ASSERT_NE(h, 0xFFFFFFFF);
  mem.text(BASE + 0x300, "written");
  mem.words(BASE + 0x20, {h, BASE + 0x300, 7});
  EXPECT_EQ(call(SYS_WRITE, BASE + 0x20).r0, 0u);
  struct stat st {};
  EXPECT_EQ(stat((folder + "/new.txt").c_str(), &st), 0);
  // The handle is still open, so the bytes must reach the file without waiting for a close.
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(open("dir-out/created", 4), 0xFFFFFFFF);
  EXPECT_NE(stat((root + "/created").c_str(), &st), 0);

  // Without a folder every host file is refused; the console still opens.
  semihost_release(&state);
  ASSERT_EQ(semihost_init(&state, nullptr), 0);
  EXPECT_EQ(open("sub/inside.txt", 0), 0xFFFFFFFF);
  EXPECT_NE(open(":tt", 4), 0xFFFFFFFF);
}

TEST_F(semihost_test, HostilePointersAndLengthsFailTheCall) {
  const uint32_t out = open(":tt", 4);
  ASSERT_NE(out, 0xFFFFFFFF);
  // SYS_WRITE takes a block of three words, so one placed 8 bytes before the end is 4 short;
  // SYS_HEAPINFO fills 16 bytes where only 8 remain. In the huge length case, BASE plus 0xFFFFFFFF
  // would wrap to 0x1FFFFFFF in 32 bits.
  const struct {
    const char *what;
    uint32_t op;
    std::initializer_list<uint32_t> block;  // at BASE + 0x40; arg is BASE + 0x40 unless 0
    uint32_t arg;
  } cases[] = {
      {"block outside memory", SYS_WRITE, {}, 0x10000000},
      {"block across the end", SYS_WRITE, {}, BASE + SIZE - 8},
      {"block at the top of the address space", SYS_OPEN, {}, 0xFFFFFFFC},
      {"buffer outside memory", SYS_WRITE, {out, 0x30000000, 4}, 0},
      {"buffer wrapping round", SYS_WRITE, {out, 0xFFFFFFF0, 0x100}, 0},
      {"huge length", SYS_WRITE, {out, BASE, 0xFFFFFFFF}, 0},
      {"read into nowhere", SYS_READ, {1, 0xFFFFFF00, 0x1000}, 0},
      {"name outside memory", SYS_OPEN, {0x40000000, 0, 3}, 0},
      {"name too long", SYS_OPEN, {BASE, 0, 0x80000000}, 0},
      {"bad mode", SYS_OPEN, {BASE, 12, 3}, 0},
      {"string off the end", SYS_WRITE0, {}, BASE + SIZE},
      {"char outside memory", SYS_WRITEC, {}, 0x10},
      {"unknown handle", SYS_CLOSE, {0x1234}, 0},
      {"command line into nowhere", SYS_GET_CMDLINE, {0x30000000, 64}, 0},
      {"command line buffer of no size", SYS_GET_CMDLINE, {BASE, 0}, 0},
      {"heap block outside memory", SYS_HEAPINFO, {BASE + SIZE - 8}, 0},
      {"unknown operation", 0x99, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty list writes nothing, so the words of an earlier case stay at BASE + 0x40.
    mem.words(BASE + 0x40, c.block);
    const semihost_result r = call(c.op, c.arg != 0 ? c.arg : BASE + 0x40);
    EXPECT_EQ(r.outcome, SEMIHOST_DONE);
    EXPECT_EQ(r.r0, 0xFFFFFFFF);
    EXPECT_TRUE(r.console.empty());
  }
  // A string that runs to the end of memory without a NUL: as much as there is, then a fault.
  std::fill(mem.bytes.begin(), mem.bytes.end(), 'x');
  // The fill wiped the parameter blocks too, but this call takes the string's address directly;
  // ten bytes remain before the end.
  EXPECT_EQ(call(SYS_WRITE0, BASE + SIZE - 10).r0, 0xFFFFFFFF);
  // A long write moves a bounded piece and says how much is left.
  mem.words(BASE + 0x40, {out, BASE, SIZE});
  const semihost_result r = call(SYS_WRITE, BASE + 0x40);
  // r0 is the count not written, so with 0x400 bytes taken it would be 0xC00; the test leaves the
  // exact bound open.
  EXPECT_EQ(r.r0 + r.console.size(), SIZE);
}

TEST_F(semihost_test, ConsoleClockAndExit) {
  mem.text(BASE + 0x80, std::string("hi\n") + '\0');
  EXPECT_EQ(call(SYS_WRITE0, BASE + 0x80).console, "hi\n");
  EXPECT_EQ(call(SYS_WRITEC, BASE + 0x80).console, "h");
  const uint32_t in = open(":tt", 0);
  mem.words(BASE + 0x20, {in});
  EXPECT_EQ(call(SYS_ISTTY, BASE + 0x20).r0, 1u);
  mem.words(BASE + 0x20, {in, BASE + 0x200, 8});
  EXPECT_EQ(call(SYS_READ, BASE + 0x20).r0, 8u);  // no input: end of file
  EXPECT_NE(call(SYS_TIME, 0).r0, 0u);
  EXPECT_LT(call(SYS_CLOCK, 0).r0, 100u);
  const uint32_t features = open(":semihosting-features", 0);
  mem.words(BASE + 0x20, {features, BASE + 0x200, 8});
  // Five of the 8 bytes come back: four of magic, then the feature byte checked below at 0x204.
  EXPECT_EQ(call(SYS_READ, BASE + 0x20).r0, 3u);
  EXPECT_EQ(mem.bytes[0x204], 0x03);  // SYS_EXIT_EXTENDED, standard output and error apart
  // What C start-up code asks before main: an empty command line, and a heap and stack left
  // to the firmware (zeros over whatever the RAM held).
  mem.text(BASE + 0x300, "junk");
  mem.words(BASE + 0x20, {BASE + 0x300, 255});
  EXPECT_EQ(call(SYS_GET_CMDLINE, BASE + 0x20).r0, 0u);
  EXPECT_EQ(mem.bytes[0x300], 0);
  // The block's second word, set to 255 above, now holds the length 0; its low byte is enough to
  // show the change.
  EXPECT_EQ(mem.bytes[0x24], 0);
  mem.words(BASE + 0x340, {1, 2, 3, 4});
  // SYS_HEAPINFO takes a pointer to a pointer: the word at 0x20 holds the address of the 16 bytes
  // to fill. They were preset to non-zero words, so the zeros must have been written by the call.
  mem.words(BASE + 0x20, {BASE + 0x340});
  EXPECT_EQ(call(SYS_HEAPINFO, BASE + 0x20).r0, 0u);
  EXPECT_EQ(std::vector<uint8_t>(mem.bytes.begin() + 0x340, mem.bytes.begin() + 0x350),
            std::vector<uint8_t>(16, 0));
  const semihost_result stop = call(SYS_EXIT, 0x20023);  // a run-time error
  EXPECT_EQ(stop.outcome, SEMIHOST_STOP);
  // Plain SYS_EXIT carries the reason in the argument itself and has no room for a code, so a
  // normal exit gives 0.
  const semihost_result normal = call(SYS_EXIT, ADP_STOPPED_APPLICATION_EXIT);
  EXPECT_EQ(normal.outcome, SEMIHOST_EXIT);
  EXPECT_EQ(normal.exit_code, 0);
  mem.words(BASE + 0x20, {ADP_STOPPED_APPLICATION_EXIT, 42});
  const semihost_result coded = call(SYS_EXIT_EXTENDED, BASE + 0x20);
  EXPECT_EQ(coded.outcome, SEMIHOST_EXIT);
  EXPECT_EQ(coded.exit_code, 42);
}

}  // namespace
