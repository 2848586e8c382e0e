// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP in corvek-flash. While the tool changes the target (a write, an
// erase, an option write), the first of them asks the flash module to stop at its next safe
// point, and the tool then ends with 128 + the signal's number (130, 143, 129) once the
// controller is locked and the SRAM put back. Outside such a change, and at a second signal,
// the tool ends at once as the signal would, after removing the temporary file of an output
// being written.
#pragma once

#include <string>

// Installs the handlers; a signal that the caller's parent ignores stays ignored.
void interrupt_install();
// Brackets a change of the target: between them the first signal only asks for a stop.
void interrupt_begin_change();
void interrupt_end_change();
// The signal received so far (the first one), or 0.
[[nodiscard]] int interrupt_signal();
// The exit status for an interruption by `sig`: 128 + sig.
[[nodiscard]] int interrupt_exit_status(int sig);

// What an interrupted change leaves for the next run: a note of the chip and the range that
// may be part-programmed, in $XDG_RUNTIME_DIR (or /tmp) under a name of the user's. The next
// run that finds a note of the same chip says so; a change of that chip that completes
// removes it. A run killed outright leaves no note, so a missing note proves nothing.
void interrupt_leave_note(unsigned chip_id, unsigned first, unsigned last);
// The note's text for this chip ("0x08000000-0x080003ff"), or "" when there is none.
[[nodiscard]] std::string interrupt_find_note(unsigned chip_id);
void interrupt_remove_note();
