// SPDX-License-Identifier: MIT
// The Cortex-M run-control sequences over the recording backend: a halt that cannot be
// requested fails at once, a wait gives up at its bound, and connect under reset falls back to
// a system reset where the reset line does not halt the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "cortex_m.h"
#include "corvek.h"
#include "log_capture.h"
#include "minimal_backend.h"

namespace {

using std::chrono::steady_clock;

const std::string SYSRESETREQ = "write_debug32 0xe000ed0c 0x05fa0004";
constexpr uint32_t DHCSR_RUN = CORTEX_M_DHCSR_DBGKEY | CORTEX_M_DHCSR_C_DEBUGEN;

bool sent(const minimal_adapter &t, const std::string &call) {
  const auto calls = t.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(cortex_m, HaltWaitsForTheCoreWithinItsBound) {
  stderr_capture capture;
  minimal_adapter t;
  ASSERT_EQ(corvek_write_debug32(t.sl(), CORTEX_M_DHCSR, DHCSR_RUN), 0);
  bool halted = true;
  ASSERT_EQ(cortex_m_halted(t.sl(), &halted), 0);
  ASSERT_FALSE(halted);

  // A running core is not taken for halted once the bound has passed.
  const auto start = steady_clock::now();
  EXPECT_EQ(cortex_m_wait_halt(t.sl(), 30), -1);
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(29));

  EXPECT_EQ(cortex_m_halt(t.sl(), 30), 0);
  ASSERT_EQ(cortex_m_halted(t.sl(), &halted), 0);
  EXPECT_TRUE(halted);
}

TEST(cortex_m, HaltThatCannotBeRequestedFails) {
  stderr_capture capture;
  minimal_adapter t;
  ASSERT_EQ(cortex_m_halt(t.sl(), 30), 0);
  // Halted already: only the failed request can fail the call.
  t.target.config.unwritable.insert(CORTEX_M_DHCSR);
  EXPECT_EQ(cortex_m_halt(t.sl(), 30), -1);
}

TEST(cortex_m, ConnectUnderResetFallsBackToASystemReset) {
  stderr_capture capture;
  // The reset line halts the core: no system reset.
  minimal_adapter direct;
  ASSERT_EQ(corvek_write_debug32(direct.sl(), CORTEX_M_DHCSR, DHCSR_RUN), 0);
  EXPECT_EQ(cortex_m_connect_under_reset(direct.sl(), 0), 0);
  EXPECT_FALSE(sent(direct, SYSRESETREQ));

  // The halt cannot be armed, so the reset line lets the core run: after its wait the
  // sequence resets by SYSRESETREQ, and the reset vector catch halts the core.
  minimal_adapter armless;
  ASSERT_EQ(corvek_write_debug32(armless.sl(), CORTEX_M_DHCSR, DHCSR_RUN), 0);
  armless.target.config.unwritable.insert(CORTEX_M_DHCSR);
  EXPECT_EQ(cortex_m_connect_under_reset(armless.sl(), 0), 0);
  EXPECT_TRUE(sent(armless, SYSRESETREQ));
  EXPECT_NE(capture.text().find("resetting it by SYSRESETREQ"), std::string::npos);
  bool halted = false;
  ASSERT_EQ(cortex_m_halted(armless.sl(), &halted), 0);
  EXPECT_TRUE(halted);
}

}  // namespace
