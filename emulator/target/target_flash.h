// SPDX-License-Identifier: MIT
// The chip's programmable flash as the emulated target holds it: the main flash, the option
// bytes and the model of the flash controller that erases and programs them, for the chips
// whose flash type has a row in the emulator's family table. Other chips have no controller
// model, and this part stays absent.
// A copy carries its own memory and controller state.
#pragma once

#include <cstdint>
#include <vector>

#include "flash_controller.h"

struct emu_flash_settings {
  double time_scale = 1.0;  // 1: the chips' typical erase and program times; 0: instant
  bool corrupt = false;     // the unit programmed over corrupt_address keeps a wrong bit
  uint32_t corrupt_address = 0;
};

// What a bus access came to.
enum emu_bus_result : int32_t {
  EMU_BUS_NOT_MINE = 0,  // the address is none of the flash's
  EMU_BUS_OK = 1,
  EMU_BUS_ERROR = -1,
};

struct emu_flash {
  flash_geometry geometry{};
  std::vector<uint8_t> main;     // from FLASH_MAIN_BASE
  std::vector<uint8_t> options;  // at option_base; empty where the chip keeps them in OPTCR
  uint32_t option_base = 0;
  uint32_t regs_base = 0;  // the controller's register block
  const emu_flash_controller_ops *ops = nullptr;
  emu_flash_controller *ctl = nullptr;  // null: absent

  emu_flash() = default;
  emu_flash(const emu_flash &other);
  emu_flash &operator=(const emu_flash &other);
  ~emu_flash();
};

// Erased flash, factory option bytes and the controller of a chip; leaves the flash absent for
// a chip without a controller model, or a size that its layout does not hold.
// option_word is the chip's word at 0x40022020: it decides the G47x/G48x's page size, and a
// controller that models an option register there starts from it.
void emu_flash_setup(emu_flash *flash, uint32_t chip_id, uint32_t flash_size,
                     const emu_flash_settings &settings, uint32_t option_word = 0);

// A load or store of 1, 2 or 4 bytes by the debugger or the core, at the current time.
[[nodiscard]] emu_bus_result emu_flash_read(emu_flash *flash, uint32_t address, uint32_t size,
                                            uint32_t *value);
[[nodiscard]] emu_bus_result emu_flash_write(emu_flash *flash, uint32_t address, uint32_t size,
                                             uint32_t value);

// A system reset of the chip.
void emu_flash_reset(emu_flash *flash);
