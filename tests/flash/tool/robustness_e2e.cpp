// SPDX-License-Identifier: MIT
// corvek-flash when the wire misbehaves during a write: the tool as a child of corvek-emulate
// over a chip that holds a full image, with a transport fault in the middle of a small write.
// Nothing outside the write may change, and the controller is locked at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child.h"

namespace {

using words = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

constexpr uint32_t FLASH_SIZE = 128 * 1024;  // the default chip: F1 medium density
constexpr uint32_t CR_LOCK = 1u << 7;
constexpr uint32_t CR_BUSY_BITS = 0x7F;  // PG, PER, MER, OPTPG, OPTER, STRT

bytes pattern(size_t size, uint32_t seed) {
  bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

class flash_robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvek-flash-robust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    full_ = pattern(FLASH_SIZE, 1);
    write_file("full.bin", full_);
  }
  void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void write_file(const std::string &name, const bytes &content) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  bytes read_file(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  }

  // corvek-emulate --flash-timing instant --flash-image chip.img [extra] -- corvek-flash args
  child_result flash(const words &extra, const words &tool_args) const {
    words args = {"--flash-timing", "instant", "--flash-image",
                  path("chip.img"), "--dump",  "0x40022010,4=" + path("cr.bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.push_back(CORVEK_FLASH);
    args.insert(args.end(), tool_args.begin(), tool_args.end());
    return run_program(CORVEK_EMULATE, args);
  }

  uint32_t flash_cr() const {
    const bytes cr = read_file("cr.bin");
    if (cr.size() != 4) return 0xFFFFFFFF;
    return cr[0] | cr[1] << 8 | cr[2] << 16 | static_cast<uint32_t>(cr[3]) << 24;
  }

  std::string dir_;
  bytes full_;
};

// A transport fault in the middle of a 1 KiB write over a chip that holds a 128 KiB image:
// the write fails, the 127 KiB it does not cover keep their bytes, the controller is locked,
// and the next write, without the fault, verifies.
TEST_F(flash_robustness, TransportFaultDuringWriteChangesNothingOutsideIt) {
  struct fault_case {
    const char *name;
    const char *fault;
  };
  // Memory writes (F2 08) of a 1 KiB write on this chip: the controller's keys and CR, the
  // loader's code, its buffer and header, ...; the 1st and a later one are hit.
  const fault_case cases[] = {
      // The data stage of the first memory write stalls five times: the stall rule gives up
      // after three, and the adapter still waits for the payload.
      {"data_stall_first_write", "stall,op=f2.08,nth=1,stage=data,count=5"},
      {"data_stall_loader_buffer", "stall,op=f2.08,nth=3,stage=data,count=5"},
      {"csw_wrong_tag", "csw-tag,op=f2.08,nth=3"},
      {"csw_lost", "no-answer,stage=csw,op=f2.08,nth=3"},
      {"csw_lost_cr_write", "no-answer,stage=csw,op=f2.35,nth=2"},
  };
  const bytes small = pattern(1024, 2);
  write_file("small.bin", small);
  for (const fault_case &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result first = flash({}, {"write", path("full.bin"), "0x08000000"});
    ASSERT_EQ(first.exit_status, 0) << first.err;

    const child_result faulted =
        flash({"--fault", c.fault}, {"write", path("small.bin"), "0x08000000"});
    EXPECT_EQ(faulted.exit_status, 1) << faulted.err;
    EXPECT_NE(faulted.err.find("out of step"), std::string::npos) << faulted.err;
    const uint32_t cr = flash_cr();
    EXPECT_EQ(cr & CR_LOCK, CR_LOCK) << std::hex << cr;
    EXPECT_EQ(cr & CR_BUSY_BITS, 0u) << std::hex << cr;
    const bytes chip = read_file("chip.img");
    ASSERT_EQ(chip.size(), FLASH_SIZE);
    size_t changed = 0;
    for (size_t i = small.size(); i < FLASH_SIZE; ++i) changed += chip[i] != full_[i] ? 1 : 0;
    EXPECT_EQ(changed, 0u) << "bytes changed outside the write";
    // The first KiB holds the old bytes, the new ones, or erased flash: nothing else.
    for (size_t i = 0; i < small.size(); ++i) {
      ASSERT_TRUE(chip[i] == full_[i] || chip[i] == small[i] || chip[i] == 0xFF) << i;
    }

    const child_result again = flash({}, {"write", path("small.bin"), "0x08000000"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.err.find("verified"), std::string::npos) << again.err;
  }
}

// The pid of corvek-flash, the emulator's child, once it runs; -1 when it does not appear.
pid_t tool_child(pid_t emulator) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(emulator) + "/task/" + std::to_string(emulator) +
                     "/children");
    pid_t child = -1;
    if (in >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A signal during a write, sent once the tool's stderr shows `after` (the chip line starts the
// write; the F1's loader erases each page as it programs): the tool stops at the next safe
// point and ends with 128 + the signal; the controller is locked; the next write says that the
// flash may be part-programmed, and verifies.
// The chip takes a quarter of its typical times: the write still lasts about two seconds, and
// a buffer of the loader needs a quarter of the core's running time. The emulated core's
// thread has a low share of a CPU that other work contends for: at the typical times, a buffer
// then took longer than the 5 s that the tool gives the loader for one, and the write failed
// on that before it saw the signal.
TEST_F(flash_robustness, SignalDuringWriteEndsCleanly) {
  struct signal_case {
    const char *name;
    int sig;
    const char *after;
  };
  const signal_case cases[] = {
      {"term_in_program", SIGTERM, "SRAM\n"},
      {"hup_in_erase", SIGHUP, "SRAM\n"},
      {"int_in_program", SIGINT, "SRAM\n"},
  };
  // 126 KiB: every page but the last two erased one by one (a mass erase would be one unit).
  const bytes image = pattern(126 * 1024, 3);
  write_file("image.bin", image);
  const std::string runtime = dir_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const signal_case &c : cases) {
    SCOPED_TRACE(c.name);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const std::string img = path("chip.img"), dump = "0x40022010,4=" + path("cr.bin");
    const pid_t emulator = fork();
    ASSERT_GE(emulator, 0);
    if (emulator == 0) {
      dup2(err_pipe[1], 2);
      close(err_pipe[0]);
      execl(CORVEK_EMULATE, CORVEK_EMULATE, "--flash-timing", "0.25", "--flash-image", img.c_str(),
            "--dump", dump.c_str(), "--", CORVEK_FLASH, "write", path("image.bin").c_str(),
            "0x08000000", nullptr);
      _exit(127);
    }
    close(err_pipe[1]);
    const pid_t tool = tool_child(emulator);
    std::string err;
    char buf[512];
    bool sent = false;
    for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) {
      err.append(buf, static_cast<size_t>(n));
      if (!sent && err.find(c.after) != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(kill(tool, c.sig), 0);
        sent = true;
      }
    }
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(emulator, &status, 0), emulator);
    EXPECT_TRUE(sent) << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig) << err;
    EXPECT_NE(err.find("stopped on request"), std::string::npos) << err;
    EXPECT_NE(err.find("interrupted by signal"), std::string::npos) << err;
    EXPECT_EQ(flash_cr() & (CR_LOCK | CR_BUSY_BITS), CR_LOCK) << std::hex << flash_cr();

    const child_result again = flash({}, {"write", path("image.bin"), "0x08000000"});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.err.find("an earlier run was interrupted while changing "
                             "0x08000000-0x0801f7ff"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("verified"), std::string::npos) << again.err;
  }
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
