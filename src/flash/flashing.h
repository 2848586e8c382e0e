// SPDX-License-Identifier: MIT
// Flash programming on an opened adapter handle: the main flash of the F0/F1/F3 family
// (flash_type 1, and 2 for the F1 XL parts with their second bank) and of the F2/F4/F7 family
// (flash_type 3 and 4), their option bytes and option control registers, and reading any
// target memory.
//
// Use:
//   flash_target t;
//   if (flash_attach(&t, sl, 0) != 0) ...        // halts the core, picks the controller
//   flash_erase_range(&t, addr, len);             // every erase unit that the range touches
//   flash_program(&t, addr, bytes);               // into erased flash
//   flash_verify(&t, addr, bytes);                // read back and compare
//   flash_reset_run(&t);                          // start the new firmware
//
// The erase units come from flash_geometry.h: flash_unit_at(&t.geometry, addr, &unit).
//
// Every operation returns 0 or -1, logs what failed and where at LOG_ERROR, and leaves the
// controller locked, also after a failure midway. Nothing outside the flash range given by
// flash_attach is ever erased or programmed; a range that leaves it is refused before the
// target is touched. Operations run on the caller's thread and need exclusive use of the
// handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvek.h"
#include "flash_family.h"
#include "flash_geometry.h"

struct flash_family_ops;

// Progress of one phase (erase, program, verify, read), in bytes. Any pointer may be null.
struct flash_progress {
  void (*begin)(void *ctx, const char *phase, uint64_t total);
  void (*advance)(void *ctx, uint64_t done);  // done: bytes of this phase so far
  void (*end)(void *ctx, int32_t status);     // status 0 or -1
  void *ctx;
};

// What flash_attach learnt of the target; the operations work on it.
// How long this chip's operations turn out to take against the family's typical times,
// learnt as they end, so that the waits follow the chip (an emulated or fast part is done long
// before the data sheet's figure). Inside the module; zeros: nothing seen yet.
struct flash_loader_saved;

struct flash_pace {
  static constexpr int KINDS = 6;
  const char *kind[KINDS];  // a controller operation by its name ("page erase", ...)
  double scale[KINDS];      // its observed time over its typical time
  bool loader_seen;         // a buffer of the SRAM loader has been seen programmed:
  double loader_scale;      // the same for the loader's buffers
  double loader_shrink;     // the factor for it after the next buffer done when due (0: none)
};

struct flash_target {
  corvek *sl;
  const flash_family *desc;     // the family's row
  const flash_family_ops *ops;  // its operations (desc->ops); null when it is not programmed
  const char *family;           // desc->name: "F0/F1/F3", "F1 XL", "F2/F4/F7", "L0/L1", ...
  uint32_t chip_id;
  int32_t flash_type;
  uint32_t regs;   // the flash controller's register block
  uint8_t erased;  // the value of an erased byte: 0xFF, or 0x00 on the L0/L1 parts
  uint32_t flash_base;
  uint32_t flash_size;  // detected, or the caller's override
  uint32_t sram_base;
  uint32_t sram_size;
  uint32_t option_base;
  uint32_t option_size;
  uint32_t bootrom_base;
  uint32_t bootrom_size;
  flash_geometry geometry;         // erase units (pages or sectors) of the flash, in address order
  const flash_progress *progress;  // may be null
  // Set by the caller after flash_attach: programming through the SRAM loader saves the SRAM
  // that the loader and its buffers take, and the core registers it changes, and puts them
  // back afterwards, also after a failure. Without it that SRAM is lost (F0/F1/F3, and the
  // start of SRAM that the page erase routines of the L0/L1 and L4/G0/G4/WB/WL parts take;
  // the F2/F4/F7 and H7 parts are programmed without a routine on the target).
  bool keep_sram;
  // Inside the module: the controller mode that the family's operations set last, and where
  // the current phase stands.
  uint32_t family_mode;
  // Set before the unlock by an operation that touches only some banks of a flash whose banks
  // have their own controllers (bit b: bank b; 0: every bank), and the banks that the unlock
  // opened, which the lock closes again.
  uint32_t unlock_banks;
  uint32_t banks_open;
  uint64_t progress_base;
  bool progress_reads;
  flash_pace pace;
  // Pages handed to the family's erase and not erased yet: erase_runs runs [start, end) in
  // address order.
  static constexpr uint32_t ERASE_RUNS_MAX = 8;
  uint32_t erase_runs;
  uint32_t erase_run[ERASE_RUNS_MAX][2];
  bool core_thumb;  // the core's xPSR is known to hold the Thumb bit (a routine may start)
  // Every routine run since the SRAM was saved ended at its end, which puts r0-r6 back.
  bool routine_regs_back;
  // With keep_sram, during an erase of several units: where the SRAM and registers that the
  // family's erase routine takes are kept, saved before its first run and put back once at
  // the end (null: each run keeps its own).
  flash_loader_saved *erase_saved;
  bool erase_saved_taken;
  // What an erase routine took, to be put back while the controller programs what the
  // debugger's writes handed it (null: nothing waits to be put back), and whether that
  // failed.
  flash_loader_saved *restore_due;
  bool restore_failed;
};

// A piece of an image: bytes for consecutive addresses from addr on.
struct flash_segment {
  uint32_t addr;
  std::span<const uint8_t> data;
};

struct flash_write_options {
  bool skip_erased;  // skip erase units that are blank and whose image bytes are all the
                     // erased value, and skip programming runs of it
  bool verify;       // check the flash after programming: where the SRAM loader programs, by
                     // the target's CRC-32 of the written ranges against the host's (a range
                     // that differs is read back, which names its first wrong byte); where the
                     // debugger's writes program, by reading everything back
  bool verify_read = false;  // with verify: read everything back also where the loader programs
};

// Describes the target from the identified handle (corvek_load_device_params has loaded its
// device parameters) and halts the core. flash_size, when not 0, overrides the detected size. On a
// chip whose flash controller is not supported the core is not halted and t->ops is null:
// reads work, and every operation that needs the controller is refused naming the family.
[[nodiscard]] int32_t flash_attach(flash_target *t, corvek *sl, uint32_t flash_size);

// The same description without touching the target: the core keeps running. A caller checks
// what it can against the chip's areas with it, then attaches.
[[nodiscard]] int32_t flash_describe(flash_target *t, corvek *sl, uint32_t flash_size);

// 0 when [addr, addr + len) lies inside the flash; otherwise logs the address and the range.
[[nodiscard]] int32_t flash_check_range(const flash_target *t, uint32_t addr, uint64_t len);

// True when [addr, addr + len) lies inside the area [base, base + size).
[[nodiscard]] bool flash_range_inside(uint32_t addr, uint64_t len, uint32_t base, uint64_t size);

// What a caller says of a range that leaves an area, naming its start, its size and the area:
// "0x0801ff80 + 256 bytes (to 0x0802007f) lies outside the flash 0x08000000-0x0801ffff"; the
// end is left out where it does not fit 32 bits ("0xffffffff + 247 bytes lies outside ...").
[[nodiscard]] std::string flash_range_outside(uint32_t addr, uint64_t len, const char *area,
                                              uint32_t base, uint64_t size);

// Stopping at the next safe point (a signal, a user's request): once flash_request_stop has
// been called, the erase, program and verify loops end after the unit in hand (an erase unit,
// the loader's buffers already handed over, a chunk of direct writes or of reads), go through
// their usual failure path (the controller locked, the SRAM and the core registers put back)
// and fail, naming the range left erased or part-programmed. A mass erase and an option
// write are one unit each and always complete. flash_request_stop is async-signal-safe.
void flash_request_stop();
[[nodiscard]] bool flash_stop_requested();
void flash_clear_stop();

// Erases every erase unit that [addr, addr + len) touches.
[[nodiscard]] int32_t flash_erase_range(flash_target *t, uint32_t addr, uint32_t len);

// Erases the whole flash, every bank.
[[nodiscard]] int32_t flash_mass_erase(flash_target *t);

// Programs erased flash: F0/F1/F3 through the SRAM loader (SRAM contents are lost unless
// keep_sram is set), F2/F4/F7
// by the adapter's word writes. addr and the length must be multiples of the programming unit
// (2 for F0/F1/F3, 4 for F2/F4/F7); flash_write pads for the caller. With skip_erased, runs of the
// erased value are left as they are.
[[nodiscard]] int32_t flash_program(flash_target *t, uint32_t addr, std::span<const uint8_t> data,
                                    bool skip_erased);

// Reads the flash back and compares; names the first differing address and both bytes.
[[nodiscard]] int32_t flash_verify(flash_target *t, uint32_t addr, std::span<const uint8_t> data);

// The whole write: range check of every segment, erase of every touched unit, program,
// verify, lock. Bytes of a touched unit that no segment covers end up erased (t->erased). A
// failure midway names the range left erased or unprogrammed.
[[nodiscard]] int32_t flash_write(flash_target *t, std::span<const flash_segment> image,
                                  const flash_write_options &options);

// Reads any target memory (flash, system memory, SRAM) into out; addr and size need not be
// aligned.
[[nodiscard]] int32_t flash_read(flash_target *t, uint32_t addr, std::span<uint8_t> out);

// Resets the target and lets it run from its vector table.
[[nodiscard]] int32_t flash_reset_run(flash_target *t);

// What the family can do with its options, so that a caller can refuse a command before it
// touches the target: write the option bytes, read or write the option control registers.
[[nodiscard]] bool flash_can_write_options(const flash_target *t);
[[nodiscard]] bool flash_has_optcr(const flash_target *t, bool write);

// Option bytes: read option_size bytes (or fewer) from the option base.
[[nodiscard]] int32_t flash_option_read(flash_target *t, std::span<uint8_t> out);

// Option bytes of the F0/F1/F3 family. val's bytes, lowest first, are RDP, USER, DATA0 and
// DATA1; the write-protection bytes are kept as they are. RDP 0xCC (the irreversible level 2)
// is refused.
[[nodiscard]] int32_t flash_option_write(flash_target *t, uint32_t val);

// Option control registers of the F2/F4/F7 family: which is 0 (OPTCR) or 1 (OPTCR1). A write
// that would set read-protection level 2 (RDP byte 0xCC) is refused.
[[nodiscard]] int32_t flash_optcr_read(flash_target *t, int which, uint32_t *val);
[[nodiscard]] int32_t flash_optcr_write(flash_target *t, int which, uint32_t val);
