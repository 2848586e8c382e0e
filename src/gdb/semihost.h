// SPDX-License-Identifier: MIT
// Semihosting: the host services that firmware asks for with BKPT 0xAB, the operation in r0
// and its argument (mostly the address of a block of words) in r1; the result goes back in
// r0. Target memory is reached through two callbacks that fail for any address outside the
// target's memory, so that a hostile pointer or length fails the call and nothing else.
//
// Handles: ":tt" opens the server's standard input (modes "r", "rb"), output (modes "w", "wb")
// or error (modes "a", "ab"); ":semihosting-features" reads the feature bytes (SYS_EXIT_EXTENDED);
// other names are host files, refused unless a folder was given, and then opened beneath it
// only (no absolute path, no "..", no symbolic link that leads out).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

// Operation numbers (r0).
inline constexpr uint32_t SYS_OPEN = 0x01;
inline constexpr uint32_t SYS_CLOSE = 0x02;
inline constexpr uint32_t SYS_WRITEC = 0x03;
inline constexpr uint32_t SYS_WRITE0 = 0x04;
inline constexpr uint32_t SYS_WRITE = 0x05;
inline constexpr uint32_t SYS_READ = 0x06;
inline constexpr uint32_t SYS_READC = 0x07;
inline constexpr uint32_t SYS_ISERROR = 0x08;
inline constexpr uint32_t SYS_ISTTY = 0x09;
inline constexpr uint32_t SYS_SEEK = 0x0A;
inline constexpr uint32_t SYS_FLEN = 0x0C;
inline constexpr uint32_t SYS_CLOCK = 0x10;
inline constexpr uint32_t SYS_TIME = 0x11;
inline constexpr uint32_t SYS_ERRNO = 0x13;
inline constexpr uint32_t SYS_GET_CMDLINE = 0x15;
inline constexpr uint32_t SYS_HEAPINFO = 0x16;
inline constexpr uint32_t SYS_EXIT = 0x18;
inline constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
inline constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

// The halfword of BKPT 0xAB in Thumb state.
inline constexpr uint16_t SEMIHOST_BKPT = 0xBEAB;

// Reads and writes fail (-1) outside the target's memory; valid tells whether a whole range
// lies in it, so that a call that names a range beyond it fails before it moves anything.
struct semihost_memory {
  void *ctx;
  int32_t (*read)(void *ctx, uint32_t addr, std::span<uint8_t> out);
  int32_t (*write)(void *ctx, uint32_t addr, std::span<const uint8_t> data);
  bool (*valid)(void *ctx, uint32_t addr, uint32_t len);
};

inline constexpr size_t SEMIHOST_HANDLES = 16;

struct semihost_handle {
  uint8_t kind;  // 0 free, else one of the kinds in semihost.cpp
  int fd;        // host file, or -1
  uint32_t pos;  // read position of the feature file
};

struct semihost_state {
  int files_dir = -1;  // the folder host files live in (an O_PATH descriptor); -1: refused
  int input_fd = 0;    // the server's standard input; -1: none, reads give end of file
  std::array<semihost_handle, SEMIHOST_HANDLES> handles{};
  uint32_t last_errno = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

enum semihost_outcome : uint8_t {
  SEMIHOST_DONE,  // r0 holds the result: resume after the BKPT
  SEMIHOST_WAIT,  // the call waits for input: ask again later
  SEMIHOST_EXIT,  // the program ended with exit_code
  SEMIHOST_STOP,  // the program stopped itself another way: report a halt
};

struct semihost_result {
  semihost_outcome outcome = SEMIHOST_DONE;
  uint32_t r0 = 0;
  int32_t exit_code = 0;
  std::string console;  // text for the console (standard output and error)
};

// Opens `dir` as the folder for host files (nullptr or empty: none). -1 when it cannot.
[[nodiscard]] int32_t semihost_init(semihost_state *s, const char *dir);
// Closes what the firmware left open, keeping the folder (a new session starts clean).
void semihost_close_files(semihost_state *s);
void semihost_release(semihost_state *s);

[[nodiscard]] semihost_result semihost_call(semihost_state *s, const semihost_memory &mem,
                                            uint32_t op, uint32_t arg);
