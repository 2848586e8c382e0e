// SPDX-License-Identifier: MIT
#include "target_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "chipid.h"
#include "corvek.h"

namespace {

constexpr uint32_t DHCSR_KEY = 0xA05F;
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0;
constexpr uint32_t DHCSR_C_HALT = 1u << 1;
constexpr uint32_t DHCSR_S_REGRDY = 1u << 16;
constexpr uint32_t DHCSR_C_STEP = 1u << 2;
constexpr uint32_t DHCSR_S_HALT = 1u << 17;
constexpr uint32_t DHCSR_S_LOCKUP = 1u << 19;
constexpr uint32_t DEMCR_VC_CORERESET = 1u << 0;
constexpr uint32_t AIRCR_KEY = 0x05FA;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA050000;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr uint32_t FLASH_OPTION_WORD_ADDR = 0x40022020;
constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr uint32_t PAGE = 1024;  // the core maps memories in whole pages of this size

// Debug core register selector and data registers.
constexpr uint32_t DCB_DCRSR = 0xE000EDF4;
constexpr uint32_t DCB_DCRDR = 0xE000EDF8;
constexpr uint32_t DCRSR_REGWNR = 1u << 16;
constexpr uint32_t DCRSR_REGSEL = 0x7F;

// System control space: fault status and address registers.
constexpr uint32_t SCB_CFSR = 0xE000ED28;
constexpr uint32_t SCB_HFSR = 0xE000ED2C;
constexpr uint32_t SCB_BFAR = 0xE000ED38;

// Flash patch and breakpoint unit.
constexpr uint32_t FP_CTRL = 0xE0002000;
constexpr uint32_t FP_REMAP = 0xE0002004;
constexpr uint32_t FP_COMP0 = 0xE0002008;
constexpr uint32_t FP_CTRL_ENABLE = 1u << 0;
constexpr uint32_t FP_CTRL_KEY = 1u << 1;

uint32_t cpuid_part(uint32_t cpuid) { return (cpuid >> 4) & 0xFFF; }

uint32_t device_id_address(const emu_target_config &config) {
  return chip_device_id_address(cpuid_part(config.cpuid), config.dp_id);
}

bool small_core(uint32_t cpuid) {
  const uint32_t part = cpuid_part(cpuid);
  return part == CORTEX_M0_PART || part == CORTEX_M0PLUS_PART;
}

// The M7 and M33 carry the second FPB version, whose comparators hold whole addresses.
bool fpb_v2(uint32_t cpuid) {
  const uint32_t part = cpuid_part(cpuid);
  return part == CORTEX_M7_PART || part == CORTEX_M33_PART;
}

// Comparators: four on the M0, six for code and two for literals on the M3 and M4, eight on
// the M7 and M33.
uint32_t fpb_comparators(uint32_t cpuid) { return small_core(cpuid) ? 4 : 8; }

uint32_t fp_ctrl_value(uint32_t cpuid, uint32_t ctrl) {
  uint32_t code = 6, lit = 2;
  if (small_core(cpuid)) code = 4, lit = 0;
  if (fpb_v2(cpuid)) code = 8, lit = 0;
  const uint32_t rev = fpb_v2(cpuid) ? 1u << 28 : 0;
  return rev | (lit << 8) | ((code & 0xF) << 4) | ((code >> 4) << 12) | (ctrl & FP_CTRL_ENABLE);
}

// Whether the chip shows its main flash at address 0 when it boots from it, as the emulated
// chip always does: the F0/F1/F3, F2/F4, L0/L1, L4, G0/G4 and WB/WL alias their boot memory
// there, the whole of the main flash. The F7 (F72x to F77x) and
// H7 have the core's ITCM RAM at 0 and boot from the address that their option bytes give,
// which the model does not have: 0 stays unmapped on them.
bool flash_at_zero(const chip_params &chip) {
  switch (chip.flash_type) {
    case FLASH_TYPE_F2_F4_F7: return chip.chip_id != 0x449 && chip.chip_id != 0x452;
    case FLASH_TYPE_F76_F77:
    case FLASH_TYPE_H7:
    case FLASH_TYPE_UNKNOWN: return false;
    default: return true;
  }
}

size_t round_to_page(uint32_t size) { return (size_t{size} + PAGE - 1) / PAGE * PAGE; }

// Bytes [addr, addr+count) inside a memory at base: their offset, or -1.
int64_t offset_in(const std::vector<uint8_t> &mem, uint32_t base, uint32_t addr, uint64_t count) {
  if (mem.empty() || addr < base) return -1;
  const uint64_t offset = addr - base;
  return offset + count <= mem.size() ? static_cast<int64_t>(offset) : -1;
}

uint32_t get_le(const uint8_t *p, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value |= uint32_t{p[i]} << (8 * i);
  return value;
}

void put_le(uint8_t *p, uint32_t size, uint32_t value) {
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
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
  cfg.chip_memories = true;
  return cfg;
}

emu_target::emu_target(emu_target_config cfg) : config(std::move(cfg)) {
  regs[CORVEK_REG_XPSR] = XPSR_THUMB;
  emu_exc_reset(exc, config.cpuid);
  exc.systick_scale = std::max<uint32_t>(config.systick_scale, 1);
  exc.schedule = config.irq_schedule;
  std::stable_sort(exc.schedule.begin(), exc.schedule.end(),
                   [](const emu_irq_event &a, const emu_irq_event &b) { return a.at < b.at; });
  emu_dwt_init(&dwt, config.cpuid);
  const uint32_t chip_id = chip_id_from_device_id(config.device_id_word, cpuid_part(config.cpuid));
  const uint32_t flash_size = chip_flash_size(chip_id, config.flash_size_field);
  emu_flash_setup(&flash, chip_id, flash_size, config.flash_settings, config.option_word);
  const chip_params *chip = chip_id != 0 ? find_chip_params(chip_id) : nullptr;
  if (!config.chip_memories || chip == nullptr) return;
  // Flash and SRAM stay clear of each other and of the system area at 0x1FF00000.
  if (flash.main.empty() && flash_size <= 0x17F00000) {
    flash.main.assign(round_to_page(flash_size), 0xFF);
  }
  if (flash_at_zero(*chip) && flash.main.size() <= EMU_FLASH_BASE) {
    boot_alias = static_cast<uint32_t>(flash.main.size());
  }
  if (chip->sram_size <= 0x1FF00000) sram.assign(round_to_page(chip->sram_size), 0);
  if (chip->bootrom_size != 0 && chip->bootrom_size <= 0x1000000) {
    sysmem.assign(chip->bootrom_size, 0);
    sysmem_base = chip->bootrom_base;
  }
}

bool emu_target::read32(uint32_t addr, uint32_t *value) {
  if (config.unreadable.count(addr) != 0) return false;
  addr = unalias(addr);

  if (addr == CORTEX_M_CPUID) {
    *value = config.cpuid;
  } else if (addr == CORTEX_M_DHCSR) {
    *value = (dhcsr_ctrl & 0xFFFF) | DHCSR_S_REGRDY | (halted ? DHCSR_S_HALT : 0) |
             (lockup ? DHCSR_S_LOCKUP : 0) | (reset_seen ? CORTEX_M_DHCSR_S_RESET_ST : 0);
    if (!config.reset_stuck) reset_seen = false;  // S_RESET_ST clears on read
  } else if (addr == CORTEX_M_DEMCR) {
    *value = demcr;
  } else if (addr == CORTEX_M_DFSR) {
    *value = dfsr;
  } else if (addr == CORTEX_M_AIRCR) {
    *value = AIRCR_VECTKEYSTAT | exc.prigroup << 8;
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
  } else if (addr == DCB_DCRSR) {
    *value = 0;  // write-only
  } else if (addr == DCB_DCRDR) {
    *value = dcrdr;
  } else if (addr == SCB_CFSR) {
    *value = cfsr;
  } else if (addr == SCB_HFSR) {
    *value = hfsr;
  } else if (addr == SCB_BFAR) {
    *value = bfar;
  } else if (addr == FP_CTRL) {
    *value = fp_ctrl_value(config.cpuid, fp_ctrl);
  } else if (addr == FP_REMAP) {
    *value = 0;
  } else if (addr >= FP_COMP0 && addr < FP_COMP0 + 4 * fpb_comparators(config.cpuid)) {
    *value = fp_comp[(addr - FP_COMP0) / 4];
  } else if (emu_scs_read(exc, addr, value)) {
    // NVIC, system control block, SysTick
  } else if (emu_dwt_read(&dwt, addr, value)) {
    // a register of the data watchpoint unit
  } else if (!read_memory(addr, 4, value)) {
    const auto it = memory.find(addr);
    *value = it == memory.end() ? 0 : it->second;
  }
  return true;
}

bool emu_target::write32(uint32_t addr, uint32_t value) {
  if (config.unwritable.count(addr) != 0) return false;
  addr = unalias(addr);

  if (addr == CORTEX_M_DHCSR) {
    if ((value >> 16) == DHCSR_KEY) {  // writes without the key are ignored
      dhcsr_ctrl = value & 0xFFFF;
      const bool debugen = (value & DHCSR_C_DEBUGEN) != 0;
      if (debugen && halted && (value & (DHCSR_C_HALT | DHCSR_C_STEP)) == DHCSR_C_STEP) {
        step_requested = true;  // one instruction, then halted again
      } else {
        halted = debugen && (value & DHCSR_C_HALT) != 0;
        if (halted) lockup = false;  // a halt ends lockup
      }
      idle = false;
    }
  } else if (addr == CORTEX_M_DEMCR) {
    demcr = value;
  } else if (addr == CORTEX_M_DFSR) {
    dfsr &= ~value;  // write one to clear
  } else if (addr == CORTEX_M_AIRCR) {
    if ((value >> 16) == AIRCR_KEY && exc.arch != 6) exc.prigroup = (value >> 8) & 7;
    if ((value >> 16) == AIRCR_KEY && (value & AIRCR_SYSRESETREQ) != 0) system_reset();
  } else if (addr == CORTEX_M_CPUID || addr == CORTEX_M_MPU_TYPER) {
    // read-only
  } else if (const emu_bus_result bus = flash_write(addr, 4, value); bus != EMU_BUS_NOT_MINE) {
    return bus == EMU_BUS_OK;
  } else if (addr == DCB_DCRSR) {
    // r0-r15, xPSR, MSP, PSP and the special registers (selector 20) move between DCRDR and
    // the register file; other selectors read as 0 and take no write.
    const uint32_t sel = value & DCRSR_REGSEL;
    const bool known = sel < EMU_CORE_REGISTERS || sel == EMU_REG_SPECIAL;
    if ((value & DCRSR_REGWNR) != 0) {
      if (known) write_reg(sel, dcrdr);
    } else {
      dcrdr = known ? regs[sel] : 0;
    }
  } else if (addr == DCB_DCRDR) {
    dcrdr = value;
  } else if (addr == SCB_CFSR) {
    cfsr &= ~value;  // write one to clear
  } else if (addr == SCB_HFSR) {
    hfsr &= ~value;
  } else if (addr == SCB_BFAR) {
    bfar = value;
  } else if (addr == FP_CTRL) {
    if ((value & FP_CTRL_KEY) != 0) fp_ctrl = value & FP_CTRL_ENABLE;
  } else if (addr == FP_REMAP) {
    // no remapping
  } else if (addr >= FP_COMP0 && addr < FP_COMP0 + 4 * fpb_comparators(config.cpuid)) {
    fp_comp[(addr - FP_COMP0) / 4] = value;
  } else if (emu_scs_write(exc, addr, value)) {
    // NVIC, system control block, SysTick
  } else if (emu_dwt_write(&dwt, addr, value)) {
    // a register of the data watchpoint unit
  } else if (write_memory(addr, 4, value) < 0) {
    memory[addr] = value;
  }
  return true;
}

void emu_target::mark_code_dirty(uint32_t begin, uint32_t end) {
  code_dirty_begin = std::min(code_dirty_begin, begin);
  code_dirty_end = std::max(code_dirty_end, end);
}

emu_bus_result emu_target::flash_write(uint32_t addr, uint32_t size, uint32_t value) {
  const emu_bus_result bus = emu_flash_write(&flash, addr, size, value);
  if (bus == EMU_BUS_NOT_MINE) return bus;
  const auto flash_end = EMU_FLASH_BASE + static_cast<uint32_t>(flash.main.size());
  if (offset_in(flash.main, EMU_FLASH_BASE, addr, size) >= 0) {
    // A store may change more than its own bytes: the words of a buffered half page, or a
    // whole page that a store erases. The erase unit that holds it covers both.
    flash_unit unit{};
    if (flash_unit_at(&flash.geometry, addr, &unit) == 0) {
      mark_code_dirty(unit.address, unit.address + unit.size);
    } else {
      mark_code_dirty(addr, addr + size);
    }
  } else {
    mark_code_dirty(EMU_FLASH_BASE, flash_end);  // a register: perhaps an erase
  }
  return bus;
}

bool emu_target::read_memory(uint32_t addr, uint32_t size, uint32_t *value) const {
  const std::vector<uint8_t> *mem = nullptr;
  int64_t at = -1;
  if ((at = offset_in(sram, EMU_SRAM_BASE, addr, size)) >= 0) {
    mem = &sram;
  } else if ((at = offset_in(sysmem, sysmem_base, addr, size)) >= 0) {
    mem = &sysmem;
  } else if (flash.ctl == nullptr &&
             (at = offset_in(flash.main, EMU_FLASH_BASE, addr, size)) >= 0) {
    mem = &flash.main;  // the controller's flash is read through emu_flash_read
  }
  if (mem == nullptr) return false;
  *value = get_le(mem->data() + at, size);
  return true;
}

int32_t emu_target::write_memory(uint32_t addr, uint32_t size, uint32_t value) {
  if (const int64_t at = offset_in(sram, EMU_SRAM_BASE, addr, size); at >= 0) {
    put_le(sram.data() + at, size, value);
    mark_code_dirty(addr, addr + size);
    return 0;
  }
  // System memory, and flash that no controller programs, stay as they are.
  if (offset_in(sysmem, sysmem_base, addr, size) >= 0) return 0;
  if (flash.ctl == nullptr && offset_in(flash.main, EMU_FLASH_BASE, addr, size) >= 0) return 0;
  return -1;
}

bool emu_target::load(uint32_t addr, const uint8_t *data, size_t size) {
  addr = unalias(addr);
  for (auto &[mem, base] :
       {std::pair{&flash.main, EMU_FLASH_BASE}, std::pair{&sram, EMU_SRAM_BASE},
        std::pair{&sysmem, sysmem_base}, std::pair{&flash.options, flash.option_base}}) {
    const int64_t at = offset_in(*mem, base, addr, size);
    if (at < 0) continue;
    if (size > 0) memcpy(mem->data() + at, data, size);
    mark_code_dirty(addr, addr + static_cast<uint32_t>(size));
    return true;
  }
  return false;
}

bool emu_target::read_block(uint32_t addr, uint32_t count, std::vector<uint8_t> &out) {
  out.assign(count, 0);
  for (uint32_t i = 0; i < count;) {
    const uint32_t at = addr + i;
    uint32_t word = 0;
    if (!read32(at & ~3u, &word)) return false;
    for (uint32_t b = at & 3u; b < 4 && i < count; ++b, ++i) {
      out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  return true;
}

uint32_t emu_target::core_read(uint32_t addr, uint32_t size) {
  if (size != 1 && size != 2 && size != 4) return 0;
  const uint32_t first = addr & ~3u;
  // The chip's identification registers win over the memory they sit in (the flash-size
  // field lies in system memory on most chips).
  const bool id_register = first == device_id_address(config) ||
                           first == chip_flash_size_word_address(config.flash_size_reg);
  uint32_t value = 0;
  if (!id_register && (addr & (size - 1)) == 0 &&
      emu_flash_read(&flash, addr, size, &value) != EMU_BUS_NOT_MINE) {
    return value;  // the flash controller sees the access's true size
  }
  // Everything else as the debugger reads it: the bytes of the aligned words that hold it.
  uint8_t bytes[8] = {};
  for (uint32_t w = 0; w < 2 && first + 4 * w < addr + size; ++w) {
    uint32_t word = 0;
    (void)read32(first + 4 * w, &word);
    put_le(bytes + 4 * w, 4, word);
  }
  return get_le(bytes + (addr - first), size);
}

void emu_target::core_write(uint32_t addr, uint32_t size, uint32_t value) {
  if (size != 1 && size != 2 && size != 4) return;
  if ((addr & (size - 1)) == 0) {
    if (flash_write(addr, size, value) != EMU_BUS_NOT_MINE) return;
    if (write_memory(addr, size, value) >= 0) return;
    if (size == 4) {
      (void)write32(addr, value);
      return;
    }
  }
  // A narrower or unaligned store into a register or plain word: the words with those bytes
  // replaced.
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t at = addr + i;
    uint32_t word = 0;
    (void)read32(at & ~3u, &word);
    const uint32_t shift = 8 * (at & 3u);
    word = (word & ~(0xFFu << shift)) | ((value >> (8 * i)) & 0xFF) << shift;
    (void)write32(at & ~3u, word);
  }
}

bool emu_target::core_flash_store(uint32_t addr, uint32_t size, uint64_t value) {
  // A double-word store reaches the controller as two word stores.
  if (size == 8) {
    const bool low = core_flash_store(addr, 4, value & 0xFFFFFFFF);
    return core_flash_store(addr + 4, 4, value >> 32) && low;
  }
  return flash_write(addr, size, static_cast<uint32_t>(value)) != EMU_BUS_ERROR;
}

void emu_target::core_halt(uint32_t dfsr_bits) {
  halted = true;
  idle = false;
  dfsr |= dfsr_bits;
}

void emu_target::fpb_breakpoints(std::vector<uint32_t> &out) const {
  out.clear();
  if ((fp_ctrl & FP_CTRL_ENABLE) == 0) return;
  const uint32_t count = fpb_comparators(config.cpuid);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t comp = fp_comp[i];
    if ((comp & 1u) == 0) continue;
    if (fpb_v2(config.cpuid)) {
      out.push_back(comp & ~1u);
      continue;
    }
    // REPLACE: 1 the lower half-word of the word, 2 the upper one, 3 both.
    const uint32_t word = comp & 0x1FFFFFFCu;
    const uint32_t replace = comp >> 30;
    if ((replace & 1u) != 0) out.push_back(word);
    if ((replace & 2u) != 0) out.push_back(word + 2);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool emu_target::write(uint32_t addr, uint32_t size, uint32_t value) {
  if (size == 4) return write32(addr, value);
  if (config.unwritable.count(addr & ~3u) != 0) return false;
  addr = unalias(addr);
  if (const emu_bus_result bus = flash_write(addr, size, value); bus != EMU_BUS_NOT_MINE) {
    return bus == EMU_BUS_OK;
  }
  uint32_t word = 0;
  if (!read32(addr & ~3u, &word)) return false;
  const uint32_t shift = 8 * (addr & 3u);
  const uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  return write32(addr & ~3u, (word & ~mask) | ((value << shift) & mask));
}

void emu_target::preset(uint32_t addr, uint32_t value) {
  uint8_t bytes[4];
  put_le(bytes, 4, value);
  if (!load(addr, bytes, sizeof bytes)) memory[addr] = value;
}

void emu_target::adapter_reset() {
  if (config.nrst_disconnected) return;
  system_reset();
}

void emu_target::power_on() {
  for (uint32_t &reg : regs) reg = 0;
  regs[CORVEK_REG_XPSR] = XPSR_THUMB;
  idle = false;
  lockup = false;
  cfsr = hfsr = bfar = 0;
  emu_exc_reset(exc, config.cpuid);
  reset_count += 1;
  if (!config.chip_memories) return;
  if (flash.main.size() < 8) {
    idle = true;  // a chip of unknown memories: nothing to run
    return;
  }
  // The vector table at the start of flash: the initial main stack pointer, then the reset
  // vector. A blank chip has nothing to run: its core waits, seen as running.
  const uint32_t sp = get_le(flash.main.data(), 4);
  const uint32_t pc = get_le(flash.main.data() + 4, 4);
  regs[13] = regs[CORVEK_REG_MAIN_SP] = sp & ~3u;
  regs[14] = ERASED_WORD;
  regs[15] = pc & ~1u;
  // Erased flash (0xFF, or 0x00 on the parts that erase to it) holds no program to run.
  idle = pc == ERASED_WORD || (pc == 0 && sp == 0);
}

void emu_target::system_reset() {
  reset_seen = true;
  emu_flash_reset(&flash);
  power_on();
  // The debug logic survives a system reset: DHCSR's control bits, DEMCR and DFSR stay.
  const bool catch_reset = (demcr & DEMCR_VC_CORERESET) != 0 && (dhcsr_ctrl & DHCSR_C_DEBUGEN) != 0;
  if (catch_reset && !config.no_vcatch) {
    halted = true;
    idle = false;
    dfsr |= CORTEX_M_DFSR_VCATCH;
  } else {
    halted = false;
    dhcsr_ctrl &= ~DHCSR_C_HALT;
  }
}
