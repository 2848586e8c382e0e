// SPDX-License-Identifier: MIT
// Inside the flash module: the table of operations of one flash-controller family, and the
// register and core helpers that the families share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "flash_family.h"
#include "flash_geometry.h"
#include "flashing.h"

// One constant table per controller family, named by its rows in the family table
// (flash_family.h), which hold the family's program unit, erased value, register block and
// times. Every entry starts from an unlocked controller (unlock has run) and leaves it idle;
// locking is the caller's last step. An entry that the family lacks is null. The status
// register's busy and error bits are each family's own (its finish step, and the SRAM
// loader's code, which tests them as immediates).
struct flash_family_ops {
  const std::span<const uint8_t> *loader;  // the SRAM loader's machine code
  // Every bank, or on a family whose banks have their own controllers the banks of
  // t->unlock_banks; the lock closes what the unlock opened, also after a failure.
  int32_t (*unlock)(flash_target *t);
  int32_t (*lock)(flash_target *t);
  int32_t (*erase_unit)(flash_target *t, const flash_unit &unit);  // units in turn, then:
  int32_t (*erase_end)(flash_target *t);                           // CR back to idle
  int32_t (*mass_erase)(flash_target *t);
  bool mass_erase_faster;  // a mass erase takes less time than erasing every unit in turn
  uint32_t (*sr_address)(const flash_target *t, uint32_t bank);
  int32_t (*program_begin)(flash_target *t, uint32_t bank);  // CR for programming
  // CR back to idle once the controller is done (waiting up to timeout_ms), SR checked.
  // expected_us: the typical time that the controller may still take with what the bus
  // handed it (0: none or unknown).
  int32_t (*program_end)(flash_target *t, uint32_t bank, uint32_t timeout_ms, double expected_us);
  // Programming by the debugger's own word writes (the bus waits while the controller is
  // busy), instead of the SRAM loader.
  bool direct_program;
  // With direct_program: programs one piece (whole program units, inside one bank) between
  // program_begin and program_end, for a family that switches modes on the way; null: the
  // piece goes out as the debugger's memory writes as it is.
  int32_t (*program_direct)(flash_target *t, uint32_t addr, std::span<const uint8_t> data);
  int32_t (*option_write)(flash_target *t, uint32_t val);
  uint8_t rdp_level0;  // with option_write: the RDP value of read protection level 0
  int32_t (*optcr_read)(flash_target *t, int which, uint32_t *val);
  int32_t (*optcr_write)(flash_target *t, int which, uint32_t val);
  // The SRAM loader erases the pages that it programs (flash_loader_program's erase).
  bool loader_erases = false;
};

extern const flash_family_ops flash_f1_ops;  // flash_type 1 and 2
extern const flash_family_ops flash_f4_ops;  // flash_type 3 and 4
extern const flash_family_ops flash_l0_ops;  // flash_type 5
extern const flash_family_ops flash_l4_ops;  // flash_type 6 to 9
extern const flash_family_ops flash_h7_ops;  // flash_type 10

// Time limits of the controller's operations, generous against the manuals' maximum figures.
inline constexpr uint32_t FLASH_PAGE_ERASE_TIMEOUT_MS = 1000;
inline constexpr uint32_t FLASH_SECTOR_ERASE_TIMEOUT_MS = 8000;
inline constexpr uint32_t FLASH_MASS_ERASE_TIMEOUT_MS = 60000;
inline constexpr uint32_t FLASH_PROGRAM_TIMEOUT_MS = 1000;
inline constexpr uint32_t FLASH_OPTION_TIMEOUT_MS = 5000;

// Register access through the adapter's debug-register commands; failures are logged.
[[nodiscard]] int32_t flash_reg_read(flash_target *t, uint32_t addr, uint32_t *value);
[[nodiscard]] int32_t flash_reg_write(flash_target *t, uint32_t addr, uint32_t value);

// Polls SR until `busy` clears. Returns 0 with the last SR in *sr, or -1 on a failed read or
// when the controller is still busy after timeout_ms (what names the operation).
// expected_us is the operation's typical time (0: unknown). The first operation of a name
// polls at once, so that a controller that is already done costs one round trip; while it is
// busy the wait sleeps out the rest of the typical time, then polls from 0.1 ms, doubling up
// to an eighth of it (at most 50 ms), so that a long erase costs a few commands and next to
// no CPU, and one a little late is found soon. The time it took, over its typical time, is
// kept in t->pace under its name: the next operation of that name polls first when that pace
// says it ends (at once after one that was done at once), then the same way from 0.1 ms.
// Without a typical time the pauses grow from 0.1 ms to 5 ms.
[[nodiscard]] int32_t flash_wait_idle(flash_target *t, uint32_t sr_addr, uint32_t busy,
                                      uint32_t timeout_ms, const char *what, uint32_t *sr,
                                      double expected_us = 0);

// Waits, paced the same way, until the core has halted (a routine in SRAM reached its BKPT),
// and kept under its own name what; except that the first wait of a name, while the routine
// runs, backs off steeply to the typical time (from a sixteenth of it, four times as long each
// time), as the loader's first buffer does, instead of sleeping it out: each poll holds the
// core up for its command, and a chip faster than typical is seen soon. -1 on a failed read
// or after timeout_ms.
[[nodiscard]] int32_t flash_wait_halt(flash_target *t, uint32_t timeout_ms, const char *what,
                                      double expected_us);

// The typical time of erasing one unit of the family: the row's figure is for its smallest
// unit, and larger sectors take longer, less than in proportion to their size (the square
// root of the size ratio stays below the data sheets' figures, so the wait never oversleeps).
[[nodiscard]] double flash_unit_erase_us(const flash_target *t, const flash_unit &unit);
// The runs of units that a family's erase routine takes in one start (flash_target's
// erase_run): the unit continues the last run when it follows it in the same bank with the same
// size, else it starts a new one. False when it needs a new run and all are taken: erase the
// runs first.
[[nodiscard]] bool flash_erase_run_add(flash_target *t, const flash_unit &unit);
// Erases the units of the runs one by one with the family's own host-driven erase, where no
// routine can run; the runs are left as they are.
[[nodiscard]] int32_t flash_erase_runs_by_host(flash_target *t,
                                               int32_t (*erase_one)(flash_target *,
                                                                    const flash_unit &));

// Memory through the adapter: any address and length; reads go through data_buf in pieces.
[[nodiscard]] int32_t flash_mem_read(flash_target *t, uint32_t addr, std::span<uint8_t> out);
// Word-aligned writes of whole words.
[[nodiscard]] int32_t flash_mem_write(flash_target *t, uint32_t addr,
                                      std::span<const uint8_t> data);

// The core: halt (and wait for it), run, registers.
[[nodiscard]] int32_t flash_core_halt(flash_target *t);
[[nodiscard]] int32_t flash_core_run(flash_target *t);
[[nodiscard]] int32_t flash_core_halted(flash_target *t, bool *halted);
[[nodiscard]] int32_t flash_core_write_reg(flash_target *t, int32_t idx, uint32_t value);
[[nodiscard]] int32_t flash_core_read_reg(flash_target *t, int32_t idx, uint32_t *value);

// Starts a routine in SRAM: image (its code, with whatever parameter words it reads after its
// code) is written from the start of SRAM in one write, and the halted core is started at the
// code: PC, and xPSR's Thumb bit while it is not known set.
[[nodiscard]] int32_t flash_routine_start(flash_target *t, std::span<const uint8_t> image);

// Runs a routine in SRAM to its end: flash_routine_start, a wait (paced under what) until the
// core halts at the routine's BKPT, then result.size() bytes read back from result_offset in
// the image. -1 when a command fails or the routine does not end within timeout_ms; the core
// is halted then.
[[nodiscard]] int32_t flash_routine_run(flash_target *t, std::span<const uint8_t> image,
                                        uint32_t timeout_ms, const char *what, double expected_us,
                                        uint32_t result_offset, std::span<uint8_t> result);

// Streams pieces of an image into erased flash of one bank through the SRAM loader. The
// caller has set CR for programming (PG, or OPTPG for option bytes) and clears it after.
// With erase (a family with loader_erases, pages of one size), the loader first erases every
// page that the pieces touch, each before the first chunk that goes into it, while the host
// moves the next chunk.
[[nodiscard]] int32_t flash_loader_program(flash_target *t, uint32_t bank,
                                           std::span<const flash_segment> pieces, uint64_t *done,
                                           bool erase = false);

// What the SRAM loader overwrites, kept to be put back: the SRAM from its code to the end of
// its second buffer, sized for pieces of up to `largest` bytes, and the core registers.
struct flash_loader_saved {
  uint32_t addr;
  std::vector<uint8_t> sram;
  corvek_regs regs;
};

// Reads what a loader run for pieces of up to `largest` bytes will overwrite. The core is
// halted.
[[nodiscard]] int32_t flash_loader_save(flash_target *t, uint64_t largest,
                                        flash_loader_saved *saved);
// The same for the first `bytes` bytes of SRAM, for a caller that runs more than the loader.
[[nodiscard]] int32_t flash_sram_save(flash_target *t, uint32_t bytes, flash_loader_saved *saved);
// Bytes of SRAM from its start that a loader run for pieces of up to `largest` bytes writes
// (0 when the SRAM is too small for it).
[[nodiscard]] uint32_t flash_loader_sram_bytes(const flash_target *t, uint64_t largest);

// CRC-32 (zlib's) of bytes, continuing from crc (0 for a fresh one).
[[nodiscard]] uint32_t flash_crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
// Bytes of SRAM from its start that flash_target_crc32 writes.
[[nodiscard]] uint32_t flash_target_crc32_sram_bytes(size_t ranges);
// Has the halted core compute the CRC-32 of each range (the routine of loaders/loader_crc32.s
// in SRAM: its code, table and range list overwrite the SRAM from its start, and r0-r7, pc and
// xPSR change): crcs[i] for ranges[i]. Only the ranges' addresses and sizes are used. -1 when
// the SRAM is too small or the routine does not end in time; the core is halted again.
[[nodiscard]] int32_t flash_target_crc32(flash_target *t, std::span<const flash_segment> ranges,
                                         std::span<uint32_t> crcs);
// Before a routine run that overwrites the first `bytes` bytes of SRAM, with keep_sram: saves
// them and the registers into *own (*restore_own set: the caller puts them back after the
// run), or, inside an erase phase that keeps them (t->erase_saved), once for the phase.
[[nodiscard]] int32_t flash_sram_keep(flash_target *t, uint32_t bytes, flash_loader_saved *own,
                                      bool *restore_own);
// Halts the core and writes the saved SRAM and registers back; stops at the first failed
// command, so that a dead adapter costs one time-out, and says what was not restored.
[[nodiscard]] int32_t flash_loader_restore(flash_target *t, const flash_loader_saved &saved);
