// SPDX-License-Identifier: MIT
// The executing Cortex-M core of the emulated target: a Unicorn M-class CPU of the target's
// core model over the target's own memories, run on a thread of its own whenever the target
// is neither halted nor idle.
//
// The target (emu_target) holds every piece of state that the debugger sees: registers, the
// debug registers, the memories. The core executes against it: flash and SRAM are mapped
// straight from the target's buffers, every other mapped address (system memory and option
// bytes, peripherals, the private peripheral bus) reaches the target's bus functions. The
// debugger's side pauses the core around each access (emu_core_hold), so that the target
// is touched by one thread at a time and Unicorn is never entered from two threads at once.
#pragma once

#include <cstdint>

struct emu_target;
struct emu_core;

// Creates the core for a target and starts its thread. Null, after logging why, when Unicorn
// cannot be set up.
[[nodiscard]] emu_core *emu_core_create(emu_target *target);
// Stops the thread and releases the core. A null core is ignored.
void emu_core_destroy(emu_core *core);

// Stops the core between two instructions and keeps it stopped until the matching resume;
// the target may be read and changed in between. Pauses nest. On resume the core carries out
// a single step that the target asks for (F2 0A, DHCSR C_STEP) before it goes on.
void emu_core_pause(emu_core *core);
void emu_core_resume(emu_core *core);

// While the host has a command or a transfer under way the core stands still after a short
// quantum of running (so that a debugger that polls back to back cannot starve it), and takes
// no CPU time from the exchange; it goes on when the host is done. Cheap to call with the same
// value again.
void emu_core_set_host_busy(emu_core *core, bool busy);

// While paused: the blocks that the core has entered since it was created.
[[nodiscard]] uint64_t emu_core_blocks_run(emu_core *core);

// While paused: the target's memories were replaced (emu_set_target); maps them again.
[[nodiscard]] int32_t emu_core_rebind(emu_core *core);

// Pauses for the life of the object; a null core makes it do nothing.
class emu_core_hold {
 public:
  explicit emu_core_hold(emu_core *core) : core_(core) {
    if (core_ != nullptr) emu_core_pause(core_);
  }
  ~emu_core_hold() {
    if (core_ != nullptr) emu_core_resume(core_);
  }
  emu_core_hold(const emu_core_hold &) = delete;
  emu_core_hold &operator=(const emu_core_hold &) = delete;

 private:
  emu_core *core_;
};
