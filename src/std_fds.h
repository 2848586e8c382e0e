// SPDX-License-Identifier: MIT
// Descriptors 0, 1 and 2 at program start.
#pragma once

#include <cstdint>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program started with
// one of them closed would otherwise hand that number to the first file, socket or eventfd it
// opens (libusb's event descriptor, umockdev's socket), and its log lines would be written
// into it. Call it first thing in main, before anything opens a file.
//
// Returns 0, with bit n of *opened (when given) set for each descriptor n that was closed;
// or -1 when /dev/null could not be opened (a message then goes to descriptor 2 if that one
// was open).
[[nodiscard]] int32_t corvek_guard_std_fds(uint32_t *opened = nullptr);
