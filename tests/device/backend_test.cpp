// SPDX-License-Identifier: MIT
// The v1 backend table against the emulated adapter: each entry's command block as the
// device received it, the reply decoding, memory writes with their data-out stage, and
// outputs left untouched by a failed command.
#include "adapter_fixture.h"

namespace {

// Calls the entries of the sg_backend table directly, so the library's own checks in front of them
// play no part. The parameterised test takes one row of COMMAND_CASES at a time, opens a handle on
// a fresh emulated adapter, makes the call and compares all command blocks that the device
// recorded. The tests after it first prepare the emulated target or a fault, then look at decoded
// replies, log lines, the data-out stage, and what a failed command leaves behind. Opening the
// handle adds no block to the record, so the expected lists hold the call's own blocks alone.
const corvek_backend_ops &ops() { return sg_backend; }

struct command_case {
  const char *name;
  // A plain function pointer: the lambdas in the table capture nothing and carry their arguments
  // in their bodies.
  int32_t (*call)(corvek *);
  // Usually 0, but an entry may return data this way, as current_mode does with the mode.
  int32_t result;
  // In the order sent; an empty list means that the call must not reach the device.
  std::vector<expected_cbw> sent;
};

// The direction bit of bmCBWFlags, set for device to host. Commands without a data stage carry it
// as well; the memory writes are the ones sent with OUT.
constexpr uint8_t IN = 0x80;
constexpr uint8_t OUT = 0x00;

// Targets for the read entries. They live at namespace scope because a lambda without captures
// can't reach a local variable; their contents are not checked here.
uint32_t scratch;
corvek_regs scratch_regs;

// Addresses, counts and values go out with the low byte first: 0xE000ED00 becomes 00 ED 00 E0, and
// the count 0x10008 is cut to 08 00. In write_reg the index 15 comes first as 0F, then the value
// 0x08000000 as 00 00 00 08. The argument of jtag_reset is turned round on the wire: 0 is sent as
// 1, while 1 and 7 are both sent as 0. The number after each block is the announced data length,
// 84 for the 21 registers of 4 bytes.
const command_case COMMAND_CASES[] = {
    {"exit_debug_mode",
     [](corvek *sl) { return ops().corvek_exit_debug_mode(sl); },
     0,
     {{{0xF2, 0x21, 0, 0, 0, 0, 0, 0, 0, 0}, 0, IN}}},
    {"exit_debug_mode_null", [](corvek *) { return ops().corvek_exit_debug_mode(nullptr); }, 0, {}},
    {"enter_swd_mode",
     [](corvek *sl) { return ops().corvek_enter_swd_mode(sl); },
     0,
     {{{0xF2, 0x20, 0xA3, 0, 0, 0, 0, 0, 0, 0}, 0, IN}}},
    {"enter_jtag_mode",
     [](corvek *sl) { return ops().corvek_enter_jtag_mode(sl); },
     0,
     {{{0xF2, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0}, 0, IN}}},
    {"exit_dfu_mode",
     [](corvek *sl) { return ops().corvek_exit_dfu_mode(sl); },
     0,
     {{{0xF3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}, 0, IN}}},
    {"core_id",
     [](corvek *sl) { return ops().corvek_core_id(sl); },
     0,
     {{{0xF2, 0x22, 0, 0, 0, 0, 0, 0, 0, 0}, 4, IN}}},
    // The adapter's reset, then SYSRESETREQ written to AIRCR through the write entry.
    {"reset",
     [](corvek *sl) { return ops().corvek_reset(sl); },
     0,
     {{{0xF2, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN},
      {{0xF2, 0x35, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05}, 2, IN}}},
    {"jtag_reset_0",
     [](corvek *sl) { return ops().corvek_jtag_reset(sl, 0); },
     0,
     {{{0xF2, 0x3C, 0x01, 0, 0, 0, 0, 0, 0, 0}, 3, IN}}},
    {"jtag_reset_1",
     [](corvek *sl) { return ops().corvek_jtag_reset(sl, 1); },
     0,
     {{{0xF2, 0x3C, 0x00, 0, 0, 0, 0, 0, 0, 0}, 3, IN}}},
    {"jtag_reset_7",
     [](corvek *sl) { return ops().corvek_jtag_reset(sl, 7); },
     0,
     {{{0xF2, 0x3C, 0x00, 0, 0, 0, 0, 0, 0, 0}, 3, IN}}},
    {"run",
     [](corvek *sl) { return ops().corvek_run(sl); },
     0,
     {{{0xF2, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN}}},
    {"status",
     [](corvek *sl) { return ops().corvek_status(sl); },
     0,
     {{{0xF2, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN}}},
    {"version",
     [](corvek *sl) { return ops().corvek_version_query(sl); },
     0,
     {{{0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, IN}}},
    {"read_debug32",
     [](corvek *sl) { return ops().corvek_read_debug32(sl, 0xE000ED00, &scratch); },
     0,
     {{{0xF2, 0x36, 0x00, 0xED, 0x00, 0xE0, 0, 0, 0, 0}, 8, IN}}},
    {"read_mem32",
     [](corvek *sl) { return ops().corvek_read_mem32(sl, 0xE000ED00, 4); },
     0,
     {{{0xF2, 0x07, 0x00, 0xED, 0x00, 0xE0, 0x04, 0x00, 0, 0}, 4, IN}}},
    // Only the low 16 bits of the count go out, in the block and as the data length.
    {"read_mem32_count_truncated",
     [](corvek *sl) { return ops().corvek_read_mem32(sl, 0x20000000, 0x10008); },
     0,
     {{{0xF2, 0x07, 0x00, 0x00, 0x00, 0x20, 0x08, 0x00, 0, 0}, 8, IN}}},
    {"read_mem32_count_0",
     [](corvek *sl) { return ops().corvek_read_mem32(sl, 0x20000000, 0); },
     0,
     {{{0xF2, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0, 0}, 0, IN}}},
    {"write_debug32",
     [](corvek *sl) { return ops().corvek_write_debug32(sl, 0xE000EDF0, 0xA05F0003); },
     0,
     {{{0xF2, 0x35, 0xF0, 0xED, 0x00, 0xE0, 0x03, 0x00, 0x5F, 0xA0}, 2, IN}}},
    // Memory writes announce no data: length 0, flags 0x00.
    {"write_mem32",
     [](corvek *sl) { return ops().corvek_write_mem32(sl, 0x20000000, 8); },
     0,
     {{{0xF2, 0x08, 0x00, 0x00, 0x00, 0x20, 0x08, 0x00, 0, 0}, 0, OUT}}},
    {"write_mem8_count_truncated",
     [](corvek *sl) { return ops().corvek_write_mem8(sl, 0x20000001, 0x10003); },
     0,
     {{{0xF2, 0x0D, 0x01, 0x00, 0x00, 0x20, 0x03, 0x00, 0, 0}, 0, OUT}}},
    {"read_all_regs",
     [](corvek *sl) { return ops().corvek_read_all_regs(sl, &scratch_regs); },
     0,
     {{{0xF2, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 84, IN}}},
    {"read_reg_18",
     [](corvek *sl) { return ops().corvek_read_reg(sl, 18, &scratch_regs); },
     0,
     {{{0xF2, 0x05, 0x12, 0, 0, 0, 0, 0, 0, 0}, 4, IN}}},
    {"write_reg",
     [](corvek *sl) { return ops().corvek_write_reg(sl, 0x08000000, 15); },
     0,
     {{{0xF2, 0x06, 0x0F, 0x00, 0x00, 0x00, 0x08, 0, 0, 0}, 2, IN}}},
    {"step",
     [](corvek *sl) { return ops().corvek_step(sl); },
     0,
     {{{0xF2, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN}}},
    {"current_mode",
     [](corvek *sl) { return ops().corvek_current_mode(sl); },
     EMU_MODE_MASS,
     {{{0xF5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN}}},
    {"force_debug",
     [](corvek *sl) { return ops().corvek_force_debug(sl); },
     0,
     {{{0xF2, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 2, IN}}},
};

// GoogleTest finds this by the type's namespace; without it, a failing row would be shown as the
// raw bytes of the struct.
void PrintTo(const command_case &c, std::ostream *os) { *os << c.name; }

class backend_command : public adapter_test, public testing::WithParamInterface<command_case> {};

TEST_P(backend_command, SendsItsBlock) {
  const command_case &c = GetParam();
  // A fatal assertion inside start() leaves just that function. Without this wrapper the test
  // would go on with a null handle.
  ASSERT_NO_FATAL_FAILURE(start());

  stderr_capture capture;
  EXPECT_EQ(c.call(sl_), c.result);
  const std::string text = capture.text();
  // A command that succeeds must log neither a warning nor an error.
  EXPECT_TRUE(sg_problems(text).empty()) << text;

  std::vector<std::string> sent;
  for (const emu_cbw &cbw : cbws()) sent.push_back(describe(cbw));
  std::vector<std::string> expected;
  for (const expected_cbw &cbw : c.sent) expected.push_back(describe(cbw));
  // Comparing descriptions of whole lists catches a missing, extra or misplaced block, and a
  // failure prints readable bytes.
  EXPECT_EQ(sent, expected);
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, backend_command, testing::ValuesIn(COMMAND_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

using backend_test = adapter_test;

// The reset's reply line is printed after the AIRCR write, for that write's reply.
TEST_F(backend_test, ResetPrintsReplyOfAircrWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  stderr_capture capture;
  ASSERT_EQ(ops().corvek_reset(sl_), 0);
  const auto lines = lines_with(capture.text(), ": ");
  const auto at = [&](const std::string &line) {
    // Gives the index of the first equal line, or the number of lines when there is none.
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto write =
      at("DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32 0x05fa0004 to 0xe000ed0c");
  const auto reply = at("DEBUG " SG_LOG_TAG ":   core reset: ok");
  // Shows that the reply line was found. The next check then covers the write line too: if
  // missing, its index would be the number of lines and so not below the reply's.
  ASSERT_LT(reply, static_cast<long>(lines.size()));
  EXPECT_LT(write, reply);
  EXPECT_EQ(cbws().size(), 2u);  // the reply line comes after the second exchange
}

// Replies decoded from the target behind the adapter.
TEST_F(backend_test, RepliesAreDecoded) {
  emu_scenario scenario;
  scenario.target.dp_id = 0x2BA01477;
  scenario.target.cpuid = 0x410FC241;
  // Differs from the mass storage mode that the table's current_mode row gets from the default
  // scenario.
  scenario.start_mode = EMU_MODE_DEBUG;
  ASSERT_NO_FATAL_FAILURE(start(scenario));
  emu_target target = emu_get_target(emu_);
  // Each value carries its register's index, so a value in the wrong field gives itself away:
  // index 16 must turn up in xpsr as 0x10000010.
  for (uint32_t i = 0; i < 21; ++i) target.regs[i] = 0x10000000 + i;
  target.memory[0x20000000] = 0x44332211;
  // The changes were made to a local copy and take effect with this call.
  emu_set_target(emu_, target);

  EXPECT_EQ(ops().corvek_core_id(sl_), 0);
  EXPECT_EQ(sl_->core_id, 0x2BA01477u);

  uint32_t value = 0;
  EXPECT_EQ(ops().corvek_read_debug32(sl_, CORTEX_M_CPUID, &value), 0);
  EXPECT_EQ(value, 0x410FC241u);

  EXPECT_EQ(ops().corvek_read_mem32(sl_, 0x20000000, 4), 0);
  // read_mem32 has no output argument; the bytes arrive in the handle's data_buf.
  EXPECT_EQ(read_le32(sl_->data_buf, 0), 0x44332211u);

  corvek_regs regs{};
  // A pattern that the reply doesn't contain, to show below that the decoding stops short of the
  // reserved words.
  memset(regs.reserved, 0x5A, sizeof regs.reserved);
  EXPECT_EQ(ops().corvek_read_all_regs(sl_, &regs), 0);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(regs.r[i], 0x10000000 + i) << i;
  EXPECT_EQ(regs.xpsr, 0x10000010u);
  EXPECT_EQ(regs.main_sp, 0x10000011u);
  EXPECT_EQ(regs.process_sp, 0x10000012u);
  EXPECT_EQ(regs.rw, 0x10000013u);
  EXPECT_EQ(regs.rw2, 0x10000014u);
  EXPECT_EQ(regs.reserved[0], 0x5A5A5A5Au);

  // One register into the field its index names.
  const std::pair<int32_t, uint32_t corvek_regs::*> singles[] = {{16, &corvek_regs::xpsr},
                                                                 {17, &corvek_regs::main_sp},
                                                                 {18, &corvek_regs::process_sp},
                                                                 {19, &corvek_regs::rw},
                                                                 {20, &corvek_regs::rw2}};
  // The member pointer selects the field to check, and a new struct per index keeps an earlier
  // read from filling it.
  for (const auto &[idx, field] : singles) {
    corvek_regs one{};
    EXPECT_EQ(ops().corvek_read_reg(sl_, idx, &one), 0);
    EXPECT_EQ(one.*field, 0x10000000u + static_cast<uint32_t>(idx)) << idx;
  }
  corvek_regs one{};
  EXPECT_EQ(ops().corvek_read_reg(sl_, 3, &one), 0);
  EXPECT_EQ(one.r[3], 0x10000003u);
  // The neighbouring register stays zero, so the value went into r[3] and not one place lower.
  EXPECT_EQ(one.r[2], 0u);

  EXPECT_EQ(ops().corvek_current_mode(sl_), EMU_MODE_DEBUG);
}

// Register lines of read_all_regs only above verbosity 1, each with its value.
TEST_F(backend_test, ReadAllRegsLogsRegistersAboveVerbosity1) {
  ASSERT_NO_FATAL_FAILURE(start());
  emu_target target = emu_get_target(emu_);
  for (uint32_t i = 0; i < 21; ++i) target.regs[i] = 0xA0000000 + i;
  emu_set_target(emu_, target);

  std::vector<std::string> expected;
  char line[64];
  for (int i = 0; i < 16; ++i) {
    // The index is padded to two places, so register 3 is expected as "r 3" and register 12 as
    // "r12".
    snprintf(line, sizeof line, "DEBUG " SG_LOG_TAG ": r%2d = 0x%08x", i, 0xA0000000 + i);
    expected.push_back(line);
  }
  for (const char *tail :
       {"xpsr       = 0xa0000010", "main_sp    = 0xa0000011", "process_sp = 0xa0000012",
        "rw         = 0xa0000013", "rw2        = 0xa0000014"}) {
    expected.push_back(std::string("DEBUG " SG_LOG_TAG ": ") + tail);
  }
  // The handle was opened at verbosity 99, so the level is lowered here to the two values on
  // either side of the limit.
  for (int32_t verbose : {1, 2}) {
    sl_->verbose = verbose;
    corvek_regs regs{};
    stderr_capture capture;
    ASSERT_EQ(ops().corvek_read_all_regs(sl_, &regs), 0);
    std::vector<std::string> logged;
    for (const std::string &l : lines_with(capture.text(), "DEBUG " SG_LOG_TAG ": ")) {
      // Other DEBUG lines of the transport may be in the capture; the " = 0x" picks out the
      // register lines.
      if (l.find(" = 0x") != std::string::npos) logged.push_back(l);
    }
    EXPECT_EQ(logged, verbose > 1 ? expected : std::vector<std::string>{}) << verbose;
  }
}

// Memory writes: a CBW announcing no data, the payload as a data-out stage, then the CSW;
// data_len stays as the previous command left it.
TEST_F(backend_test, MemoryWriteSendsPayloadAndKeepsDataLen) {
  ASSERT_NO_FATAL_FAILURE(start());
  const uint8_t payload[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Memory writes take their payload from data_buf, which the caller fills first.
  memcpy(sl_->data_buf, payload, sizeof payload);
  // An arbitrary mark that neither write may change.
  sl_->data_len = 77;

  EXPECT_EQ(ops().corvek_write_mem32(sl_, 0x20000000, sizeof payload), 0);
  // The count is cut to its low 16 bits, 3, so the first three bytes of the same buffer go out: 11
  // 22 33.
  EXPECT_EQ(ops().corvek_write_mem8(sl_, 0x20000010, 0x10003), 0);
  EXPECT_EQ(sl_->data_len, 77);

  std::vector<std::vector<uint8_t>> out;
  for (const emu_event &event : record().events) {
    if (event.kind == EMU_EVENT_DATA_OUT) out.push_back(event.data);
  }
  EXPECT_EQ(out, (std::vector<std::vector<uint8_t>>{
                     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, {0x11, 0x22, 0x33}}));
  const emu_target target = emu_get_target(emu_);
  // The target's memory is held as little-endian words, so the bytes 11 22 33 44 read back as
  // 0x44332211.
  EXPECT_EQ(target.memory.at(0x20000000), 0x44332211u);
  EXPECT_EQ(target.memory.at(0x20000004), 0x88776655u);
}

TEST_F(backend_test, MemoryWriteFailures) {
  struct row {
    const char *fault;
    std::vector<std::string> problems;
  };
  // A stall in the command or the data stage gives the same single warning, where -9 is libusb's
  // LIBUSB_ERROR_PIPE. A failed status in the CSW gives two lines, the second from the sense data
  // fetched afterwards.
  const row rows[] = {
      {"stall,stage=data,count=3", {"WARN " SG_LOG_TAG ": sending failed: -9"}},
      {"stall,stage=cbw,count=3", {"WARN " SG_LOG_TAG ": sending failed: -9"}},
      {"csw-status,op=f2",
       {"WARN " SG_LOG_TAG ": receiving status not passed :(: 01",
        "WARN " SG_LOG_TAG ": Sense KCQ: 04 44 00"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fault);
    // Faults belong to a scenario, so each row starts an adapter of its own instead of using the
    // fixture's.
    scoped_adapter adapter(with_faults({r.fault}));
    ASSERT_NE(adapter.sl, nullptr);
    adapter.sl->data_len = 5;
    stderr_capture capture;
    EXPECT_EQ(ops().corvek_write_mem32(adapter.sl, 0x20000000, 4), -1);
    EXPECT_EQ(sg_problems(capture.text()), r.problems);
    // The failure paths must leave data_len alone just as the successful write does.
    EXPECT_EQ(adapter.sl->data_len, 5);
  }
}

// A failed command leaves its output as it was.
TEST_F(backend_test, FailedCommandLeavesOutputUntouched) {
  // Two faults are needed because current_mode is sent with opcode F5, while the other commands
  // here use F2.
  ASSERT_NO_FATAL_FAILURE(start(with_faults({"csw-status,op=f2", "csw-status,op=f5"})));

  // Outputs are preset to recognisable values, so that a write on the failure path would show.
  sl_->core_id = 0xC0DE;
  EXPECT_EQ(ops().corvek_core_id(sl_), -1);
  EXPECT_EQ(sl_->core_id, 0xC0DEu);

  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(ops().corvek_read_debug32(sl_, CORTEX_M_CPUID, &value), -1);
  EXPECT_EQ(value, 0xDEADBEEFu);

  corvek_regs regs;
  memset(&regs, 0xA5, sizeof regs);
  corvek_regs before = regs;
  EXPECT_EQ(ops().corvek_read_all_regs(sl_, &regs), -1);
  EXPECT_EQ(ops().corvek_read_reg(sl_, 3, &regs), -1);
  // Compares the full struct, which also covers the fields that neither read was asked for.
  EXPECT_EQ(memcmp(&regs, &before, sizeof regs), 0);

  // These entries share one signature and have no output to check; those with further arguments
  // are called one by one below.
  for (auto call : {ops().corvek_reset, ops().corvek_run, ops().corvek_step,
                    ops().corvek_force_debug, ops().corvek_status}) {
    EXPECT_EQ(call(sl_), -1);
  }
  EXPECT_EQ(ops().corvek_jtag_reset(sl_, 0), -1);
  EXPECT_EQ(ops().corvek_write_reg(sl_, 1, 2), -1);
  EXPECT_EQ(ops().corvek_current_mode(sl_), -1);
}

// The reset fails also when only its AIRCR write fails.
TEST_F(backend_test, ResetFailsWhenAircrWriteFails) {
  // The fault names the second byte too, so F2 03 passes and the F2 35 that follows it fails.
  ASSERT_NO_FATAL_FAILURE(start(with_faults({"csw-status,op=f2.35"})));
  stderr_capture capture;
  EXPECT_EQ(ops().corvek_reset(sl_), -1);
  // The reply line belongs to the AIRCR write, so a failed write leaves it out.
  EXPECT_TRUE(lines_with(capture.text(), "core reset:").empty());
  EXPECT_EQ(cbws().size(), 3u);  // F2 03, the AIRCR write, its REQUEST SENSE
}

// A register index outside 0 to 20 is refused before anything is sent.
TEST_F(backend_test, ReadRegRefusesInvalidIndex) {
  ASSERT_NO_FATAL_FAILURE(start());
  corvek_regs regs{};
  stderr_capture capture;
  // The nearest bad values on both sides of the range: 21 is one past the last index, rw2 at 20.
  EXPECT_EQ(ops().corvek_read_reg(sl_, 21, &regs), -1);
  EXPECT_EQ(ops().corvek_read_reg(sl_, -1, &regs), -1);
  EXPECT_EQ(sg_problems(capture.text()),
            (std::vector<std::string>{"ERROR " SG_LOG_TAG ": register index 21 outside 0 to 20",
                                      "ERROR " SG_LOG_TAG ": register index -1 outside 0 to 20"}));
  // The refusal comes before any traffic, so the record is as empty as it was after opening.
  EXPECT_TRUE(cbws().empty());
}

}  // namespace
