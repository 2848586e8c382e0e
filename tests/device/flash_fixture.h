// SPDX-License-Identifier: MIT
// The flash module attached to an emulated adapter's chip, for the device tests that drive
// whole flash writes.
#pragma once

#include <gtest/gtest.h>

#include "adapter_fixture.h"
#include "flashing.h"

// The chip identified and `t` attached to it, with the log at warnings from here on (a flash
// write's many commands would fill the test's output).
inline testing::AssertionResult flash_attached(scoped_adapter &adapter, flash_target *t) {
  if (adapter.sl == nullptr) return testing::AssertionFailure() << "no adapter";
  log_init(LOG_WARN);
  if (corvek_load_device_params(adapter.sl) != 0) {
    return testing::AssertionFailure() << "the chip was not identified";
  }
  *t = {};
  if (flash_attach(t, adapter.sl, 0) != 0) return testing::AssertionFailure() << "no flash attach";
  return testing::AssertionSuccess();
}
