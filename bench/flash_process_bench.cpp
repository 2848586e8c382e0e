// SPDX-License-Identifier: MIT
// A whole `corvek-flash write` of a random image, verified, as a user runs it: the program
// under `corvek-emulate --flash-timing real`, from the emulator's start to its exit, against
// the emulated chip's own erase and program time for the image (the data sheets' typical
// times that the emulated controllers keep). Beside it, in turns, a bare session
// (`corvek-emulate -- true`), which is the part of the time that is the emulator's start and
// end; and, when OTHER is given, another build's corvek-flash on the same image, so that a
// change is measured side by side with what it changes.
//
//   bench_flash_process [repetitions [OTHER]]
//
// Medians and spread (min-max) of the ratio to the chip's time are printed for each chip;
// the exit status is 1 when a median misses its goal: at most 1.15 on the 0x410, 0x430 and
// 0x413, 1.3 on the others.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timed_run.h"

extern char **environ;

namespace {

constexpr double GOAL_MAIN = 1.15;  // 0x410, 0x430, 0x413
constexpr double GOAL = 1.3;

// The emulated controllers' typical times, as the chips' data sheets give them.
constexpr double F1_HALF_WORD_S = 52.5e-6;
constexpr double F1_PAGE_ERASE_S = 30e-3;
constexpr double F4_WORD_S = 16e-6;
constexpr double F4_16K_SECTOR_ERASE_S = 0.4;
constexpr double L4_DOUBLE_WORD_S = 81.69e-6;
constexpr double L4_PAGE_ERASE_S = 22.02e-3;
constexpr double G0_DOUBLE_WORD_S = 85e-6;
constexpr double G0_PAGE_ERASE_S = 22e-3;
constexpr double H7_FLASH_WORD_S = 100e-6;      // 32 bytes
constexpr double H7_SECTOR_ERASE_S = 1.0;       // 128 KiB
constexpr double H7AB_FLASH_WORD_S = 50e-6;     // 16 bytes
constexpr double H7AB_SECTOR_ERASE_S = 2.2e-3;  // 8 KiB

constexpr uint32_t KIB = 1024;

struct process_case {
  const char *name;
  std::vector<const char *> chip;  // the emulator's options
  uint32_t size;                   // of the image, written at the start of the flash
  double chip_s;                   // its erase and program time
  double goal;
};

const std::vector<process_case> &cases() {
  static const std::vector<process_case> all = {
      {"0x480 H7Ax/H7Bx 64 KiB",
       {"--chip", "480", "--core", "m7", "--flash-kib", "2048"},
       64 * KIB,
       8 * H7AB_SECTOR_ERASE_S + 64 * KIB / 16 * H7AB_FLASH_WORD_S,
       GOAL},
      {"0x480 H7Ax/H7Bx 256 KiB",
       {"--chip", "480", "--core", "m7", "--flash-kib", "2048"},
       256 * KIB,
       32 * H7AB_SECTOR_ERASE_S + 256 * KIB / 16 * H7AB_FLASH_WORD_S,
       GOAL},
      {"0x410 F1 64 KiB",
       {"--chip", "410"},
       64 * KIB,
       64 * F1_PAGE_ERASE_S + 64 * KIB / 2 * F1_HALF_WORD_S,
       GOAL_MAIN},
      {"0x430 F1 XL 64 KiB",
       {"--chip", "430", "--flash-kib", "1024"},
       64 * KIB,
       32 * F1_PAGE_ERASE_S + 64 * KIB / 2 * F1_HALF_WORD_S,
       GOAL_MAIN},
      {"0x413 F4 64 KiB",
       {"--chip", "413", "--core", "m4", "--flash-kib", "512"},
       64 * KIB,
       4 * F4_16K_SECTOR_ERASE_S + 64 * KIB / 4 * F4_WORD_S,
       GOAL_MAIN},
      {"0x415 L4 64 KiB",
       {"--chip", "415", "--core", "m4", "--flash-kib", "1024"},
       64 * KIB,
       32 * L4_PAGE_ERASE_S + 64 * KIB / 8 * L4_DOUBLE_WORD_S,
       GOAL},
      {"0x460 G0 64 KiB",
       {"--chip", "460", "--core", "m0+", "--flash-kib", "128"},
       64 * KIB,
       32 * G0_PAGE_ERASE_S + 64 * KIB / 8 * G0_DOUBLE_WORD_S,
       GOAL},
      {"0x450 H74x/H75x 64 KiB",
       {"--chip", "450", "--core", "m7", "--flash-kib", "2048"},
       64 * KIB,
       H7_SECTOR_ERASE_S + 64 * KIB / 32 * H7_FLASH_WORD_S,
       GOAL},
  };
  return all;
}

struct spread {
  std::vector<double> v;
  [[nodiscard]] double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    if (s.empty()) return 0;
    const size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  [[nodiscard]] double low() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  [[nodiscard]] double high() const {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
};

// A file of `size` pseudo-random bytes (xorshift, the same every run); its path.
std::string random_image(uint32_t size) {
  char path[] = "/tmp/bench_flash_process_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x2545F491u ^ size;
  for (uint8_t &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(size);
  close(fd);
  if (!written) {
    unlink(path);
    return "";
  }
  return path;
}

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? std::max(3, atoi(argv[1])) : 5;
  const char *other = argc > 2 ? argv[2] : nullptr;
  double load[3] = {};
  const bool have_load = getloadavg(load, 3) == 3;
  printf(
      "corvek-flash write + verify under corvek-emulate --flash-timing real, %d paired "
      "repetitions (load average %.2f)\n",
      reps, have_load ? load[0] : -1.0);
  bool met = true;
  for (const process_case &c : cases()) {
    const std::string image = random_image(c.size);
    if (image.empty()) {
      fprintf(stderr, "bench_flash_process: cannot write an image\n");
      return 1;
    }
    std::vector<const char *> session = {CORVEK_EMULATE};
    session.insert(session.end(), c.chip.begin(), c.chip.end());
    session.insert(session.end(), {"--flash-timing", "real", "--"});
    std::vector<const char *> bare = session;
    bare.push_back(TRUE_PROGRAM);
    std::vector<std::vector<const char *>> writes;
    for (const char *tool : {CORVEK_FLASH, other}) {
      if (tool == nullptr) continue;
      writes.push_back(session);
      writes.back().insert(writes.back().end(), {tool, "write", image.c_str(), "0x08000000"});
    }
    spread ratio[2], bare_s;
    bool failed = false;
    for (int rep = 0; rep < reps && !failed; ++rep) {
      // The order turns each repetition, so that a change in the machine's load falls on
      // every command alike.
      for (size_t k = 0; k <= writes.size() && !failed; ++k) {
        const size_t which = (k + static_cast<size_t>(rep)) % (writes.size() + 1);
        const double s = timed_run_s(which < writes.size() ? writes[which] : bare, true);
        failed = s < 0;
        if (which < writes.size()) {
          ratio[which].v.push_back(s / c.chip_s);
        } else {
          bare_s.v.push_back(s);
        }
      }
    }
    unlink(image.c_str());
    if (failed) {
      fprintf(stderr, "bench_flash_process: %s: a run failed\n", c.name);
      return 1;
    }
    const double r = ratio[0].median();
    printf("  %-26s chip %.3f s  ratio %.3f (%.3f-%.3f)", c.name, c.chip_s, r, ratio[0].low(),
           ratio[0].high());
    if (other != nullptr) {
      printf("  other %.3f (%.3f-%.3f)", ratio[1].median(), ratio[1].low(), ratio[1].high());
    }
    printf("  bare session %.1f ms  goal %.2f: %s\n", bare_s.median() * 1000, c.goal,
           r <= c.goal ? "met" : "MISSED");
    met = met && r <= c.goal;
  }
  return met ? 0 : 1;
}
