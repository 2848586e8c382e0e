// SPDX-License-Identifier: MIT
// A session of the emulated adapters: the umockdev testbed and one emu_usb_device per adapter
// on it, each with its firmware, its device model (device_model.h) and its URBs in flight.
// session.cpp creates and ends a session; usbfs.cpp puts each device on the testbed and
// answers the usbfs ioctls that libusb issues on its node. Adapter K (from 1) is alone on
// bus K as device 1: /dev/bus/usb/00K/001, /sys/devices/usbK.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "emulator.h"
#include "firmware.h"
#include "pcap.h"

// A bulk URB between submit and reap.
struct emu_urb_entry {
  UMockdevIoctlClient *client;
  UMockdevIoctlData *urb;     // the client's struct usbdevfs_urb (one reference held)
  UMockdevIoctlData *buffer;  // its buffer, or null for a zero-length URB
  uint8_t endpoint;
  bool held;  // a no-answer fault keeps it until the host discards it
};

// One adapter on the bus. Every member below `lock` is used under it once the ioctl handler
// is attached.
struct emu_usb_device {
  UMockdevTestbed *testbed = nullptr;  // the session's
  std::string root;                    // the testbed's folder
  int32_t bus = 1;
  std::string node;          // /dev/bus/usb/00K/001
  std::string sysfs;         // /sys/devices/usbK
  emu_pcap *pcap = nullptr;  // the session's capture, or null

  std::mutex lock;
  UMockdevIoctlBase *handler = nullptr;
  int fifo = -1;
  bool fifo_full = false;

  emu_firmware fw;
  const emu_device_model *model = &EMU_MASS_STORAGE_MODEL;
  void *dev = nullptr;  // the model's state
  emu_scenario scenario;
  int32_t configuration = 1;
  bool driver_bound = false;
  UMockdevIoctlClient *claimed_by = nullptr;
  uint64_t kernel_requests = 0;  // capture ids of the control transfers the kernel makes
  // The clients that have issued an ioctl and not yet gone, one reference held each, so that
  // claimed_by and the URB entries never point at a client that another one replaced.
  std::vector<UMockdevIoctlClient *> clients;

  std::vector<emu_urb_entry> pending;            // submitted, in submit order
  std::vector<emu_urb_entry> completed;          // ready to reap, in completion order
  std::vector<gpointer> release_after_complete;  // objects to unref once the lock is left
};

struct emu_session {
  UMockdevTestbed *testbed = nullptr;
  emu_pcap *pcap = nullptr;  // every device's transfers, or null
  std::string root;
  std::vector<std::unique_ptr<emu_usb_device>> devices;  // adapter K at [K-1]
};

// Sets the device's bus, node and sysfs path for adapter `number` (from 1).
void usbfs_place(emu_usb_device *d, UMockdevTestbed *testbed, const std::string &root,
                 int32_t number);
// Attaches the ioctl handler to the device's node and, when `present`, adds the device.
// Returns false after logging why.
[[nodiscard]] bool usbfs_attach(emu_usb_device *d, bool present);
// Detaches the handler, releases the URBs still held and closes the node. Safe after a
// failed or partial attach.
void usbfs_detach(emu_usb_device *d);
