// SPDX-License-Identifier: MIT
#include "target_flash.h"

#include <chrono>

namespace {

// Reads and stores stamp their controller calls with this clock; a steady clock never runs
// backwards, so a later call never carries an earlier time.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The first test keeps address - base from wrapping, and the 64-bit sum keeps a large offset plus
// size from doing so. With length 0x1000, 4 bytes at offset 0xFFC end at 0x1000 and fit; at 0xFFE
// they end at 0x1002 and do not.
bool within(uint32_t address, uint32_t size, uint32_t base, uint64_t length) {
  return address >= base && uint64_t{address - base} + size <= length;
}

// Bytes 0x34 0x12 with size 2 give 0x1234, upper bits zero. Size must not exceed 4, or the shift
// would reach the width of the word.
uint32_t read_le(const uint8_t *bytes, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

// Needs ops to be still the table that made ctl. Clearing ctl makes a second call harmless.
void release(emu_flash *flash) {
  if (flash->ctl != nullptr) flash->ops->destroy(flash->ctl);
  flash->ctl = nullptr;
}

}  // namespace

// The member initializers have already set ctl to null, so the assignment finds nothing to
// release.
emu_flash::emu_flash(const emu_flash &other) { *this = other; }

emu_flash &emu_flash::operator=(const emu_flash &other) {
  if (this == &other) return *this;
  // Must come before ops is overwritten, since the old controller is destroyed through its own
  // table.
  release(this);
  geometry = other.geometry;
  main = other.main;
  options = other.options;
  option_base = other.option_base;
  regs_base = other.regs_base;
  ops = other.ops;
  // Runs after main and options are copied, because the clone is given this object's memories, not
  // the other's. Without a source controller, ctl stays null from the release.
  if (other.ctl != nullptr) ctl = ops->clone(other.ctl, main, options);
  return *this;
}

emu_flash::~emu_flash() { release(this); }

void emu_flash_setup(emu_flash *flash, uint32_t chip_id, uint32_t flash_size,
                     const emu_flash_settings &settings, uint32_t option_word) {
  *flash = emu_flash{};
  const chip_params *chip = chip_id != 0 ? find_chip_params(chip_id) : nullptr;
  if (chip == nullptr) return;
  const emu_flash_family *family = emu_flash_family_for(chip->flash_type);
  if (family == nullptr || family->ops == nullptr) return;
  // The chip's layout, with the page size that its own option word gives it.
  flash_layout_params p = flash_layout_params_of(chip, flash_size);
  const uint32_t option_addr = chip_page_option_address(chip_id);
  p.page_size = chip_page_size(chip_id, chip->flash_pagesize, option_addr == CHIP_G4_OPTION_WORD,
                               option_word);
  if (p.page_size != chip->flash_pagesize) p.chip_flags &= ~CHIP_FLAG_DUAL_BANK;  // one bank
  flash_geometry geometry{};
  // Built in a local, so a layout that fails leaves the flash empty, as the earlier returns do.
  if (flash_geometry_build(&geometry, family->layout, p) != 0) return;
  const emu_flash_controller_ops *ops = family->ops;
  const chip_flash_facts *facts = find_chip_flash_facts(chip_id);
  flash->geometry = geometry;
  flash->ops = ops;
  flash->regs_base =
      facts != nullptr && facts->flash_regs != 0 ? facts->flash_regs : ops->regs_base;
  flash->main.assign(geometry.size, family->erased);
  // Some records name OPTCR itself as the option base: those bytes are the register's.
  const bool in_registers = within(chip->option_base, 1, flash->regs_base, ops->regs_size);
  if (chip->option_size != 0 && !in_registers) {
    flash->options.assign(chip->option_size, 0xFF);
    flash->option_base = chip->option_base;
  }
  emu_flash_controller_setup setup;
  setup.geometry = geometry;
  // Both memories have their final size by now. Loads take cells straight from these vectors,
  // while stores go through the controller.
  setup.flash = flash->main;
  setup.options = flash->options;
  setup.option_base = flash->option_base;
  setup.regs_base = flash->regs_base;
  setup.option_word = option_word;
  setup.time_scale = settings.time_scale;
  setup.corrupt = settings.corrupt;
  setup.corrupt_address = settings.corrupt_address;
  flash->ctl = ops->create(setup);
  // Drops the memories too, not just the controller: emu_target fills main itself only when it
  // finds it empty.
  if (flash->ctl == nullptr) *flash = emu_flash{};
}

emu_bus_result emu_flash_read(emu_flash *flash, uint32_t address, uint32_t size, uint32_t *value) {
  // Main may still hold bytes here, filled by emu_target for a chip without a controller; its
  // read_memory serves those.
  if (flash->ctl == nullptr) return EMU_BUS_NOT_MINE;
  // An access that runs past the end of a region does not match it, even if its first bytes lie
  // inside.
  if (within(address, size, FLASH_MAIN_BASE, flash->main.size())) {
    *value = read_le(flash->main.data() + (address - FLASH_MAIN_BASE), size);
    return EMU_BUS_OK;
  }
  if (!flash->options.empty() && within(address, size, flash->option_base, flash->options.size())) {
    *value = read_le(flash->options.data() + (address - flash->option_base), size);
    return EMU_BUS_OK;
  }
  if (within(address, size, flash->regs_base, flash->ops->regs_size)) {
    return flash->ops->read_reg(flash->ctl, address - flash->regs_base, size, now_ns(), value)
               ? EMU_BUS_OK
               : EMU_BUS_ERROR;
  }
  return EMU_BUS_NOT_MINE;
}

emu_bus_result emu_flash_write(emu_flash *flash, uint32_t address, uint32_t size, uint32_t value) {
  if (flash->ctl == nullptr) return EMU_BUS_NOT_MINE;
  // Main flash and option bytes share one path: store gets the full bus address, whereas write_reg
  // gets an offset into the register block.
  const bool cells =
      within(address, size, FLASH_MAIN_BASE, flash->main.size()) ||
      (!flash->options.empty() && within(address, size, flash->option_base, flash->options.size()));
  if (cells) {
    // A store that the controller refuses still completes on the bus, as on the chip.
    const emu_flash_store_result stored =
        flash->ops->store(flash->ctl, address, size, value, now_ns());
    return stored == EMU_FLASH_STORE_BUS_ERROR ? EMU_BUS_ERROR : EMU_BUS_OK;
  }
  if (within(address, size, flash->regs_base, flash->ops->regs_size)) {
    return flash->ops->write_reg(flash->ctl, address - flash->regs_base, size, value, now_ns())
               ? EMU_BUS_OK
               : EMU_BUS_ERROR;
  }
  return EMU_BUS_NOT_MINE;
}

void emu_flash_reset(emu_flash *flash) {
  // The cells are not touched here; emu_target's power_on then reads the vector table from main.
  if (flash->ctl != nullptr) flash->ops->reset(flash->ctl);
}
