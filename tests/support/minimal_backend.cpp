// SPDX-License-Identifier: MIT
#include "minimal_backend.h"

#include <cstdio>
#include <cstring>
#include <utility>

void call_log::add(std::string call) {
  ++total_;
  if (head_.size() < KEEP) {
    head_.push_back(std::move(call));
    return;
  }
  tail_.push_back(std::move(call));
  if (tail_.size() > KEEP) tail_.pop_front();
}

std::vector<std::string> call_log::calls() const {
  std::vector<std::string> all = head_;
  if (total_ > head_.size() + tail_.size()) all.emplace_back("...");
  all.insert(all.end(), tail_.begin(), tail_.end());
  return all;
}

void call_log::clear() {
  head_.clear();
  tail_.clear();
  total_ = 0;
}

minimal_adapter::minimal_adapter(emu_target_config cfg)
    : handle(std::make_unique<corvek>()), target(std::move(cfg)) {
  handle->backend = &minimal_backend;
  handle->backend_data = this;
  handle->version.adapter_version = 1;
}

namespace {

minimal_adapter &adapter_of(corvek *sl) {
  return *static_cast<minimal_adapter *>(sl->backend_data);
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Records the call; true when the test asked this call to fail with *status.
bool record(corvek *sl, const std::string &name, const std::string &args, int32_t *status) {
  minimal_adapter &t = adapter_of(sl);
  const std::string call = args.empty() ? name : name + " " + args;
  t.log.add(call);
  auto it = t.fail.find(call);
  if (it == t.fail.end()) it = t.fail.find(name);
  if (it == t.fail.end()) return false;
  *status = it->second;
  return true;
}

// Every slot records its call first; a failed call returns before it touches any output.
// Then, as the contract asks, data_len is set to the reply's length before the work.
int32_t simple(corvek *sl, const char *name, int32_t reply_len) {
  int32_t status = 0;
  if (record(sl, name, "", &status)) return status;
  sl->data_len = reply_len;
  return 0;
}

int32_t enter_swd_mode(corvek *sl) { return simple(sl, "enter_swd_mode", 0); }
int32_t status(corvek *sl) { return simple(sl, "status", 2); }

// Leaves the reply in data_buf and core_id set from its first four bytes.
int32_t core_id(corvek *sl) {
  int32_t status = 0;
  if (record(sl, "core_id", "", &status)) return status;
  sl->data_len = 4;
  write_le32(sl->data_buf, adapter_of(sl).target.config.dp_id);
  sl->core_id = read_le32(sl->data_buf, 0);
  return 0;
}

int32_t reset(corvek *sl) {
  int32_t status = 0;
  if (record(sl, "reset", "", &status)) return status;
  sl->data_len = 2;
  adapter_of(sl).target.adapter_reset();
  return 0;
}

int32_t jtag_reset(corvek *sl, int32_t level) {
  int32_t status = 0;
  if (record(sl, "jtag_reset", std::to_string(level), &status)) return status;
  sl->data_len = 3;
  if (level == 0) adapter_of(sl).target.adapter_reset();
  return 0;
}

// Leaves the raw version reply in data_buf; the library decodes it.
int32_t version_query(corvek *sl) {
  int32_t status = 0;
  if (record(sl, "version_query", "", &status)) return status;
  const std::vector<uint8_t> &reply = adapter_of(sl).version_reply;
  memcpy(sl->data_buf, reply.data(), reply.size());
  sl->data_len = static_cast<int32_t>(reply.size());
  return 0;
}

int32_t read_debug32(corvek *sl, uint32_t addr, uint32_t *data) {
  int32_t status = 0;
  if (record(sl, "read_debug32", hex(addr), &status)) return status;
  sl->data_len = 8;
  return adapter_of(sl).target.read32(addr, data) ? 0 : -1;
}

int32_t write_debug32(corvek *sl, uint32_t addr, uint32_t data) {
  int32_t status = 0;
  if (record(sl, "write_debug32", hex(addr) + " " + hex(data), &status)) return status;
  sl->data_len = 2;
  return adapter_of(sl).target.write32(addr, data) ? 0 : -1;
}

// len is a multiple of 4 and at most 65532: the library checks before it calls.
int32_t read_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  int32_t status = 0;
  if (record(sl, "read_mem32", hex(addr) + " " + std::to_string(len), &status)) return status;
  sl->data_len = static_cast<int32_t>(len);
  for (uint32_t offset = 0; offset < len; offset += 4) {
    uint32_t word = 0;
    if (!adapter_of(sl).target.read32(addr + offset, &word)) return -1;
    write_le32(sl->data_buf + offset, word);
  }
  return 0;
}

// Returns a mode, not a status.
int32_t current_mode(corvek *sl) {
  int32_t status = 0;
  if (record(sl, "current_mode", "", &status)) return status;
  sl->data_len = 2;
  return adapter_of(sl).mode;
}

}  // namespace

// Only the slots that the library calls; an absent slot is refused by the library.
const corvek_backend_ops minimal_backend = [] {
  corvek_backend_ops ops{};
  ops.corvek_enter_swd_mode = enter_swd_mode;
  ops.corvek_core_id = core_id;
  ops.corvek_reset = reset;
  ops.corvek_jtag_reset = jtag_reset;
  ops.corvek_status = status;
  ops.corvek_version_query = version_query;
  ops.corvek_read_debug32 = read_debug32;
  ops.corvek_read_mem32 = read_mem32;
  ops.corvek_write_debug32 = write_debug32;
  ops.corvek_current_mode = current_mode;
  // The v1 wire's limits, so that the library's checks run as they do on a real adapter.
  ops.max_read_mem32 = 0xFFFC;
  ops.max_write_mem32 = 0xFFFC;
  ops.max_write_mem8 = 64;
  return ops;
}();
