// SPDX-License-Identifier: MIT
// Shared pieces of the v1 adapter tests: an emulated adapter per test, a handle opened on it
// through the real libusb, stderr captured with the log time stamps masked, and helpers that
// pick lines and wire events out of what was captured and recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "corvek.h"
#include "emulator.h"
#include "log_capture.h"
#include "logging.h"
#include "sg_transport.h"

// Lines of text (without their "<ts> " stamp) that contain `marker`, e.g. SG_LOG_TAG ": ".
std::vector<std::string> lines_with(const std::string &text, const std::string &marker);
// The WARN and ERROR lines that sg.cpp logged.
std::vector<std::string> sg_problems(const std::string &text);
// True when `line` is one of the lines of text (stamp removed).
bool has_line(const std::string &text, const std::string &line);

// Number of open file descriptors of this process. A libusb context holds descriptors of its
// own (its event and timer descriptors) and a device handle holds the device node, so a
// context or handle that an open fails to release shows here; libusb keeps every context
// on a list of its own, which hides it from the leak checker.
int open_fd_count();
// The count to compare with: taken once a libusb context has come and gone.
int baseline_fd_count();
// Waits up to a second for the count to come back to `expected` or below (the emulator
// closes its end of a closed device on its own thread); returns the last count. Below is no
// leak: a descriptor that another thread held only for a moment may have been in the
// baseline.
int settled_fd_count(int expected);

// One CBW as a test expects it on the wire.
struct expected_cbw {
  std::vector<uint8_t> cb;  // the command block (bCBWCBLength bytes)
  uint32_t length;          // dCBWDataTransferLength
  uint8_t flags;            // bmCBWFlags
};
std::string describe(const emu_cbw &cbw);
std::string describe(const expected_cbw &cbw);

// USB events of a record whose text contains `needle`.
std::vector<std::string> usb_events(const emu_record &record, const std::string &needle);

// A fault from its text form, as corvek-emulate's --fault takes it; a text that the parser
// refuses fails the test (and gives the default fault).
emu_fault fault_of(const char *text);
// The default scenario with these faults.
emu_scenario with_faults(std::initializer_list<const char *> faults);

// An emulated adapter for one scope, with a handle from sg_usb_open on it when `open`. When
// the scope ends, the handle is closed and freed and the emulator stopped. Start-up failures
// fail the test and leave emu or sl null.
class scoped_adapter {
 public:
  explicit scoped_adapter(const emu_scenario &scenario = {}, bool open = true);
  ~scoped_adapter();
  scoped_adapter(const scoped_adapter &) = delete;
  scoped_adapter &operator=(const scoped_adapter &) = delete;

  emu_record record() const { return emu_get_record(emu); }
  std::vector<emu_cbw> cbws() const { return emu_record_cbws(record()); }

  emu_session *emu = nullptr;
  corvek *sl = nullptr;  // the handle; a test that frees it itself sets this null
};

// A fresh emulated adapter per test, with a handle from sg_usb_open on it. The transport runs
// under its fixed rules (those of the access test); a test of the safe rules sets them.
class adapter_test : public testing::Test {
 protected:
  void SetUp() override {
    log_init(99);
    sg_transport_rules = SG_RULES_FIXED;
  }
  void TearDown() override;

  // Starts the emulator with `scenario` and opens the handle (verbosity 99).
  void start(const emu_scenario &scenario = {});
  // Only starts the emulator (for the open tests).
  void start_device(const emu_scenario &scenario = {});

  std::vector<emu_cbw> cbws() const { return emu_record_cbws(record()); }
  emu_record record() const { return emu_get_record(emu_); }

  emu_session *emu_ = nullptr;
  corvek *sl_ = nullptr;
};
