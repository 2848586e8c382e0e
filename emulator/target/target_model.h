// A model of the Cortex-M target behind the adapter: the core's debug and system-control
// registers, the chip's device-id, flash-size and option registers, a register file and a
// sparse word memory. Used by the emulated adapter and by the core library's unit tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "corvek.h"
#include "target_flash.h"

struct emu_target_config {
  uint32_t cpuid = 0x411fc231;           // Cortex-M3 r1p1
  uint32_t dp_id = 0x1ba01477;           // debug port identification code (the adapter's core id)
  uint32_t device_id_word = 0x20036410;  // word of the device-id register; low 12 bits = chip id
  uint32_t flash_size_reg = 0x1ffff7e0;  // address of the 16-bit flash-size field
  uint16_t flash_size_field = 0x0080;    // flash size in KiB as the chip reports it
  uint32_t option_word = 0x00400000;     // word at 0x40022020 of chips without a page controller
  uint32_t mpu_typer = 0;
  emu_flash_settings flash_settings;  // timing and weak cell of the flash controller

  // Faults.
  std::set<uint32_t> unreadable;   // reads of these addresses fail
  std::set<uint32_t> unwritable;   // writes to these addresses fail
  bool nrst_disconnected = false;  // the adapter's reset never reaches the core
  bool reset_stuck = false;        // the core never clears S_RESET_ST once set
  bool no_vcatch = false;          // a reset never stops on the reset vector catch
};

// A configuration for a chip of the built-in table on a core, with the chip's own flash-size
// register address; flash_kib becomes the flash-size field.
emu_target_config emu_target_config_for_chip(uint32_t chip_id, uint32_t cpuid, uint16_t flash_kib);

struct emu_target {
  emu_target_config config;

  // Core state.
  bool halted = false;
  bool reset_seen = false;  // S_RESET_ST pending
  uint32_t dhcsr_ctrl = 0;  // C_DEBUGEN, C_HALT, ... as last written with the key
  uint32_t demcr = 0;
  uint32_t dfsr = 0;
  uint32_t regs[21] = {};               // r0-r15, xpsr, msp, psp, rw, rw2 (register index order)
  std::map<uint32_t, uint32_t> memory;  // other words, 0 where never written
  emu_flash flash;  // flash, option bytes and controller of chips of flash_type 1 to 4

  explicit emu_target(emu_target_config cfg = {});

  // One 32-bit debug access; false when the access fails (the caller's value is untouched).
  bool read32(uint32_t addr, uint32_t *value);
  bool write32(uint32_t addr, uint32_t value);
  // A debug store of 1, 2 or 4 bytes at an address aligned to its size: the flash controller
  // sees its true size; other memory takes it into its word.
  bool write(uint32_t addr, uint32_t size, uint32_t value);

  // A word laid into memory before the session, also into the flash cells.
  void preset(uint32_t addr, uint32_t value);

  // The adapter pulls the reset line (its reset command, or the JTAG/NRST line).
  void adapter_reset();
  // A system reset (SYSRESETREQ or the reset line): S_RESET_ST, and the vector catch when
  // DEMCR enables VC_CORERESET.
  void system_reset();

  void run() { halted = false; }
  void step() {}
  void force_debug() { halted = true; }
};
