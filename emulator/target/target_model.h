// SPDX-License-Identifier: MIT
// A model of the Cortex-M target behind the adapter: the core's debug and system-control
// registers, the flash patch and breakpoint unit, the chip's device-id, flash-size and option
// registers, its memories (flash with the controller of its family, SRAM, system memory), a
// register file and a sparse word memory for every other address. Used by the emulated
// adapter, whose executing core (core.h) runs against it, and by the core library's unit
// tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "corvek.h"
#include "dwt.h"
#include "exceptions.h"
#include "target_flash.h"

inline constexpr uint32_t EMU_FLASH_BASE = 0x08000000;
inline constexpr uint32_t EMU_SRAM_BASE = 0x20000000;

// Registers that the core and the target exchange: r0-r15, xPSR, MSP, PSP.
inline constexpr size_t EMU_CORE_REGISTERS = 19;
inline constexpr size_t EMU_REG_XPSR = 16;
inline constexpr size_t EMU_REG_MSP = 17;
inline constexpr size_t EMU_REG_PSP = 18;
inline constexpr size_t EMU_REG_SPECIAL = 20;

// Debug fault status (DFSR) and configurable fault status (CFSR) bits.
inline constexpr uint32_t EMU_DFSR_HALTED = 1u << 0;
inline constexpr uint32_t EMU_DFSR_BKPT = 1u << 1;
inline constexpr uint32_t EMU_DFSR_VCATCH = 1u << 3;
inline constexpr uint32_t EMU_CFSR_IBUSERR = 1u << 8;
inline constexpr uint32_t EMU_CFSR_PRECISERR = 1u << 9;
inline constexpr uint32_t EMU_CFSR_BFARVALID = 1u << 15;
inline constexpr uint32_t EMU_CFSR_UNDEFINSTR = 1u << 16;
inline constexpr uint32_t EMU_CFSR_INVSTATE = 1u << 17;
inline constexpr uint32_t EMU_CFSR_NOCP = 1u << 19;
inline constexpr uint32_t EMU_CFSR_UNALIGNED = 1u << 24;
inline constexpr uint32_t EMU_HFSR_FORCED = 1u << 30;

struct emu_target_config {
  uint32_t cpuid = 0x411fc231;           // Cortex-M3 r1p1
  uint32_t dp_id = 0x1ba01477;           // debug port identification code (the adapter's core id)
  uint32_t device_id_word = 0x20036410;  // word of the device-id register; low 12 bits = chip id
  uint32_t flash_size_reg = 0x1ffff7e0;  // address of the 16-bit flash-size field
  uint16_t flash_size_field = 0x0080;    // flash size in KiB as the chip reports it
  uint32_t option_word = 0x00400000;     // word at 0x40022020 of chips without a page controller
  uint32_t mpu_typer = 0;
  emu_flash_settings flash_settings;  // timing and weak cell of the flash controller
  // The chip's memories for code to run in: flash also where no controller is modelled,
  // SRAM and system memory. Without them the target is the bare register model.
  bool chip_memories = false;

  // Faults.
  std::set<uint32_t> unreadable;   // reads of these addresses fail
  std::set<uint32_t> unwritable;   // writes to these addresses fail
  bool nrst_disconnected = false;  // the adapter's reset never reaches the core
  bool reset_stuck = false;        // the core never clears S_RESET_ST once set
  bool no_vcatch = false;          // a reset never stops on the reset vector catch

  // Time: executed instructions per SysTick clock, and external interrupts raised at an
  // instruction count.
  uint32_t systick_scale = 1;
  std::vector<emu_irq_event> irq_schedule;
};

// A configuration for a chip of the built-in table on a core, with the chip's own flash-size
// register address and its memories; flash_kib becomes the flash-size field.
emu_target_config emu_target_config_for_chip(uint32_t chip_id, uint32_t cpuid, uint16_t flash_kib);

struct emu_target {
  emu_target_config config;

  // Core state.
  bool halted = false;
  bool reset_seen = false;  // S_RESET_ST pending
  uint32_t dhcsr_ctrl = 0;  // C_DEBUGEN, C_HALT, ... as last written with the key
  uint32_t demcr = 0;
  uint32_t dfsr = 0;
  // r0-r15, xpsr, msp, psp, rw, and the special registers in one word (CONTROL, FAULTMASK,
  // BASEPRI, PRIMASK from the top byte down, as DCRSR selector 20 gives them).
  uint32_t regs[21] = {};
  std::map<uint32_t, uint32_t> memory;  // other words, 0 where never written
  emu_flash flash;              // flash, option bytes and controller of chips of flash_type 1 to 4;
                                // with chip_memories, flash without a controller on the other chips
  std::vector<uint8_t> sram;    // at EMU_SRAM_BASE
  std::vector<uint8_t> sysmem;  // system memory at the chip's boot ROM base, read-only
  uint32_t sysmem_base = 0;
  // The boot memory at address 0: the main flash, whose first boot_alias bytes (all of it)
  // read, execute and take stores there as at EMU_FLASH_BASE. 0 where address 0 is not the
  // flash (the F7 and H7, the bare register model).
  uint32_t boot_alias = 0;

  // Execution state that the core (core.h) acts on.
  bool idle = false;            // running, with nothing to execute: the reset vector is erased
  bool lockup = false;          // the core met a fault it cannot take (DHCSR S_LOCKUP)
  emu_exc exc;                  // exceptions, NVIC, SysTick
  bool step_requested = false;  // one instruction, then halted again
  uint32_t reset_count = 0;     // system resets so far
  uint32_t code_dirty_begin = 0xFFFFFFFF;  // flash or SRAM changed behind the core's back
  uint32_t code_dirty_end = 0;

  // Flash patch and breakpoint unit; fault status.
  uint32_t fp_ctrl = 0;
  uint32_t fp_comp[8] = {};
  uint32_t cfsr = 0, hfsr = 0, bfar = 0;
  uint32_t dcrdr = 0;  // debug core register data
  emu_dwt dwt;         // data watchpoints (dwt.h)

  explicit emu_target(emu_target_config cfg = {});

  // One 32-bit debug access; false when the access fails (the caller's value is untouched).
  bool read32(uint32_t addr, uint32_t *value);
  bool write32(uint32_t addr, uint32_t value);
  // A debug store of 1, 2 or 4 bytes at an address aligned to its size: the flash controller
  // sees its true size; other memory takes it into its word.
  bool write(uint32_t addr, uint32_t size, uint32_t value);

  // A register written by the debugger (DCRSR, F2 06): of the special registers' word only
  // the bits that the core has.
  void write_reg(size_t index, uint32_t value) {
    regs[index] = index == EMU_REG_SPECIAL ? value & emu_exc_special_bits(exc) : value;
  }
  // A word laid into memory before the session, also into the flash cells.
  void preset(uint32_t addr, uint32_t value);
  // Bytes put straight into flash, SRAM, system memory or option bytes, as a programmer at
  // the factory would (--load, the flash image). False when they do not all fit into one.
  bool load(uint32_t addr, const uint8_t *data, size_t size);
  // The debugger's view of a block of memory, word by word as F2 07 reads it.
  bool read_block(uint32_t addr, uint32_t count, std::vector<uint8_t> &out);

  // The core's own accesses outside flash and SRAM, 1, 2 or 4 bytes.
  uint32_t core_read(uint32_t addr, uint32_t size);
  void core_write(uint32_t addr, uint32_t size, uint32_t value);
  // A store by the core into flash (1, 2, 4 or 8 bytes): the memory afterwards holds what the
  // chip makes of it. False when the chip answers it with a bus error.
  bool core_flash_store(uint32_t addr, uint32_t size, uint64_t value);
  // The core stops on a debug event (DFSR bits).
  void core_halt(uint32_t dfsr_bits);
  // Addresses of the enabled breakpoint comparators of the FPB.
  void fpb_breakpoints(std::vector<uint32_t> &out) const;

  // The adapter pulls the reset line (its reset command, or the JTAG/NRST line).
  void adapter_reset();
  // A system reset (SYSRESETREQ or the reset line): S_RESET_ST, and the vector catch when
  // DEMCR enables VC_CORERESET. The core takes SP and PC from the vector table in flash.
  void system_reset();
  // The core leaves power-on reset with SP and PC from the vector table (after the memories
  // were loaded), without S_RESET_ST.
  void power_on();

  void run() {
    halted = false;
    idle = false;
  }
  void step() {
    if (halted) step_requested = true;
  }
  void force_debug() {
    halted = true;
    idle = false;
    lockup = false;  // a halt ends lockup
  }

  // An address of the boot alias as the flash's own; other addresses as they are.
  uint32_t unalias(uint32_t addr) const { return addr < boot_alias ? EMU_FLASH_BASE + addr : addr; }

  void mark_code_dirty(uint32_t begin, uint32_t end);
  // An access of `size` bytes that lies in SRAM, system memory or flash without a controller:
  // true (read), or 0 done (write); false and -1 for an address outside them.
  bool read_memory(uint32_t addr, uint32_t size, uint32_t *value) const;
  int32_t write_memory(uint32_t addr, uint32_t size, uint32_t value);
  // A store into the flash controller's part (cells or registers), with the code that it may
  // change marked.
  emu_bus_result flash_write(uint32_t addr, uint32_t size, uint32_t value);
};
