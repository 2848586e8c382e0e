// SPDX-License-Identifier: MIT
// corvek-access-test end to end: the built program runs as a child of corvek-emulate, one
// emulated adapter per scenario. A scenario is the default session (the golden log and wire
// record) with the changes that its device makes, each found after the one before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "corvek.h"
#include "log_capture.h"
#include "sg.h"

namespace {

using text = std::vector<std::string>;

text cat(std::initializer_list<text> parts) {
  text all;
  for (const text &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string join(const text &lines) {
  std::string all;
  for (const std::string &line : lines) all += line + "\n";
  return all;
}

text split_lines(const std::string &s) {
  text lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

// ---------------------------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------------------------

// Logger lines begin with a local time stamp; the golden log holds them masked.
constexpr std::string_view STAMP_MASK = "TIMESTAMP ";

// "YYYY-MM-DDTHH:MM:SS " becomes the mask. A line without a well-formed stamp stays as it
// is, and then matches no expected logger line.
std::string mask_stamp(const std::string &line) { return mask_time_stamps(line, STAMP_MASK); }

// The tables write logger lines without their stamp: a line that starts with a level tag
// gets the mask.
std::string stamped(const std::string &line) {
  for (std::string_view tag : {"ERROR ", "WARN ", "INFO ", "DEBUG "}) {
    if (line.starts_with(tag)) return std::string(STAMP_MASK) + line;
  }
  return line;
}

text stamped(const text &lines) {
  text out;
  for (const std::string &line : lines) out.push_back(stamped(line));
  return out;
}

// libusb's own diagnostics follow the verbosity (warnings and errors); their text is
// libusb's, so an expected line of this form matches any line that libusb writes.
const std::string LIBUSB_LINE = "libusb: <any>";

// ---------------------------------------------------------------------------------------------
// Edits against the default session
// ---------------------------------------------------------------------------------------------

struct edit {
  text old_lines;       // consecutive lines, searched after the previous edit
  text new_lines;       // what takes their place
  bool to_end = false;  // old_lines[0] and everything after it
};

edit replace(const text &old_lines, const text &new_lines) {
  return {stamped(old_lines), stamped(new_lines), false};
}

edit cut(const std::string &from, const text &new_lines) {
  return {{stamped(from)}, stamped(new_lines), true};
}

text apply(text lines, const std::vector<edit> &edits) {
  size_t cursor = 0;
  for (const edit &e : edits) {
    const auto it = std::search(lines.begin() + static_cast<std::ptrdiff_t>(cursor), lines.end(),
                                e.old_lines.begin(), e.old_lines.end());
    if (it == lines.end()) {
      ADD_FAILURE() << "scenario table: not found after line " << cursor << ": "
                    << e.old_lines.front();
      return lines;
    }
    const auto at = it - lines.begin();
    const auto n = static_cast<std::ptrdiff_t>(e.to_end ? lines.size() - static_cast<size_t>(at)
                                                        : e.old_lines.size());
    lines.erase(it, it + n);
    lines.insert(lines.begin() + at, e.new_lines.begin(), e.new_lines.end());
    cursor = static_cast<size_t>(at) + e.new_lines.size();
  }
  return lines;
}

// The wire record without the numbers that place its events: "CBW <n> tag=<hex> " and
// "<kind> <n> " lose them after the check that the k-th CBW is numbered k and carries tag k
// (the process's first CBW has tag 1, every CBW takes the next, REQUEST SENSE included).
text wire_events(const std::string &trace) {
  text events;
  uint32_t cbws = 0;
  for (const std::string &line : split_lines(trace)) {
    std::istringstream in(line);
    std::string kind, number, rest;
    in >> kind >> number >> std::ws;
    std::getline(in, rest);
    if (kind == "CBW") {
      ++cbws;
      char tag[24];
      snprintf(tag, sizeof tag, "tag=0x%08x ", cbws);
      EXPECT_EQ(number, std::to_string(cbws)) << line;
      EXPECT_TRUE(rest.starts_with(tag)) << line;
      rest = rest.substr(std::min(rest.size(), std::string_view(tag).size()));
    }
    events.push_back(kind + " " + rest);
  }
  return events;
}

// ---------------------------------------------------------------------------------------------
// Lines of the session
// ---------------------------------------------------------------------------------------------

const std::string RX0 = "DEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:10, rxsize=0";
const std::string RX2 = "DEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:10, rxsize=2";
const std::string RX8 = "DEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:10, rxsize=8";
const std::string OPENED_USB = "DEBUG " SG_LOG_TAG ": Successfully opened corvekv1 by libusb :)";
const std::string OPEN_FAILED = "ERROR " SG_LOG_TAG ": Could not open corvek device";
const std::string IDENTITY_FAILED =
    "ERROR " SG_LOG_TAG ": WTF? successfully opened, but unable to read version details. BROKEN!";
const std::string MODE_MASS = "DEBUG " CORVEK_CORE_LOG_TAG ": corvek current mode: mass";
const std::string MODE_DEBUG =
    "DEBUG " CORVEK_CORE_LOG_TAG ": corvek current mode: debug (jtag or swd)";
const std::string MODE_DFU = "DEBUG " CORVEK_CORE_LOG_TAG ": corvek current mode: dfu";
const std::string MODE_UNKNOWN = "DEBUG " CORVEK_CORE_LOG_TAG ": corvek mode: unknown!";

// corvek_read_debug32: the command, its block (address in %#02x bytes), the value read.
text read_debug32(const std::string &addr_bytes, const std::string &value,
                  const std::string &addr) {
  return {RX8, "DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x36 " + addr_bytes + " 00 00 00 00]",
          "DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_debug32 " + value + " at " + addr};
}

text write_debug32(const std::string &value, const std::string &addr, const std::string &args) {
  return {"DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32 " + value + " to " + addr, RX2,
          "DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x35 " + args + "]"};
}

text dhcsr_read(const std::string &value) {
  return read_debug32("0xf0 0xed 00 0xe0", value, "0xe000edf0");
}
std::string dhcsr_value(const std::string &value) {
  return "DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_debug32 " + value + " at 0xe000edf0";
}
const text AIRCR_WRITE =
    write_debug32("0x05fa0004", "0xe000ed0c", "0xc 0xed 00 0xe0 0x4 00 0xfa 0x5");

std::string summary(const std::string &chip) { return "INFO " CORVEK_CORE_LOG_TAG ": " + chip; }

const text VERSION_COMMAND = {"DEBUG " CORVEK_CORE_LOG_TAG ": *** looking up corvek version",
                              "DEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:10, rxsize=6",
                              "DEBUG " SG_LOG_TAG
                              ": Sending CDB [ 0xf1 00 00 00 00 00 00 00 00 00]"};

text version_lookup(const std::string &vid, const std::string &pid) {
  return cat({VERSION_COMMAND,
              {"DEBUG " CORVEK_CORE_LOG_TAG ": st vid         = " + vid + " (expect 0x0483)",
               "DEBUG " CORVEK_CORE_LOG_TAG ": corvek pid     = " + pid,
               "DEBUG " CORVEK_CORE_LOG_TAG ": corvek version = 0x1",
               "DEBUG " CORVEK_CORE_LOG_TAG ": jtag version   = 0xd",
               "DEBUG " CORVEK_CORE_LOG_TAG ": swim version   = 0x7"}});
}

// The open leaves an unusable mode: the exit command F3 07 (its message starts with a
// newline, so the logger line is empty and the header stands alone).
const text DFU_EXIT = {
    "INFO " SG_LOG_TAG ": Current mode unusable, trying to get back to a useful state...",
    "DEBUG " SG_LOG_TAG ": Attempting to exit DFU mode",
    "DEBUG " SG_LOG_TAG ": ",
    "*** corvek_exit_dfu_mode ***",
    RX0,
    "DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf3 0x7 00 00 00 00 00 00 00 00]",
};

// A command whose CSW reports status 1, and the REQUEST SENSE that follows.
text failed_status(const std::string &kcq) {
  return {"WARN " SG_LOG_TAG ": receiving status not passed :(: 01",
          "DEBUG " SG_LOG_TAG ": Fetching sense...",
          "DEBUG " SG_LOG_TAG ": Sending usb m-s cmd: cdblen:16, rxsize=18",
          "DEBUG " SG_LOG_TAG ": Sending CDB [ 0x3 00 00 00 0x12 00 00 00 00 00 00 00 00 00 00 00]",
          "WARN " SG_LOG_TAG ": Sense KCQ: " + kcq};
}

// The identification of the default target, from the CPUID value to the summary.
const text DEFAULT_IDENTIFICATION = cat({
    {"DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_debug32 0x411fc231 at 0xe000ed00"},
    read_debug32("00 0x20 0x4 0xe0", "0x10000410", "0xe0042000"),
    read_debug32("0xe0 0xf7 0xff 0x1f", "0x00000080", "0x1ffff7e0"),
    {summary("F1xx Medium-density: 20 KiB SRAM, 128 KiB flash in at least 1 KiB pages.")},
});

// Wire record lines of adapter commands: a 10-byte block with the data-in flag.
std::string cbw(int len, const std::string &block) {
  return "CBW len=" + std::to_string(len) + " flags=0x80 lun=0 cblen=10 cb=" + block;
}
std::string read32_cbw(const std::string &addr) { return cbw(8, "f2 36 " + addr + " 00 00 00 00"); }
std::string write32_cbw(const std::string &args) { return cbw(2, "f2 35 " + args); }

const std::string CLAIM = "USB claim if=0";
const std::string VERSION_CBW = cbw(6, "f1 00 00 00 00 00 00 00 00 00");
const std::string MODE_CBW = cbw(2, "f5 00 00 00 00 00 00 00 00 00");
const std::string SWD_CBW = cbw(0, "f2 20 a3 00 00 00 00 00 00 00");
const std::string DFU_EXIT_CBW = cbw(0, "f3 07 00 00 00 00 00 00 00 00");
const std::string RESET_CBW = cbw(2, "f2 03 00 00 00 00 00 00 00 00");
const std::string AIRCR_CBW = write32_cbw("0c ed 00 e0 04 00 fa 05");
const std::string DHCSR_CBW = read32_cbw("f0 ed 00 e0");
const std::string SENSE_CBW =
    "CBW len=18 flags=0x80 lun=0 cblen=16 cb=03 00 00 00 12 00 00 00 00 00 00 00 00 00 00 00";
// The emulator's note of a CSW with status 1 and the default sense (target failure).
const std::string STATUS_1_FAULT = "FAULT csw: status 1, sense 04/44/00 code 0x70";

// ---------------------------------------------------------------------------------------------
// Scenarios
// ---------------------------------------------------------------------------------------------

struct scenario {
  std::string name;
  std::string emulator_args;  // split at spaces
  text program_args;
  std::vector<edit> log;    // against the golden log
  std::vector<edit> wire;   // against the golden wire record; none: the very same trace
  bool leak_check = false;  // also run under valgrind
};

// A target of another core. The identification lines and CBWs follow the CPUID read.
struct core_target {
  std::string cpuid;
  std::string cpuid_dump;  // the driver's hex dump of the CPUID word
  text identification;
  text identification_cbws;
  text core_id = {};  // dump and value line, when the debug port is not the default
};

scenario core_row(const std::string &name, const std::string &args, const core_target &t) {
  const text default_core_id = {" 77 14 a0 1b",
                                "DEBUG " CORVEK_CORE_LOG_TAG ": core_id = 0x1ba01477"};
  scenario s{name, args, {}, {}, {}, false};
  if (!t.core_id.empty()) s.log.push_back(replace(default_core_id, t.core_id));
  s.log.push_back(replace(
      DEFAULT_IDENTIFICATION,
      cat({{"DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_debug32 " + t.cpuid + " at 0xe000ed00"},
           t.identification})));
  if (!t.core_id.empty()) s.log.push_back(replace(default_core_id, t.core_id));
  s.log.push_back(replace(
      {" 31 c2 1f 41",
       "DEBUG " SG_LOG_TAG ": cpu id base register: SCB_CPUID = got 0x411fc231 expect 0x411fc231"},
      {t.cpuid_dump, "DEBUG " SG_LOG_TAG ": cpu id base register: SCB_CPUID = got " + t.cpuid +
                         " expect 0x411fc231"}));
  s.wire.push_back(
      replace({read32_cbw("00 20 04 e0"), read32_cbw("e0 f7 ff 1f")}, t.identification_cbws));
  return s;
}

std::vector<scenario> scenarios() {
  std::vector<scenario> rows = {
      {"default_session", "", {}, {}, {}, true},
      {"arguments_change_nothing", "", {"foo", "--bar"}, {}, {}, false},

      // The open's failures: each logs its cause, then the open's error; exit status 0.
      {"no_device",
       "--no-device",
       {},
       {cut(OPENED_USB,
            {"WARN " SG_LOG_TAG ": Failed to find an corvek v1 by VID:PID", OPEN_FAILED})},
       {cut(CLAIM, {})},
       true},
      {"detach_fails",
       "--kernel-driver usb-storage --detach-fails",
       {},
       {cut(OPENED_USB,
            {LIBUSB_LINE, "WARN " SG_LOG_TAG ": libusb_detach_kernel_driver(() error Other error",
             OPEN_FAILED})},
       {cut(CLAIM, {"USB disconnect usb-storage failed"})},
       true},
      {"set_configuration_fails",
       "--unconfigured --set-configuration-fails",
       {},
       {cut(OPENED_USB, {LIBUSB_LINE,
                         "WARN " SG_LOG_TAG
                         ": Your corvek got into a real weird configuration, trying to fix it!",
                         "DEBUG " SG_LOG_TAG ": setting new configuration (0 -> 1)", LIBUSB_LINE,
                         "WARN " SG_LOG_TAG ": libusb_set_configuration() failed", OPEN_FAILED})},
       {cut(CLAIM, {"USB set-configuration 1 failed"})},
       true},
      {"configuration_unreadable",
       "--configuration-unreadable",
       {},
       {cut(OPENED_USB,
            {LIBUSB_LINE, "WARN " SG_LOG_TAG ": libusb_get_configuration()", OPEN_FAILED})},
       {cut(CLAIM, {})},
       true},
      {"claim_fails",
       "--claim-fails",
       {},
       {cut(OPENED_USB,
            {LIBUSB_LINE, "WARN " SG_LOG_TAG ": libusb_claim_interface() failed", OPEN_FAILED})},
       {cut(CLAIM, {"USB claim if=0 failed"})},
       true},
      {"identity_wrong",
       "--version-ids 1234:5678",
       {},
       {replace(version_lookup("0x0483", "0x3744"), version_lookup("0x1234", "0x5678")),
        cut("DEBUG " SG_LOG_TAG ": Reading current mode...", {IDENTITY_FAILED})},
       {cut(MODE_CBW, {})},
       true},
      {"identity_wrong_after_dfu_exit",
       "--mode dfu --version-ids-after-dfu 0483:3748",
       {},
       {cut(MODE_MASS,
            cat({{MODE_DFU}, DFU_EXIT, version_lookup("0x0483", "0x3748"), {IDENTITY_FAILED}}))},
       {cut(SWD_CBW, {DFU_EXIT_CBW, VERSION_CBW})},
       true},

      // The open repairs what it can and goes on to a full session.
      {"configuration_0",
       "--unconfigured",
       {},
       {replace({OPENED_USB},
                {LIBUSB_LINE,
                 "WARN " SG_LOG_TAG
                 ": Your corvek got into a real weird configuration, trying to fix it!",
                 "DEBUG " SG_LOG_TAG ": setting new configuration (0 -> 1)", OPENED_USB})},
       {replace({CLAIM}, {"USB set-configuration 1", CLAIM})},
       false},
      {"kernel_driver_detached",
       "--kernel-driver usb-storage",
       {},
       {replace({OPENED_USB},
                {"DEBUG " SG_LOG_TAG ": Kernel driver was successfully detached", OPENED_USB})},
       {replace({CLAIM}, {"USB disconnect usb-storage", CLAIM})},
       false},
      // DFU exit, a second version lookup that passes, and no second mode read.
      {"dfu_exit",
       "--mode dfu",
       {},
       {replace({MODE_MASS}, cat({{MODE_DFU}, DFU_EXIT, version_lookup("0x0483", "0x3744")}))},
       {replace({MODE_CBW, SWD_CBW}, {MODE_CBW, DFU_EXIT_CBW, VERSION_CBW, SWD_CBW})},
       false},
      // The version lookup after the DFU exit fails: the identity check passes again on the
      // first lookup's ids and the session goes on.
      {"dfu_exit_second_lookup_fails",
       "--mode dfu --fault csw-status,op=f1,nth=2",
       {},
       {replace({MODE_MASS},
                cat({{MODE_DFU}, DFU_EXIT, VERSION_COMMAND, failed_status("04 44 00")}))},
       {replace({MODE_CBW, SWD_CBW},
                {MODE_CBW, DFU_EXIT_CBW, VERSION_CBW, STATUS_1_FAULT, SENSE_CBW, SWD_CBW})},
       false},
      // The emulated adapter fails the mode command with NOT READY; handled like DFU mode.
      // The driver's own mode read fails the same way.
      {"mode_unreadable",
       "--mode-unreadable",
       {},
       {replace({MODE_MASS}, cat({failed_status("02 04 00"),
                                  {MODE_UNKNOWN},
                                  DFU_EXIT,
                                  version_lookup("0x0483", "0x3744")})),
        replace({MODE_DEBUG}, cat({failed_status("02 04 00"), {MODE_UNKNOWN}}))},
       {replace({MODE_CBW, SWD_CBW}, {MODE_CBW, SENSE_CBW, DFU_EXIT_CBW, VERSION_CBW, SWD_CBW}),
        replace({MODE_CBW}, {MODE_CBW, SENSE_CBW})},
       false},

      // The v1 reset command is followed by an AIRCR write, which resets the core even when
      // the adapter's reset line is not connected: no fallback.
      {"nrst_disconnected_aircr_resets", "--nrst-disconnected", {}, {}, {}, false},
      // The reset command itself fails, so no AIRCR write follows it and no reset reaches the
      // core: the warning, then the soft reset without halt. Its DHCSR 0xa05f0003 leaves
      // C_DEBUGEN set, which later DHCSR reads show.
      {"nrst_fallback_to_sysresetreq",
       "--nrst-disconnected --fault csw-status,op=f2.03,nth=1",
       {},
       {replace(
            cat({AIRCR_WRITE,
                 {"DEBUG " CORVEK_CORE_LOG_TAG ": data_len = 2 0x2", " 80 00",
                  "DEBUG " SG_LOG_TAG ":   core reset: ok"}}),
            cat({failed_status("04 44 00"),
                 dhcsr_read("0x00010000"),
                 {"WARN " CORVEK_CORE_LOG_TAG ": NRST is not connected",
                  "DEBUG " CORVEK_CORE_LOG_TAG ": Using reset through SYSRESETREQ",
                  "DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_soft_reset ***"},
                 write_debug32("0xa05f0003", "0xe000edf0", "0xf0 0xed 00 0xe0 0x3 00 0x5f 0xa0"),
                 write_debug32("0x01000500", "0xe000edfc", "0xfc 0xed 00 0xe0 00 0x5 00 0x1"),
                 dhcsr_read("0x00030003"),
                 AIRCR_WRITE})),
        replace(
            cat({dhcsr_read("0x02010000"), dhcsr_read("0x00010000")}),
            cat({dhcsr_read("0x02010001"), dhcsr_read("0x00010001"),
                 write_debug32("0x0000001f", "0xe000ed30", "0x30 0xed 00 0xe0 0x1f 00 00 00")})),
        // the driver's reset: the command passes now, its AIRCR write resets the core
        replace({dhcsr_value("0x00010000")}, {dhcsr_value("0x00010001")}),
        replace({dhcsr_value("0x02010000")}, {dhcsr_value("0x02010001")}),
        replace({dhcsr_value("0x00010000")}, {dhcsr_value("0x00010001")})},
       {replace({RESET_CBW, AIRCR_CBW},
                {RESET_CBW, STATUS_1_FAULT, SENSE_CBW, DHCSR_CBW,
                 write32_cbw("f0 ed 00 e0 03 00 5f a0"), write32_cbw("fc ed 00 e0 00 05 00 01"),
                 DHCSR_CBW, AIRCR_CBW}),
        replace({DHCSR_CBW, DHCSR_CBW},
                {DHCSR_CBW, DHCSR_CBW, write32_cbw("30 ed 00 e0 1f 00 00 00")})},
       false},

      // Transport faults seen end to end. A failed status read of the driver's first status
      // command: its sense, and the run goes on.
      {"csw_status_with_sense",
       "--fault csw-status,op=f2.01,nth=1,sense=5/2c/0a",
       {},
       {replace({"DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x1 00 00 00 00 00 00 00 00]"},
                cat({{"DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x1 00 00 00 00 00 00 00 00]"},
                     failed_status("05 2C 0A")}))},
       {replace({cbw(2, "f2 01 00 00 00 00 00 00 00 00")},
                {cbw(2, "f2 01 00 00 00 00 00 00 00 00"),
                 "FAULT csw: status 1, sense 05/2c/0a code 0x70", SENSE_CBW})},
       false},
      // A CSW that stalls twice: the halt is cleared after each, the third read succeeds and
      // the log does not change.
      {"csw_stall_recovered",
       "--fault stall,stage=csw,op=f2.22,nth=1,count=2",
       {},
       {},
       {replace({cbw(4, "f2 22 00 00 00 00 00 00 00 00")},
                {cbw(4, "f2 22 00 00 00 00 00 00 00 00"), "FAULT csw: stall (1 of 2)",
                 "USB clear-halt ep=0x81", "FAULT csw: stall (2 of 2)", "USB clear-halt ep=0x81"})},
       false},
  };

  // One target per core kind (the default target is a Cortex-M3). The device-id register is
  // at 0x40015800 on M0 and M0+, at 0xE0044000 on M33, at 0x5C001000 on an M7 behind the
  // debug port 0x6ba02477, else at 0xE0042000.
  rows.push_back(
      core_row("core_m0", "--core m0 --chip 440 --flash-kib 32",
               {"0x410cc200",
                " 00 c2 0c 41",
                cat({read_debug32("00 0x58 0x1 0x40", "0x10000440", "0x40015800"),
                     read_debug32("0xcc 0xf7 0xff 0x1f", "0x00000020", "0x1ffff7cc"),
                     {summary("F05x: 8 KiB SRAM, 32 KiB flash in at least 1 KiB pages.")}}),
                {read32_cbw("00 58 01 40"), read32_cbw("cc f7 ff 1f")}}));
  rows.push_back(core_row(
      "core_m0plus", "--core m0+ --chip 417 --flash-kib 64",
      {"0x410cc601",
       " 01 c6 0c 41",
       cat({read_debug32("00 0x58 0x1 0x40", "0x10000417", "0x40015800"),
            read_debug32("0x7c 00 0xf8 0x1f", "0x00000040", "0x1ff8007c"),
            {summary("L0xx Cat.3: 8 KiB SRAM, 64 KiB flash in at least 128 byte pages.")}}),
       {read32_cbw("00 58 01 40"), read32_cbw("7c 00 f8 1f")}}));
  // Chip 0x411 read on a Cortex-M4 is taken as 0x413; its size field is the upper half of the
  // word below 0x1fff7a22.
  rows.push_back(core_row(
      "core_m4", "--core m4 --chip 411 --flash-kib 1024",
      {"0x410fc241",
       " 41 c2 0f 41",
       cat({read_debug32("00 0x20 0x4 0xe0", "0x10000411", "0xe0042000"),
            read_debug32("0x20 0x7a 0xff 0x1f", "0x04000000", "0x1fff7a20"),
            {summary("F4x5/F4x7: 192 KiB SRAM, 1024 KiB flash in at least 16 KiB pages.")}}),
       {read32_cbw("00 20 04 e0"), read32_cbw("20 7a ff 1f")}}));
  rows.push_back(core_row(
      "core_m7_dp_6ba02477", "--core m7 --chip 450 --dp-id 0x6ba02477 --flash-kib 2048",
      {"0x411fc270",
       " 70 c2 1f 41",
       cat({read_debug32("00 0x10 00 0x5c", "0x10000450", "0x5c001000"),
            read_debug32("0x80 0xe8 0xf1 0x1f", "0x00000800", "0x1ff1e880"),
            {summary("H74x/H75x: 128 KiB SRAM, 2048 KiB flash in at least 128 KiB pages.")}}),
       {read32_cbw("00 10 00 5c"), read32_cbw("80 e8 f1 1f")},
       {" 77 24 a0 6b", "DEBUG " CORVEK_CORE_LOG_TAG ": core_id = 0x6ba02477"}}));
  rows.push_back(core_row(
      "core_m7_other_dp", "--core m7 --chip 449 --flash-kib 1024",
      {"0x411fc270",
       " 70 c2 1f 41",
       cat({read_debug32("00 0x20 0x4 0xe0", "0x10000449", "0xe0042000"),
            read_debug32("0x40 0xf4 0xf0 0x1f", "0x04000000", "0x1ff0f440"),
            {summary("F74x/F75x: 320 KiB SRAM, 1024 KiB flash in at least 2 KiB pages.")}}),
       {read32_cbw("00 20 04 e0"), read32_cbw("40 f4 f0 1f")}}));
  // The chip table holds no Cortex-M33 chip: its id is unknown, the load stops without the
  // flash-size read and the summary, and the open still succeeds.
  rows.push_back(core_row("core_m33_unknown_chip", "--core m33 --device-id 0x10000472",
                          {"0x410fd214",
                           " 14 d2 0f 41",
                           cat({read_debug32("00 0x40 0x4 0xe0", "0x10000472", "0xe0044000"),
                                {"WARN " CORVEK_CORE_LOG_TAG ": unknown chip id! 0x472"}}),
                           {read32_cbw("00 40 04 e0")}}));
  return rows;
}

std::vector<scenario> leak_scenarios() {
  std::vector<scenario> rows;
  for (const scenario &s : scenarios()) {
    if (s.leak_check) rows.push_back(s);
  }
  return rows;
}

std::string scenario_name(const testing::TestParamInfo<scenario> &info) { return info.param.name; }

void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

// ---------------------------------------------------------------------------------------------
// Running and checking
// ---------------------------------------------------------------------------------------------

struct session {
  child_result run;
  std::string trace;
};

session run_session(const scenario &s, const text &wrapper) {
  const std::string trace_path =
      testing::TempDir() + "corvek-e2e-" + s.name + "-" + std::to_string(getpid()) + ".trace";
  text argv = {CORVEK_EMULATE};
  std::istringstream args(s.emulator_args);
  for (std::string a; args >> a;) argv.push_back(a);
  argv.insert(argv.end(), {"--trace", trace_path, "--"});
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(CORVEK_ACCESS_TEST);
  argv.insert(argv.end(), s.program_args.begin(), s.program_args.end());

  session got;
  got.run = run_program(argv.front(), text(argv.begin() + 1, argv.end()));
  got.trace = read_file(trace_path);
  std::remove(trace_path.c_str());
  return got;
}

void expect_log(const scenario &s, const text &stderr_lines) {
  text actual;
  for (const std::string &line : stderr_lines) actual.push_back(mask_stamp(line));
  text expected = apply(split_lines(read_file(E2E_GOLDEN_DIR "/default-session.log")), s.log);
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] == LIBUSB_LINE && actual[i].starts_with("libusb: ")) expected[i] = actual[i];
  }
  EXPECT_EQ(join(actual), join(expected));
}

void expect_wire(const scenario &s, const std::string &trace) {
  const std::string golden = read_file(E2E_GOLDEN_DIR "/default-session.trace");
  if (s.wire.empty()) {
    EXPECT_EQ(trace, golden);
  }
  EXPECT_EQ(join(wire_events(trace)), join(apply(wire_events(golden), s.wire)));
}

class access_test_e2e : public testing::TestWithParam<scenario> {};

TEST_P(access_test_e2e, Session) {
  const scenario &s = GetParam();
  const session got = run_session(s, {});
  EXPECT_EQ(got.run.exit_status, 0);
  EXPECT_EQ(got.run.out, "");
  expect_log(s, split_lines(got.run.err));
  expect_wire(s, got.trace);
}

INSTANTIATE_TEST_SUITE_P(table, access_test_e2e, testing::ValuesIn(scenarios()), scenario_name);

// The program's own USB time-out: a CSW that never comes is given up after 3000 ms, and the
// run goes on. (The in-process device tests link a transport with a short time-out.)
TEST(access_test_timeout, SilentCswIsGivenUpAfterThreeSeconds) {
  scenario s;
  s.name = "silent_csw";
  s.emulator_args = "--fault no-answer,stage=csw,op=f2.01,nth=1";
  const auto begin = std::chrono::steady_clock::now();
  const session got = run_session(s, {});
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(got.run.exit_status, 0);
  EXPECT_NE(
      got.run.err.find("WARN " SG_LOG_TAG ": get_usb_mass_storage_status: receiving failed: -7\n"),
      std::string::npos)
      << got.run.err;
  EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
}

// Every failure path of the open releases the device handle, the libusb context and both
// records; the successful session keeps its handle reachable to the end.
class access_test_leaks : public testing::TestWithParam<scenario> {};

TEST_P(access_test_leaks, UnderValgrind) {
#ifndef CORVEK_VALGRIND
  GTEST_SKIP() << "no valgrind for this build (sanitizer builds check leaks with LeakSanitizer)";
#else
  const scenario &s = GetParam();
  const session got = run_session(
      s, {CORVEK_VALGRIND, "-q", "--leak-check=full", "--show-leak-kinds=definite,indirect",
          "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
          std::string("--suppressions=") + CORVEK_VALGRIND_SUPP});
  text program_lines, valgrind_lines;
  for (const std::string &line : split_lines(got.run.err)) {
    (line.starts_with("==") ? valgrind_lines : program_lines).push_back(line);
  }
  EXPECT_EQ(got.run.exit_status, 0) << join(valgrind_lines);
  EXPECT_EQ(got.run.out, "");
  expect_log(s, program_lines);
#endif
}

INSTANTIATE_TEST_SUITE_P(table, access_test_leaks, testing::ValuesIn(leak_scenarios()),
                         scenario_name);

}  // namespace
