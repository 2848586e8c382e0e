// SPDX-License-Identifier: MIT
// The v1 adapter's backend: the adapter (USB 0483:3744) takes its vendor commands as command
// blocks inside the USB Mass Storage Bulk-Only Transport. This header is what a program
// needs: the ids, the backend table and the open and close. The transport's workings are in
// sg_transport.h, for the backend itself, its tests and the benchmark.
#pragma once

#include <cstdint>

#include "corvek.h"

// The tag of the v1 backend's log lines, and of the access test's own, which reads as the
// backend's.
#define SG_LOG_TAG "sg.cpp"

inline constexpr uint16_t CORVEK_USB_VID = 0x0483;
inline constexpr uint16_t CORVEK_V1_USB_PID = 0x3744;
inline constexpr int CORVEK_V1_CONFIGURATION = 1;
inline constexpr int CORVEK_V1_INTERFACE = 0;

extern const corvek_backend_ops sg_backend;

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
// Slot 0 of sg_backend. A null handle, or one already closed, is ignored.
void corvek_close(corvek *sl);
