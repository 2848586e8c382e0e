// SPDX-License-Identifier: MIT
// A session of the emulated adapter: the umockdev testbed, the adapter's firmware, its device
// model (device_model.h) and the URBs in flight. session.cpp creates and ends it; usbfs.cpp puts
// the device on the testbed and answers the usbfs ioctls that libusb issues on its node. Every
// member below `lock` is used under it once the ioctl handler is attached.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "emulator.h"
#include "firmware.h"

// A bulk URB between submit and reap.
struct emu_urb_entry {
  UMockdevIoctlClient *client;
  UMockdevIoctlData *urb;     // the client's struct usbdevfs_urb (one reference held)
  UMockdevIoctlData *buffer;  // its buffer, or null for a zero-length URB
  uint8_t endpoint;
  bool held;  // a no-answer fault keeps it until the host discards it
};

struct emu_session {
  std::mutex lock;
  UMockdevTestbed *testbed = nullptr;
  UMockdevIoctlBase *handler = nullptr;
  std::string root;
  int fifo = -1;
  bool fifo_full = false;

  emu_firmware fw;
  const emu_device_model *model = &EMU_MASS_STORAGE_MODEL;
  void *dev = nullptr;  // the model's state
  emu_scenario scenario;
  int32_t configuration = 1;
  bool driver_bound = false;
  UMockdevIoctlClient *claimed_by = nullptr;
  // The clients that have issued an ioctl and not yet gone, one reference held each, so that
  // claimed_by and the URB entries never point at a client that another one replaced.
  std::vector<UMockdevIoctlClient *> clients;

  std::vector<emu_urb_entry> pending;            // submitted, in submit order
  std::vector<emu_urb_entry> completed;          // ready to reap, in completion order
  std::vector<gpointer> release_after_complete;  // objects to unref once the lock is left
};

// Attaches the ioctl handler to the testbed's node and, when `present`, adds the device.
// Returns false after logging why.
[[nodiscard]] bool usbfs_attach(emu_session *s, bool present);
// Detaches the handler, releases the URBs still held and closes the node. Safe after a
// failed or partial attach.
void usbfs_detach(emu_session *s);
