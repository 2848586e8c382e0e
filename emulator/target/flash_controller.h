// SPDX-License-Identifier: MIT
// Models of the chips' flash controllers: the register block that a programming tool talks
// to, and the rules by which it erases and programs the flash and the option bytes. A model
// owns no memory: it works on the target's own flash and option-byte buffers, so the core's
// loads and the debugger's reads see its effect at once. Time comes from the caller, in
// nanoseconds of any monotonic clock; an erase or program keeps BSY set until its end.
#pragma once

#include <cstdint>
#include <span>

#include "flash_geometry.h"

// One controller's state, made by its family's create(); each family keeps its own record behind
// this handle.
struct emu_flash_controller;

struct emu_flash_controller_setup {
  flash_geometry geometry;     // the chip's erase units
  std::span<uint8_t> flash;    // the main flash from FLASH_MAIN_BASE, geometry.size bytes
  std::span<uint8_t> options;  // the option bytes at option_base; empty where the chip has none
  uint32_t option_base = 0;
  uint32_t regs_base = 0;  // where the chip has the register block (ops->regs_base or its own)
  // The chip's option word at 0x40022020 as the scenario gives it: a controller whose block
  // holds that address and models an option register there takes it as the register's
  // factory value, so that the word and the controller do not hide each other.
  uint32_t option_word = 0;
  double time_scale = 1.0;  // 1: the typical times of the chip; 0: instant
  // A weak cell: the unit programmed over this address keeps one bit wrong, so a verify fails.
  bool corrupt = false;
  uint32_t corrupt_address = 0;
};

// What a store into the flash or option area came to.
enum emu_flash_store_result : int32_t {
  EMU_FLASH_STORE_DONE = 0,     // the memory took the value
  EMU_FLASH_STORE_FLAGGED = 1,  // the bus took the store; the controller refused it with an error
                                // bit (or it was not in a programming mode) and memory is unchanged
  EMU_FLASH_STORE_BUS_ERROR = -1,  // the chip answers the access with a bus error
};

struct emu_flash_controller_ops {
  const char *name;
  uint32_t regs_base;  // the register block, unless the chip's flash facts name another
  uint32_t regs_size;

  // Null when the setup does not fit the family. Writes the factory option bytes into the
  // option area (the emulated chip comes new from the factory each start) and loads them.
  emu_flash_controller *(*create)(const emu_flash_controller_setup &setup);
  void (*destroy)(emu_flash_controller *ctl);
  // A copy of a controller's whole state that works on other buffers (copies of the first's).
  emu_flash_controller *(*clone)(const emu_flash_controller *ctl, std::span<uint8_t> flash,
                                 std::span<uint8_t> options);

  // Register access at an offset into the block, 1, 2 or 4 bytes wide. False: bus error.
  bool (*read_reg)(emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint64_t now_ns,
                   uint32_t *value);
  bool (*write_reg)(emu_flash_controller *ctl, uint32_t offset, uint32_t size, uint32_t value,
                    uint64_t now_ns);

  // A store of 1, 2 or 4 bytes at an absolute address in the flash or the option area.
  emu_flash_store_result (*store)(emu_flash_controller *ctl, uint32_t address, uint32_t size,
                                  uint32_t value, uint64_t now_ns);

  // A system reset: locked again, the option bytes reloaded, any operation finished.
  void (*reset)(emu_flash_controller *ctl);

  // When the running operation ends (BSY clears); 0 or a past time when idle.
  uint64_t (*busy_until)(const emu_flash_controller *ctl);
};

extern const emu_flash_controller_ops emu_flash_f1_ops;  // flash_type 1 and 2
extern const emu_flash_controller_ops emu_flash_f4_ops;  // flash_type 3 and 4
extern const emu_flash_controller_ops emu_flash_l0_ops;  // flash_type 5
extern const emu_flash_controller_ops emu_flash_l4_ops;  // flash_type 6 to 9
extern const emu_flash_controller_ops emu_flash_h7_ops;  // flash_type 10

// The emulator's flash family table: one row per flash type, parallel to the host's family
// table and keyed by the same flash type, but the emulator's own: its controller model, the
// layout it builds the chip's flash by, and the value of its erased cells.
struct emu_flash_family {
  int32_t flash_type;
  const emu_flash_controller_ops *ops;  // null: the flash stays readable, nothing programs it
  flash_layout_builder layout;
  uint8_t erased;
};

// The row of a flash type, or null for the types without a controller model.
[[nodiscard]] const emu_flash_family *emu_flash_family_for(int32_t flash_type);

// The model for a flash type (the row's), or null for the families without one.
const emu_flash_controller_ops *emu_flash_controller_for(int32_t flash_type);

// Parses a timing option: "instant" (0), "real" (1) or a non-negative scale factor such as
// "0.01". -1 for anything else.
[[nodiscard]] int32_t emu_flash_parse_timing(const char *text, double *scale);
