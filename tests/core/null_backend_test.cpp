// SPDX-License-Identifier: MIT
// The null backend, the template for a new one: a handle that every library operation reaches
// through the table and that fails as an unanswering device does, with its own limits.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "null_backend.h"

namespace {

TEST(null_backend, EveryOperationFailsThroughTheTableAndReleaseEndsTheHandle) {
  const corvek_open_request request{nullptr, 0, CORVEK_CONNECT_ADAPTER};
  corvek_open_failure why{};
  corvek *sl = null_open(&request, &why);
  ASSERT_NE(sl, nullptr);
  EXPECT_EQ(why.error, CORVEK_OPEN_OK);
  EXPECT_EQ(sl->backend, &null_backend);

  stderr_capture capture;
  uint32_t word = 0x12345678;
  EXPECT_EQ(corvek_enter_swd_mode(sl), -1);
  EXPECT_EQ(corvek_current_mode(sl), -1);
  EXPECT_EQ(corvek_core_id(sl), -1);
  EXPECT_EQ(corvek_read_debug32(sl, CORTEX_M_CPUID, &word), -1);
  EXPECT_EQ(word, 0x12345678u);  // a failed slot leaves its output alone
  EXPECT_EQ(corvek_write_debug32(sl, CORTEX_M_DHCSR, 0), -1);
  EXPECT_EQ(corvek_read_mem32(sl, 0x20000000, 4), -1);
  EXPECT_EQ(corvek_load_device_params(sl), -1);

  // The library holds reads to the backend's own limit.
  const corvek_transfer_limits limits = corvek_limits(sl);
  EXPECT_EQ(limits.read_mem32, null_backend.max_read_mem32);
  EXPECT_EQ(corvek_read_mem32(sl, 0x20000000, limits.read_mem32 + 4), -1);
  EXPECT_NE(capture.text().find("above the largest memory read of 1024 bytes"), std::string::npos);

  corvek_release(sl);  // the backend's close, then the handle; leaks show under LeakSanitizer
}

}  // namespace
