// SPDX-License-Identifier: MIT
// The transport's safe rules against the emulated adapter: every failure that can leave the
// Bulk-Only stream out of step fails the command and is followed by the reset recovery and a
// version query carrying its own tag; a handle whose recovery did not pass sends nothing.
#include "adapter_fixture.h"

namespace {

class transport_recovery : public adapter_test {
 protected:
  void SetUp() override {
    adapter_test::SetUp();
    sg_transport_rules = SG_RULES_SAFE;
  }
  void TearDown() override {
    adapter_test::TearDown();
    sg_transport_rules = SG_RULES_SAFE;
  }
  bool out_of_step() const { return static_cast<corvek_sg *>(sl_->backend_data)->out_of_step; }

  // Writes `words` 32-bit words of `fill` to SRAM at 0x20000000 through the backend.
  int32_t write_sram(uint32_t fill, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) write_le32(sl_->data_buf + 4 * i, fill);
    return sl_->backend->corvek_write_mem32(sl_, 0x20000000, 4 * words);
  }
};

int32_t run_status(corvek *sl) { return sl->backend->corvek_status(sl); }

// The commands that followed the first Bulk-Only reset of the record: the CBWs' first two
// bytes, as "f1 00".
std::vector<std::string> commands_after_reset(const emu_record &record) {
  std::vector<std::string> after;
  bool reset = false;
  for (const emu_event &event : record.events) {
    if (event.kind == EMU_EVENT_USB && event.text == "bulk-only reset") reset = true;
    if (reset && event.kind == EMU_EVENT_CBW) {
      char text[8];
      snprintf(text, sizeof text, "%02x %02x", event.cbw.cb[0], event.cbw.cb[1]);
      after.emplace_back(text);
    }
  }
  return after;
}

struct desync_case {
  const char *name;
  const char *fault;
  bool write;  // the failing command is a memory write (data-out stage), else F2 01
  const char *cause;
};

const desync_case DESYNC_CASES[] = {
    {"cbw_not_sent", "stall,stage=cbw,op=f2.01,count=3", false, "command block not sent"},
    {"data_in_stalls", "stall,stage=data,op=f2.01,nth=1,count=3", false, "data stage failed"},
    {"data_in_overflow", "overflow,op=f2.01,nth=1,count=62", false, "data stage failed"},
    {"csw_stalls", "stall,stage=csw,op=f2.01,nth=1,count=3", false, "status not received"},
    {"csw_lost", "no-answer,stage=csw,op=f2.01,nth=1", false, "status not received"},
    {"csw_short", "short,stage=csw,op=f2.01,nth=1,len=12", false, "status not received"},
    {"csw_signature", "csw-signature,op=f2.01,nth=1", false, "status not received"},
    {"csw_tag", "csw-tag,op=f2.01,nth=1", false, "status of another command"},
    {"phase_error", "csw-status,op=f2.01,nth=1,status=2", false, "phase error"},
    {"sense_lost", "csw-status,op=f2.01,nth=1;stall,stage=data,op=03,nth=1,count=3", false,
     "sense not received"},
    // The data stage of a write that stalls more often than the stall rule tries: the
    // adapter still waits for the payload, and would take the next CBW as part of it.
    {"write_data_stalls", "stall,stage=data,op=f2.08,nth=1,count=5", true, "data stage not sent"},
    {"write_csw_lost", "no-answer,stage=csw,op=f2.08,nth=1", true, "status not received"},
    {"write_csw_tag", "csw-tag,op=f2.08,nth=1", true, "status of another command"},
};

void PrintTo(const desync_case &c, std::ostream *os) { *os << c.name; }

class desync : public transport_recovery, public testing::WithParamInterface<desync_case> {};

TEST_P(desync, FailsRecoversAndGoesOn) {
  const desync_case &c = GetParam();
  emu_scenario scenario;
  std::string faults = c.fault;
  for (size_t at = 0; at != std::string::npos;) {
    const size_t end = faults.find(';', at);
    const std::string one = faults.substr(at, end == std::string::npos ? end : end - at);
    scenario.faults.push_back(fault_of(one.c_str()));
    at = end == std::string::npos ? end : end + 1;
  }
  ASSERT_NO_FATAL_FAILURE(start(scenario));

  stderr_capture capture;
  EXPECT_EQ(c.write ? write_sram(0x11111111, 256) : run_status(sl_), -1);
  const std::string text = capture.text();
  EXPECT_TRUE(has_line(text, std::string("WARN " SG_LOG_TAG ": transport out of step (") + c.cause +
                                 "): Bulk-Only reset recovery"))
      << text;
  EXPECT_TRUE(has_line(
      text, "INFO " SG_LOG_TAG ": adapter back in step after the Bulk-Only reset recovery"))
      << text;
  EXPECT_FALSE(out_of_step());

  // Both halts cleared after the reset, then the confirming version query.
  const emu_record after_failure = record();
  bool reset = false;
  std::vector<std::string> clears;
  for (const emu_event &event : after_failure.events) {
    if (event.kind == EMU_EVENT_USB && event.text == "bulk-only reset") reset = true;
    if (reset && event.kind == EMU_EVENT_USB && event.text.starts_with("clear-halt")) {
      clears.push_back(event.text);
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(clears, (std::vector<std::string>{"clear-halt ep=0x81", "clear-halt ep=0x02"}));
  EXPECT_EQ(commands_after_reset(after_failure), (std::vector<std::string>{"f1 00"}));

  // The stream is in step: the next command passes, and no CBW ever landed in a data stage.
  if (c.write) {
    EXPECT_EQ(write_sram(0x22222222, 256), 0);
    emu_target target = emu_get_target(emu_);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t word = 0;
      ASSERT_TRUE(target.read32(0x20000000 + 4 * i, &word));
      ASSERT_EQ(word, 0x22222222u) << i;
    }
  } else {
    // (A CBW-stage fault is not counted as a matched command: it would hit F2 01 again.)
    EXPECT_EQ(sl_->backend->corvek_core_id(sl_), 0);
  }
  for (const emu_event &event : record().events) {
    if (event.kind != EMU_EVENT_DATA_OUT || event.data.size() < 4) continue;
    EXPECT_NE(read_le32(event.data.data(), 0), 0x43425355u) << "a CBW taken as write data";
  }
}

INSTANTIATE_TEST_SUITE_P(table, desync, testing::ValuesIn(DESYNC_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// An adapter whose every version query answers with another tag never gets back in step:
// the failed command's recovery fails, and the next command is refused unsent after one
// more recovery attempt.
TEST_F(transport_recovery, OutOfStepHandleSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(with_faults({"csw-tag,op=f2.01,nth=1", "csw-tag,op=f1"})));

  stderr_capture capture;
  EXPECT_EQ(run_status(sl_), -1);
  EXPECT_TRUE(out_of_step());
  EXPECT_EQ(write_sram(0x33333333, 4), -1);
  EXPECT_EQ(run_status(sl_), -1);
  const std::string text = capture.text();
  EXPECT_TRUE(has_line(text, "ERROR " SG_LOG_TAG ": adapter out of step: command f2 08 not sent"))
      << text;
  EXPECT_TRUE(has_line(text, "ERROR " SG_LOG_TAG ": adapter out of step: command f2 01 not sent"))
      << text;
  for (const std::string &command : commands_after_reset(record())) {
    EXPECT_EQ(command, "f1 00") << "a command went out while the adapter was out of step";
  }
  emu_target target = emu_get_target(emu_);
  uint32_t word = 0;
  ASSERT_TRUE(target.read32(0x20000000, &word));
  EXPECT_NE(word, 0x33333333u);
}

// Under the safe rules an exchange that goes well costs nothing extra: no reset, no query.
TEST_F(transport_recovery, InStepExchangeSendsNoMore) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(run_status(sl_), 0);
  EXPECT_EQ(write_sram(0x44444444, 4), 0);
  EXPECT_EQ(cbws().size(), 2u);
  EXPECT_TRUE(usb_events(record(), "bulk-only reset").empty());
}

}  // namespace
