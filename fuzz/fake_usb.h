// SPDX-License-Identifier: MIT
// A fake libusb-1.0 and a virtual clock for the v1 adapter's fuzz target, substituted at link
// time: every device answer and every outcome of a libusb call comes from the fuzz input, and
// the time services read a clock that only transfers and waits move, so that 500 ms and
// 3000 ms waits cost no real time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_stream.h"

// More transfers than this in one input means the code under test does not end.
inline constexpr uint64_t FAKE_USB_MAX_TRANSFERS = 50000;

struct fake_usb_state {
  fuzz_stream in;
  int contexts_open = 0;
  int handles_open = 0;
  int device_lists_open = 0;
  uint64_t transfers = 0;
  uint64_t clock_us = 0;
  uint32_t last_cbw_tag = 0;
  // The handle's data buffer: a transfer that touches it must start at its front and stay
  // inside it; every other transfer is one of the transport's own wrappers (31 bytes at most).
  const uint8_t *data_buf = nullptr;
  size_t data_buf_size = 0;
};

// Starts a run on `data`; the previous run's state is dropped.
void fake_usb_start(const uint8_t *data, size_t size);
fake_usb_state &fake_usb();
