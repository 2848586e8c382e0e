// SPDX-License-Identifier: MIT
// The v1 adapter's firmware: the Bulk-Only Transport state machine on bulk endpoints 0x81
// and 0x02, REQUEST SENSE, the adapter modes and the vendor commands, with the faults of a
// scenario applied. It knows nothing of usbfs: the USB side hands it one URB at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator.h"
#include "target_model.h"

struct emu_core;

inline constexpr uint8_t EMU_EP_IN = 0x81;
inline constexpr uint8_t EMU_EP_OUT = 0x02;

// What becomes of one URB.
enum emu_urb_outcome : int32_t {
  EMU_URB_DONE = 0,   // completed (status 0, or the error in `status`)
  EMU_URB_STALL = 1,  // completed with -EPIPE and no data
  EMU_URB_WAIT = 2,   // the device has nothing for it yet (NAK): it stays queued
  EMU_URB_HOLD = 3,   // a no-answer fault: it stays pending until the host discards it
};

struct emu_urb_result {
  emu_urb_outcome outcome = EMU_URB_WAIT;
  size_t length = 0;   // bytes moved
  int32_t status = 0;  // negative errno for EMU_URB_DONE (-EOVERFLOW), else 0
};

// Where the command in progress stands.
enum emu_bot_phase : int32_t {
  EMU_BOT_IDLE = 0,      // waiting for a CBW
  EMU_BOT_DATA_OUT = 1,  // taking the data-out stage
  EMU_BOT_DATA_IN = 2,   // sending the data-in stage
  EMU_BOT_STATUS = 3,    // sending the CSW
};

// A fault of the scenario as it applies to the command in progress.
struct emu_active_fault {
  size_t index;       // into emu_adapter::faults
  int32_t remaining;  // stall attempts left
};

// Run-time count per scenario fault.
struct emu_fault_progress {
  int32_t matched = 0;      // accepted commands that matched its selector
  int32_t cbw_command = 0;  // command number its CBW-stage attempts were counted for
  int32_t cbw_used = 0;     // CBW-stage attempts used on that command
};

struct emu_adapter {
  // Scenario.
  std::vector<emu_fault> faults;
  std::vector<emu_fault_progress> progress;
  uint8_t version[6] = {};
  uint8_t version_after_dfu[6] = {};
  bool mode_unreadable = false;
  std::string serial;  // USB serial-number string

  // Firmware state.
  emu_target target;
  emu_core *core = nullptr;  // executes the target's code; null: the bare register model
  int32_t mode = EMU_MODE_MASS;
  bool dfu_exit_seen = false;
  bool reset_line_asserted = false;
  emu_sense sense = {0, 0, 0};
  uint8_t sense_response_code = 0x70;
  bool sense_exchange_fails = false;
  int32_t sense_byte2 = -1;  // byte 2 of the sense data as sent; -1: the key alone

  // Bulk-Only Transport state.
  emu_bot_phase phase = EMU_BOT_IDLE;
  bool halted_in = false;
  bool halted_out = false;
  bool reset_recovery_needed = false;  // after an invalid CBW, until a Bulk-Only reset
  int32_t command = 0;                 // number of the last CBW taken, from 1
  emu_cbw cbw;                         // the command in progress
  std::vector<emu_active_fault> command_faults;
  std::vector<uint8_t> data_in;  // data-in stage still to send
  size_t data_in_sent = 0;
  uint32_t data_in_limit = 0;      // a short-data fault's byte count (or the full stage)
  bool data_out_is_write = false;  // the data-out stage carries a memory write's payload
  uint32_t data_out_expected = 0;
  std::vector<uint8_t> data_out;
  uint32_t residue = 0;
  uint8_t csw_status = 0;

  // URB counts for transfer faults: [0] both endpoints, [1] 0x81, [2] 0x02.
  int32_t transfers[3] = {};
  int32_t transfer_stalls_left[3] = {};

  emu_record record;
};

// Sets the device up for a scenario; false, after logging why, when a load of the scenario
// does not fit into the target's memories.
[[nodiscard]] bool adapter_init(emu_adapter &dev, const emu_scenario &scenario);

// A bulk URB was submitted on ep: counts it and applies the transfer faults. Returns
// EMU_URB_STALL or EMU_URB_HOLD when one of them hits, else EMU_URB_WAIT (serve it normally).
emu_urb_outcome adapter_submitted(emu_adapter &dev, uint8_t ep);
// Serves an OUT URB on 0x02 (data of len bytes) or an IN URB on 0x81 (buffer of len bytes).
emu_urb_result adapter_bulk_out(emu_adapter &dev, const uint8_t *data, size_t len);
emu_urb_result adapter_bulk_in(emu_adapter &dev, uint8_t *buf, size_t len);
// A control transfer on endpoint 0: setup packet, then data of the setup's wLength. Returns
// the bytes of a data-in stage, or -1 to stall.
int32_t adapter_control(emu_adapter &dev, const uint8_t setup[8], uint8_t *data, size_t len);
// The host cleared the halt of ep.
void adapter_clear_halt(emu_adapter &dev, uint8_t ep);
// The host discarded a URB that a no-answer fault held: the device drops the command.
void adapter_held_urb_discarded(emu_adapter &dev, uint8_t ep);
// A USB reset of the device (usbfs USBDEVFS_RESET).
void adapter_usb_reset(emu_adapter &dev);

// Adds a USB or fault event to the record, numbered with the current command.
void adapter_note(emu_adapter &dev, emu_event_kind kind, std::string text);
