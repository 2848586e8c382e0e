// SPDX-License-Identifier: MIT
#include "adapter_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string_view>

#include "option_parser.h"

namespace {

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<ts> ", 0) == 0) line.erase(0, 5);
    lines.push_back(line);
  }
  return lines;
}

std::string hex_bytes(const uint8_t *bytes, size_t count) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(byte, sizeof byte, "%02x", bytes[i]);
    if (i > 0) text += ' ';
    text += byte;
  }
  return text;
}

}  // namespace

std::vector<std::string> lines_with(const std::string &text, const std::string &marker) {
  std::vector<std::string> picked;
  for (const std::string &line : split_lines(text)) {
    if (line.find(marker) != std::string::npos) picked.push_back(line);
  }
  return picked;
}

std::vector<std::string> sg_problems(const std::string &text) {
  std::vector<std::string> picked;
  for (const std::string &line : split_lines(text)) {
    if (line.rfind("WARN " SG_LOG_TAG ": ", 0) == 0 ||
        line.rfind("ERROR " SG_LOG_TAG ": ", 0) == 0) {
      picked.push_back(line);
    }
  }
  return picked;
}

bool has_line(const std::string &text, const std::string &line) {
  for (const std::string &candidate : split_lines(text)) {
    if (candidate == line) return true;
  }
  return false;
}

std::string describe(const emu_cbw &cbw) {
  return "cb=" + hex_bytes(cbw.cb.data(), cbw.cb_length) + " len=" + std::to_string(cbw.length) +
         " flags=" + std::to_string(cbw.flags);
}

std::string describe(const expected_cbw &cbw) {
  return "cb=" + hex_bytes(cbw.cb.data(), cbw.cb.size()) + " len=" + std::to_string(cbw.length) +
         " flags=" + std::to_string(cbw.flags);
}

std::vector<std::string> usb_events(const emu_record &record, const std::string &needle) {
  std::vector<std::string> picked;
  for (const emu_event &event : record.events) {
    if (event.kind == EMU_EVENT_USB && event.text.find(needle) != std::string::npos) {
      picked.push_back(event.text);
    }
  }
  return picked;
}

int baseline_fd_count() {
  // The first libusb context of a process leaves descriptors of the test environment behind
  // that stay for good; take them in before counting.
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) == 0) libusb_exit(ctx);
  return open_fd_count();
}

namespace {

// The sockets that umockdev's thread accepted on the testbed's _default ioctl socket (an
// accepted socket carries the listener's path in /proc/net/unix, state 03: connected). The
// preload connects there for good when the first libusb context starts, and the thread
// accepts the connection whenever it next runs: whether that descriptor is there yet when a
// test counts is a matter of timing, so the counts leave it out.
std::set<unsigned long> accepted_default_sockets() {
  std::set<unsigned long> accepted;
  FILE *table = fopen("/proc/net/unix", "r");
  if (table == nullptr) return accepted;
  char line[512];
  while (fgets(line, sizeof line, table) != nullptr) {
    unsigned state = 0;
    unsigned long inode = 0;
    char path[400] = "";
    if (sscanf(line, "%*s %*s %*s %*s %*s %x %lu %399s", &state, &inode, path) < 3) continue;
    if (state == 3 && std::string_view(path).ends_with("/ioctl/_default")) accepted.insert(inode);
  }
  fclose(table);
  return accepted;
}

}  // namespace

int open_fd_count() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  std::vector<unsigned long> sockets;
  while (const dirent *e = readdir(dir)) {
    char path[300], target[64] = "";
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0) target[n] = '\0';
    if (n > 0 && sscanf(target, "socket:[%lu]", &inode) == 1) {
      sockets.push_back(inode);
    } else if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).substr(0, 5) != "/usr/") {
      // A file of the system's libraries (GLib's character set tables, say) is open only
      // while another thread loads it.
      ++count;
    }
  }
  closedir(dir);
  // Looked up after the descriptors: one accepted in between is left out either way.
  const std::set<unsigned long> skipped = accepted_default_sockets();
  for (unsigned long inode : sockets) count += skipped.count(inode) == 0 ? 1 : 0;
  return count;
}

int settled_fd_count(int expected) {
  int count = open_fd_count();
  for (int i = 0; i < 100 && count > expected; ++i) {
    usleep(10000);
    count = open_fd_count();
  }
  return count;
}

emu_fault fault_of(const char *text) {
  emu_fault fault;
  EXPECT_EQ(emu_parse_fault(text, &fault), 0) << text;
  return fault;
}

emu_scenario with_faults(std::initializer_list<const char *> faults) {
  emu_scenario scenario;
  for (const char *text : faults) scenario.faults.push_back(fault_of(text));
  return scenario;
}

scoped_adapter::scoped_adapter(const emu_scenario &scenario, bool open) {
  emu = emu_start(scenario);
  if (emu == nullptr) {
    ADD_FAILURE() << "the emulated adapter did not start";
    return;
  }
  if (!open) return;
  sl = sg_usb_open(99);
  if (sl == nullptr) ADD_FAILURE() << "sg_usb_open found no adapter";
}

scoped_adapter::~scoped_adapter() {
  if (sl != nullptr) {
    corvek_close(sl);
    free(sl);
  }
  emu_stop(emu);
}

void adapter_test::start_device(const emu_scenario &scenario) {
  emu_ = emu_start(scenario);
  ASSERT_NE(emu_, nullptr);
}

void adapter_test::start(const emu_scenario &scenario) {
  ASSERT_NO_FATAL_FAILURE(start_device(scenario));
  sl_ = sg_usb_open(99);
  ASSERT_NE(sl_, nullptr);
}

void adapter_test::TearDown() {
  if (sl_ != nullptr) {
    corvek_close(sl_);
    free(sl_);
    sl_ = nullptr;
  }
  emu_stop(emu_);
  emu_ = nullptr;
  log_init(LOG_DEBUG);
}
