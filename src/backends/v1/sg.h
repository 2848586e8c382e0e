// SPDX-License-Identifier: MIT
// The v1 adapter's backend: the adapter (USB 0483:3744) takes its vendor commands as command
// blocks inside the USB Mass Storage Bulk-Only Transport. This header is the backend's face
// to the registry (src/backends/backends.cpp) and to the tools that work on this backend
// alone (its tests, the access test, the benchmarks): the ids, the backend table, the opens,
// the close and the listing. Programs open adapters through backends.h instead. The
// transport's workings are in internal/sg_transport.h, for the backend itself, its tests and
// the benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "corvek.h"

// The tag of the v1 backend's log lines, and of the access test's own, which reads as the
// backend's.
#define SG_LOG_TAG "sg.cpp"

inline constexpr uint16_t CORVEK_USB_VID = 0x0483;
inline constexpr uint16_t CORVEK_V1_USB_PID = 0x3744;
inline constexpr int CORVEK_V1_CONFIGURATION = 1;
inline constexpr int CORVEK_V1_INTERFACE = 0;

extern const corvek_backend_ops sg_backend;

// What the transport does when the stream may be out of step with the adapter.
enum sg_rules : int32_t {
  // The rules that corvek-access-test's log holds: a CSW status of 2 or more and a CSW tag
  // that differs are logged and taken as passed, a CBW that did not go out still has its
  // later stages run, and nothing is recovered beyond clearing a stalled endpoint.
  SG_RULES_FIXED = 0,
  // Every program that changes the target: a failed data stage, a lost or unreadable CSW, a
  // CSW of the wrong tag or signature and a CSW status of 2 or more (phase error) fail the
  // command and are followed by the Bulk-Only reset recovery (the class reset request, then
  // clear-halt of both endpoints) and a version query whose CSW must carry its tag. Until
  // that query has passed, no command is sent: each is refused with -1, after one more
  // recovery attempt.
  SG_RULES_SAFE = 1,
};
// Process-wide; SG_RULES_SAFE unless a program (the access test) chooses the fixed rules
// before it opens the adapter.
extern sg_rules sg_transport_rules;

// Opening and closing.
//
// Ownership: a handle that an open returns belongs to the caller. The caller ends it with
// corvek_close(sl), which releases the USB device, the libusb context and the backend's
// record, and then frees the handle itself with free(). An open that fails returns null and
// holds nothing.

// Finds the adapter, takes interface 0 from the kernel's storage driver, makes configuration 1
// the active one and claims the interface. Sends no command.
[[nodiscard]] corvek *sg_usb_open(int32_t verbose);
// sg_usb_open, then the identity check from the version reply (leaving DFU mode when the
// adapter's mode is not usable). Sets the logger's level to verbose.
[[nodiscard]] corvek *corvek_v1_open_device(int32_t verbose);
// As corvek_v1_open_device, choosing the adapter whose USB serial-number string equals
// `serial`; null or "" takes the first adapter, exactly as corvek_v1_open_device does.
[[nodiscard]] corvek *corvek_v1_open_device_serial(int32_t verbose, const char *serial);
// corvek_v1_open_device, then SWD mode, a confirmed reset when reset is not 0, and the
// target's device parameters. Their failures are logged and leave the handle usable.
[[nodiscard]] corvek *corvek_v1_open(int32_t verbose, int32_t reset);
// The registry's open (see corvek_open): corvek_v1_open_device_serial with the request's
// serial and verbosity, then SWD mode when the request says CORVEK_CONNECT_ATTACH. A failure
// returns null with its reason in *why (when why is not null).
[[nodiscard]] corvek *corvek_v1_open_request(const corvek_open_request *request,
                                             corvek_open_failure *why);
// Slot 0 of sg_backend: releases interface 0, closes the device and the libusb context and
// frees the backend's record. A null handle, or one already closed, is ignored.
void corvek_close(corvek *sl);

// Appends every attached v1 adapter to *out. Each free one is claimed for a moment for its
// version and mode, then let go; one that another program holds is only named. Returns 0, or
// -1 when the USB library cannot start.
[[nodiscard]] int32_t corvek_v1_list(int32_t verbose, std::vector<corvek_adapter_entry> *out);
