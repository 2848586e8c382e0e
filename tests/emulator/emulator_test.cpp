// SPDX-License-Identifier: MIT
// The emulated adapter through the real libusb in this process, with bare libusb calls.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator.h"
#include "option_parser.h"

namespace {

// A scenario with one fault, given in the text form that --fault takes.
emu_scenario with_fault(const char *text) {
  // A text that does not parse is reported but does not stop the test: the function returns a
  // value, and googletest's ASSERT macros work only in functions that return void.
  emu_scenario scenario;
  emu_fault fault;
  EXPECT_EQ(emu_parse_fault(text, &fault), 0) << text;
  scenario.faults.push_back(fault);
  return scenario;
}

using bytes = std::vector<uint8_t>;

constexpr unsigned TIMEOUT_MS = 3000;
constexpr unsigned SILENT_WAIT_MS = 500;
// The top bit of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 towards the device.
constexpr uint8_t EP_IN = 0x81;
constexpr uint8_t EP_OUT = 0x02;

// Each cast keeps the low eight bits of the shifted value: 0x2ba01477 becomes 77 14 a0 2b.
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

uint32_t get_le32(const bytes &b, size_t at) {
  // The top byte is widened before the shift, because a byte of 0x80 or more shifted by 24 does
  // not fit an int. There is no length check: b must hold four bytes from at on.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// The result is 31 bytes: the signature, tag and length with 4 each, then flags, LUN and cb_length
// with 1 each, and a 16-byte command block. cb_length is sent as given and not derived from cb, so
// the two can differ.
bytes make_cbw(uint32_t tag, uint32_t length, uint8_t flags, const bytes &cb, uint8_t cb_length) {
  bytes cbw = {'U', 'S', 'B', 'C'};
  for (uint32_t v : {tag, length}) {
    const bytes b = le32(v);
    cbw.insert(cbw.end(), b.begin(), b.end());
  }
  cbw.insert(cbw.end(), {flags, 0, cb_length});
  bytes block = cb;
  // Pads a short command with zeros; the block has its full 16 bytes whatever cb_length says.
  block.resize(16, 0);
  cbw.insert(cbw.end(), block.begin(), block.end());
  return cbw;
}

// The CSW the adapter should send: signature, tag, residue, status.
bytes make_csw(uint32_t tag, uint32_t residue, uint8_t status) {
  // 4 + 4 + 4 + 1 = 13 bytes, the length that the tests ask for whenever they read a CSW.
  bytes csw = {'U', 'S', 'B', 'S'};
  for (uint32_t v : {tag, residue}) {
    const bytes b = le32(v);
    csw.insert(csw.end(), b.begin(), b.end());
  }
  csw.push_back(status);
  return csw;
}

// User and system time of the whole process, so work done by threads of the emulator or libusb
// counts as well. Only the difference between two calls has a meaning.
double cpu_seconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A test starts a session with a scenario, talks to it through handle_ and then looks at the
// record or the target that the session keeps. The transfer helpers return libusb's own codes, so
// a test can expect a failure as easily as a success.
class emulated_adapter : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // The order is that of start reversed: the handle before its context, and both before the
  // session that provides the device. The pointers are cleared because some tests call this after
  // each row and TearDown calls it again; emu_stop is then given a null session.
  void stop() {
    if (handle_ != nullptr) libusb_close(handle_);
    if (ctx_ != nullptr) libusb_exit(ctx_);
    emu_stop(session_);
    handle_ = nullptr;
    ctx_ = nullptr;
    session_ = nullptr;
  }

  // Starts the device and opens it with libusb (handle_ stays null when it is not found).
  void start(const emu_scenario &scenario = {}) {
    // The device has to exist before libusb looks for it, so the session comes first.
    session_ = emu_start(scenario);
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = libusb_open_device_with_vid_pid(ctx_, 0x0483, 0x3744);
  }

  void start_claimed(const emu_scenario &scenario = {}) {
    start(scenario);
    // This also catches a start that failed earlier: an ASSERT inside start leaves only that
    // function, with handle_ still null.
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }

  int out(const bytes &data) {
    int n = 0;
    // libusb takes a pointer to non-const bytes even for an OUT transfer, hence the copy. The
    // count in n is dropped; the caller gets just the result code.
    bytes copy = data;
    return libusb_bulk_transfer(handle_, EP_OUT, copy.data(), int(copy.size()), &n, TIMEOUT_MS);
  }

  // Reads up to len bytes; *got holds what arrived.
  int in(int len, bytes *got, unsigned timeout_ms = TIMEOUT_MS) {
    got->assign(size_t(len), 0);
    int n = 0;
    const int r = libusb_bulk_transfer(handle_, EP_IN, got->data(), len, &n, timeout_ms);
    // Cuts the buffer to what came, so a short stage shows in the vector's size and a transfer
    // without data leaves it empty, also when it failed.
    got->resize(size_t(n));
    return r;
  }

  int send_cbw(uint32_t tag, uint32_t length, const bytes &cb, uint8_t flags = 0x80,
               uint8_t cb_length = 10) {
    return out(make_cbw(tag, length, flags, cb, cb_length));
  }

  // One adapter command with a data-in stage of len bytes; returns the data, fills *csw.
  bytes command(uint32_t tag, const bytes &cb, uint32_t len, bytes *csw) {
    // The three stages in the order the device expects: CBW, data if there is any, CSW. The CSW is
    // handed back unchecked, since many callers want a status other than 0. Each transfer must
    // succeed, so tests of stalls and timeouts call send_cbw and in themselves.
    bytes data;
    EXPECT_EQ(send_cbw(tag, len, cb), 0);
    // With length 0 there is no data stage, and a read here would take the CSW in its place.
    if (len > 0) {
      EXPECT_EQ(in(int(len), &data), 0);
    }
    EXPECT_EQ(in(13, csw), 0);
    return data;
  }

  bytes request_sense(uint32_t tag) {
    bytes sense, csw;
    // 18 is given twice: as the CBW's data length and, in byte 4 of the command, as REQUEST
    // SENSE's allocation length. This is a SCSI command, sent with a cb_length of 16 instead of
    // the default 10.
    EXPECT_EQ(send_cbw(tag, 18, {0x03, 0, 0, 0, 18}, 0x80, 16), 0);
    EXPECT_EQ(in(18, &sense), 0);
    EXPECT_EQ(in(13, &csw), 0);
    // The request itself has to succeed, so a test in which it should fail cannot use this helper.
    EXPECT_EQ(csw, make_csw(tag, 0, 0));
    return sense;
  }

  std::string trace() { return emu_format_record(emu_get_record(session_)); }

  emu_session *session_ = nullptr;
  libusb_context *ctx_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
};

TEST_F(emulated_adapter, EnumeratesAsMassStorageAdapterAndCanBeClaimed) {
  start();
  ASSERT_NE(handle_, nullptr);
  libusb_device_descriptor device = {};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &device), 0);
  EXPECT_EQ(device.idVendor, 0x0483);
  EXPECT_EQ(device.idProduct, 0x3744);

  libusb_config_descriptor *config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &config), 0);
  EXPECT_EQ(config->bConfigurationValue, 1);
  ASSERT_EQ(config->bNumInterfaces, 1);
  const libusb_interface_descriptor &intf = config->interface[0].altsetting[0];
  // Class 8, subclass 6 and protocol 0x50 stand for mass storage, SCSI commands and Bulk-Only
  // transport. The endpoint checks below confirm the two addresses that the other tests use.
  EXPECT_EQ(intf.bInterfaceClass, 8);
  EXPECT_EQ(intf.bInterfaceSubClass, 6);
  EXPECT_EQ(intf.bInterfaceProtocol, 0x50);
  ASSERT_EQ(intf.bNumEndpoints, 2);
  EXPECT_EQ(intf.endpoint[0].bEndpointAddress, EP_IN);
  EXPECT_EQ(intf.endpoint[1].bEndpointAddress, EP_OUT);
  libusb_free_config_descriptor(config);

  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
  // Starts at a value that is not a configuration, so a call that succeeds without storing
  // anything would be noticed.
  int value = -1;
  EXPECT_EQ(libusb_get_configuration(handle_, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
  // The record has the claim alone: reading descriptors, the configuration and the driver's state
  // leaves no line.
  EXPECT_EQ(trace(), "USB 0 claim if=0\n");
}

TEST_F(emulated_adapter, NoDeviceLeavesTheBusEmpty) {
  emu_scenario scenario;
  scenario.device_present = false;
  // The session and libusb must still start without errors; only the search for the device comes
  // back empty.
  start(scenario);
  EXPECT_EQ(handle_, nullptr);
}

TEST_F(emulated_adapter, CommandRoundTripIsRecorded) {
  emu_scenario scenario;
  scenario.target.dp_id = 0x2ba01477;
  start_claimed(scenario);
  bytes csw;
  EXPECT_EQ(command(7, {0xF2, 0x22}, 4, &csw), le32(0x2ba01477));
  EXPECT_EQ(csw, make_csw(7, 0, 0));

  const std::vector<emu_cbw> cbws = emu_record_cbws(emu_get_record(session_));
  ASSERT_EQ(cbws.size(), 1u);
  // The raw bytes are compared first, as they were sent; the fields below then show how the
  // emulator took them apart.
  const bytes sent = make_cbw(7, 4, 0x80, {0xF2, 0x22}, 10);
  EXPECT_EQ(bytes(cbws[0].raw.begin(), cbws[0].raw.end()), sent);
  EXPECT_TRUE(cbws[0].valid);
  EXPECT_EQ(cbws[0].tag, 7u);
  EXPECT_EQ(cbws[0].length, 4u);
  EXPECT_EQ(cbws[0].flags, 0x80);
  EXPECT_EQ(cbws[0].cb_length, 10);
  EXPECT_EQ(cbws[0].cb[0], 0xF2);
  EXPECT_EQ(cbws[0].cb[1], 0x22);
  // The trace prints as many bytes of the command block as cblen says, 10 here, and not the 16
  // that were sent.
  EXPECT_EQ(
      trace(),
      "USB 0 claim if=0\n"
      "CBW 1 tag=0x00000007 len=4 flags=0x80 lun=0 cblen=10 cb=f2 22 00 00 00 00 00 00 00 00\n");
}

// The data stage follows the host's length against the reply's: a shorter reply ends the
// stage early with the difference as residue; a longer one is cut and reported as a phase
// error; no data stage for a command that has one is a phase error too.
TEST_F(emulated_adapter, DataStageLengthAgainstReplyLength) {
  struct row {
    bytes cb;
    uint32_t host_length;
    bytes data;
    uint32_t residue;
    uint8_t status;
  };
  // Row by row: 4 bytes for a host that wants 8 leave a residue of 4 with status 0. Six bytes for
  // a host that wants 2 are cut to 2, with status 2, the phase error. F5 has a reply but gets no
  // data stage, so status 2 again. F2 20 A3 has no reply, so length 0 is right.
  const std::vector<row> rows = {
      {{0xF2, 0x22}, 8, le32(0x1ba01477), 4, 0},
      {{0xF1}, 2, {0x13, 0x47}, 0, 2},
      {{0xF5}, 0, {}, 0, 2},
      {{0xF2, 0x20, 0xA3}, 0, {}, 0, 0},
  };
  // One session serves all the rows, which also shows that a phase error does not keep the device
  // from taking the next command.
  start_claimed();
  uint32_t tag = 1;
  for (const row &r : rows) {
    bytes csw;
    EXPECT_EQ(command(tag, r.cb, r.host_length, &csw), r.data) << "tag " << tag;
    EXPECT_EQ(csw, make_csw(tag, r.residue, r.status)) << "tag " << tag;
    ++tag;
  }
}

TEST_F(emulated_adapter, VersionReplyLayoutAndIdentityAroundDfuExit) {
  emu_scenario scenario;
  scenario.start_mode = EMU_MODE_DFU;
  scenario.adapter_version = 2;
  scenario.jtag_version = 15;
  scenario.swim_version = 0;
  scenario.version_vid_after_dfu = 0x1234;
  scenario.version_pid_after_dfu = 0x5678;
  start_claimed(scenario);
  bytes csw;
  EXPECT_EQ(command(1, {0xF5}, 2, &csw), (bytes{0, 0}));
  // The version word is 2 << 12 | 15 << 6 | 0 = 0x23C0 and goes out high byte first; the ids go
  // out low byte first. The device is still in DFU mode, so the ids are the usual 0x0483 and
  // 0x3744.
  EXPECT_EQ(command(2, {0xF1}, 6, &csw), (bytes{0x23, 0xC0, 0x83, 0x04, 0x44, 0x37}));
  EXPECT_EQ(command(3, {0xF3, 0x07}, 0, &csw), bytes{});
  EXPECT_EQ(csw, make_csw(3, 0, 0));
  // F3 07 has left DFU mode, so the first byte of the mode reply goes from 0 to 1, and the next
  // version reply carries the ids set for after the exit.
  EXPECT_EQ(command(4, {0xF5}, 2, &csw), (bytes{1, 0}));
  EXPECT_EQ(command(5, {0xF1}, 6, &csw), (bytes{0x23, 0xC0, 0x34, 0x12, 0x78, 0x56}));
  EXPECT_EQ(command(6, {0xF2, 0x20, 0xA3}, 0, &csw), bytes{});
  EXPECT_EQ(emu_get_mode(session_), EMU_MODE_DEBUG);
}

// A failed command answers status 1; REQUEST SENSE then reports why, once.
TEST_F(emulated_adapter, RequestSenseReportsTheLastFailureOnce) {
  struct row {
    const char *what;
    bytes cb;
    uint32_t length;
    uint8_t response_code;
    emu_sense sense;
  };
  // The third row's command holds 0x20001000, low byte first, the address made unreadable below.
  // The last row fails through the fault alone: its sense values come from the fault's text, where
  // b/47/01 is hexadecimal.
  const std::vector<row> rows = {
      {"unknown command", {0xF2, 0x7F}, 0, 0x70, EMU_SENSE_INVALID_COMMAND},
      {"register index 21", {0xF2, 0x05, 21}, 4, 0x70, EMU_SENSE_INVALID_FIELD},
      {"unreadable address",
       {0xF2, 0x36, 0x00, 0x10, 0x00, 0x20},
       8,
       0x70,
       EMU_SENSE_TARGET_FAILURE},
      {"csw-status fault", {0xF2, 0x01}, 2, 0x72, {0x0B, 0x47, 0x01}},
  };
  emu_scenario scenario = with_fault("csw-status,op=f2.01,sense=b/47/01,code=72");
  scenario.target.unreadable.insert(0x20001000);
  start_claimed(scenario);

  uint32_t tag = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    bytes csw;
    // A failing command still goes through its data stage, as the checks inside command require.
    // The failure shows only in the CSW, with status 1 and residue 0.
    command(tag, r.cb, r.length, &csw);
    EXPECT_EQ(csw, make_csw(tag, 0, 1));
    const bytes sense = request_sense(tag + 1);
    ASSERT_EQ(sense.size(), 18u);
    // The key is in the low half of byte 2, and the two additional codes are in bytes 12 and 13.
    // The places stay the same when the fault changes the response code to 0x72.
    EXPECT_EQ(sense[0], r.response_code);
    EXPECT_EQ(sense[2] & 0x0F, r.sense.key);
    EXPECT_EQ(sense[12], r.sense.asc);
    EXPECT_EQ(sense[13], r.sense.ascq);
    // The first request has used the sense up: the second one reports no error, and its response
    // code is back at 0x70 after the row with 0x72.
    const bytes again = request_sense(tag + 2);
    EXPECT_EQ(again[0], 0x70);
    EXPECT_EQ(again[2], 0);
    EXPECT_EQ(again[12], 0);
    // Each row sends three commands, the failing one and two requests, and each needs a tag of its
    // own.
    tag += 3;
  }
}

TEST_F(emulated_adapter, FailingSenseExchange) {
  // op=f2 without a second byte matches F2 commands in general, so it hits F2 01. With sense-fails
  // the REQUEST SENSE after it still delivers its 18 bytes, but its own CSW has status 1.
  start_claimed(with_fault("csw-status,op=f2,sense-fails"));
  bytes csw, sense;
  command(1, {0xF2, 0x01}, 2, &csw);
  EXPECT_EQ(csw, make_csw(1, 0, 1));
  EXPECT_EQ(send_cbw(2, 18, {0x03, 0, 0, 0, 18}, 0x80, 16), 0);
  EXPECT_EQ(in(18, &sense), 0);
  EXPECT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(2, 0, 1));
}

// A memory write: a CBW announcing no data (flags 0x00), then the payload as a data-out
// stage of the block's count, then the CSW.
TEST_F(emulated_adapter, MemoryWriteTakesItsDataOutStage) {
  start_claimed();
  const bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  // The block holds the address 0x20000000 and the count 8, both low byte first. The device must
  // take the length of the data-out stage from that count, since the CBW's own length is 0.
  ASSERT_EQ(send_cbw(1, 0, {0xF2, 0x08, 0x00, 0x00, 0x00, 0x20, 8, 0}, 0x00), 0);
  ASSERT_EQ(out(payload), 0);
  bytes csw;
  ASSERT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(1, 0, 0));
  // An 8-bit write of two bytes into the second word.
  ASSERT_EQ(send_cbw(2, 0, {0xF2, 0x0D, 0x05, 0x00, 0x00, 0x20, 2, 0}, 0x00), 0);
  ASSERT_EQ(out({0xAA, 0xBB}), 0);
  ASSERT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(2, 0, 0));

  emu_target target = emu_get_target(session_);
  EXPECT_EQ(target.memory[0x20000000], 0x04030201u);
  // The target keeps memory as words, with the byte at the lowest address in the lowest bits: 1,
  // 2, 3, 4 give 0x04030201. The second write starts at 0x20000005 and replaces the two middle
  // bytes of the next word, so 5 and 8 stay around AA and BB.
  EXPECT_EQ(target.memory[0x20000004], 0x08bbaa05u);
  EXPECT_EQ(command(3, {0xF2, 0x07, 0x00, 0x00, 0x00, 0x20, 8, 0}, 8, &csw),
            (bytes{1, 2, 3, 4, 5, 0xAA, 0xBB, 8}));

  std::vector<bytes> data_out;
  // Each data-out stage is one event with all its bytes, kept apart from the CBWs, so the two
  // writes give exactly two entries.
  for (const emu_event &event : emu_get_record(session_).events) {
    if (event.kind == EMU_EVENT_DATA_OUT) data_out.push_back(event.data);
  }
  EXPECT_EQ(data_out, (std::vector<bytes>{payload, {0xAA, 0xBB}}));
}

TEST_F(emulated_adapter, DebugRegisterAccessReachesTheTarget) {
  start_claimed();
  bytes csw;
  // Halt the core through DHCSR, then F2 01 reports it halted and F2 36 reads CPUID.
  EXPECT_EQ(command(1, {0xF2, 0x35, 0xF0, 0xED, 0x00, 0xE0, 0x03, 0x00, 0x5F, 0xA0}, 2, &csw),
            (bytes{0x80, 0}));
  // The first byte is 0x81 for a halted core and 0x80 for a running one. The write before it put
  // 0xA05F0003 into DHCSR: the key that the register demands in its upper half, and the
  // debug-enable and halt bits.
  EXPECT_EQ(command(2, {0xF2, 0x01}, 2, &csw), (bytes{0x81, 0}));
  const bytes reply = command(3, {0xF2, 0x36, 0x00, 0xED, 0x00, 0xE0}, 8, &csw);
  ASSERT_EQ(reply.size(), 8u);
  // The reply of F2 36 is two words: the status first, then the register's value.
  EXPECT_EQ(get_le32(reply, 0), 0x80u);
  EXPECT_EQ(get_le32(reply, 4), 0x411fc231u);
  // F2 09 sets the core running again, which the next F2 01 confirms with 0x80.
  EXPECT_EQ(command(4, {0xF2, 0x09}, 2, &csw), (bytes{0x80, 0}));
  EXPECT_EQ(command(5, {0xF2, 0x01}, 2, &csw), (bytes{0x80, 0}));
}

// The reset line: assert (byte 2 = 1), then release (0) resets the target.
TEST_F(emulated_adapter, ReleasingTheResetLineResetsTheTarget) {
  start_claimed();
  bytes csw;
  EXPECT_EQ(command(1, {0xF2, 0x3C, 0x01}, 3, &csw), (bytes{0x80, 0, 0}));
  // Asserting the line must not count as a reset yet. The target is fetched again after each
  // command to see its state at that moment.
  EXPECT_FALSE(emu_get_target(session_).reset_seen);
  EXPECT_EQ(command(2, {0xF2, 0x3C, 0x00}, 3, &csw), (bytes{0x80, 0, 0}));
  EXPECT_TRUE(emu_get_target(session_).reset_seen);
}

// The CSW of the 1st command stalls twice: each attempt fails with a pipe error until the
// host clears the halt; the third attempt gets the CSW.
TEST_F(emulated_adapter, StalledStageRecoversAfterClearHalt) {
  start_claimed(with_fault("stall,stage=csw,cmd=1,count=2"));
  bytes csw;
  ASSERT_EQ(send_cbw(1, 0, {0xF2, 0x20, 0xA3}), 0);
  // Three reads fail but only two faults are used up. The second read meets the endpoint still
  // halted by the first stall, so it adds no FAULT line to the trace; the third read, after the
  // clear, meets the second stall.
  EXPECT_EQ(in(13, &csw), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(in(13, &csw), LIBUSB_ERROR_PIPE) << "halted until cleared";
  EXPECT_EQ(libusb_clear_halt(handle_, EP_IN), 0);
  EXPECT_EQ(in(13, &csw), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_IN), 0);
  EXPECT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(1, 0, 0));
  EXPECT_EQ(
      trace(),
      "USB 0 claim if=0\n"
      "CBW 1 tag=0x00000001 len=0 flags=0x80 lun=0 cblen=10 cb=f2 20 a3 00 00 00 00 00 00 00\n"
      "FAULT 1 csw: stall (1 of 2)\n"
      "USB 1 clear-halt ep=0x81\n"
      "FAULT 1 csw: stall (2 of 2)\n"
      "USB 1 clear-halt ep=0x81\n");
}

TEST_F(emulated_adapter, StalledCbwIsTakenOnRetry) {
  start_claimed(with_fault("stall,stage=cbw,op=f1"));
  // The CBW is kept so that the retry sends the same bytes with the same tag.
  const bytes cbw = make_cbw(1, 6, 0x80, {0xF1}, 10);
  EXPECT_EQ(out(cbw), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_OUT), 0);
  EXPECT_EQ(out(cbw), 0);
  bytes data, csw;
  EXPECT_EQ(in(6, &data), 0);
  EXPECT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(1, 0, 0));
  // The attempt that stalled is not recorded as a command; the device has seen one CBW, the one it
  // accepted.
  EXPECT_EQ(emu_record_cbws(emu_get_record(session_)).size(), 1u);
}

// Faults that change the CSW, each on the 1st command (F2 21, no data stage).
TEST_F(emulated_adapter, CswFaults) {
  struct row {
    const char *fault;
    bytes csw;
  };
  const bytes good = make_csw(9, 0, 0);
  bytes bad_signature = good;
  bad_signature[3] = 'X';
  // The wrong tag is the right one plus one, so 9 becomes 10. A length of 12 cuts off the status
  // byte, and a short CSW without len= is an empty transfer, which libusb still reports as a
  // success.
  const std::vector<row> rows = {
      {"csw-signature,cmd=1", bad_signature},
      {"csw-tag,cmd=1", make_csw(10, 0, 0)},
      {"short,stage=csw,cmd=1,len=12", bytes(good.begin(), good.begin() + 12)},
      {"short,stage=csw,cmd=1", {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fault);
    start_claimed(with_fault(r.fault));
    bytes csw;
    ASSERT_EQ(send_cbw(9, 0, {0xF2, 0x21}), 0);
    EXPECT_EQ(in(13, &csw), 0);
    EXPECT_EQ(csw, r.csw);
    // Each row needs a new session, because the fault applies to the first command. Ending the old
    // one here keeps start from overwriting pointers still in use.
    stop();
  }
}

TEST_F(emulated_adapter, ShortDataStage) {
  start_claimed(with_fault("short,stage=data,op=f1,len=4"));
  bytes data, csw;
  ASSERT_EQ(send_cbw(1, 6, {0xF1}), 0);
  EXPECT_EQ(in(6, &data), 0);
  // Four of the six bytes come, and the CSW below accounts for the other two as residue.
  EXPECT_EQ(data, (bytes{0x13, 0x47, 0x83, 0x04}));
  EXPECT_EQ(in(13, &csw), 0);
  EXPECT_EQ(csw, make_csw(1, 2, 0));
}

// An invalid CBW stalls both pipes, and clearing the halts does not help until the host's
// Bulk-Only reset recovery.
TEST_F(emulated_adapter, InvalidCbwStallsUntilResetRecovery) {
  start_claimed();
  bytes cbw = make_cbw(1, 0, 0x80, {0xF2, 0x21}, 10);
  cbw.pop_back();  // 30 bytes
  // The transfer itself succeeds: the device finds the wrong length after it has taken the bytes,
  // so the stall appears from the next transfer on.
  EXPECT_EQ(out(cbw), 0);
  bytes csw;
  EXPECT_EQ(in(13, &csw), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_IN), 0);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_OUT), 0);
  EXPECT_EQ(send_cbw(2, 0, {0xF2, 0x21}), LIBUSB_ERROR_PIPE);

  // The Bulk-Only reset, a class request to the interface. It has to come before the two
  // clear-halts: the ones above, sent without it, left the device refusing commands.
  EXPECT_EQ(libusb_control_transfer(handle_, 0x21, 0xFF, 0, 0, nullptr, 0, TIMEOUT_MS), 0);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_IN), 0);
  EXPECT_EQ(libusb_clear_halt(handle_, EP_OUT), 0);
  command(3, {0xF2, 0x21}, 0, &csw);
  EXPECT_EQ(csw, make_csw(3, 0, 0));

  const std::vector<emu_cbw> cbws = emu_record_cbws(emu_get_record(session_));
  // The CBW with tag 2 met a stall and is not in the record, so there are two entries: the invalid
  // one with its 30 bytes, and the one sent after the recovery.
  ASSERT_EQ(cbws.size(), 2u);
  EXPECT_FALSE(cbws[0].valid);
  EXPECT_EQ(cbws[0].size, 30u);
  EXPECT_TRUE(cbws[1].valid);
}

TEST_F(emulated_adapter, UnconfiguredDeviceIsConfiguredByTheHost) {
  emu_scenario scenario;
  scenario.start_configuration = 0;
  start(scenario);
  ASSERT_NE(handle_, nullptr);
  int value = -1;
  EXPECT_EQ(libusb_get_configuration(handle_, &value), 0);
  EXPECT_EQ(value, 0);
  // Without a configuration there is no interface to claim, so the host has to set one first. Once
  // the interface is claimed, the configuration can no longer be set.
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_configuration(handle_, 1), 0);
  EXPECT_EQ(libusb_get_configuration(handle_, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
  EXPECT_EQ(libusb_set_configuration(handle_, 1), LIBUSB_ERROR_BUSY) << "interface claimed";
  // The claim that found no interface and the second set-configuration leave no line: the record
  // shows what took effect.
  EXPECT_EQ(trace(), "USB 0 set-configuration 1\nUSB 0 claim if=0\n");
}

TEST_F(emulated_adapter, KernelDriverHoldsTheInterfaceUntilDetached) {
  emu_scenario scenario;
  scenario.kernel_driver = "usb-storage";
  start(scenario);
  ASSERT_NE(handle_, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 1);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(handle_, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
  EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
  // The detach appears as a disconnect with the driver's name, and the claim refused before it is
  // not recorded.
  EXPECT_EQ(trace(), "USB 0 disconnect usb-storage\nUSB 0 claim if=0\n");
}

TEST_F(emulated_adapter, FailingUsbSetUp) {
  struct row {
    const char *what;
    void (*set)(emu_scenario &);
    int detach, set_configuration, claim;
  };
  // With no driver bound, a detach gives NOT_FOUND, as in the last two rows. When the detach
  // fails, the driver keeps the interface, so the calls after it are BUSY. A failed
  // set-configuration does not harm the claim, because the device starts out configured.
  const std::vector<row> rows = {
      {"detach", [](emu_scenario &s) { s.kernel_driver = "usb-storage", s.detach_fails = true; },
       LIBUSB_ERROR_OTHER, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY},
      {"set-configuration", [](emu_scenario &s) { s.set_configuration_fails = true; },
       LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_OTHER, 0},
      {"claim", [](emu_scenario &s) { s.claim_fails = true; }, LIBUSB_ERROR_NOT_FOUND, 0,
       LIBUSB_ERROR_OTHER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    emu_scenario scenario;
    r.set(scenario);
    start(scenario);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(libusb_detach_kernel_driver(handle_, 0), r.detach);
    EXPECT_EQ(libusb_set_configuration(handle_, 1), r.set_configuration);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), r.claim);
    stop();
  }
}

// A data stage that never comes: libusb times out (here after half a second, the host's own
// 3 s are not needed to show it) without the emulator or libusb burning CPU meanwhile, and
// the device has dropped the command for the next one.
TEST_F(emulated_adapter, NoAnswerTimesOutWithoutBusyWaiting) {
  start_claimed(with_fault("no-answer,stage=data,cmd=1"));
  bytes data, csw;
  ASSERT_EQ(send_cbw(1, 6, {0xF1}), 0);

  // Both clocks are read around the silent wait alone, so the work of setting up the session does
  // not count.
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_EQ(in(6, &data, SILENT_WAIT_MS), LIBUSB_ERROR_TIMEOUT);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  EXPECT_GE(wall, SILENT_WAIT_MS / 1000.0);
  // Over a wait of 0.5 s this allows 0.05 s of CPU time; a loop that polled without sleeping would
  // use about as much as the whole wait.
  EXPECT_LT(cpu, 0.1 * wall) << "cpu " << cpu << " s over " << wall << " s";

  // The fault was for the first command only, so a full reply here shows that the device no longer
  // waits in the old data stage.
  EXPECT_EQ(command(2, {0xF1}, 6, &csw).size(), 6u);
  EXPECT_EQ(csw, make_csw(2, 0, 0));
  const std::string t = trace();
  // The order tells how the recovery goes: the timeout makes libusb discard its transfer, and the
  // device then drops the command. Both lines carry the number 1, so they come before the second
  // CBW.
  EXPECT_NE(
      t.find("FAULT 1 data: no answer\nUSB 1 discard ep=0x81\nUSB 1 dropped in data-in stage\n"),
      std::string::npos)
      << t;
}

}  // namespace

int main(int argc, char **argv) {
  // This comes first because a preloaded library takes effect only when a program starts, and
  // because argv is still complete here: InitGoogleTest removes the options it knows, such as a
  // test filter, which the new start needs again.
  emu_reexec_with_preload(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
