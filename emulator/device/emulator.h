// SPDX-License-Identifier: MIT
// The emulated v1 debug adapter: a USB device 0483:3744 on a umockdev testbed that speaks
// the Bulk-Only mass-storage transport and the adapter's vendor commands, with a Cortex-M
// target model behind it. A scenario describes the device (target, mode, version reply, USB
// set-up) and the faults it shows; the wire record lists what the host sent.
//
// Two ways to use it:
//  - in process: emu_start() creates the device in this process; libusb in the same process
//    sees it when umockdev's preload library is in LD_PRELOAD (register the test binary with
//    corvek_add_emulated_gtest() in CMake, or call emu_reexec_with_preload() first thing in
//    main). Create the libusb context after emu_start() and end it before emu_stop().
//  - as a parent: emu_run() runs a command as a child under the preload and serves it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "target_model.h"

// Adapter modes as the current-mode command (F5) reports them.
inline constexpr int32_t EMU_MODE_DFU = 0;
inline constexpr int32_t EMU_MODE_MASS = 1;
inline constexpr int32_t EMU_MODE_DEBUG = 2;

// Sense the adapter reports (key, ASC, ASCQ).
struct emu_sense {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
};
// A command block the adapter does not know: ILLEGAL REQUEST, invalid command operation code.
inline constexpr emu_sense EMU_SENSE_INVALID_COMMAND = {0x05, 0x20, 0x00};
// A register index outside 0-20: ILLEGAL REQUEST, invalid field in CDB.
inline constexpr emu_sense EMU_SENSE_INVALID_FIELD = {0x05, 0x24, 0x00};
// A target access that failed: HARDWARE ERROR, internal target failure.
inline constexpr emu_sense EMU_SENSE_TARGET_FAILURE = {0x04, 0x44, 0x00};
// The current-mode command of a scenario whose mode is unreadable: NOT READY, logical unit
// not ready.
inline constexpr emu_sense EMU_SENSE_NOT_READY = {0x02, 0x04, 0x00};

// The three stages of one Bulk-Only command.
enum emu_stage : int32_t {
  EMU_STAGE_CBW = 0,   // the 31-byte CBW on 0x02
  EMU_STAGE_DATA = 1,  // the data-in stage on 0x81 or the data-out stage on 0x02
  EMU_STAGE_CSW = 2,   // the 13-byte CSW on 0x81
};

// What a wire fault does is the mass-storage model's business (mass_storage.cpp); how it is named,
// where it may act and what its count means is its row of EMU_FAULT_KINDS below, which the option
// parser, its checks and --help read. A new kind is an enumerator, a row, and its effect in
// mass_storage.cpp.
enum emu_fault_kind : int32_t {
  EMU_FAULT_STALL = 0,
  EMU_FAULT_NO_ANSWER = 1,
  EMU_FAULT_SHORT = 2,
  EMU_FAULT_CSW_STATUS = 3,
  EMU_FAULT_CSW_SIGNATURE = 4,
  EMU_FAULT_CSW_TAG = 5,
  EMU_FAULT_OVERFLOW = 6,
};

// A set of stages, one bit per emu_stage.
inline constexpr uint32_t emu_stage_bit(emu_stage stage) { return 1u << stage; }
inline constexpr uint32_t EMU_STAGES_ALL =
    emu_stage_bit(EMU_STAGE_CBW) | emu_stage_bit(EMU_STAGE_DATA) | emu_stage_bit(EMU_STAGE_CSW);

struct emu_fault_kind_info {
  emu_fault_kind kind;
  std::string_view name;    // KIND in --fault KIND[,KEY=VALUE...]
  emu_stage default_stage;  // the stage when stage= is not given
  uint32_t stages;          // the stages it may act on (emu_stage_bit)
  bool needs_stage;         // a fault on commands must say stage=
  bool by_transfer;         // may hit a chosen URB instead (transfer=)
  int32_t default_count;
  std::string_view count_meaning;  // what count= (or len=) sets; empty: nothing
  std::string_view help;           // --help text; '\n' starts a continuation line
};

inline constexpr auto EMU_FAULT_KINDS = std::to_array<emu_fault_kind_info>({
    {.kind = EMU_FAULT_STALL,
     .name = "stall",
     .default_stage = EMU_STAGE_CSW,
     .stages = EMU_STAGES_ALL,
     .needs_stage = true,
     .by_transfer = true,
     .default_count = 1,
     .count_meaning = "stall attempts",
     .help = "the stage stalls count= attempts (default 1); the host clears\n"
             "the halt and retries"},
    {.kind = EMU_FAULT_NO_ANSWER,
     .name = "no-answer",
     .default_stage = EMU_STAGE_CSW,
     .stages = EMU_STAGES_ALL,
     .needs_stage = true,
     .by_transfer = true,
     .default_count = 1,
     .count_meaning = "",
     .help = "the stage never completes: the host's transfer times out and\n"
             "the device drops the command"},
    {.kind = EMU_FAULT_SHORT,
     .name = "short",
     .default_stage = EMU_STAGE_DATA,
     .stages = emu_stage_bit(EMU_STAGE_DATA) | emu_stage_bit(EMU_STAGE_CSW),
     .needs_stage = false,
     .by_transfer = false,
     .default_count = 0,
     .count_meaning = "bytes the stage delivers",
     .help = "the data-in (default) or CSW stage sends only len= bytes\n"
             "(default 0)"},
    {.kind = EMU_FAULT_CSW_STATUS,
     .name = "csw-status",
     .default_stage = EMU_STAGE_CSW,
     .stages = emu_stage_bit(EMU_STAGE_CSW),
     .needs_stage = false,
     .by_transfer = false,
     .default_count = 1,
     .count_meaning = "",
     .help = "the CSW carries status= (default 1); with 1 REQUEST SENSE\n"
             "reports sense= KEY/ASC/ASCQ (hex, default 04/44/00) under\n"
             "response code= (hex, default 70); sense-fails makes that\n"
             "REQUEST SENSE end in status 1 itself; sense-byte2=XX (hex)\n"
             "sends byte 2 of the sense data whole, bits above the key too"},
    {.kind = EMU_FAULT_CSW_SIGNATURE,
     .name = "csw-signature",
     .default_stage = EMU_STAGE_CSW,
     .stages = emu_stage_bit(EMU_STAGE_CSW),
     .needs_stage = false,
     .by_transfer = false,
     .default_count = 1,
     .count_meaning = "",
     .help = "the CSW's signature is \"USBX\""},
    {.kind = EMU_FAULT_CSW_TAG,
     .name = "csw-tag",
     .default_stage = EMU_STAGE_CSW,
     .stages = emu_stage_bit(EMU_STAGE_CSW),
     .needs_stage = false,
     .by_transfer = false,
     .default_count = 1,
     .count_meaning = "",
     .help = "the CSW carries the CBW's tag + 1"},
    {.kind = EMU_FAULT_OVERFLOW,
     .name = "overflow",
     .default_stage = EMU_STAGE_DATA,
     .stages = emu_stage_bit(EMU_STAGE_DATA),
     .needs_stage = false,
     .by_transfer = false,
     .default_count = 1,
     .count_meaning = "extra bytes, as the record shows them",
     .help = "the data-in stage is longer than the host asked: the\n"
             "transfer fills its buffer and ends in an overflow error"},
});

constexpr bool emu_fault_kinds_in_order() {
  for (size_t i = 0; i < EMU_FAULT_KINDS.size(); ++i) {
    if (EMU_FAULT_KINDS[i].kind != static_cast<emu_fault_kind>(i)) return false;
  }
  return true;
}
static_assert(emu_fault_kinds_in_order(), "EMU_FAULT_KINDS is indexed by emu_fault_kind");

// The row of a kind.
inline constexpr const emu_fault_kind_info &emu_fault_info(emu_fault_kind kind) {
  return EMU_FAULT_KINDS[static_cast<size_t>(kind)];
}

// One fault. It hits either a stage of chosen commands, or (transfer > 0) a chosen URB.
struct emu_fault {
  emu_fault_kind kind = EMU_FAULT_STALL;
  emu_stage stage = EMU_STAGE_CSW;
  // Commands: every command whose block starts with `opcode` (and `sub` as its second
  // byte, when >= 0); -1 matches every command. Of the matching ones only the `nth`
  // (counted from 1), or every one when nth is 0. REQUEST SENSE (03) is a command too.
  int32_t opcode = -1;
  int32_t sub = -1;
  int32_t nth = 0;
  // A transfer: the `transfer`-th bulk URB (counted from 1) on `endpoint` (0x81 or 0x02;
  // 0 counts both together). Only for EMU_FAULT_STALL and EMU_FAULT_NO_ANSWER; the URB and,
  // for a stall, the next count-1 URBs on its endpoint are hit whatever they carry.
  int32_t transfer = 0;
  int32_t endpoint = 0;
  int32_t count = 1;   // see emu_fault_kind_info::count_meaning
  uint8_t status = 1;  // EMU_FAULT_CSW_STATUS
  emu_sense sense = EMU_SENSE_TARGET_FAILURE;
  uint8_t response_code = 0x70;  // of the sense data reported for this failure
  bool sense_fails = false;      // the REQUEST SENSE for this failure itself ends in status 1
  // Byte 2 of that sense data as sent, bits above the key included; -1: the key alone.
  int32_t sense_byte2 = -1;
};

inline constexpr const char *EMU_DEFAULT_SERIAL = "CV1EMU000001";
// Bytes put into the target's memory at start: `data`, or the contents of the file at `path`.
struct emu_load {
  uint32_t address = 0;
  std::vector<uint8_t> data;
  std::string path;
};

// Memory written to a file when the session ends.
struct emu_dump {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string path;
};

struct emu_scenario {
  bool device_present = true;  // false: the bus is empty

  // The target: chip, core, debug-port id, flash-size field, option word and target faults
  // (unreadable or unwritable addresses, reset line not connected, reset stuck, no vector
  // catch). See emu_target_config_for_chip().
  emu_target_config target;
  std::map<uint32_t, uint32_t> memory;  // target words preset at start
  std::vector<emu_load> loads;          // memory contents at start, after `memory`
  // A file that holds the flash: read at start (a missing file leaves the flash erased, a
  // shorter one its tail), written back by emu_save(). Empty: none.
  std::string flash_image;
  std::vector<emu_dump> dumps;  // written by emu_save()
  bool target_halted = false;   // the core is halted at start
  bool core_executes = true;    // false: no code runs (neither does it on a target
                                // without flash and SRAM)

  int32_t start_mode = EMU_MODE_MASS;  // EMU_MODE_DFU, EMU_MODE_MASS or EMU_MODE_DEBUG
  bool mode_unreadable = false;        // the current-mode command (F5) fails

  // Version reply (F1): byte 0 = adapter << 4 | jtag >> 2, byte 1 = (jtag & 3) << 6 | swim,
  // then vendor and product id little-endian. The ids change to the *_after_dfu ones once
  // the DFU exit command (F3 07) has been received.
  uint8_t adapter_version = 1;
  uint8_t jtag_version = 13;
  uint8_t swim_version = 7;
  uint16_t version_vid = 0x0483;
  uint16_t version_pid = 0x3744;
  uint16_t version_vid_after_dfu = 0x0483;
  uint16_t version_pid_after_dfu = 0x3744;

  // USB set-up.
  int32_t start_configuration = 1;          // 0: the device starts unconfigured
  std::string serial = EMU_DEFAULT_SERIAL;  // the USB serial-number string (string index 3)
  std::string kernel_driver;             // non-empty: this driver ("usb-storage") holds interface 0
                                         // until the host disconnects it
  bool detach_fails = false;             // disconnecting the kernel driver fails (EPERM)
  bool set_configuration_fails = false;  // set-configuration fails (EIO)
  bool configuration_unreadable = false;  // sysfs bConfigurationValue holds no number
  bool claim_fails = false;               // claiming interface 0 fails (EIO)

  std::vector<emu_fault> faults;
};

// One CBW as received, raw and decoded.
struct emu_cbw {
  std::array<uint8_t, 31> raw = {};
  uint32_t size = 0;   // bytes received (31 for a valid CBW)
  bool valid = false;  // signature "USBC", 31 bytes, LUN 0, block length 1 to 16
  uint32_t signature = 0;
  uint32_t tag = 0;
  uint32_t length = 0;  // dCBWDataTransferLength
  uint8_t flags = 0;
  uint8_t lun = 0;
  uint8_t cb_length = 0;
  std::array<uint8_t, 16> cb = {};
};

enum emu_event_kind : int32_t {
  EMU_EVENT_CBW = 0,       // a CBW (also an invalid one, which the device answers by stalling)
  EMU_EVENT_DATA_OUT = 1,  // one data-out URB's payload
  EMU_EVENT_FAULT = 2,     // a fault the device applied
  EMU_EVENT_USB = 3,       // a USB request: clear-halt, kernel-driver disconnect,
                           // set-configuration, claim, release, a discarded (timed-out) URB
};

struct emu_event {
  emu_event_kind kind = EMU_EVENT_CBW;
  int32_t command = 0;        // number of the command (CBW) it belongs to, from 1; 0 before
  emu_cbw cbw;                // EMU_EVENT_CBW
  std::vector<uint8_t> data;  // EMU_EVENT_DATA_OUT
  std::string text;           // EMU_EVENT_FAULT and EMU_EVENT_USB: what happened
};

struct emu_record {
  std::vector<emu_event> events;
};

struct emu_session;

// Starts the emulated adapter in this process. Also sets the calling thread's timer slack
// to 1 ns (the preload sleeps after every emulated ioctl). Returns null, after logging why,
// when the testbed cannot be set up. One session at a time.
[[nodiscard]] emu_session *emu_start(const emu_scenario &scenario);
// Starts several adapters on one testbed: adapter K (from 1) of `adapters` is alone on bus K
// (/dev/bus/usb/00K/001) with its own target, firmware, faults and wire record. Their serial
// numbers are the scenarios' (give each its own to tell them apart). With a `pcap_path`, every
// USB transfer of the session goes into that file in the usbmon capture format (pcap.h). Null,
// after logging why, when `adapters` is empty or the testbed or the file cannot be set up.
[[nodiscard]] emu_session *emu_start_bus(const std::vector<emu_scenario> &adapters,
                                         const std::string &pcap_path = "");
// Stops the devices and removes the testbed. A null session is ignored.
void emu_stop(emu_session *session);
// The number of adapters of a session.
size_t emu_adapter_count(const emu_session *session);

// Writes the flash images and the dumps of every adapter's scenario, and flushes the capture.
// Returns 0, or -1 after logging what could not be written.
[[nodiscard]] int32_t emu_save(emu_session *session);

// Copies of what the device saw and holds, safe to take while the host is talking to it; of
// the first adapter, or (emu_get_record_of) of the adapter at index `adapter` (from 0).
emu_record emu_get_record(emu_session *session);
emu_record emu_get_record_of(emu_session *session, size_t adapter);
emu_target emu_get_target(emu_session *session);
void emu_set_target(emu_session *session, const emu_target &target);
int32_t emu_get_mode(emu_session *session);

// Runs argv (argv[0] looked up in PATH) as a child with the preload appended to LD_PRELOAD
// and serves it until it ends. Returns its exit status, 128+signal when it was killed, or -1
// when it could not be started. Fills *record when record is not null.
[[nodiscard]] int32_t emu_run(const emu_scenario &scenario, char *const argv[], emu_record *record);
// The same with several adapters and a capture file (see emu_start_bus); fills records[i]
// with adapter i's record when records is not null.
[[nodiscard]] int32_t emu_run_bus(const std::vector<emu_scenario> &adapters, char *const argv[],
                                  std::vector<emu_record> *records,
                                  const std::string &pcap_path = "");

// The record as text, one line per event (the format of corvek-emulate --trace):
//   CBW <n> tag=<hex> len=<dec> flags=<hex> lun=<dec> cblen=<dec> cb=<cblen bytes in hex>
//   BADCBW <n> size=<dec> raw=<bytes in hex>
//   OUT <n> len=<dec> data=<bytes in hex>
//   FAULT <n> <text>
//   USB <n> <text>
std::string emu_format_record(const emu_record &record);
// The CBWs of a record in order.
std::vector<emu_cbw> emu_record_cbws(const emu_record &record);

// When the preload is not active: appends it to LD_PRELOAD, adds verify_asan_link_order=0 to
// ASAN_OPTIONS and re-executes this program with argv. Returns when the preload is already
// active, or when the re-execution failed (logged).
void emu_reexec_with_preload(char *const argv[]);
