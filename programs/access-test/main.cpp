// SPDX-License-Identifier: MIT
// corvek-access-test: one fixed run that checks a v1 adapter can be reached and can talk to
// its target. Everything goes to stderr; the exit status is always 0.
#include <cstdio>

#include "corvek.h"
#include "logging.h"
#include "sg.h"
#include "std_fds.h"

CORVEK_LOG_TAG(SG_LOG_TAG);

namespace {

constexpr const char *NOTICE =
    "\nUsage: corvek-access-test [anything at all] ...\n\n"
    "*** Notice: The corvek firmware violates the USB standard.\n"
    "*** Because we just use libusb, we can just tell the kernel's\n"
    "*** driver to simply ignore the device...\n"
    "*** Unplug the corvek and execute once as root:\n"
    "modprobe -r usb-storage && modprobe usb-storage quirks=483:3744:i\n\n";

constexpr int32_t VERBOSITY = 99;

// The adapter stays claimed until the process ends, which releases the device and the memory;
// kept here so that the handle stays reachable to the end.
corvek *volatile adapter = nullptr;  // volatile: the optimiser may not drop the store

}  // namespace

int main() {
  if (corvek_guard_std_fds() != 0) return 1;
  fputs(NOTICE, stderr);

  // This run changes nothing of the target's memory and has no data-out stage: it keeps the
  // transport's fixed rules, which its log holds.
  sg_transport_rules = SG_RULES_FIXED;
  adapter = corvek_v1_open(VERBOSITY, 1);
  if (adapter == nullptr) return 0;
  corvek *sl = adapter;

  // The sequence runs to its end whatever each step returns: every failure shows in the
  // operations' own log lines, and the two register lines print what data_buf then holds.
  (void)corvek_enter_swd_mode(sl);
  (void)corvek_current_mode(sl);
  (void)corvek_core_id(sl);
  (void)corvek_status(sl);
  (void)corvek_reset(sl, RESET_ADAPTER_CONFIRMED);
  (void)corvek_status(sl);

  (void)corvek_read_mem32(sl, CORTEX_M_CPUID, 4);
  DLOG("cpu id base register: SCB_CPUID = got 0x%08x expect 0x411fc231\n",
       read_le32(sl->data_buf, 0));
  (void)corvek_read_mem32(sl, CORTEX_M_MPU_TYPER, 4);
  DLOG("mpu type register: MPU_TYPER = got 0x%08x expect 0x0\n", read_le32(sl->data_buf, 0));
  return 0;
}
