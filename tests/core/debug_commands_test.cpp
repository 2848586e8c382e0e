// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvek.h"
#include "log_capture.h"
#include "logging.h"
#include "minimal_backend.h"

namespace {

using calls = std::vector<std::string>;

// Fixture that gives each test a fresh recording adapter and its handle. Tests script the adapter
// through t (replies, failures, memory), call the library with sl, and then check the handle's
// fields, the recorded calls and the captured log.
class debug_commands : public logged_test {
 protected:
  // Declared before sl, whose initializer calls t.sl(); members are initialized in declaration
  // order.
  minimal_adapter t;
  corvek *sl = t.sl();
};

// One reply and what decoding it must leave in the handle. The adapter version already stored
// there is an input too, because it decides how the reply is laid out.
struct version_case {
  const char *name;
  uint32_t previous_adapter_version;
  std::vector<uint8_t> reply;
  corvek_version expected;
  uint32_t flags;
  uint32_t param;  // the handle starts with 7
};

// In the six-byte layout the first two bytes form a big-endian number of 4, 6 and 6 bits: 0x12
// 0x47 is 0001 001001 000111, so adapter version 1, jtag 9 and swim 7. The two ids that follow are
// little-endian: 0x83 0x04 is 0x0483.
TEST_F(debug_commands, VersionDecodingInBothLayouts) {
  // The cases sit on both sides of the steps in the jtag version: api level 1 at 11 but 2 at 12,
  // flag 0x01 at 13 and 0x11 at 15. The v1 case with jtag 13 gets no flags. The last case feeds a
  // twelve-byte style reply to a handle that still holds version 2, so it is split by bits: 0x03
  // 0x07 gives adapter 0, jtag 12 and swim 7.
  const version_case cases[] = {
      {"v1", 0, {0x12, 0x47, 0x83, 0x04, 0x44, 0x37}, {1, 9, 7, 0x0483, 0x3744, 1}, 0, 7},
      {"v1 jtag 13", 0, {0x13, 0x47, 0x83, 0x04, 0x44, 0x37}, {1, 13, 7, 0x483, 0x3744, 2}, 0, 7},
      {"v1 jtag 11", 1, {0x12, 0xC0, 0x83, 0x04, 0x44, 0x37}, {1, 11, 0, 0x483, 0x3744, 1}, 0, 7},
      {"v2 jtag 15",
       0,
       {0x23, 0xC0, 0x83, 0x04, 0x48, 0x37},
       {2, 15, 0, 0x483, 0x3748, 2},
       0x11,
       2000000},
      {"v2 jtag 13", 0, {0x23, 0x40, 0, 0, 0, 0}, {2, 13, 0, 0, 0, 2}, 0x01, 2000000},
      {"v2 jtag 12", 0, {0x23, 0x00, 0, 0, 0, 0}, {2, 12, 0, 0, 0, 2}, 0, 7},
      {"v0",
       0,
       {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0, 63, 63, 0xFFFF, 0xFFFF, 2},
       0x11,
       2000000},
      // Once the adapter is known as a third-generation one, replies have twelve bytes.
      {"v3",
       3,
       {0x03, 0x07, 0x25, 1, 2, 3, 4, 5, 0x83, 0x04, 0x4B, 0x37},
       {3, 0x25, 7, 0x483, 0x374B, 3},
       0x11,
       24000000},
      {"v3 after v2", 2, {0x03, 0x07, 0x25, 1, 2, 3}, {0, 0x0C, 0x07, 0x0125, 0x0302, 2}, 0, 7},
  };
  for (const version_case &c : cases) {
    SCOPED_TRACE(c.name);
    sl->version = {};
    sl->version.adapter_version = c.previous_adapter_version;
    // All bits start set, so a parser that only added flags would leave stale ones behind. The
    // parameter starts at 7 and must keep that value in the cases that set no flag.
    sl->version_flags = 0xFF;
    sl->version_param = 7;
    // Parsing takes its input from data_buf, so the reply has to be there first. Bytes beyond a
    // short reply keep what an earlier case left.
    std::copy(c.reply.begin(), c.reply.end(), sl->data_buf);
    corvek_parse_version(sl);
    const corvek_version &v = sl->version;
    EXPECT_EQ(v.adapter_version, c.expected.adapter_version);
    EXPECT_EQ(v.jtag_version, c.expected.jtag_version);
    EXPECT_EQ(v.swim_version, c.expected.swim_version);
    EXPECT_EQ(v.vid, c.expected.vid);
    EXPECT_EQ(v.pid, c.expected.pid);
    EXPECT_EQ(v.api_level, c.expected.api_level);
    EXPECT_EQ(sl->version_flags, c.flags);
    EXPECT_EQ(sl->version_param, c.param);
  }
}

TEST_F(debug_commands, VersionQueryLogsTheDecodedReply) {
  sl->version.adapter_version = 0;  // a new handle
  stderr_capture capture;
  EXPECT_EQ(corvek_version_query(sl), 0);
  // The capture shows <ts> in place of the logger's time stamp, which lets whole lines be
  // compared. The expected order of the lines is fixed too, with the vendor id first.
  EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** looking up corvek version\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": st vid         = 0x0483 (expect 0x0483)\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": corvek pid     = 0x3744\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": corvek version = 0x1\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": jtag version   = 0x9\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": swim version   = 0x7\n");
  EXPECT_EQ(sl->version.api_level, 1u);
}

TEST_F(debug_commands, VersionQueryWarnsWithoutJtagAndFailsSilently) {
  // 0x10 0x05 splits into adapter 1, jtag 0 and swim 5, and 0x34 0x12 is vendor id 0x1234. A jtag
  // version of 0 brings the warning, while the unexpected vendor id is only logged; neither fails
  // the query.
  t.version_reply = {0x10, 0x05, 0x34, 0x12, 0x01, 0x00};
  {
    // The block ends this capture before the next one begins.
    stderr_capture capture;
    EXPECT_EQ(corvek_version_query(sl), 0);
    const std::string text = capture.text();
    EXPECT_NE(text.find("st vid         = 0x1234 (expect 0x0483)\n"), std::string::npos);
    EXPECT_NE(
        text.find("jtag version   = 0x0\n<ts> DEBUG " CORVEK_CORE_LOG_TAG ": swim version   = 0x5\n"
                  "<ts> WARN " CORVEK_CORE_LOG_TAG ":     warning: corvek doesn't support JTAG/SWD "
                  "interface\n"),
        std::string::npos)
        << text;
  }
  const corvek_version before = sl->version;
  // A valid reply with other values is supplied along with the failure: if the failed query were
  // decoded all the same, the product id would change from 0x0001 to 0x3744 and the jtag version
  // from 0 to 9.
  t.version_reply = {0x12, 0x47, 0x83, 0x04, 0x44, 0x37};
  t.fail["version_query"] = 5;
  stderr_capture capture;
  // The backend's code 5 comes back as -1, and only the opening line is logged.
  EXPECT_EQ(corvek_version_query(sl), -1);
  EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** looking up corvek version\n");
  EXPECT_EQ(sl->version.pid, before.pid);
  EXPECT_EQ(sl->version.jtag_version, 0u);
}

TEST_F(debug_commands, CurrentModeMapsTheEntryResult) {
  const std::pair<int32_t, const char *> modes[] = {
      {0, "corvek current mode: dfu\n"},
      {1, "corvek current mode: mass\n"},
      {2, "corvek current mode: debug (jtag or swd)\n"},
      {3, "corvek mode: unknown!\n"},
      {-1, "corvek mode: unknown!\n"},
  };
  for (const auto &[mode, line] : modes) {
    t.mode = mode;
    stderr_capture capture;
    // Modes 0 to 2 pass through, and -1 stays -1 by the same branch. The unknown mode 3 turns into
    // -1 too, so a caller never sees a mode without a name.
    EXPECT_EQ(corvek_current_mode(sl), mode <= 2 ? mode : -1);
    EXPECT_EQ(capture.text(), std::string("<ts> DEBUG " CORVEK_CORE_LOG_TAG ": ") + line);
  }
}

TEST_F(debug_commands, CoreIdLogsAndDumpsTheReply) {
  // The id travels little-endian, so the dump below shows 0x1BA01477 as 77 14 a0 1b.
  t.target.config.dp_id = 0x1BA01477;
  // High enough for the byte dump, which the handle's own verbosity switches on.
  sl->verbose = 99;
  stderr_capture capture;
  EXPECT_EQ(corvek_core_id(sl), 0);
  EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_core_id ***\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": data_len = 4 0x4\n"
                            " 77 14 a0 1b\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": core_id = 0x1ba01477\n");
  EXPECT_EQ(sl->core_id, 0x1BA01477u);
}

TEST_F(debug_commands, CoreIdFailures) {
  sl->verbose = 2;  // no dump
  // A recognizable old value: the call that returns 4 below stores no new id, so its log line must
  // print 0x00000042.
  sl->core_id = 0x42;
  t.fail["core_id"] = -1;
  {
    // A result of -1 is the one code that brings the error line and drops the core_id line.
    stderr_capture capture;
    EXPECT_EQ(corvek_core_id(sl), -1);
    EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                              ": *** corvek_core_id ***\n"
                              "<ts> ERROR " CORVEK_CORE_LOG_TAG ": Failed to read core_id\n");
  }
  t.fail["core_id"] = 4;  // any other code passes through with the usual lines
  stderr_capture capture;
  EXPECT_EQ(corvek_core_id(sl), 4);
  EXPECT_EQ(capture.text(), "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_core_id ***\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": core_id = 0x00000042\n");
}

TEST_F(debug_commands, StatusPrintsTheStoredCoreState) {
  const std::pair<int32_t, const char *> states[] = {
      {CORE_UNKNOWN, "unknown"},
      {CORE_RUNNING, "running"},
      {CORE_HALTED, "halted"},
      {CORE_RESET, "reset"},
      {CORE_DEBUG_RUNNING, "debug running"},
      {7, "unknown"},
      {-1, "unknown"},
  };
  for (const auto &[state, text] : states) {
    // The text comes from the state already in the handle. Values without a name, 7 and -1 here,
    // must print as unknown.
    sl->core_state = static_cast<core_status>(state);
    t.fail["status"] = state == 7 ? -1 : 0;  // printed whatever the entry returned
    stderr_capture capture;
    EXPECT_EQ(corvek_status(sl), state == 7 ? -1 : 0);
    EXPECT_EQ(capture.text(),
              std::string("<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_status ***\n"
                          "<ts> DEBUG " CORVEK_CORE_LOG_TAG ":   core status: ") +
                  text + "\n");
    // Asking for the status reports the stored state and must not alter it, whether or not the
    // entry failed.
    EXPECT_EQ(sl->core_state, state);
  }
}

// One library call with its expected result, the backend calls it must produce and its exact log.
struct command_case {
  const char *name;
  std::function<int32_t(corvek *)> run;
  int32_t result;
  // Stays empty for a call that must be refused before it reaches the backend.
  calls sent;
  const char *log;
};

TEST_F(debug_commands, CommandsDispatchAndLog) {
  t.target.memory[0x20000000] = 0xCAFEF00D;
  uint32_t value = 0x5555;
  // Order matters: the failing read follows the good one, so that value shows afterwards whether
  // the failure touched it. Zero is expected as 0000000000 without 0x, as printf's "#" flag adds
  // no prefix to zero. The lengths probe both limits of a memory read: 65532 is the largest
  // accepted, 65536 is aligned but too long, and 65535 breaks both rules yet reports only its
  // alignment (65535 % 4 = 3), so that check comes first.
  const command_case cases[] = {
      {"swd",
       corvek_enter_swd_mode,
       0,
       {"enter_swd_mode"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_enter_swd_mode ***\n"},
      {"jtag reset",
       [](corvek *s) { return corvek_jtag_reset(s, 1); },
       0,
       {"jtag_reset 1"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_jtag_reset 1 ***\n"},
      {"read",
       [&](corvek *s) { return corvek_read_debug32(s, 0x20000000, &value); },
       0,
       {"read_debug32 0x20000000"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_debug32 0xcafef00d at 0x20000000\n"},
      {"read failing",
       [&](corvek *s) { return corvek_read_debug32(s, 0xBAD, &value); },
       -3,
       {"read_debug32 0x00000bad"},
       ""},
      {"write",
       [](corvek *s) { return corvek_write_debug32(s, 0xE000EDFC, 0x01000500); },
       0,
       {"write_debug32 0xe000edfc 0x01000500"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32 0x01000500 to 0xe000edfc\n"},
      {"write failing",
       [](corvek *s) { return corvek_write_debug32(s, 0xBAD, 0); },
       -3,
       {"write_debug32 0x00000bad 0x00000000"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32 0000000000 to 0x00000bad\n"},
      {"write zero",
       [](corvek *s) { return corvek_write_debug32(s, 0, 0); },
       0,
       {"write_debug32 0x00000000 0x00000000"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32 0000000000 to 0000000000\n"},
      {"read mem",
       [](corvek *s) { return corvek_read_mem32(s, 0x20000000, 8); },
       0,
       {"read_mem32 0x20000000 8"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"},
      {"read mem 0",
       [](corvek *s) { return corvek_read_mem32(s, 0x20000000, 0); },
       0,
       {"read_mem32 0x20000000 0"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"},
      {"read mem largest",
       [](corvek *s) { return corvek_read_mem32(s, 0, 65532); },
       0,
       {"read_mem32 0x00000000 65532"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"},
      {"read mem misaligned",
       [](corvek *s) { return corvek_read_mem32(s, 0, 6); },
       -1,
       {},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"
       "<ts> ERROR " CORVEK_CORE_LOG_TAG
       ": Data length doesn't have a 32 bit alignment: +2 byte.\n"},
      {"read mem misaligned and long",
       [](corvek *s) { return corvek_read_mem32(s, 0, 65535); },
       -1,
       {},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"
       "<ts> ERROR " CORVEK_CORE_LOG_TAG
       ": Data length doesn't have a 32 bit alignment: +3 byte.\n"},
      {"read mem too long",
       [](corvek *s) { return corvek_read_mem32(s, 0, 65536); },
       -1,
       {},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_read_mem32 ***\n"
       "<ts> ERROR " CORVEK_CORE_LOG_TAG
       ": Data length 65536 is above the largest memory read of 65532 "
       "bytes.\n"},
  };
  // A key with arguments fails just that one call, so the other reads and writes in the table
  // still succeed.
  t.fail["read_debug32 0x00000bad"] = -3;
  t.fail["write_debug32 0x00000bad 0x00000000"] = -3;
  for (const command_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's calls in the record for the comparison with c.sent.
    t.log.clear();
    // A length no command would set: a refused call must leave it alone.
    sl->data_len = -7;
    stderr_capture capture;
    EXPECT_EQ(c.run(sl), c.result);
    EXPECT_EQ(capture.text(), c.log);
    EXPECT_EQ(t.calls(), c.sent);
    if (c.sent.empty()) {
      EXPECT_EQ(sl->data_len, -7) << "refused before anything was sent";
    }
  }
  // Still the word from the good read, neither the starting 0x5555 nor anything written by the
  // failing read.
  EXPECT_EQ(value, 0xCAFEF00Du);
  // The earlier read at 0x20000000 put 0xCAFEF00D at the start of the buffer, so a zero here shows
  // that the largest read replaced it and that the refused reads after it stored nothing.
  EXPECT_EQ(read_le32(sl->data_buf, 0), 0u);  // the 65532-byte read of address 0
}

TEST_F(debug_commands, HexDumpNeedsVerbosityAndReplyData) {
  // The seventh byte, 0xee, lies beyond the longest length used below and must not show up in a
  // dump.
  const uint8_t reply[] = {0x80, 0x00, 0x0a, 0xff, 0x10, 0x01, 0xee};
  std::copy(std::begin(reply), std::end(reply), sl->data_buf);
  // Two separate thresholds are at work: verbose belongs to the handle and gates the whole dump,
  // while log_level is the logger's and gates only the data_len line.
  struct dump_case {
    int32_t verbose;
    int32_t data_len;
    int32_t log_level;
    const char *out;
  };
  // Verbosity 90 prints and 89 does not. A length of zero or below prints nothing, not even an
  // empty line.
  constexpr dump_case cases[] = {
      {99, 6, 99, "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": data_len = 6 0x6\n 80 00 0a ff 10 01\n"},
      {90, 1, 99, "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": data_len = 1 0x1\n 80\n"},
      {99, 6, 50, " 80 00 0a ff 10 01\n"},  // the bytes bypass the logger
      {89, 6, 99, ""},
      {50, 6, 99, ""},
      {99, 0, 99, ""},
      {99, -4, 99, ""},
  };
  for (const dump_case &c : cases) {
    sl->verbose = c.verbose;
    sl->data_len = c.data_len;
    // The level is process-wide, so each case sets its own instead of relying on the one before.
    log_init(c.log_level);
    stderr_capture capture;
    corvek_print_data(sl);
    EXPECT_EQ(capture.text(), c.out) << c.verbose << " " << c.data_len << " " << c.log_level;
  }
}

TEST_F(debug_commands, HexDumpStopsAtTheEndOfTheBuffer) {
  sl->verbose = 99;
  sl->data_len = static_cast<int32_t>(CORVEK_DATA_BUF_SIZE) + 50;  // a stray length
  log_init(LOG_INFO);                                              // only the bytes
  stderr_capture capture;
  corvek_print_data(sl);
  // Each byte takes three characters, a space and two hex digits, and one newline ends the dump.
  // The 50 bytes claimed beyond the buffer must add nothing.
  EXPECT_EQ(capture.text().size(), 3 * CORVEK_DATA_BUF_SIZE + 1);
}

TEST_F(debug_commands, AbsentBackendEntryIsRefused) {
  // Entries are removed from a copy, so the shared minimal_backend table stays complete for other
  // tests. The handle keeps a pointer to the copy, which therefore has to outlive the calls below.
  corvek_backend_ops partial = minimal_backend;
  partial.corvek_current_mode = nullptr;
  partial.corvek_read_debug32 = nullptr;
  partial.corvek_core_id = nullptr;
  sl->backend = &partial;
  uint32_t value = 0x1234;
  stderr_capture capture;
  EXPECT_EQ(corvek_current_mode(sl), -1);
  EXPECT_EQ(corvek_read_debug32(sl, 0xE000ED00, &value), -1);
  EXPECT_EQ(corvek_core_id(sl), -1);
  // The missing entry is reported first, and then each command goes on as for a backend failure:
  // current mode logs unknown and core id logs its read error, while the debug read adds no line
  // of its own.
  EXPECT_EQ(capture.text(), "<ts> ERROR " CORVEK_CORE_LOG_TAG
                            ": The adapter backend has no corvek_current_mode operation\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": corvek mode: unknown!\n"
                            "<ts> ERROR " CORVEK_CORE_LOG_TAG
                            ": The adapter backend has no corvek_read_debug32 operation\n"
                            "<ts> DEBUG " CORVEK_CORE_LOG_TAG
                            ": *** corvek_core_id ***\n"
                            "<ts> ERROR " CORVEK_CORE_LOG_TAG
                            ": The adapter backend has no corvek_core_id operation\n"
                            "<ts> ERROR " CORVEK_CORE_LOG_TAG ": Failed to read core_id\n");
  // A refused read must not write to the caller's variable.
  EXPECT_EQ(value, 0x1234u);
  EXPECT_TRUE(t.calls().empty());
}

}  // namespace
