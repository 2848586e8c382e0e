// SPDX-License-Identifier: MIT
// The adapter handle, the backend operation table and the backend-independent adapter
// operations (mode, version, core id, status, debug registers and memory, identification,
// reset). Every adapter command goes through the handle's backend table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cortex_m.h"

// The tag of the library's log lines (the backend-independent adapter operations).
#define CORVEK_CORE_LOG_TAG "common.cpp"

inline constexpr size_t CORVEK_CMD_BUF_SIZE = 32;
inline constexpr size_t CORVEK_DATA_BUF_SIZE = 102400;

// Adapter modes, as returned by corvek_current_mode (-1: unknown or unreadable).
inline constexpr int32_t DEV_DFU_MODE = 0;
inline constexpr int32_t DEV_MASS_MODE = 1;
inline constexpr int32_t DEV_DEBUG_MODE = 2;

// Reset types of corvek_reset.
inline constexpr int32_t RESET_ADAPTER_CONFIRMED = 0;
inline constexpr int32_t RESET_ADAPTER = 1;
inline constexpr int32_t RESET_SYSRESETREQ = 2;
inline constexpr int32_t RESET_SYSRESETREQ_HALT = 3;

enum core_status : int32_t {
  CORE_UNKNOWN = 0,
  CORE_RUNNING = 1,
  CORE_HALTED = 2,
  CORE_RESET = 3,
  CORE_DEBUG_RUNNING = 4,
};

// The adapter's decoded version.
struct corvek_version {
  uint32_t adapter_version;
  uint32_t jtag_version;
  uint32_t swim_version;
  uint32_t vid;
  uint32_t pid;
  uint32_t api_level;
};

// Core registers. The single-register operations number them 0-15 for r0-r15, 16 xpsr,
// 17 main_sp, 18 process_sp, 19 rw, 20 rw2.
struct corvek_regs {
  uint32_t r[16];
  uint32_t reserved[32];
  uint32_t xpsr;
  uint32_t main_sp;
  uint32_t process_sp;
  uint32_t rw;
  uint32_t rw2;
};

// Bits of corvek::version_flags, which corvek_parse_version sets; nothing in this library
// reads them. Bit 0 comes with a figure in corvek::version_param.
inline constexpr uint32_t CORVEK_VERSION_FLAG_JTAG_13 = 1u << 0;  // JTAG firmware 13 or later
inline constexpr uint32_t CORVEK_VERSION_FLAG_JTAG_15 = 1u << 4;  // JTAG firmware 15 or later
// version_param: with a six-byte version reply of JTAG firmware 13 or later, and with a
// twelve-byte reply (which sets both bits).
inline constexpr uint32_t CORVEK_VERSION_PARAM_SHORT_REPLY = 2000000;
inline constexpr uint32_t CORVEK_VERSION_PARAM_LONG_REPLY = 24000000;

inline constexpr int32_t CORVEK_REG_XPSR = 16;
inline constexpr int32_t CORVEK_REG_MAIN_SP = 17;
inline constexpr int32_t CORVEK_REG_PROCESS_SP = 18;
inline constexpr int32_t CORVEK_REG_RW = 19;
inline constexpr int32_t CORVEK_REG_RW2 = 20;

struct corvek;

// ---------------------------------------------------------------------------------------------
// The backend contract
//
// A backend moves the adapter's commands over some transport; the library (common.cpp) does
// the logging, the checks and the decoding around them. A backend provides:
//  - one constant corvek_backend_ops table, shared by all its handles, with its transfer
//    limits;
//  - an open function that takes a corvek_open_request and returns a new handle (see
//    "Opening" below), and a listing of its attached adapters;
//  - its private record behind corvek::backend_data;
//  - one entry in the registry (src/backends/backends.cpp), through which the programs reach it.
// Start a new backend from src/backends/null/, which has every slot and depends on nothing
// (its header lists the steps). The v1 backend (src/backends/v1/sg.cpp) is the one for real
// adapters; tests/support/minimal_backend is the recording double of the library's unit tests.
//
// Results. Every slot except corvek_close and corvek_current_mode returns 0 for success and
// -1 for failure (the library takes any non-zero value as failure). A failed slot leaves its
// outputs untouched: the core_id, *data or register record it would have set keeps its value.
// data_buf may hold part of a reply after a failure; nothing may rely on it.
//
// data_len and data_buf. Before it sends a command, every slot except the two memory writes
// sets data_len to the reply bytes it expects (0 when the command has none); a reply is
// stored in data_buf from byte 0. The memory writes send data_buf[0..len) and leave data_len
// alone. Neither ever exceeds CORVEK_DATA_BUF_SIZE; a backend checks what its device sends.
//
// Slots ("called" says whether a library operation of this tree reaches the slot; an absent,
// null slot makes the library refuse with -1 and an error line, without calling it):
//   0  corvek_close(sl)                    called by corvek_release, which the handle's
//        owner calls to end the handle; an open calls it on a handle it gives up. Releases
//        the transport and frees backend_data, then sets it null; a null handle, or one whose
//        backend_data is null, is ignored. Never frees the handle itself.
//   1  corvek_exit_debug_mode(sl)          not called. Leaves debug mode.
//   2  corvek_enter_swd_mode(sl)           called. Enters debug mode over SWD.
//   3  corvek_enter_jtag_mode(sl)          not called. Enters debug mode over JTAG.
//   4  corvek_exit_dfu_mode(sl)            called by an open. Leaves the adapter's DFU mode.
//   5  corvek_core_id(sl)                  called. Sets core_id to the debug port's
//        identification code (the reply's first four bytes, little-endian). The library
//        compares this slot's result with -1 only.
//   6  corvek_reset(sl)                    called. Resets the target through the adapter and
//        then by SYSRESETREQ, writing AIRCR through the library's corvek_write_debug32.
//   7  corvek_jtag_reset(sl, level)        called. Drives the reset line: level 0 asserts
//        it, 1 releases it.
//   8  corvek_run(sl)                      not called. Lets the core run.
//   9  corvek_status(sl)                   called. Asks the core's state; leaves core_state
//        alone (only corvek_reset and the open set it).
//  10  corvek_version_query(sl)            called. Leaves the raw version reply at the start
//        of data_buf and its length in data_len; corvek_parse_version decodes it.
//  11  corvek_read_debug32(sl, addr, data) called. Reads one 32-bit word of the target into
//        *data.
//  12  corvek_read_mem32(sl, addr, len)    called. Reads len bytes (a multiple of 4, at most
//        the table's max_read_mem32; the library checks) into data_buf.
//  13  corvek_write_debug32(sl, addr, v)   called. Writes one 32-bit word of the target.
//  14  corvek_write_mem32(sl, addr, len)   not called. Writes data_buf[0..len) as words;
//        len is a multiple of 4 and at most max_write_mem32 (its callers split).
//  15  corvek_write_mem8(sl, addr, len)    not called. Writes data_buf[0..len) as bytes; len
//        is at most max_write_mem8.
//  16  corvek_read_all_regs(sl, regs)      not called. Fills r[], xpsr, main_sp, process_sp,
//        rw and rw2 of *regs.
//  17  corvek_read_reg(sl, idx, regs)      not called. Fills the one field of *regs that idx
//        names (0-15 r0-r15, then CORVEK_REG_*); an index outside 0-20 fails.
//  18-20, 25-29                            reserved: always null.
//  21  corvek_write_reg(sl, value, idx)    not called. Writes one core register (idx as above).
//  22  corvek_step(sl)                     not called. Steps the core by one instruction.
//  23  corvek_current_mode(sl)             called. Returns the adapter's mode (DEV_*_MODE),
//        or -1 when it is unknown or unreadable.
//  24  corvek_force_debug(sl)              not called. Halts the core.
//
// Opening. An open allocates the handle zero-filled (calloc), claims the device, and sets
// backend, backend_data, verbose and core_state = CORE_UNKNOWN; every other field stays 0
// until the library's operations fill it. It returns null, having released everything it
// took, when it fails.
//
// Ownership. The backend owns backend_data (freed by its corvek_close) and its table. The
// caller that received the handle from the open owns the handle and ends it with
// corvek_release(sl), which calls sl->backend->corvek_close(sl) and then frees the handle.
// The two buffers are parts of the handle and are never allocated on their own.
//
// Registering. A backend is reached by the programs through corvek_open (backends.h), which
// tries every backend of its registry in turn: a new backend adds one corvek_backend_entry
// there. Programs and modules never include a backend's own headers.
struct corvek_backend_ops {
  void (*corvek_close)(corvek *);                                           // 0
  int32_t (*corvek_exit_debug_mode)(corvek *);                              // 1
  int32_t (*corvek_enter_swd_mode)(corvek *);                               // 2
  int32_t (*corvek_enter_jtag_mode)(corvek *);                              // 3
  int32_t (*corvek_exit_dfu_mode)(corvek *);                                // 4
  int32_t (*corvek_core_id)(corvek *);                                      // 5
  int32_t (*corvek_reset)(corvek *);                                        // 6
  int32_t (*corvek_jtag_reset)(corvek *, int32_t level);                    // 7
  int32_t (*corvek_run)(corvek *);                                          // 8
  int32_t (*corvek_status)(corvek *);                                       // 9
  int32_t (*corvek_version_query)(corvek *);                                // 10
  int32_t (*corvek_read_debug32)(corvek *, uint32_t addr, uint32_t *data);  // 11
  int32_t (*corvek_read_mem32)(corvek *, uint32_t addr, uint32_t len);      // 12
  int32_t (*corvek_write_debug32)(corvek *, uint32_t addr, uint32_t data);  // 13
  int32_t (*corvek_write_mem32)(corvek *, uint32_t addr, uint32_t len);     // 14
  int32_t (*corvek_write_mem8)(corvek *, uint32_t addr, uint32_t len);      // 15
  int32_t (*corvek_read_all_regs)(corvek *, corvek_regs *regs);             // 16
  int32_t (*corvek_read_reg)(corvek *, int32_t idx, corvek_regs *regs);     // 17
  int32_t (*slot18)(corvek *);                                              // 18
  int32_t (*slot19)(corvek *);                                              // 19
  int32_t (*slot20)(corvek *);                                              // 20
  int32_t (*corvek_write_reg)(corvek *, uint32_t value, int32_t idx);       // 21
  int32_t (*corvek_step)(corvek *);                                         // 22
  int32_t (*corvek_current_mode)(corvek *);                                 // 23
  int32_t (*corvek_force_debug)(corvek *);                                  // 24
  int32_t (*slot25)(corvek *);                                              // 25
  int32_t (*slot26)(corvek *);                                              // 26
  int32_t (*slot27)(corvek *);                                              // 27
  int32_t (*slot28)(corvek *);                                              // 28
  int32_t (*slot29)(corvek *);                                              // 29

  // Transfer limits: the largest byte count that one call of slot 12, 14 and 15 may carry on
  // this backend's wire. The library refuses a larger memory read; every caller of the writes
  // splits its data to fit (corvek_limits). 0 means the backend cannot do the operation at all.
  uint32_t max_read_mem32;   // a multiple of 4
  uint32_t max_write_mem32;  // a multiple of 4
  uint32_t max_write_mem8;
};

// One opened adapter. A new handle is zero-filled.
struct corvek {
  const corvek_backend_ops *backend;
  void *backend_data;
  uint8_t cmd_buf[CORVEK_CMD_BUF_SIZE];    // reserved
  uint8_t data_buf[CORVEK_DATA_BUF_SIZE];  // data phase of every command
  int32_t data_len;                        // reply bytes the next command reads
  int32_t verbose;
  uint32_t reserved0;
  uint32_t core_id;  // debug port identification code
  uint32_t chip_id;  // 12-bit device id
  core_status core_state;
  uint8_t reserved1[32];
  uint32_t flash_type;
  uint32_t flash_base;
  uint32_t flash_size;
  uint32_t flash_pagesize;
  uint32_t sram_base;
  uint32_t sram_size;
  uint32_t option_base;
  uint32_t option_size;
  uint32_t bootrom_base;
  uint32_t bootrom_size;
  corvek_version version;
  uint32_t version_flags;
  uint32_t chip_flags;
  uint32_t version_param;
};

// ---------------------------------------------------------------------------------------------
// Opening through the registry (backends.h has corvek_open and the listing)

// What an open does beyond reaching the adapter.
enum corvek_connect_mode : int32_t {
  CORVEK_CONNECT_ADAPTER = 0,  // the adapter only: identity checked, no command to the target
  CORVEK_CONNECT_ATTACH = 1,   // then SWD mode, without halting or resetting the core
};

struct corvek_open_request {
  const char *serial;  // the adapter's USB serial number; null or "" takes the first one
  int32_t verbose;     // the logger's level (the library's debug lines from 90 up)
  int32_t connect;     // a corvek_connect_mode
};

// Why an open returned null. Every program words these alike (corvek_open_failure_text).
enum corvek_open_error : int32_t {
  CORVEK_OPEN_OK = 0,
  CORVEK_OPEN_NO_ADAPTER,      // none attached
  CORVEK_OPEN_WRONG_SERIAL,    // adapters attached, none with the serial asked for
  CORVEK_OPEN_CLAIMED,         // another program holds the adapter's interface
  CORVEK_OPEN_ACCESS_DENIED,   // the device node may not be opened (no udev rule)
  CORVEK_OPEN_STORAGE_DRIVER,  // the kernel's usb-storage driver holds it and will not let go
  CORVEK_OPEN_NO_ANSWER,       // claimed, but it does not answer as an adapter
  CORVEK_OPEN_FAILED,          // anything else (memory, the USB library)
};

inline constexpr size_t CORVEK_SERIAL_SIZE = 64;
inline constexpr size_t CORVEK_PATH_SIZE = 32;

struct corvek_open_failure {
  corvek_open_error error;
  char backend[8];                  // the backend that reported it ("v1")
  char serial[CORVEK_SERIAL_SIZE];  // the adapter concerned, or the serial asked for
  char path[CORVEK_PATH_SIZE];      // its USB bus and port path ("1-4.2"), when known
  char present[256];                // WRONG_SERIAL: the serials attached, ", " between them
  char detail[64];                  // FAILED: what failed
};

// One attached adapter, as a backend's listing finds it.
enum corvek_adapter_state : int32_t {
  CORVEK_ADAPTER_FREE = 0,        // answered; no other program holds it
  CORVEK_ADAPTER_CLAIMED,         // another program holds it
  CORVEK_ADAPTER_ACCESS_DENIED,   // its device node may not be opened
  CORVEK_ADAPTER_STORAGE_DRIVER,  // the kernel's usb-storage driver holds it
  CORVEK_ADAPTER_UNREACHABLE,     // opened, but it could not be claimed or did not answer
};

struct corvek_adapter_entry {
  char backend[8];
  char path[CORVEK_PATH_SIZE];
  char serial[CORVEK_SERIAL_SIZE];  // "" when it has none or it cannot be read
  corvek_adapter_state state;
  bool answered;           // version and mode were read (only when free)
  corvek_version version;  // decoded version reply
  int32_t mode;            // DEV_*_MODE, or -1
};

// Ends a handle from any open: its backend's close (slot 0), then the handle's memory. A null
// handle is ignored.
void corvek_release(corvek *sl);

// Transfer limits of the handle's backend (all 0 without a backend).
struct corvek_transfer_limits {
  uint32_t read_mem32;
  uint32_t write_mem32;
  uint32_t write_mem8;
};
[[nodiscard]] corvek_transfer_limits corvek_limits(const corvek *sl);

// Little-endian helpers; no alignment required.
[[nodiscard]] inline uint32_t read_le32(const uint8_t *buf, size_t offset) {
  return static_cast<uint32_t>(buf[offset]) | static_cast<uint32_t>(buf[offset + 1]) << 8 |
         static_cast<uint32_t>(buf[offset + 2]) << 16 |
         static_cast<uint32_t>(buf[offset + 3]) << 24;
}
inline void write_le16(uint8_t *buf, uint16_t value) {
  buf[0] = static_cast<uint8_t>(value);
  buf[1] = static_cast<uint8_t>(value >> 8);
}
inline void write_le32(uint8_t *buf, uint32_t value) {
  buf[0] = static_cast<uint8_t>(value);
  buf[1] = static_cast<uint8_t>(value >> 8);
  buf[2] = static_cast<uint8_t>(value >> 16);
  buf[3] = static_cast<uint8_t>(value >> 24);
}

// Decoded CPUID word (0xE000ED00).
struct cortex_cpuid {
  uint16_t implementer;
  uint16_t variant;
  uint16_t part;
  uint8_t revision;
};

// Debug commands. Each dispatches through sl->backend; an absent slot is refused with -1.
// Every status is [[nodiscard]]: a caller that ignores one on purpose says so with (void)
// and a comment.
[[nodiscard]] int32_t corvek_enter_swd_mode(corvek *sl);
[[nodiscard]] int32_t corvek_current_mode(corvek *sl);
[[nodiscard]] int32_t corvek_core_id(corvek *sl);
[[nodiscard]] int32_t corvek_status(corvek *sl);
[[nodiscard]] int32_t corvek_jtag_reset(corvek *sl, int32_t level);
[[nodiscard]] int32_t corvek_version_query(corvek *sl);
[[nodiscard]] int32_t corvek_read_debug32(corvek *sl, uint32_t addr, uint32_t *data);
[[nodiscard]] int32_t corvek_write_debug32(corvek *sl, uint32_t addr, uint32_t data);
// A count that is not a multiple of 4, or above the backend's max_read_mem32, is refused with
// -1 before anything is sent.
[[nodiscard]] int32_t corvek_read_mem32(corvek *sl, uint32_t addr, uint32_t len);
void corvek_print_core_status(corvek *sl);
void corvek_print_data(corvek *sl);
void corvek_parse_version(corvek *sl);

// Target identification and device parameters.
[[nodiscard]] int32_t corvek_cpuid(corvek *sl, cortex_cpuid *cpuid);
[[nodiscard]] int32_t corvek_chip_id(corvek *sl, uint32_t *chip_id);
[[nodiscard]] int32_t corvek_load_device_params(corvek *sl);

// Target reset.
[[nodiscard]] int32_t corvek_reset(corvek *sl, int32_t type);
[[nodiscard]] int32_t corvek_soft_reset(corvek *sl, int32_t halt);

// Calling a backend slot that has no library operation of its own (run, step, registers,
// memory writes): corvek_backend_call<&corvek_backend_ops::slot>(sl, "slot", args...), or
// CORVEK_BACKEND_CALL(sl, slot, args...). A slot the handle's backend lacks is refused with
// -1 and logged by corvek_missing_operation.
int32_t corvek_missing_operation(const char *name);

template <auto Slot, typename... Args>
[[nodiscard]] int32_t corvek_backend_call(corvek *sl, const char *name, Args... args) {
  const auto entry = sl->backend != nullptr ? sl->backend->*Slot : nullptr;
  if (entry == nullptr) return corvek_missing_operation(name);
  return entry(sl, args...);
}

#define CORVEK_BACKEND_CALL(sl, op, ...) \
  corvek_backend_call<&corvek_backend_ops::op>((sl), #op __VA_OPT__(, ) __VA_ARGS__)
