// SPDX-License-Identifier: MIT
// The v1 adapter's USB side, the mass-storage device model: the Bulk-Only Transport state
// machine on bulk endpoints 0x81 and 0x02 (CBW, data stage, CSW), SCSI REQUEST SENSE, the
// class requests, the wire faults of a scenario and the wire record. The command blocks it
// carries are the firmware's (firmware.h). It knows nothing of usbfs: the USB side hands it
// one URB at a time through EMU_MASS_STORAGE_MODEL (device_model.h), or, in the fuzzer, the
// msc_* calls below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"
#include "emulator.h"
#include "firmware.h"

inline constexpr uint8_t EMU_EP_IN = 0x81;
inline constexpr uint8_t EMU_EP_OUT = 0x02;

// Where the command in progress stands.
enum emu_bot_phase : int32_t {
  EMU_BOT_IDLE = 0,      // waiting for a CBW
  EMU_BOT_DATA_OUT = 1,  // taking the data-out stage
  EMU_BOT_DATA_IN = 2,   // sending the data-in stage
  EMU_BOT_STATUS = 3,    // sending the CSW
};

// A fault of the scenario as it applies to the command in progress.
struct emu_active_fault {
  size_t index;       // into emu_msc::faults
  int32_t remaining;  // stall attempts left
};

// Run-time count per scenario fault.
struct emu_fault_progress {
  int32_t matched = 0;      // accepted commands that matched its selector
  int32_t cbw_command = 0;  // command number its CBW-stage attempts were counted for
  int32_t cbw_used = 0;     // CBW-stage attempts used on that command
};

struct emu_msc {
  emu_firmware *fw = nullptr;  // the firmware the command blocks go to

  // Scenario.
  std::vector<emu_fault> faults;
  std::vector<emu_fault_progress> progress;
  std::string serial;  // USB serial-number string

  // Sense of the last failure, for REQUEST SENSE.
  emu_sense sense = {0, 0, 0};
  uint8_t sense_response_code = 0x70;
  bool sense_exchange_fails = false;
  int32_t sense_byte2 = -1;  // byte 2 of the sense data as sent; -1: the key alone

  // Bulk-Only Transport state.
  emu_bot_phase phase = EMU_BOT_IDLE;
  bool halted_in = false;
  bool halted_out = false;
  bool reset_recovery_needed = false;            // after an invalid CBW, until a Bulk-Only reset
  int32_t command = 0;                           // number of the last CBW taken, from 1
  emu_cbw cbw;                                   // the command in progress
  const emu_command *pending_command = nullptr;  // runs once its data-out stage is in
  std::vector<emu_active_fault> command_faults;
  std::vector<uint8_t> data_in;  // data-in stage still to send
  size_t data_in_sent = 0;
  uint32_t data_in_limit = 0;  // a short-data fault's byte count (or the full stage)
  uint32_t data_out_expected = 0;
  std::vector<uint8_t> data_out;
  uint32_t residue = 0;
  uint8_t csw_status = 0;

  // URB counts for transfer faults: [0] both endpoints, [1] 0x81, [2] 0x02.
  int32_t transfers[3] = {};
  int32_t transfer_stalls_left[3] = {};

  emu_record record;
};

// Sets the transport up for a scenario, carrying command blocks to fw.
void msc_init(emu_msc &dev, emu_firmware *fw, const emu_scenario &scenario);

// The operations of EMU_MASS_STORAGE_MODEL on a typed device.
emu_urb_outcome msc_submitted(emu_msc &dev, uint8_t ep);
emu_urb_result msc_bulk_out(emu_msc &dev, const uint8_t *data, size_t len);
emu_urb_result msc_bulk_in(emu_msc &dev, uint8_t *buf, size_t len);
int32_t msc_control(emu_msc &dev, const uint8_t setup[8], uint8_t *data, size_t len);
void msc_clear_halt(emu_msc &dev, uint8_t ep);
void msc_held_urb_discarded(emu_msc &dev, uint8_t ep);
void msc_usb_reset(emu_msc &dev);

// Adds a USB or fault event to the record, numbered with the current command.
void msc_note(emu_msc &dev, emu_event_kind kind, std::string text);
