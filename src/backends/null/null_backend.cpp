// SPDX-License-Identifier: MIT
// The null backend (see null_backend.h). Each slot's comment is the work a real backend does
// in it; the numbers are the slot numbers of corvek_backend_ops.
#include "null_backend.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The backend's own record behind corvek::backend_data: a real backend keeps its transport
// here (a device handle, its endpoints, a command buffer).
struct null_device {
  int32_t commands;  // commands refused so far
};

null_device *device_of(corvek *sl) { return static_cast<null_device *>(sl->backend_data); }

// Every command: a real backend builds the command, sends it, reads the reply into data_buf
// and checks what the device sent before it uses a byte of it.
int32_t refuse(corvek *sl) {
  ++device_of(sl)->commands;
  return -1;
}

// 0: releases the transport and frees backend_data, then sets it null; never frees the handle.
void null_close(corvek *sl) {
  if (sl == nullptr || sl->backend_data == nullptr) return;
  free(sl->backend_data);
  sl->backend_data = nullptr;
}

int32_t null_exit_debug_mode(corvek *sl) { return refuse(sl); }      // 1: leaves debug mode
int32_t null_enter_swd_mode(corvek *sl) { return refuse(sl); }       // 2: debug over SWD
int32_t null_enter_jtag_mode(corvek *sl) { return refuse(sl); }      // 3: debug over JTAG
int32_t null_exit_dfu_mode(corvek *sl) { return refuse(sl); }        // 4: leaves DFU mode
int32_t null_core_id(corvek *sl) { return refuse(sl); }              // 5: sets sl->core_id
int32_t null_reset(corvek *sl) { return refuse(sl); }                // 6: resets the target
int32_t null_jtag_reset(corvek *sl, int32_t) { return refuse(sl); }  // 7: drives reset line
int32_t null_run(corvek *sl) { return refuse(sl); }                  // 8: lets the core run
int32_t null_status(corvek *sl) { return refuse(sl); }               // 9: asks the core's state
int32_t null_version_query(corvek *sl) { return refuse(sl); }        // 10: raw reply in data_buf
// 11: one word of the target into *data (left alone on failure).
int32_t null_read_debug32(corvek *sl, uint32_t, uint32_t *) { return refuse(sl); }
// 12: len bytes (a multiple of 4, at most max_read_mem32) into data_buf.
int32_t null_read_mem32(corvek *sl, uint32_t, uint32_t) { return refuse(sl); }
// 13: writes one word of the target.
int32_t null_write_debug32(corvek *sl, uint32_t, uint32_t) { return refuse(sl); }
// 14 and 15: data_buf[0..len) as words and as bytes, within the limits below.
int32_t null_write_mem32(corvek *sl, uint32_t, uint32_t) { return refuse(sl); }
int32_t null_write_mem8(corvek *sl, uint32_t, uint32_t) { return refuse(sl); }
// 16 and 17: all core registers, or the one idx names, into *regs.
int32_t null_read_all_regs(corvek *sl, corvek_regs *) { return refuse(sl); }
int32_t null_read_reg(corvek *sl, int32_t, corvek_regs *) { return refuse(sl); }
// 21: writes one core register.
int32_t null_write_reg(corvek *sl, uint32_t, int32_t) { return refuse(sl); }
int32_t null_step(corvek *sl) { return refuse(sl); }  // 22: one instruction
// 23: the adapter's mode (DEV_*_MODE), or -1 when it cannot be read.
int32_t null_current_mode(corvek *sl) {
  (void)refuse(sl);
  return -1;
}
int32_t null_force_debug(corvek *sl) { return refuse(sl); }  // 24: halts the core

}  // namespace

const corvek_backend_ops null_backend = {
    .corvek_close = null_close,
    .corvek_exit_debug_mode = null_exit_debug_mode,
    .corvek_enter_swd_mode = null_enter_swd_mode,
    .corvek_enter_jtag_mode = null_enter_jtag_mode,
    .corvek_exit_dfu_mode = null_exit_dfu_mode,
    .corvek_core_id = null_core_id,
    .corvek_reset = null_reset,
    .corvek_jtag_reset = null_jtag_reset,
    .corvek_run = null_run,
    .corvek_status = null_status,
    .corvek_version_query = null_version_query,
    .corvek_read_debug32 = null_read_debug32,
    .corvek_read_mem32 = null_read_mem32,
    .corvek_write_debug32 = null_write_debug32,
    .corvek_write_mem32 = null_write_mem32,
    .corvek_write_mem8 = null_write_mem8,
    .corvek_read_all_regs = null_read_all_regs,
    .corvek_read_reg = null_read_reg,
    .slot18 = nullptr,
    .slot19 = nullptr,
    .slot20 = nullptr,
    .corvek_write_reg = null_write_reg,
    .corvek_step = null_step,
    .corvek_current_mode = null_current_mode,
    .corvek_force_debug = null_force_debug,
    .slot25 = nullptr,
    .slot26 = nullptr,
    .slot27 = nullptr,
    .slot28 = nullptr,
    .slot29 = nullptr,
    // The largest byte counts that one command of slots 12, 14 and 15 carries on the wire.
    .max_read_mem32 = 1024,
    .max_write_mem32 = 1024,
    .max_write_mem8 = 64,
};

corvek *null_open(const corvek_open_request *request, corvek_open_failure *why) {
  if (why != nullptr) *why = corvek_open_failure{};
  // A real open finds and claims its device first, and allocates the handle only then.
  auto *device = static_cast<null_device *>(calloc(1, sizeof(null_device)));
  auto *sl = static_cast<corvek *>(calloc(1, sizeof(corvek)));
  if (device == nullptr || sl == nullptr) {
    free(device);
    free(sl);
    if (why != nullptr) {
      why->error = CORVEK_OPEN_FAILED;
      snprintf(why->backend, sizeof why->backend, "null");
      snprintf(why->detail, sizeof why->detail, "out of memory");
    }
    return nullptr;
  }
  sl->backend = &null_backend;
  sl->backend_data = device;
  sl->verbose = request->verbose;
  sl->core_state = CORE_UNKNOWN;
  return sl;
}
