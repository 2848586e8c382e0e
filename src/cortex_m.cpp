// SPDX-License-Identifier: MIT
// Run-control sequences of the Cortex-M debug architecture over the library's operations.
#include "cortex_m.h"

#include "corvek.h"
#include "logging.h"
#include "timing.h"

// Halts a Cortex-M core and confirms it by polling DHCSR. The plain halt and the connect under
// reset share one wait loop, so both report success only after S_HALT was read as set.
CORVEK_LOG_TAG("cortex_m.cpp");

namespace {

// How long the reset line is held while the debug port comes up.
constexpr uint32_t RESET_HOLD_US = 1000;

}  // namespace

// A failed read leaves both outputs untouched.
int32_t cortex_m_halted(corvek *sl, bool *halted, uint32_t *dhcsr) {
  uint32_t value = 0;
  if (corvek_read_debug32(sl, CORTEX_M_DHCSR, &value) != 0) return -1;
  *halted = (value & CORTEX_M_DHCSR_S_HALT) != 0;
  if (dhcsr != nullptr) *dhcsr = value;
  return 0;
}

int32_t cortex_m_wait_halt(corvek *sl, uint32_t timeout_ms) {
  const uint32_t deadline = time_ms() + timeout_ms;
  for (;;) {
    bool halted = false;
    // A failed read counts as not halted yet and is retried; testing the deadline afterwards gives
    // even a timeout of 0 one read.
    if (cortex_m_halted(sl, &halted) == 0 && halted) return 0;
    if (!time_ms_before(time_ms(), deadline)) return -1;
  }
}

int32_t cortex_m_halt(corvek *sl, uint32_t timeout_ms) {
  if (corvek_write_debug32(sl, CORTEX_M_DHCSR, CORTEX_M_DHCSR_HALT) != 0) return -1;
  return cortex_m_wait_halt(sl, timeout_ms);
}

int32_t cortex_m_connect_under_reset(corvek *sl, uint32_t extra_catches) {
  const uint32_t catches = CORTEX_M_DEMCR_TRCENA | CORTEX_M_DEMCR_VC_CORERESET | extra_catches;
  // From here to the release, results are ignored because the halt wait decides.
  if (corvek_jtag_reset(sl, 0) != 0) return -1;
  (void)corvek_enter_swd_mode(sl);
  (void)corvek_write_debug32(sl, CORTEX_M_DEMCR, catches);
  (void)corvek_write_debug32(sl, CORTEX_M_DHCSR, CORTEX_M_DHCSR_HALT);
  delay_us(RESET_HOLD_US);
  if (corvek_jtag_reset(sl, 1) != 0) return -1;
  if (cortex_m_wait_halt(sl, CORTEX_M_HALT_TIMEOUT_MS) == 0) return 0;
  WLOG("the reset line did not halt the core; resetting it by SYSRESETREQ\n");
  if (corvek_soft_reset(sl, 1) != 0) return -1;
  // The soft reset waited for the vector catch flag in DFSR, not for S_HALT, so the halt itself is
  // still checked here.
  return cortex_m_wait_halt(sl, CORTEX_M_HALT_TIMEOUT_MS);
}
