// SPDX-License-Identifier: MIT
// The open's two allocations: each one failing, with its message and nothing left behind;
// and every other way the open ends releases both records, or hands the handle, and only
// the handle, to its caller.
#include <algorithm>
#include <set>

#include "adapter_fixture.h"

namespace {

// Counts the records the open holds; fails the calls whose numbers (from 1) are in `failing`.
struct counting_memory {
  std::set<int> failing;
  int calls = 0;
  std::set<void *> held;
};
counting_memory *memory = nullptr;

void *counting_calloc(size_t count, size_t size) {
  if (memory->failing.count(++memory->calls) != 0) return nullptr;
  void *p = calloc(count, size);
  if (p != nullptr) memory->held.insert(p);
  return p;
}

void counting_free(void *p) {
  if (p == nullptr) return;
  EXPECT_EQ(memory->held.erase(p), 1u) << "freed a record the open did not allocate";
  free(p);
}

class open_memory_test : public adapter_test {
 protected:
  void SetUp() override {
    adapter_test::SetUp();
    memory = &counting_;
    sg_calloc = counting_calloc;
    sg_free = counting_free;
  }
  void TearDown() override {
    sg_calloc = calloc;
    sg_free = free;
    memory = nullptr;
    adapter_test::TearDown();
  }
  counting_memory counting_;
};

const std::string NO_MEMORY =
    "WARN " SG_LOG_TAG ": Couldn't malloc corvek and corvek_sg structures out of memory!";
const std::string COULD_NOT_OPEN = "ERROR " SG_LOG_TAG ": Could not open corvek device";

TEST_F(open_memory_test, FailedAllocationReportsAndLeavesNothing) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    scoped_adapter adapter({}, false);
    ASSERT_NE(adapter.emu, nullptr);
    const int fds = baseline_fd_count();
    counting_ = {{failing}, 0, {}};
    stderr_capture capture;
    EXPECT_EQ(corvek_v1_open(99, 1), nullptr);
    const std::string text = capture.text();
    EXPECT_EQ(sg_problems(text), (std::vector<std::string>{NO_MEMORY, COULD_NOT_OPEN}));
    EXPECT_EQ(counting_.calls, failing);
    EXPECT_TRUE(counting_.held.empty());
    EXPECT_LE(settled_fd_count(fds), fds) << "a libusb context or device stayed open";
    EXPECT_TRUE(adapter.cbws().empty());

    // The device was not touched: the next open has it.
    counting_ = {};
    {
      stderr_capture quiet;
      adapter.sl = corvek_v1_open(99, 0);
    }
    EXPECT_NE(adapter.sl, nullptr);
  }
}

// After the allocations: every failure frees both records; a success hands over the handle,
// whose record is all the caller must free once corvek_close has run.
TEST_F(open_memory_test, EveryEndOfTheOpenAccountsForBothRecords) {
  struct row {
    const char *name;
    void (*setup)(emu_scenario &);
    bool opens;
  };
  const row rows[] = {
      {"no_device", [](emu_scenario &s) { s.device_present = false; }, false},
      {"claim_fails", [](emu_scenario &s) { s.claim_fails = true; }, false},
      {"identity_wrong", [](emu_scenario &s) { s.version_vid = 0x1234; }, false},
      {"opens", [](emu_scenario &) {}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    emu_scenario scenario;
    r.setup(scenario);
    scoped_adapter adapter(scenario, false);
    ASSERT_NE(adapter.emu, nullptr);
    counting_ = {};
    corvek *sl = nullptr;
    {
      stderr_capture quiet;
      sl = corvek_v1_open(99, 0);
    }
    EXPECT_EQ(sl != nullptr, r.opens);
    if (sl != nullptr) {
      corvek_close(sl);
      EXPECT_EQ(counting_.held, std::set<void *>{sl});
      counting_free(sl);
    }
    EXPECT_TRUE(counting_.held.empty());
  }
}

}  // namespace
