// SPDX-License-Identifier: MIT
// The GDB server's target operations on an opened adapter handle: run control through the
// adapter's own commands, registers and memory, the core's breakpoint unit (FPB) through
// debug-register accesses, and flash loading.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "corvek.h"
#include "dwt.h"
#include "gdb_server.h"

// The most comparators the breakpoint unit can report that the target keeps.
inline constexpr uint32_t FPB_MAX_COMPARATORS = 16;

// One comparator. The first unit revision matches a word of the code region and replaces
// either half-word or both; the second matches one instruction address anywhere.
struct fpb_comparator {
  uint32_t addr;   // the word (first revision) or the instruction address
  uint8_t halves;  // first revision: bit 0 the lower half-word, bit 1 the upper; 0 = free
};

// A comparator of the data watchpoint unit as the server set it.
struct dwt_comparator {
  bool used;
  bool first;  // the comparator that a watchpoint starts at (its kind and range kept here)
  gdb_watch_kind kind;
  uint32_t addr;
  uint32_t len;
};

struct gdb_corvek_target {
  corvek *sl = nullptr;
  uint32_t fpb_revision = 0;  // 0: first revision, 1: second
  uint32_t fpb_count = 0;     // usable code comparators
  std::array<fpb_comparator, FPB_MAX_COMPARATORS> fpb{};
  bool step_masked = false;  // DHCSR C_MASKINTS set for single steps, cleared before a run

  // What a halted core showed, kept so that a stop costs few adapter commands. Both are
  // dropped whenever the core runs (continue, step, reset) and on any write outside the SRAM.
  // The registers as read at the stop; a register write drops them.
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  bool regs_valid = false;
  // Flash contents read while the core was halted, in lines. They stay across a single step
  // whose instruction cannot write outside the SRAM area and that entered no exception.
  bool halted = false;  // halted since the last run: flash may be kept
  std::vector<uint8_t> flash_cache;
  std::vector<bool> flash_line;  // per line: read and still valid
  // A step went out and its halt is not seen yet: the PC and IPSR before it, whether they
  // are known, and whether the instruction may have written outside the SRAM area.
  // The instruction bytes at the PC as the client read them during this stop (code in SRAM
  // is not kept; the bytes only tell the next step what it runs).
  std::array<uint8_t, 4> pc_code{};
  uint32_t pc_code_len = 0;
  uint32_t pc_code_at = 0;  // the address they were read at
  // The halt reasons (DFSR) of a stop were not read and may still show: cleared before a run.
  bool reasons_unread = false;
  bool stepping = false;
  bool step_known = false;
  bool step_stores = false;
  uint32_t step_pc = 0;
  uint32_t step_ipsr = 0;

  dwt_arch dwt_architecture = DWT_ARCH_V7M;
  uint32_t dwt_count = 0;     // data comparators
  uint32_t dwt_max_mask = 0;  // the largest MASK the comparators take (ARMv6-M, ARMv7-M)
  std::array<dwt_comparator, DWT_MAX_COMPARATORS> dwt{};

  // Flash loading: the erase and write packets of one load, kept until it is done and then
  // programmed in as few pieces as they allow. Both are as large as the flash, or empty.
  std::vector<uint8_t> image;  // the flash as the load leaves it, 0xFF where unwritten
  std::vector<uint8_t> marks;  // per byte: FLASH_MARK_ERASE, FLASH_MARK_WRITE
};

// The flash contents kept while halted are read in lines of this size.
inline constexpr uint32_t FLASH_CACHE_LINE = 256;

inline constexpr uint8_t FLASH_MARK_ERASE = 1;
inline constexpr uint8_t FLASH_MARK_WRITE = 2;

extern const gdb_target_ops gdb_corvek_ops;

// The memory map of the identified chip: flash with its erase unit, SRAM, system memory,
// the peripheral and system areas. Returns the number of regions filled.
[[nodiscard]] size_t gdb_corvek_regions(const corvek *sl, std::span<gdb_region> out);
