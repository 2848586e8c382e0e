// SPDX-License-Identifier: MIT
// A device model: what the emulated adapter is on the USB side, between the usbfs layer
// (usbfs.cpp, which answers libusb's ioctls and queues URBs) and the adapter's firmware
// (firmware.h, the vendor commands over the target). The usbfs layer calls nothing of a
// model but the operations of its table; a model owns its framing, its wire record and its
// faults. The v1 adapter is the mass-storage model (mass_storage.h): Bulk-Only Transport on
// two bulk endpoints. Another generation is another table beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator.h"
#include "firmware.h"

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

// The operations of one kind of device. `dev` is the model's own state, made by create().
// Every operation runs under the session's lock, on umockdev's worker thread or on a thread
// that holds that lock.
struct emu_device_model {
  std::string_view name;
  // USB identity as sysfs shows it: ids, bcdDevice (hex, as in PRODUCT=), and the device
  // descriptor followed by the configuration descriptor, in hex. The device descriptor names
  // string 3 as its serial number, which control() answers.
  uint16_t vendor_id;
  uint16_t product_id;
  uint16_t bcd_device;
  std::string_view descriptors;
  // The bulk endpoints of interface 0; a URB on any other endpoint is refused (EINVAL).
  uint8_t endpoint_in;
  uint8_t endpoint_out;

  // The device for a scenario, driving `fw` (which outlives it); null after logging why.
  void *(*create)(emu_firmware *fw, const emu_scenario &scenario);
  void (*destroy)(void *dev);
  // A bulk URB was submitted on ep: EMU_URB_STALL or EMU_URB_HOLD when a transfer fault
  // takes it at once, else EMU_URB_WAIT (it is then offered to bulk_out or bulk_in).
  emu_urb_outcome (*submitted)(void *dev, uint8_t ep);
  // The URB at the head of an endpoint's queue: an OUT URB's `len` bytes of data, or an IN
  // URB's buffer of `len` bytes.
  emu_urb_result (*bulk_out)(void *dev, const uint8_t *data, size_t len);
  emu_urb_result (*bulk_in)(void *dev, uint8_t *buf, size_t len);
  // A control transfer on endpoint 0: the setup packet, then the buffer of its wLength.
  // Returns the bytes of a data-in stage (0 for none), or -1 to stall.
  int32_t (*control)(void *dev, const uint8_t setup[8], uint8_t *data, size_t len);
  // The host cleared the halt of ep (CLEAR_FEATURE ENDPOINT_HALT).
  void (*clear_halt)(void *dev, uint8_t ep);
  // The host discarded a URB that the device held (a no-answer fault).
  void (*held_urb_discarded)(void *dev, uint8_t ep);
  // A port reset of the device (usbfs USBDEVFS_RESET).
  void (*usb_reset)(void *dev);
  // True while a command is under way between its first transfer and its last.
  bool (*busy)(const void *dev);
  // Adds a USB-level event (claim, set-configuration, discard, ...) to the wire record.
  void (*note)(void *dev, std::string text);
  // A copy of the wire record.
  emu_record (*record)(const void *dev);
};

// The v1 adapter: mass storage, SCSI, Bulk-Only (mass_storage.cpp).
extern const emu_device_model EMU_MASS_STORAGE_MODEL;

// A standard GET_DESCRIPTOR request for a string: 0 lists the languages (US English), 3 is
// the serial number; others are not there (-1, the request stalls). Fills at most len bytes
// of data and returns their count.
[[nodiscard]] int32_t emu_string_descriptor(std::string_view serial, uint8_t index, uint8_t *data,
                                            size_t len);
