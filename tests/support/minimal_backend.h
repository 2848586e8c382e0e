// SPDX-License-Identifier: MIT
// The minimal backend: the template for a new backend. It fills exactly the slots that the
// library calls (see "The backend contract" in corvek.h), each in a few lines, and serves
// them from the emulated target (emulator/target) instead of a transport. To write a backend
// for another adapter, copy this file and its .cpp, replace the target calls with the
// adapter's commands and add the slots that your programs need. minimal_adapter's constructor
// stands for the open: it sets backend and backend_data as an open must; a real open also
// claims its device, sets verbose and core_state, and returns a handle from calloc that
// corvek_close (slot 0) and free() end (see sg.cpp's open and close).
//
// The core library's unit tests drive the library through it: it records every call, so a
// test sees which registers were touched in which order, and fails the calls a test names.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvek.h"
#include "target_model.h"

// Call log that keeps the first and the last calls in full, so that the 500 ms polling
// loops stay cheap to record. calls() marks dropped calls with "...".
class call_log {
 public:
  static constexpr size_t KEEP = 256;

  void add(std::string call);
  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] size_t total() const { return total_; }
  void clear();

 private:
  std::vector<std::string> head_;
  std::deque<std::string> tail_;
  size_t total_ = 0;
};

struct minimal_adapter {
  std::unique_ptr<corvek> handle;
  emu_target target;
  call_log log;

  // Status an entry returns instead of doing its work. Looked up by the recorded call text
  // first ("write_debug32 0xe000ed0c 0x05fa0004"), then by the entry name ("reset").
  std::map<std::string, int32_t> fail;

  int32_t mode = DEV_DEBUG_MODE;  // result of corvek_current_mode
  std::vector<uint8_t> version_reply = {0x12, 0x47, 0x83, 0x04, 0x44, 0x37};

  explicit minimal_adapter(emu_target_config cfg = {});
  // The handle points back at this record.
  minimal_adapter(const minimal_adapter &) = delete;
  minimal_adapter &operator=(const minimal_adapter &) = delete;
  corvek *sl() { return handle.get(); }
  [[nodiscard]] std::vector<std::string> calls() const { return log.calls(); }
};

// The slots that the library operations reach; the others are absent (null).
extern const corvek_backend_ops minimal_backend;
