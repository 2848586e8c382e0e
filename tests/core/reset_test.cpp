// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "corvek.h"
#include "log_capture.h"
#include "minimal_backend.h"

namespace {

using calls = std::vector<std::string>;
using std::chrono::steady_clock;

// Runs corvek_reset and corvek_soft_reset on the minimal backend and compares the calls that reach
// it, in order, with lists built from these constants. The strings are spelled as the call record
// spells them, and some also serve as keys of the fail map, which makes that call return an error.
// Switches in the simulated target's config, such as nrst_disconnected or reset_stuck, steer the
// code into its fallback and timeout paths. Log text and core_state are checked beside the calls.
const std::string READ_DHCSR = "read_debug32 0xe000edf0";
const std::string READ_DFSR = "read_debug32 0xe000ed30";
// DHCSR takes a write only with the key 0xA05F in its upper half; the 3 below it sets C_DEBUGEN
// and C_HALT.
const std::string HALT_CORE = "write_debug32 0xe000edf0 0xa05f0003";
// Differs from CATCH_FAULTS in bit 0, VC_CORERESET, which stops the core as it leaves reset.
const std::string CATCH_RESET = "write_debug32 0xe000edfc 0x01000501";
const std::string CATCH_FAULTS = "write_debug32 0xe000edfc 0x01000500";
// DFSR flags are cleared by writing ones. This clears VCATCH alone, so a catch seen after the
// reset is a new one; CLEAR_DFSR's 0x1f clears all five flags.
const std::string CLEAR_VCATCH = "write_debug32 0xe000ed30 0x00000008";
const std::string SYSRESETREQ = "write_debug32 0xe000ed0c 0x05fa0004";
const std::string CLEAR_DFSR = "write_debug32 0xe000ed30 0x0000001f";

// The soft reset up to and including the AIRCR write.
calls soft_reset_start(bool halt) {
  // The DHCSR read right before the AIRCR write matters: reading clears the sticky S_RESET_ST, so
  // the bit seen set afterwards belongs to this reset.
  if (halt) return {HALT_CORE, CATCH_RESET, CLEAR_VCATCH, READ_DHCSR, SYSRESETREQ};
  return {HALT_CORE, CATCH_FAULTS, READ_DHCSR, SYSRESETREQ};
}

// A braced list can't be an operand of +, which is why the tables spell out calls{...} around
// their parts.
calls operator+(calls a, const calls &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The log without the register access lines, which the call record already shows.
std::string messages(const std::string &log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Dropping the register lines lets a test compare the remaining log as one exact string.
    if (line.find("corvek_read_debug32") != std::string::npos) continue;
    if (line.find("corvek_write_debug32") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

// Rounds down, so a wait of 9.9 ms counts as 9 and fails a check for at least 10.
int64_t elapsed_ms(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

class reset : public logged_test {
 protected:
  // Must stay declared before sl, whose initializer calls into it.
  minimal_adapter t;
  corvek *sl = t.sl();
};

struct reset_case {
  const char *name;
  // A plain integer rather than an enumeration, so that the table can hold values such as 5 and -1
  // that name no reset type.
  int32_t type;
  uint32_t adapter_version;
  bool nrst_disconnected;
  calls sent;
  const char *messages;
};

TEST_F(reset, EachTypeTouchesExactlyItsRegisters) {
  const char *header = "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n";
  // The pair jtag_reset 0, jtag_reset 1 shows up for types 0 and 1 with adapter_version 2 or 3,
  // not with 1, and type 2 at version 2 goes without it. With NRST disconnected, type 0 reads
  // DHCSR once after the adapter's reset and carries on as a soft reset without halt; connected,
  // it reads twice and is done. Types 5 and -1 send nothing, yet return 0 and set CORE_RESET like
  // the others.
  const reset_case cases[] = {
      {"confirmed", 0, 1, false, {READ_DHCSR, "reset", READ_DHCSR, READ_DHCSR}, header},
      {"confirmed, reset line",
       0,
       2,
       false,
       {READ_DHCSR, "jtag_reset 0", "jtag_reset 1", "reset", READ_DHCSR, READ_DHCSR},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_jtag_reset 0 ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_jtag_reset 1 ***\n"},
      {"confirmed, NRST not connected", 0, 1, true,
       calls{READ_DHCSR, "reset", READ_DHCSR} + soft_reset_start(false) +
           calls{READ_DHCSR, READ_DHCSR, CLEAR_DFSR},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n"
       "<ts> WARN " CORVEK_CORE_LOG_TAG ": NRST is not connected\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": Using reset through SYSRESETREQ\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_soft_reset ***\n"},
      {"adapter", 1, 1, false, {"reset"}, header},
      {"adapter, reset line",
       1,
       3,
       true,
       {"jtag_reset 0", "jtag_reset 1", "reset"},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_jtag_reset 0 ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_jtag_reset 1 ***\n"},
      {"sysresetreq", 2, 2, false,
       soft_reset_start(false) + calls{READ_DHCSR, READ_DHCSR, CLEAR_DFSR},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_soft_reset ***\n"},
      {"sysresetreq with halt", 3, 1, false,
       soft_reset_start(true) + calls{READ_DHCSR, READ_DHCSR, READ_DFSR, CLEAR_DFSR},
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n"
       "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_soft_reset (halt) ***\n"},
      {"unknown type", 5, 2, false, {}, header},
      {"negative type", -1, 2, false, {}, header},
  };
  for (const reset_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter per row keeps the calls of one row out of the next row's record.
    minimal_adapter fresh;
    fresh.target.config.nrst_disconnected = c.nrst_disconnected;
    corvek *h = fresh.sl();
    h->version.adapter_version = c.adapter_version;
    // Starts from another state, so that the CORE_RESET expected below must have been set by this
    // call.
    h->core_state = CORE_RUNNING;
    stderr_capture capture;
    EXPECT_EQ(corvek_reset(h, c.type), 0);
    EXPECT_EQ(messages(capture.text()), c.messages);
    EXPECT_EQ(fresh.calls(), c.sent);
    EXPECT_EQ(h->core_state, CORE_RESET);
  }
}

TEST_F(reset, HaltedResetEndsStoppedOnTheResetVector) {
  EXPECT_EQ(corvek_reset(sl, RESET_SYSRESETREQ_HALT), 0);
  EXPECT_TRUE(t.target.halted);
  EXPECT_EQ(t.target.demcr, 0x01000501u);  // left as the reset wrote it
  // The catch that stopped the core raised a flag here; the closing write of 0x1f has cleared it.
  EXPECT_EQ(t.target.dfsr, 0u);
}

TEST_F(reset, AdapterResetWaitsAndIgnoresTheCommandResult) {
  t.fail["reset"] = -1;
  t.fail["jtag_reset"] = -1;
  sl->version.adapter_version = 2;
  const auto start = steady_clock::now();
  EXPECT_EQ(corvek_reset(sl, RESET_ADAPTER), 0);
  // The call waits at least 10 ms even though its commands failed.
  EXPECT_GE(elapsed_ms(start), 10);
  EXPECT_EQ(t.calls(), (calls{"jtag_reset 0", "jtag_reset 1", "reset"}));
}

TEST_F(reset, PreparatoryFailuresDoNotMatter) {
  // Neither failure shortens the sequence or shows in the result: the AIRCR write and the polls
  // still follow.
  t.fail[HALT_CORE] = -1;
  t.fail[CATCH_FAULTS] = -1;
  EXPECT_EQ(corvek_soft_reset(sl, 0), 0);
  EXPECT_EQ(t.calls(), (soft_reset_start(false) + calls{READ_DHCSR, READ_DHCSR, CLEAR_DFSR}));
}

TEST_F(reset, FailedAircrWriteEndsTheSoftResetAtOnce) {
  // A value other than the -1 of a timeout, to show that the backend's own error is handed on.
  t.fail[SYSRESETREQ] = -7;
  for (int32_t type : {RESET_SYSRESETREQ, RESET_SYSRESETREQ_HALT}) {
    // Both rounds share the fixture's adapter, so the record has to be emptied in between.
    t.log.clear();
    stderr_capture capture;
    EXPECT_EQ(corvek_reset(sl, type), -7);
    EXPECT_EQ(t.calls(), soft_reset_start(type == RESET_SYSRESETREQ_HALT));
    const std::string log = messages(capture.text());
    // Taking everything from the first ERROR to the end also proves that nothing is logged after
    // it.
    EXPECT_EQ(log.substr(log.find("<ts> ERROR")),
              "<ts> ERROR " CORVEK_CORE_LOG_TAG ": Soft reset failed: error write to AIRCR\n");
  }
}

TEST_F(reset, SoftResetLeavesTheCoreStateAlone) {
  sl->core_state = CORE_HALTED;
  EXPECT_EQ(corvek_soft_reset(sl, 1), 0);
  // Setting CORE_RESET is the work of corvek_reset; the soft reset called directly leaves that to
  // its caller.
  EXPECT_EQ(sl->core_state, CORE_HALTED);
}

// The wait runs to its 500 ms end when the core never leaves reset, or (halting) when each
// pass sees S_RESET_ST clear but no vector catch; the core is polled back to back meanwhile.
TEST_F(reset, SoftResetTimesOutAndCleansUp) {
  struct timeout_case {
    const char *name;
    int32_t halt;
    bool no_vcatch;
    bool reset_stuck;
    calls wait_start;  // the calls up to the first polls; empty: not compared
  };
  // In the first row the first poll sees the reset and the second sees it over, so DFSR is read;
  // without a catch there, the next pass starts again at DHCSR.
  const timeout_case cases[] = {
      {"no vector catch", 1, true, false,
       soft_reset_start(true) + calls{READ_DHCSR, READ_DHCSR, READ_DFSR, READ_DHCSR}},
      {"core stays in reset", 0, false, true, {}},
  };
  for (const timeout_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter t;
    t.target.config.no_vcatch = c.no_vcatch;
    t.target.config.reset_stuck = c.reset_stuck;
    const auto start = steady_clock::now();
    stderr_capture capture;  // thousands of polls
    EXPECT_EQ(corvek_soft_reset(t.sl(), c.halt), -1);
    const std::string log = capture.text();
    // One less than 500 because the start may fall inside a tick: begun 0.9 ms into one, the 500th
    // tick comes after 499.1 ms.
    EXPECT_GE(elapsed_ms(start), 499);  // 500 ticks of a millisecond clock

    const calls sent = t.calls();
    if (!c.wait_start.empty()) {
      ASSERT_GE(sent.size(), c.wait_start.size());
      EXPECT_EQ(calls(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(c.wait_start.size())),
                c.wait_start);
    }
    // A pause of 10 ms between polls would give only about 50 calls in the 500 ms.
    EXPECT_GT(t.log.total(), 100u) << "the core is polled back to back";
    // The flags are cleared on the timeout path too.
    EXPECT_EQ(sent.back(), CLEAR_DFSR);
    const size_t last_write =
        log.rfind("<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_write_debug32");
    ASSERT_NE(last_write, std::string::npos);
    // Compared up to the end of the log, so no register access may follow the cleanup.
    EXPECT_EQ(log.substr(last_write),
              "<ts> DEBUG " CORVEK_CORE_LOG_TAG
              ": *** corvek_write_debug32 0x0000001f to 0xe000ed30\n"
              "<ts> ERROR " CORVEK_CORE_LOG_TAG ": Soft reset failed: timeout\n");
  }
}

TEST_F(reset, ConfirmedResetTimesOutSilently) {
  struct stuck_case {
    const char *name;
    bool stuck;       // S_RESET_ST never clears
    bool unreadable;  // DHCSR can't be read at all
  };
  constexpr stuck_case cases[] = {{"stuck", true, false}, {"unreadable", false, true}};
  for (const stuck_case &c : cases) {
    SCOPED_TRACE(c.name);
    minimal_adapter fresh;
    fresh.target.config.reset_stuck = c.stuck;
    if (c.unreadable) fresh.target.config.unreadable.insert(CORTEX_M_DHCSR);
    const auto start = steady_clock::now();
    stderr_capture capture;
    EXPECT_EQ(corvek_reset(fresh.sl(), RESET_ADAPTER_CONFIRMED), -1);
    EXPECT_GE(elapsed_ms(start), 499);  // 500 ticks of a millisecond clock
    // No NRST warning either: a DHCSR that can't be read is not taken for an unconnected reset
    // line.
    EXPECT_EQ(messages(capture.text()),
              "<ts> DEBUG " CORVEK_CORE_LOG_TAG ": *** corvek_reset ***\n");
    const calls sent = fresh.calls();
    EXPECT_EQ(calls(sent.begin(), sent.begin() + 4),
              (calls{READ_DHCSR, "reset", READ_DHCSR, READ_DHCSR}));
    // A fallback to the soft reset would have ended with a DFSR write instead.
    EXPECT_EQ(sent.back(), READ_DHCSR);
  }
}

}  // namespace
