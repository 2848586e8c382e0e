// SPDX-License-Identifier: MIT
// The Bulk-Only transport against the emulated adapter: every failure it detects with its
// message, the stall rule, the tags, and the two debug printers.
#include <chrono>

#include "adapter_fixture.h"

namespace {

// F2 01: the adapter's status, two reply bytes. Every transport case runs it.
int32_t run_status(corvek *sl) { return sl->backend->corvek_status(sl); }

struct failure_case {
  const char *name;
  std::initializer_list<const char *> faults;  // as --fault takes them
  int32_t result;
  std::vector<std::string> problems;  // WARN and ERROR lines of sg.cpp, in order
};

const std::string NOT_PASSED_1 = "WARN " SG_LOG_TAG ": receiving status not passed :(: 01";
const std::string STATUS_FAILED = "WARN " SG_LOG_TAG ": receiving status failed: -1";
// F2 fails with status 1; REQUEST SENSE (03) then reports the failure.
#define FAILED_F2 "csw-status,op=f2"

const failure_case FAILURE_CASES[] = {
    // A CBW that never goes out: the exchange still runs its later stages, which fail on
    // their own; nothing waits longer than the attempts allow.
    {"cbw_not_sent",
     {"stall,stage=cbw,count=3"},
     -1,
     {"WARN " SG_LOG_TAG ": sending failed: -9", "WARN " SG_LOG_TAG ": Receiving failed: -7"}},
    {"data_in_stalls",
     {"stall,stage=data,count=3"},
     -1,
     {"WARN " SG_LOG_TAG ": Receiving failed: -9"}},
    {"data_in_short",
     {"short,len=1"},
     -1,
     {"WARN " SG_LOG_TAG ": received unexpected amount: 1 != 2"}},
    // Outside input: more than was asked for. libusb reports an overflow, a failed stage.
    {"data_in_overflow", {"overflow,count=62"}, -1, {"WARN " SG_LOG_TAG ": Receiving failed: -8"}},
    {"csw_stalls",
     {"stall,stage=csw,count=3"},
     -1,
     {"WARN " SG_LOG_TAG ": get_usb_mass_storage_status: receiving failed: -9", STATUS_FAILED}},
    {"csw_short",
     {"short,stage=csw,len=12"},
     -1,
     {"WARN " SG_LOG_TAG ": get_usb_mass_storage_status: received unexpected amount: 12",
      STATUS_FAILED}},
    {"csw_signature",
     {"csw-signature"},
     -1,
     {"WARN " SG_LOG_TAG ": status signature was invalid: 0x58425355", STATUS_FAILED}},
    {"csw_status_2",
     {FAILED_F2 ",status=2"},
     0,
     {"WARN " SG_LOG_TAG ": receiving status not passed :(: 02"}},
    {"csw_status_1", {FAILED_F2}, -1, {NOT_PASSED_1, "WARN " SG_LOG_TAG ": Sense KCQ: 04 44 00"}},
    // The bits above the key in sense byte 2 (filemark, EOM, ILI) are no part of the key.
    {"sense_key_of_a_full_byte",
     {FAILED_F2 ",sense=5/24/0,sense-byte2=e5"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": Sense KCQ: 05 24 00"}},
    {"csw_tag", {"csw-tag"}, 0, {"WARN " SG_LOG_TAG ": received tag 6 but expected 5"}},
    {"sense_not_received",
     {FAILED_F2, "stall,stage=data,op=03,count=3"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": receiving sense failed: -9"}},
    // The eight bytes that arrive hold the key; ASC and ASCQ read as zero.
    {"sense_short",
     {FAILED_F2, "short,op=03,len=8"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": received unexpected amount of sense: 8 != 18",
      "WARN " SG_LOG_TAG ": Sense KCQ: 04 00 00"}},
    {"sense_status_1",
     {FAILED_F2 ",sense-fails"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": receiving sense failed with status: 01"}},
    {"sense_csw_unreadable",
     {FAILED_F2, "csw-signature,op=03"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": status signature was invalid: 0x58425355",
      "WARN " SG_LOG_TAG ": receiving sense failed with status: ffffffff"}},
    {"no_sense_data",
     {FAILED_F2 ",code=72"},
     -1,
     {NOT_PASSED_1, "WARN " SG_LOG_TAG ": No sense data"}},
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class transport_failure : public adapter_test, public testing::WithParamInterface<failure_case> {};

TEST_P(transport_failure, LogsAndReturns) {
  const failure_case &c = GetParam();
  emu_scenario scenario;
  for (const char *text : c.faults) scenario.faults.push_back(fault_of(text));
  ASSERT_NO_FATAL_FAILURE(start(scenario));
  cbw_tag = 5;
  memset(sl_->data_buf, 0xEE, 16);

  stderr_capture capture;
  EXPECT_EQ(run_status(sl_), c.result);
  EXPECT_EQ(sg_problems(capture.text()), c.problems);
  EXPECT_EQ(sl_->data_len, 2);
  EXPECT_EQ(sl_->data_buf[2], 0xEE) << "a byte past the reply was written";
}

INSTANTIATE_TEST_SUITE_P(table, transport_failure, testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

using transport_test = adapter_test;

// A CSW that never comes: one attempt of the USB time-out (not retried), then -7. These tests
// link a transport built with a short time-out.
TEST_F(transport_test, SilentDeviceTimesOutOnce) {
  ASSERT_NO_FATAL_FAILURE(start(with_faults({"no-answer,stage=csw"})));

  stderr_capture capture;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run_status(sl_), -1);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(sg_problems(capture.text()),
            (std::vector<std::string>{"WARN " SG_LOG_TAG
                                      ": get_usb_mass_storage_status: receiving failed: -7",
                                      STATUS_FAILED}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(CORVEK_USB_TIMEOUT_MS));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2 * CORVEK_USB_TIMEOUT_MS + 1000));
}

// Stall rule: up to three attempts, the halt cleared after each stall.
struct stall_case {
  const char *name;
  const char *fault;
  int32_t stalls;
  const char *endpoint;  // as the record names the cleared endpoint
  int32_t result;
};

const stall_case STALL_CASES[] = {
    {"csw_three_times", "stall,stage=csw,count=3", 3, "0x81", -1},
    {"csw_once", "stall,stage=csw", 1, "0x81", 0},
    {"csw_twice", "stall,stage=csw,count=2", 2, "0x81", 0},
    {"cbw_once", "stall,stage=cbw", 1, "0x02", 0},
    {"data_in_once", "stall,stage=data", 1, "0x81", 0},
};

void PrintTo(const stall_case &c, std::ostream *os) { *os << c.name; }

class stall_rule : public adapter_test, public testing::WithParamInterface<stall_case> {};

TEST_P(stall_rule, ClearsHaltAfterEachStall) {
  const stall_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(with_faults({c.fault})));

  stderr_capture capture;
  EXPECT_EQ(run_status(sl_), c.result);
  const std::string text = capture.text();
  const auto clears = usb_events(record(), "clear-halt");
  EXPECT_EQ(clears.size(), static_cast<size_t>(c.stalls));
  for (const std::string &clear : clears) EXPECT_NE(clear.find(c.endpoint), std::string::npos);
  if (c.result == 0) {
    EXPECT_TRUE(sg_problems(text).empty()) << text;
    EXPECT_EQ(sl_->data_buf[0], 0x80);
  }
}

INSTANTIATE_TEST_SUITE_P(table, stall_rule, testing::ValuesIn(STALL_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Tags: the first CBW carries 1, a REQUEST SENSE takes one of its own, 0 is skipped.
TEST_F(transport_test, FirstTagIsOneAndSenseTakesItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start(with_faults({"csw-status,op=f2,nth=1"})));
  cbw_tag = 0;

  EXPECT_EQ(run_status(sl_), -1);
  EXPECT_EQ(run_status(sl_), 0);

  const auto sent = cbws();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].tag, 1u);
  EXPECT_EQ(sent[1].tag, 2u);
  EXPECT_EQ(describe(sent[1]),
            describe(expected_cbw{{0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 18, 0x80}));
  EXPECT_EQ(sent[2].tag, 3u);
  EXPECT_EQ(cbw_tag, 4u);
}

TEST_F(transport_test, TagAfterFfffffffIsOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  cbw_tag = 0xFFFFFFFF;

  stderr_capture capture;
  EXPECT_EQ(run_status(sl_), 0);
  EXPECT_EQ(run_status(sl_), 0);
  EXPECT_TRUE(sg_problems(capture.text()).empty());

  const auto sent = cbws();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].tag, 0xFFFFFFFFu);
  EXPECT_EQ(sent[1].tag, 1u);
}

// The CBW as it goes out for an adapter command: signature, tag, length, flags 0x80, LUN 0,
// block length 10, the block, zero padding.
TEST_F(transport_test, CbwLayout) {
  ASSERT_NO_FATAL_FAILURE(start());
  cbw_tag = 0x11223344;
  ASSERT_EQ(run_status(sl_), 0);

  const auto sent = cbws();
  ASSERT_EQ(sent.size(), 1u);
  const std::array<uint8_t, 31> raw = {0x55, 0x53, 0x42, 0x43, 0x44, 0x33, 0x22, 0x11,
                                       0x02, 0x00, 0x00, 0x00, 0x80, 0x00, 0x0A, 0xF2,
                                       0x01, 0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(sent[0].raw, raw);
  EXPECT_TRUE(sent[0].valid);
}

// A device that has more to say than the CBW allows keeps to the CBW's length (and reports
// a phase error): the bytes past data_len stay as they were.
TEST_F(transport_test, ReplyLongerThanDataLenStaysWithinIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  corvek_sg *sg = static_cast<corvek_sg *>(sl_->backend_data);
  memset(sl_->data_buf, 0xEE, 16);
  memset(sg->cdb, 0, sizeof sg->cdb);
  sg->cdb[0] = 0xF1;  // the version reply has six bytes
  sl_->data_len = 1;

  stderr_capture capture;
  EXPECT_EQ(sg_exchange(sl_), 0);
  EXPECT_EQ(sg_problems(capture.text()),
            (std::vector<std::string>{"WARN " SG_LOG_TAG ": receiving status not passed :(: 02"}));
  EXPECT_NE(sl_->data_buf[0], 0xEE);
  EXPECT_EQ(sl_->data_buf[1], 0xEE);
}

// A data_len beyond data_buf is refused before anything is sent.
TEST_F(transport_test, DataLenBeyondBufferIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  stderr_capture capture;
  for (int32_t len : {static_cast<int32_t>(CORVEK_DATA_BUF_SIZE) + 1, -1}) {
    sl_->data_len = len;
    EXPECT_EQ(sg_exchange(sl_), -1) << len;
  }
  EXPECT_EQ(sg_problems(capture.text()).size(), 2u);
  EXPECT_TRUE(cbws().empty());
}

// print_reply_byte names the reply byte; with no reply data it prints nothing at all.
TEST(print_reply_byte, NamesTheReplyByte) {
  struct row {
    int32_t data_len;
    uint8_t byte;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {2, 0x80, {"DEBUG " SG_LOG_TAG ":   run core: ok"}},
      {2, 0x81, {"DEBUG " SG_LOG_TAG ":   run core: false"}},
      {2, 0x00, {"DEBUG " SG_LOG_TAG ":   run core: unknown"}},
      {0, 0x80, {}},
  };
  auto *sl = static_cast<corvek *>(calloc(1, sizeof(corvek)));
  sl->verbose = 99;
  for (const row &r : rows) {
    sl->data_len = r.data_len;
    sl->data_buf[0] = r.byte;
    sl->data_buf[1] = 0x00;
    stderr_capture capture;
    print_reply_byte(sl, "run core");
    const std::string text = capture.text();
    EXPECT_EQ(lines_with(text, SG_LOG_TAG ": "), r.lines) << text;
    if (r.data_len == 0) {
      EXPECT_EQ(text, "");
    }
  }
  free(sl);
}

TEST(dump_command_block, PrintsEachByteWithPrefixExceptZero) {
  const uint8_t cdb[] = {0xF2, 0x07, 0x00, 0xED, 0x00, 0xE0, 0x04, 0x00, 0x00, 0x00};
  const uint8_t sixteen[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  stderr_capture capture;
  dump_command_block(cdb, sizeof cdb);
  dump_command_block(sixteen, sizeof sixteen);
  EXPECT_EQ(
      lines_with(capture.text(), SG_LOG_TAG ": "),
      (std::vector<std::string>{
          "DEBUG " SG_LOG_TAG ": Sending CDB [ 0xf2 0x7 00 0xed 00 0xe0 0x4 00 00 00]",
          "DEBUG " SG_LOG_TAG ": Sending CDB [ 0xff 0xff 0xff 0xff 0xff 0xff 0xff 0xff 0xff 0xff "
          "0xff 0xff 0xff 0xff 0xff 0xff]"}));
}

}  // namespace
