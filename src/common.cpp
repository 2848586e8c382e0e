// SPDX-License-Identifier: MIT
// Backend-independent adapter operations: every adapter command goes through the handle's
// backend table; this file adds the logging, the checks and the decoding around it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "chipid.h"
#include "corvek.h"
#include "logging.h"
#include "timing.h"

CORVEK_LOG_TAG(CORVEK_CORE_LOG_TAG);

namespace {

constexpr uint32_t ADAPTER_VENDOR_ID = 0x0483;

uint32_t read_le16(const uint8_t *buf, size_t offset) {
  return static_cast<uint32_t>(buf[offset]) | static_cast<uint32_t>(buf[offset + 1]) << 8;
}

// Later adapters answer the version query with twelve bytes.
void parse_version_long(corvek *sl) {
  const uint8_t *reply = sl->data_buf;
  sl->version.adapter_version = reply[0];
  sl->version.swim_version = reply[1];
  sl->version.jtag_version = reply[2];
  sl->version.vid = read_le16(reply, 8);
  sl->version.pid = read_le16(reply, 10);
  sl->version.api_level = 3;
  sl->version_flags |= CORVEK_VERSION_FLAG_JTAG_13 | CORVEK_VERSION_FLAG_JTAG_15;
  sl->version_param = CORVEK_VERSION_PARAM_LONG_REPLY;
}

// Six bytes: adapter version (4 bits), JTAG version (6 bits), SWIM version (6 bits), then
// the USB vendor and product ids.
void parse_version_short(corvek *sl) {
  const uint8_t *reply = sl->data_buf;
  corvek_version &v = sl->version;
  v.adapter_version = (reply[0] >> 4) & 0x0F;
  v.jtag_version = (reply[0] & 0x0F) << 2 | ((reply[1] >> 6) & 0x03);
  v.swim_version = reply[1] & 0x3F;
  v.vid = read_le16(reply, 2);
  v.pid = read_le16(reply, 4);
  if (v.adapter_version == 1) {
    v.api_level = v.jtag_version > 11 ? 2 : 1;
    return;
  }
  v.api_level = 2;
  if (v.jtag_version >= 15) sl->version_flags |= CORVEK_VERSION_FLAG_JTAG_15;
  if (v.jtag_version >= 13) {
    sl->version_flags |= CORVEK_VERSION_FLAG_JTAG_13;
    sl->version_param = CORVEK_VERSION_PARAM_SHORT_REPLY;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handle

void corvek_release(corvek *sl) {
  if (sl == nullptr) return;
  if (sl->backend != nullptr && sl->backend->corvek_close != nullptr) sl->backend->corvek_close(sl);
  free(sl);
}

corvek_transfer_limits corvek_limits(const corvek *sl) {
  if (sl == nullptr || sl->backend == nullptr) return {};
  const corvek_backend_ops &ops = *sl->backend;
  return {ops.max_read_mem32, ops.max_write_mem32, ops.max_write_mem8};
}

// ---------------------------------------------------------------------------------------------
// Debug commands

int32_t corvek_missing_operation(const char *name) {
  ELOG("The adapter backend has no %s operation\n", name);
  return -1;
}

int32_t corvek_enter_swd_mode(corvek *sl) {
  DLOG("*** corvek_enter_swd_mode ***\n");
  return CORVEK_BACKEND_CALL(sl, corvek_enter_swd_mode);
}

int32_t corvek_current_mode(corvek *sl) {
  const int32_t mode = CORVEK_BACKEND_CALL(sl, corvek_current_mode);
  switch (mode) {
    case DEV_DFU_MODE: DLOG("corvek current mode: dfu\n"); return mode;
    case DEV_MASS_MODE: DLOG("corvek current mode: mass\n"); return mode;
    case DEV_DEBUG_MODE: DLOG("corvek current mode: debug (jtag or swd)\n"); return mode;
    default: DLOG("corvek mode: unknown!\n"); return -1;
  }
}

int32_t corvek_core_id(corvek *sl) {
  DLOG("*** corvek_core_id ***\n");
  const int32_t ret = CORVEK_BACKEND_CALL(sl, corvek_core_id);
  if (ret == -1) {
    ELOG("Failed to read core_id\n");
    return -1;
  }
  if (sl->verbose > 2) corvek_print_data(sl);
  DLOG("core_id = 0x%08x\n", sl->core_id);
  return ret;
}

int32_t corvek_status(corvek *sl) {
  DLOG("*** corvek_status ***\n");
  const int32_t ret = CORVEK_BACKEND_CALL(sl, corvek_status);
  corvek_print_core_status(sl);
  return ret;
}

void corvek_print_core_status(corvek *sl) {
  switch (sl->core_state) {
    case CORE_RUNNING: DLOG("  core status: running\n"); break;
    case CORE_HALTED: DLOG("  core status: halted\n"); break;
    case CORE_RESET: DLOG("  core status: reset\n"); break;
    case CORE_DEBUG_RUNNING: DLOG("  core status: debug running\n"); break;
    default: DLOG("  core status: unknown\n"); break;
  }
}

int32_t corvek_jtag_reset(corvek *sl, int32_t level) {
  DLOG("*** corvek_jtag_reset %d ***\n", level);
  return CORVEK_BACKEND_CALL(sl, corvek_jtag_reset, level);
}

int32_t corvek_version_query(corvek *sl) {
  DLOG("*** looking up corvek version\n");
  if (CORVEK_BACKEND_CALL(sl, corvek_version_query) != 0) return -1;

  corvek_parse_version(sl);
  const corvek_version &v = sl->version;
  DLOG("st vid         = 0x%04x (expect 0x%04x)\n", v.vid, ADAPTER_VENDOR_ID);
  DLOG("corvek pid     = 0x%04x\n", v.pid);
  DLOG("corvek version = 0x%x\n", v.adapter_version);
  DLOG("jtag version   = 0x%x\n", v.jtag_version);
  DLOG("swim version   = 0x%x\n", v.swim_version);
  if (v.jtag_version == 0) WLOG("    warning: corvek doesn't support JTAG/SWD interface\n");
  return 0;
}

void corvek_parse_version(corvek *sl) {
  sl->version_flags = 0;
  // The layout follows the adapter generation found by the previous query.
  if (sl->version.adapter_version >= 3) {
    parse_version_long(sl);
  } else {
    parse_version_short(sl);
  }
}

int32_t corvek_read_debug32(corvek *sl, uint32_t addr, uint32_t *data) {
  const int32_t ret = CORVEK_BACKEND_CALL(sl, corvek_read_debug32, addr, data);
  if (ret != 0) return ret;
  DLOG("*** corvek_read_debug32 %#010x at %#010x\n", *data, addr);
  return 0;
}

int32_t corvek_write_debug32(corvek *sl, uint32_t addr, uint32_t data) {
  DLOG("*** corvek_write_debug32 %#010x to %#010x\n", data, addr);
  return CORVEK_BACKEND_CALL(sl, corvek_write_debug32, addr, data);
}

int32_t corvek_read_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  DLOG("*** corvek_read_mem32 ***\n");
  if (len % 4 != 0) {
    ELOG("Data length doesn't have a 32 bit alignment: +%d byte.\n", static_cast<int>(len % 4));
    return -1;
  }
  const uint32_t largest = corvek_limits(sl).read_mem32;
  if (len > largest) {
    ELOG("Data length %u is above the largest memory read of %u bytes.\n", len, largest);
    return -1;
  }
  return CORVEK_BACKEND_CALL(sl, corvek_read_mem32, addr, len);
}

namespace {

// A dump of up to this many bytes is built on the stack; a longer one takes a heap buffer.
constexpr size_t DUMP_STACK_BYTES = 256;

// " %02x" for each byte, then "\n", at out (3 * bytes.size() + 1 characters).
void put_hex_dump(char *out, std::span<const uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (const uint8_t byte : bytes) {
    *out++ = ' ';
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0x0F];
  }
  *out = '\n';
}

// Writes the dump line to stderr in one piece.
void write_hex_dump(std::span<const uint8_t> bytes) {
  const size_t length = 3 * bytes.size() + 1;
  std::array<char, 3 * DUMP_STACK_BYTES + 1> local;
  char *text = local.data();
  char *heap = nullptr;
  if (bytes.size() > DUMP_STACK_BYTES) {
    heap = static_cast<char *>(malloc(length));
    if (heap == nullptr) {
      // Out of memory: the same line, a stack buffer at a time.
      for (size_t at = 0; at < bytes.size(); at += DUMP_STACK_BYTES) {
        const auto part = bytes.subspan(at, std::min(DUMP_STACK_BYTES, bytes.size() - at));
        put_hex_dump(local.data(), part);
        fwrite(local.data(), 1, 3 * part.size(), stderr);
      }
      fputc('\n', stderr);
      return;
    }
    text = heap;
  }
  put_hex_dump(text, bytes);
  fwrite(text, 1, length, stderr);
  free(heap);
}

}  // namespace

void corvek_print_data(corvek *sl) {
  if (sl->data_len <= 0) return;
  if (sl->verbose < 90) return;
  DLOG("data_len = %d 0x%x\n", sl->data_len, static_cast<unsigned>(sl->data_len));
  // data_len never exceeds the buffer; the bound keeps a stray value from reading past it.
  const size_t count = std::min(static_cast<size_t>(sl->data_len), CORVEK_DATA_BUF_SIZE);
  write_hex_dump(std::span<const uint8_t>(sl->data_buf, count));
}

// ---------------------------------------------------------------------------------------------
// Target identification

namespace {

constexpr uint32_t ARM_IMPLEMENTER = 0x41;
constexpr uint32_t FLASH_BASE = 0x08000000;
constexpr uint32_t SRAM_BASE = 0x20000000;
constexpr uint32_t KIB = 1024;

// The chip's own flash-size field in KiB; 0 when it can't be read.
uint32_t read_flash_size_field(corvek *sl, uint32_t flash_size_reg) {
  uint32_t word = 0;
  (void)corvek_read_debug32(sl, chip_flash_size_word_address(flash_size_reg), &word);  // 0 stays
  return chip_flash_size_field(flash_size_reg, word);
}

void copy_chip_record(corvek *sl, const chip_params &params) {
  sl->flash_type = static_cast<uint32_t>(params.flash_type);
  sl->flash_pagesize = params.flash_pagesize;
  sl->sram_size = params.sram_size;
  sl->bootrom_base = params.bootrom_base;
  sl->bootrom_size = params.bootrom_size;
  sl->option_base = params.option_base;
  sl->option_size = params.option_size;
  sl->chip_flags = static_cast<uint32_t>(params.flags);
}

// Corrections for what the chip reports about itself.
void apply_chip_rules(corvek *sl) {
  if (sl->chip_id == 0x420 && sl->flash_size < 64 * KIB) sl->sram_size = 4 * KIB;

  // A page size that an option word decides (the G47x/G48x's DBANK).
  if (const uint32_t option_addr = chip_page_option_address(sl->chip_id); option_addr != 0) {
    uint32_t option = 0;
    const bool read = corvek_read_debug32(sl, option_addr, &option) == 0;
    const uint32_t record_pagesize = sl->flash_pagesize;
    sl->flash_pagesize = chip_page_size(sl->chip_id, sl->flash_pagesize, read, option);
    // Double pages make one bank of the flash.
    if (sl->flash_pagesize != record_pagesize) {
      sl->chip_flags &= ~static_cast<uint32_t>(CHIP_FLAG_DUAL_BANK);
    }
  }

  // A dual-bank H7 with a single page of flash has only one bank.
  const uint32_t dual_bank = static_cast<uint32_t>(CHIP_FLAG_DUAL_BANK);
  if ((sl->chip_flags & dual_bank) != 0 && sl->flash_type == FLASH_TYPE_H7 &&
      sl->flash_pagesize != 0 && sl->flash_size / sl->flash_pagesize <= 1) {
    sl->chip_flags &= ~dual_bank;
  }
}

void log_device_summary(const corvek *sl, const chip_params &params) {
  const bool kib_pages = sl->flash_pagesize >= KIB;
  ILOG("%s: %u KiB SRAM, %u KiB flash in at least %u %s pages.\n", params.description,
       sl->sram_size / KIB, sl->flash_size / KIB,
       kib_pages ? sl->flash_pagesize / KIB : sl->flash_pagesize, kib_pages ? "KiB" : "byte");
}

}  // namespace

int32_t corvek_cpuid(corvek *sl, cortex_cpuid *cpuid) {
  uint32_t word = 0;
  if (corvek_read_debug32(sl, CORTEX_M_CPUID, &word) != 0) {
    *cpuid = cortex_cpuid{};
    return -1;
  }
  cpuid->implementer = static_cast<uint16_t>((word >> 24) & 0xFF);
  cpuid->variant = static_cast<uint16_t>((word >> 20) & 0x0F);
  cpuid->part = static_cast<uint16_t>((word >> 4) & 0xFFF);
  cpuid->revision = static_cast<uint8_t>(word & 0x0F);
  return 0;
}

int32_t corvek_chip_id(corvek *sl, uint32_t *chip_id) {
  cortex_cpuid cpuid{};
  if (corvek_cpuid(sl, &cpuid) != 0 || cpuid.implementer != ARM_IMPLEMENTER) {
    ELOG("Can not connect to target. Please use 'connect under reset' and try again\n");
    return -1;
  }

  uint32_t word = 0;
  const int32_t ret =
      corvek_read_debug32(sl, chip_device_id_address(cpuid.part, sl->core_id), &word);
  if (ret != 0 || word == 0) {
    *chip_id = 0;
    ELOG("Could not find chip id!\n");
    return ret != 0 ? ret : -1;
  }

  *chip_id = chip_id_from_device_id(word, cpuid.part);
  return 0;
}

int32_t corvek_load_device_params(corvek *sl) {
  DLOG("Loading device parameters....\n");
  (void)corvek_core_id(sl);  // its failure is logged; the chip id read decides
  if (corvek_chip_id(sl, &sl->chip_id) != 0) return -1;

  const chip_params *params = find_chip_params(sl->chip_id);
  if (params == nullptr) {
    WLOG("unknown chip id! %#x\n", sl->chip_id);
    return -1;
  }
  if (params->flash_type == FLASH_TYPE_UNKNOWN) {
    WLOG("Invalid flash type, please check device declaration\n");
    sl->flash_size = 0;
    return 0;
  }

  sl->flash_base = FLASH_BASE;
  sl->sram_base = SRAM_BASE;
  const uint32_t field = read_flash_size_field(sl, params->flash_size_reg);
  sl->flash_size = chip_flash_size(sl->chip_id, field);
  copy_chip_record(sl, *params);
  apply_chip_rules(sl);
  log_device_summary(sl, *params);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Target reset

namespace {

constexpr uint32_t RESET_LINE_PULSE_US = 100;
constexpr uint32_t ADAPTER_RESET_SETTLE_US = 10000;
constexpr uint32_t RESET_WAIT_MS = 500;

constexpr uint32_t DEMCR_CATCH_FAULTS =
    CORTEX_M_DEMCR_TRCENA | CORTEX_M_DEMCR_VC_HARDERR | CORTEX_M_DEMCR_VC_BUSERR;
constexpr uint32_t DEMCR_CATCH_RESET = DEMCR_CATCH_FAULTS | CORTEX_M_DEMCR_VC_CORERESET;
static_assert(DEMCR_CATCH_RESET == 0x01000501 && CORTEX_M_DHCSR_HALT == 0xA05F0003);

bool reset_pending(corvek *sl) {
  uint32_t dhcsr = CORTEX_M_DHCSR_S_RESET_ST;  // an unreadable core counts as still in reset
  (void)corvek_read_debug32(sl, CORTEX_M_DHCSR, &dhcsr);
  return (dhcsr & CORTEX_M_DHCSR_S_RESET_ST) != 0;
}

bool vector_caught(corvek *sl) {
  uint32_t dfsr = 0;  // an unreadable DFSR counts as no catch yet
  (void)corvek_read_debug32(sl, CORTEX_M_DFSR, &dfsr);
  return (dfsr & CORTEX_M_DFSR_VCATCH) != 0;
}

// Polls the core back to back until its reset is over (and, with halt, until it stopped on
// the reset vector) or RESET_WAIT_MS have passed.
bool wait_reset_done(corvek *sl, bool halt) {
  const uint32_t deadline = time_ms() + RESET_WAIT_MS;
  while (time_ms_before(time_ms(), deadline)) {
    if (reset_pending(sl)) continue;
    if (halt && !vector_caught(sl)) continue;
    return true;
  }
  return false;
}

// Pulls the adapter's reset line (later adapters only) and sends its reset command.
void adapter_reset(corvek *sl) {
  // The caller confirms the reset from DHCSR, not from these results.
  if (sl->version.adapter_version > 1) {
    (void)corvek_jtag_reset(sl, 0);
    delay_us(RESET_LINE_PULSE_US);
    (void)corvek_jtag_reset(sl, 1);
  }
  (void)CORVEK_BACKEND_CALL(sl, corvek_reset);
  delay_us(ADAPTER_RESET_SETTLE_US);
}

int32_t confirm_adapter_reset(corvek *sl) {
  uint32_t dhcsr = 0;
  const bool read = corvek_read_debug32(sl, CORTEX_M_DHCSR, &dhcsr) == 0;
  if (!read || (dhcsr & CORTEX_M_DHCSR_S_RESET_ST) != 0) {
    return wait_reset_done(sl, false) ? 0 : -1;
  }
  WLOG("NRST is not connected\n");
  DLOG("Using reset through SYSRESETREQ\n");
  return corvek_soft_reset(sl, 0);
}

}  // namespace

int32_t corvek_reset(corvek *sl, int32_t type) {
  DLOG("*** corvek_reset ***\n");
  sl->core_state = CORE_RESET;
  switch (type) {
    case RESET_ADAPTER_CONFIRMED: {
      uint32_t stale = 0;  // reading DHCSR clears an old S_RESET_ST; the value is not needed
      (void)corvek_read_debug32(sl, CORTEX_M_DHCSR, &stale);
      adapter_reset(sl);
      return confirm_adapter_reset(sl);
    }
    case RESET_ADAPTER: adapter_reset(sl); return 0;
    case RESET_SYSRESETREQ: return corvek_soft_reset(sl, 0);
    case RESET_SYSRESETREQ_HALT: return corvek_soft_reset(sl, 1);
    default: return 0;
  }
}

int32_t corvek_soft_reset(corvek *sl, int32_t halt) {
  const bool catch_reset = halt != 0;
  DLOG("*** corvek_soft_reset %s***\n", catch_reset ? "(halt) " : "");

  // The set-up writes are best effort: the AIRCR write and the wait below decide.
  (void)corvek_write_debug32(sl, CORTEX_M_DHCSR, CORTEX_M_DHCSR_HALT);
  if (catch_reset) {
    (void)corvek_write_debug32(sl, CORTEX_M_DEMCR, DEMCR_CATCH_RESET);
    (void)corvek_write_debug32(sl, CORTEX_M_DFSR, CORTEX_M_DFSR_VCATCH);
  } else {
    (void)corvek_write_debug32(sl, CORTEX_M_DEMCR, DEMCR_CATCH_FAULTS);
  }
  uint32_t stale = 0;  // reading DHCSR clears an old S_RESET_ST
  (void)corvek_read_debug32(sl, CORTEX_M_DHCSR, &stale);

  const int32_t ret = corvek_write_debug32(sl, CORTEX_M_AIRCR, CORTEX_M_AIRCR_SYSRESETREQ);
  if (ret != 0) {
    ELOG("Soft reset failed: error write to AIRCR\n");
    return ret;
  }

  const bool done = wait_reset_done(sl, catch_reset);
  (void)corvek_write_debug32(sl, CORTEX_M_DFSR, CORTEX_M_DFSR_ALL);  // clean-up, best effort
  if (!done) {
    ELOG("Soft reset failed: timeout\n");
    return -1;
  }
  return 0;
}
