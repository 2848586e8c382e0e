// SPDX-License-Identifier: MIT
// The floor under corvek-access-test: the same USB session on bare libusb, writing the same
// stderr bytes with one fprintf per line and nothing else around the transfers. It walks the
// default emulated target's session as the end-to-end tests hold it (its log and its wire
// record, compiled in): the notice, the open (init, log level, open by id, kernel-driver
// check, configuration, claim), then the log lines in order, each command block sent right
// after its "Sending CDB" line, and the adapter reset's 10 ms settle after each "core reset"
// line. With no adapter on the bus it makes the same failed open and writes the same two
// lines. Run it under corvek-emulate; bench/callgrind-ratio compares the two programs.
#include <libusb.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "bare_session_golden.h"

namespace {

constexpr uint16_t VENDOR_ID = 0x0483;
constexpr uint16_t PRODUCT_ID = 0x3744;
constexpr uint8_t EP_IN = 0x81;
constexpr uint8_t EP_OUT = 0x02;
constexpr unsigned TIMEOUT_MS = 3000;
constexpr int CDB_LEN = 10;
constexpr int LIBUSB_LEVEL = 2;  // what the program's verbosity 99 maps to

constexpr std::string_view STAMP_MARK = "TIMESTAMP ";
constexpr std::string_view CDB_LINE = "DEBUG sg.cpp: Sending CDB [";
constexpr std::string_view SETTLE_LINE = "DEBUG sg.cpp:   core reset: ok";
constexpr long SETTLE_NS = 10'000'000;

libusb_device_handle *handle = nullptr;
uint32_t tag = 1;
std::array<uint8_t, 64> reply{};

// "YYYY-MM-DDThh:mm:ss " of now, formatted again only when the second changes.
const char *stamp() {
  static time_t second = -1;
  static char text[80];  // room for any int year
  const time_t now = time(nullptr);
  if (now != second) {
    struct tm local {};
    localtime_r(&now, &local);
    snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    second = now;
  }
  return text;
}

std::string_view next_line(std::string_view &text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

unsigned hex_digit(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(c - 'a' + 10); }

struct command {
  std::array<uint8_t, CDB_LEN> cdb;
  int data_len;
};

// The next "CBW" line of the wire record: "CBW n tag=.. len=N flags=.. lun=.. cblen=10 cb=xx ..".
bool next_command(std::string_view &trace, command *cmd) {
  while (!trace.empty()) {
    const std::string_view line = next_line(trace);
    if (!line.starts_with("CBW ")) continue;
    const size_t len = line.find("len=");
    const size_t cb = line.find("cb=");
    if (len == std::string_view::npos || cb == std::string_view::npos) return false;
    cmd->data_len = 0;
    for (size_t i = len + 4; i < line.size() && line[i] != ' '; ++i) {
      cmd->data_len = cmd->data_len * 10 + (line[i] - '0');
    }
    for (size_t i = 0; i < CDB_LEN; ++i) {
      const size_t at = cb + 3 + 3 * i;
      if (at + 1 >= line.size()) return false;
      cmd->cdb[i] = uint8_t(hex_digit(line[at]) << 4 | hex_digit(line[at + 1]));
    }
    return true;
  }
  return false;
}

void put_le32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// CBW, data-in stage, CSW.
bool round_trip(const command &cmd) {
  if (cmd.data_len < 0 || size_t(cmd.data_len) > reply.size()) return false;
  std::array<uint8_t, 31> cbw{};
  put_le32(&cbw[0], 0x43425355);
  put_le32(&cbw[4], tag++);
  put_le32(&cbw[8], uint32_t(cmd.data_len));
  cbw[12] = 0x80;
  cbw[14] = CDB_LEN;
  memcpy(&cbw[15], cmd.cdb.data(), CDB_LEN);
  std::array<uint8_t, 13> csw{};
  int n = 0;
  if (libusb_bulk_transfer(handle, EP_OUT, cbw.data(), 31, &n, TIMEOUT_MS) != 0) return false;
  if (cmd.data_len > 0 &&
      libusb_bulk_transfer(handle, EP_IN, reply.data(), cmd.data_len, &n, TIMEOUT_MS) != 0) {
    return false;
  }
  return libusb_bulk_transfer(handle, EP_IN, csw.data(), 13, &n, TIMEOUT_MS) == 0 &&
         csw[0] == 'U' && csw[1] == 'S' && csw[2] == 'B' && csw[3] == 'S' && csw[12] == 0;
}

bool open_adapter(libusb_context **ctx) {
  if (libusb_init(ctx) != 0) return false;
  libusb_set_option(*ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LEVEL);
  handle = libusb_open_device_with_vid_pid(*ctx, VENDOR_ID, PRODUCT_ID);
  if (handle == nullptr) {
    libusb_exit(*ctx);
    return false;
  }
  if (libusb_kernel_driver_active(handle, 0) == 1) libusb_detach_kernel_driver(handle, 0);
  int config = 0;
  libusb_get_configuration(handle, &config);
  if (config != 1) libusb_set_configuration(handle, 1);
  return libusb_claim_interface(handle, 0) == 0;
}

}  // namespace

int main() {
  std::string_view log = GOLDEN_LOG;
  std::string_view trace = GOLDEN_TRACE;

  // The notice: everything before the first stamped line, in one piece as the program has it.
  const size_t notice = log.find(STAMP_MARK);
  fwrite(log.data(), 1, notice, stderr);
  log.remove_prefix(notice);

  libusb_context *ctx = nullptr;
  if (!open_adapter(&ctx)) {
    fprintf(stderr, "%sWARN sg.cpp: Failed to find an corvek v1 by VID:PID\n", stamp());
    fprintf(stderr, "%sERROR sg.cpp: Could not open corvek device\n", stamp());
    return 0;
  }

  while (!log.empty()) {
    std::string_view line = next_line(log);
    if (!line.starts_with(STAMP_MARK)) {
      fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      continue;
    }
    line.remove_prefix(STAMP_MARK.size());
    fprintf(stderr, "%s%.*s\n", stamp(), int(line.size()), line.data());
    if (line.starts_with(CDB_LINE)) {
      command cmd{};
      if (!next_command(trace, &cmd) || !round_trip(cmd)) {
        fprintf(stderr, "bare_session: command %u failed\n", tag - 1);
        return 1;
      }
    } else if (line == SETTLE_LINE) {
      struct timespec settle = {0, SETTLE_NS};
      nanosleep(&settle, nullptr);
    }
  }
  return 0;
}
