// SPDX-License-Identifier: MIT
// The v1 adapter's vendor commands (classes F1, F2, F3, F5) over the target model: what a
// command block does to the target and what it answers. It knows nothing of the framing that
// carries the blocks (the mass-storage device model does that, mass_storage.h): a device
// model looks a block up, hands it the payload of its data-out stage when it has one, and
// sends the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator.h"
#include "target_model.h"

struct emu_core;

// The firmware's state: the target it drives and the adapter's own modes and replies.
struct emu_firmware {
  emu_target target;
  emu_core *core = nullptr;  // executes the target's code; null: the bare register model
  int32_t mode = EMU_MODE_MASS;
  bool mode_unreadable = false;
  bool dfu_exit_seen = false;
  bool reset_line_asserted = false;
  uint8_t version[6] = {};
  uint8_t version_after_dfu[6] = {};
};

// What one command did: its full reply (the length the command defines), and whether it
// failed with what sense.
struct emu_reply {
  std::vector<uint8_t> data;
  bool failed = false;
  emu_sense sense = {0, 0, 0};
};

struct emu_command {
  uint8_t op;
  int16_t sub;    // -1: any second byte
  bool data_out;  // the payload follows as a data-out stage of bytes 6-7's count
  // Runs the block; `payload` is the data-out stage (empty for commands without one).
  void (*run)(emu_firmware &fw, const uint8_t *cb, std::span<const uint8_t> payload,
              emu_reply &out);
};

// The command a 16-byte block names, or null for one the adapter does not know.
[[nodiscard]] const emu_command *firmware_find_command(const uint8_t *cb);

// Length of the data-out stage of a command with one (bytes 6-7 of the block).
[[nodiscard]] uint32_t firmware_payload_length(const uint8_t *cb);

// Sets the firmware and its target up for a scenario; false, after logging why, when a load
// of the scenario does not fit into the target's memories.
[[nodiscard]] bool firmware_init(emu_firmware &fw, const emu_scenario &scenario);
