// SPDX-License-Identifier: MIT
// A target for the GDB server's unit tests: a register file, a flash and a RAM as byte
// arrays, a run state that the test moves, and a record of breakpoint and flash calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gdb_server.h"

struct fake_target {
  static constexpr uint32_t FLASH_BASE = 0x08000000;
  static constexpr uint32_t FLASH_SIZE = 0x4000;
  static constexpr uint32_t RAM_BASE = 0x20000000;
  static constexpr uint32_t RAM_SIZE = 0x10000;

  std::array<uint32_t, GDB_REG_COUNT> regs{};
  std::vector<uint8_t> flash = std::vector<uint8_t>(FLASH_SIZE, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE, 0);
  bool halted = true;
  int32_t polls_until_halt = -1;   // while running: polls before the core stops; -1 never
  bool fail_all = false;           // every operation fails
  uint8_t stop_watch = 0;          // a halt reports this watchpoint kind (0: none) ...
  uint32_t stop_watch_addr = 0;    // ... at this address
  std::vector<std::string> calls;  // run, step, halt, reset, hw, watch, flash operations

  static const gdb_target_ops ops;
  [[nodiscard]] static std::array<gdb_region, 2> regions();
};
