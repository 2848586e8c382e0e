#include "target_model.h"

#include <utility>

#include "chipid.h"
#include "corvek.h"

namespace {

constexpr uint32_t DHCSR_KEY = 0xA05F;
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0;
constexpr uint32_t DHCSR_C_HALT = 1u << 1;
constexpr uint32_t DHCSR_S_REGRDY = 1u << 16;
constexpr uint32_t DHCSR_S_HALT = 1u << 17;
constexpr uint32_t DEMCR_VC_CORERESET = 1u << 0;
constexpr uint32_t AIRCR_KEY = 0x05FA;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA050000;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr uint32_t FLASH_OPTION_WORD_ADDR = 0x40022020;

uint32_t cpuid_part(uint32_t cpuid) { return (cpuid >> 4) & 0xFFF; }

uint32_t device_id_address(const emu_target_config &config) {
  return chip_device_id_address(cpuid_part(config.cpuid), config.dp_id);
}

}  // namespace

emu_target_config emu_target_config_for_chip(uint32_t chip_id, uint32_t cpuid, uint16_t flash_kib) {
  emu_target_config cfg;
  cfg.cpuid = cpuid;
  // A revision code in the upper half, as real device-id registers carry one.
  cfg.device_id_word = 0x10000000u | (chip_id & 0xFFF);
  cfg.flash_size_field = flash_kib;
  if (const chip_params *params = find_chip_params(chip_id); params != nullptr && chip_id != 0) {
    cfg.flash_size_reg = params->flash_size_reg;
  }
  return cfg;
}

emu_target::emu_target(emu_target_config cfg) : config(std::move(cfg)) {
  regs[CORVEK_REG_XPSR] = XPSR_THUMB;
  const uint32_t chip_id = chip_id_from_device_id(config.device_id_word, cpuid_part(config.cpuid));
  emu_flash_setup(&flash, chip_id, chip_flash_size(chip_id, config.flash_size_field),
                  config.flash_settings);
}

bool emu_target::read32(uint32_t addr, uint32_t *value) {
  if (config.unreadable.count(addr) != 0) return false;

  if (addr == CORTEX_M_CPUID) {
    *value = config.cpuid;
  } else if (addr == CORTEX_M_DHCSR) {
    *value = (dhcsr_ctrl & 0xFFFF) | DHCSR_S_REGRDY | (halted ? DHCSR_S_HALT : 0) |
             (reset_seen ? CORTEX_M_DHCSR_S_RESET_ST : 0);
    if (!config.reset_stuck) reset_seen = false;  // S_RESET_ST clears on read
  } else if (addr == CORTEX_M_DEMCR) {
    *value = demcr;
  } else if (addr == CORTEX_M_DFSR) {
    *value = dfsr;
  } else if (addr == CORTEX_M_AIRCR) {
    *value = AIRCR_VECTKEYSTAT;
  } else if (addr == CORTEX_M_MPU_TYPER) {
    *value = config.mpu_typer;
  } else if (addr == device_id_address(config)) {
    *value = config.device_id_word;
  } else if (addr == chip_flash_size_word_address(config.flash_size_reg)) {
    *value = chip_flash_size_word(config.flash_size_reg, config.flash_size_field);
  } else if (const emu_bus_result bus = emu_flash_read(&flash, addr, 4, value);
             bus != EMU_BUS_NOT_MINE) {
    return bus == EMU_BUS_OK;
  } else if (addr == FLASH_OPTION_WORD_ADDR) {
    *value = config.option_word;
  } else {
    const auto it = memory.find(addr);
    *value = it == memory.end() ? 0 : it->second;
  }
  return true;
}

bool emu_target::write32(uint32_t addr, uint32_t value) {
  if (config.unwritable.count(addr) != 0) return false;

  if (addr == CORTEX_M_DHCSR) {
    if ((value >> 16) == DHCSR_KEY) {  // writes without the key are ignored
      dhcsr_ctrl = value & 0xFFFF;
      halted = (value & DHCSR_C_DEBUGEN) != 0 && (value & DHCSR_C_HALT) != 0;
    }
  } else if (addr == CORTEX_M_DEMCR) {
    demcr = value;
  } else if (addr == CORTEX_M_DFSR) {
    dfsr &= ~value;  // write one to clear
  } else if (addr == CORTEX_M_AIRCR) {
    if ((value >> 16) == AIRCR_KEY && (value & AIRCR_SYSRESETREQ) != 0) system_reset();
  } else if (addr == CORTEX_M_CPUID || addr == CORTEX_M_MPU_TYPER) {
    // read-only
  } else if (const emu_bus_result bus = emu_flash_write(&flash, addr, 4, value);
             bus != EMU_BUS_NOT_MINE) {
    return bus == EMU_BUS_OK;
  } else {
    memory[addr] = value;
  }
  return true;
}

bool emu_target::write(uint32_t addr, uint32_t size, uint32_t value) {
  if (size == 4) return write32(addr, value);
  if (config.unwritable.count(addr & ~3u) != 0) return false;
  if (const emu_bus_result bus = emu_flash_write(&flash, addr, size, value);
      bus != EMU_BUS_NOT_MINE) {
    return bus == EMU_BUS_OK;
  }
  uint32_t word = 0;
  if (!read32(addr & ~3u, &word)) return false;
  const uint32_t shift = 8 * (addr & 3u);
  const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  return write32(addr & ~3u, (word & ~mask) | ((value << shift) & mask));
}

void emu_target::preset(uint32_t addr, uint32_t value) {
  if (addr >= FLASH_MAIN_BASE && uint64_t{addr - FLASH_MAIN_BASE} + 4 <= flash.main.size()) {
    for (uint32_t i = 0; i < 4; ++i) {
      flash.main[addr - FLASH_MAIN_BASE + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return;
  }
  memory[addr] = value;
}

void emu_target::adapter_reset() {
  if (config.nrst_disconnected) return;
  system_reset();
}

void emu_target::system_reset() {
  reset_seen = true;
  emu_flash_reset(&flash);
  for (uint32_t &reg : regs) reg = 0;
  regs[CORVEK_REG_XPSR] = XPSR_THUMB;
  // The debug logic survives a system reset: DHCSR's control bits, DEMCR and DFSR stay.
  const bool catch_reset = (demcr & DEMCR_VC_CORERESET) != 0 && (dhcsr_ctrl & DHCSR_C_DEBUGEN) != 0;
  if (catch_reset && !config.no_vcatch) {
    halted = true;
    dfsr |= CORTEX_M_DFSR_VCATCH;
  } else {
    halted = false;
    dhcsr_ctrl &= ~DHCSR_C_HALT;
  }
}
