// SPDX-License-Identifier: MIT
// A fixture for driving an emulated chip's flash controller through the real libusb by the
// backend's own debug and memory accesses, as a programming tool on the host drives it.
#pragma once

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "adapter_fixture.h"

class flash_register_test : public adapter_test {
 protected:
  static const corvek_backend_ops &ops() { return sg_backend; }

  void start_chip(uint32_t chip_id, uint16_t flash_kib, uint32_t cpuid, double time_scale,
                  std::map<uint32_t, uint32_t> memory = {}, bool corrupt = false,
                  uint32_t corrupt_address = 0) {
    emu_scenario scenario;
    scenario.target = emu_target_config_for_chip(chip_id, cpuid, flash_kib);
    scenario.target.flash_settings.time_scale = time_scale;
    scenario.target.flash_settings.corrupt = corrupt;
    scenario.target.flash_settings.corrupt_address = corrupt_address;
    scenario.memory = std::move(memory);
    scenario.start_mode = EMU_MODE_DEBUG;
    ASSERT_NO_FATAL_FAILURE(start(scenario));
    log_init(LOG_WARN);  // the accesses below are many; keep their debug lines out
  }

  uint32_t rd(uint32_t addr) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(corvek_read_debug32(sl_, addr, &value), 0) << std::hex << addr;
    return value;
  }
  void wr(uint32_t addr, uint32_t value) {
    EXPECT_EQ(corvek_write_debug32(sl_, addr, value), 0) << std::hex << addr;
  }
  // Bytes of target memory through the 32-bit memory read.
  std::vector<uint8_t> memory(uint32_t addr, uint32_t len) {
    EXPECT_EQ(corvek_read_mem32(sl_, addr, len), 0);
    return std::vector<uint8_t>(sl_->data_buf, sl_->data_buf + len);
  }
  int32_t write8(uint32_t addr, std::vector<uint8_t> bytes) {
    memcpy(sl_->data_buf, bytes.data(), bytes.size());
    return ops().corvek_write_mem8(sl_, addr, static_cast<uint32_t>(bytes.size()));
  }
  int32_t write32(uint32_t addr, std::vector<uint8_t> bytes) {
    memcpy(sl_->data_buf, bytes.data(), bytes.size());
    return ops().corvek_write_mem32(sl_, addr, static_cast<uint32_t>(bytes.size()));
  }
  // Reads SR until none of `busy` is set, as a tool must; the number of reads that saw it busy.
  int busy_polls(uint32_t sr_addr, uint32_t busy) {
    int polls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((rd(sr_addr) & busy) != 0 && std::chrono::steady_clock::now() < deadline) ++polls;
    return polls;
  }
  // The same after an operation of about `op` started at `started`: true when a read saw it
  // busy, or when the first read came only after the operation could have ended (a loaded
  // machine under the sanitizers), which shows nothing.
  bool seen_busy(std::chrono::steady_clock::time_point started, std::chrono::microseconds op,
                 uint32_t sr_addr, uint32_t busy) {
    const int polls = busy_polls(sr_addr, busy);
    return polls > 0 || std::chrono::steady_clock::now() - started >= op;
  }
};
