// SPDX-License-Identifier: MIT
// Opening and closing the v1 adapter against the emulated device: every way the open can
// fail, with its messages, and what it leaves behind. Leaks of the records or of a libusb
// context show under LeakSanitizer in the sanitizer build.
#include <unistd.h>

#include "adapter_fixture.h"

namespace {

struct open_case {
  const char *name;
  void (*setup)(emu_scenario &);
  bool opens;
  std::vector<std::string> problems;  // WARN and ERROR lines of sg.cpp, in order
  std::vector<std::string> lines;     // further lines that must be there
  std::vector<uint8_t> opcodes;       // first block byte of each CBW, in order
};

const std::string COULD_NOT_OPEN = "ERROR " SG_LOG_TAG ": Could not open corvek device";
const std::string BROKEN =
    "ERROR " SG_LOG_TAG ": WTF? successfully opened, but unable to read version details. BROKEN!";
const std::string UNUSABLE =
    "INFO " SG_LOG_TAG ": Current mode unusable, trying to get back to a useful state...";
const std::string WEIRD =
    "WARN " SG_LOG_TAG ": Your corvek got into a real weird configuration, trying to fix it!";

const open_case OPEN_CASES[] = {
    {"mass_mode", [](emu_scenario &) {}, true, {}, {}, {0xF1, 0xF5}},
    {"debug_mode",
     [](emu_scenario &s) { s.start_mode = EMU_MODE_DEBUG; },
     true,
     {},
     {},
     {0xF1, 0xF5}},
    {"no_device",
     [](emu_scenario &s) { s.device_present = false; },
     false,
     {"WARN " SG_LOG_TAG ": Failed to find an corvek v1 by VID:PID", COULD_NOT_OPEN},
     {},
     {}},
    {"kernel_driver_held",
     [](emu_scenario &s) { s.kernel_driver = "usb-storage"; },
     true,
     {},
     {"DEBUG " SG_LOG_TAG ": Kernel driver was successfully detached"},
     {0xF1, 0xF5}},
    {"detach_fails",
     [](emu_scenario &s) {
       s.kernel_driver = "usb-storage";
       s.detach_fails = true;
     },
     false,
     {std::string("WARN " SG_LOG_TAG ": libusb_detach_kernel_driver(() error ") +
          libusb_strerror(LIBUSB_ERROR_OTHER),
      COULD_NOT_OPEN},
     {},
     {}},
    {"configuration_0",
     [](emu_scenario &s) { s.start_configuration = 0; },
     true,
     {WEIRD},
     {"DEBUG " SG_LOG_TAG ": setting new configuration (0 -> 1)"},
     {0xF1, 0xF5}},
    {"configuration_unreadable",
     [](emu_scenario &s) { s.configuration_unreadable = true; },
     false,
     {"WARN " SG_LOG_TAG ": libusb_get_configuration()", COULD_NOT_OPEN},
     {},
     {}},
    {"set_configuration_fails",
     [](emu_scenario &s) {
       s.start_configuration = 0;
       s.set_configuration_fails = true;
     },
     false,
     {WEIRD, "WARN " SG_LOG_TAG ": libusb_set_configuration() failed", COULD_NOT_OPEN},
     {},
     {}},
    {"claim_fails",
     [](emu_scenario &s) { s.claim_fails = true; },
     false,
     {"WARN " SG_LOG_TAG ": libusb_claim_interface() failed", COULD_NOT_OPEN},
     {},
     {}},
    {"vendor_wrong", [](emu_scenario &s) { s.version_vid = 0x1234; }, false, {BROKEN}, {}, {0xF1}},
    {"product_wrong", [](emu_scenario &s) { s.version_pid = 0x3748; }, false, {BROKEN}, {}, {0xF1}},
    // DFU: the exit command, a second version lookup, no second mode read.
    {"dfu_identity_passes",
     [](emu_scenario &s) { s.start_mode = EMU_MODE_DFU; },
     true,
     {},
     {UNUSABLE, "DEBUG " SG_LOG_TAG ": Attempting to exit DFU mode"},
     {0xF1, 0xF5, 0xF3, 0xF1}},
    {"dfu_identity_fails_again",
     [](emu_scenario &s) {
       s.start_mode = EMU_MODE_DFU;
       s.version_pid_after_dfu = 0x3748;
     },
     false,
     {BROKEN},
     {UNUSABLE},
     {0xF1, 0xF5, 0xF3, 0xF1}},
    // The second lookup fails: the first one's ids still stand.
    {"dfu_second_version_fails",
     [](emu_scenario &s) {
       s.start_mode = EMU_MODE_DFU;
       emu_fault f;
       f.kind = EMU_FAULT_CSW_STATUS;
       f.opcode = 0xF1;
       f.nth = 2;
       s.faults = {f};
     },
     true,
     {"WARN " SG_LOG_TAG ": receiving status not passed :(: 01",
      "WARN " SG_LOG_TAG ": Sense KCQ: 04 44 00"},
     {UNUSABLE},
     {0xF1, 0xF5, 0xF3, 0xF1, 0x03}},
    // The mode command fails (with its sense exchange) and is taken as DFU.
    {"mode_unreadable",
     [](emu_scenario &s) { s.mode_unreadable = true; },
     true,
     {"WARN " SG_LOG_TAG ": receiving status not passed :(: 01",
      "WARN " SG_LOG_TAG ": Sense KCQ: 02 04 00"},
     {UNUSABLE},
     {0xF1, 0xF5, 0x03, 0xF3, 0xF1}},
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

class open_device : public adapter_test, public testing::WithParamInterface<open_case> {};

TEST_P(open_device, OpensOrReleasesEverything) {
  const open_case &c = GetParam();
  emu_scenario scenario;
  c.setup(scenario);
  ASSERT_NO_FATAL_FAILURE(start_device(scenario));

  const int fds = baseline_fd_count();
  stderr_capture capture;
  sl_ = corvek_v1_open_device(99);
  const std::string text = capture.text();
  if (sl_ == nullptr) {
    EXPECT_LE(settled_fd_count(fds), fds) << "device handle or libusb context kept";
  }

  EXPECT_EQ(sl_ != nullptr, c.opens) << text;
  EXPECT_EQ(sg_problems(text), c.problems) << text;
  for (const std::string &line : c.lines) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;

  std::vector<uint8_t> opcodes;
  for (const emu_cbw &cbw : cbws()) opcodes.push_back(cbw.cb[0]);
  EXPECT_EQ(opcodes, c.opcodes);

  if (sl_ != nullptr) {
    EXPECT_EQ(sl_->backend, &sg_backend);
    EXPECT_EQ(sl_->verbose, 99);
    EXPECT_EQ(sl_->core_state, CORE_UNKNOWN);
    EXPECT_EQ(sl_->version.vid, CORVEK_USB_VID);
    EXPECT_EQ(sl_->version.pid, CORVEK_V1_USB_PID);
  }
}

INSTANTIATE_TEST_SUITE_P(table, open_device, testing::ValuesIn(OPEN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

using open_test = adapter_test;

// After a refused identity the device is free again: another open claims it.
TEST_F(open_test, RefusedAdapterIsReleased) {
  emu_scenario scenario;
  scenario.version_vid = 0x1234;
  ASSERT_NO_FATAL_FAILURE(start_device(scenario));
  {
    stderr_capture capture;
    ASSERT_EQ(corvek_v1_open_device(99), nullptr);
  }
  // The emulated device learns of the closed handle a moment later, when the closed file
  // reaches umockdev; a real kernel releases the claim at once.
  for (int attempt = 0; attempt < 100 && sl_ == nullptr; ++attempt) {
    stderr_capture capture;
    sl_ = sg_usb_open(99);
    if (sl_ == nullptr) usleep(10000);
  }
  EXPECT_NE(sl_, nullptr);
}

// The full open: SWD, the optional reset between it and the parameter load, the success line.
TEST_F(open_test, FullOpenResetsOnlyWhenAsked) {
  for (int32_t reset : {0, 1}) {
    SCOPED_TRACE(reset);
    ASSERT_NO_FATAL_FAILURE(start_device());
    stderr_capture capture;
    sl_ = corvek_v1_open(99, reset);
    const std::string text = capture.text();
    ASSERT_NE(sl_, nullptr) << text;
    EXPECT_TRUE(has_line(text, "INFO " SG_LOG_TAG ": Successfully opened a corvek v1 debugger"));
    EXPECT_EQ(sl_->chip_id, 0x410u);

    std::vector<std::pair<uint8_t, uint8_t>> blocks;
    for (const emu_cbw &cbw : cbws()) blocks.emplace_back(cbw.cb[0], cbw.cb[1]);
    const auto at = [&](std::pair<uint8_t, uint8_t> block) {
      return std::find(blocks.begin(), blocks.end(), block) - blocks.begin();
    };
    const auto swd = at({0xF2, 0x20});
    const auto adapter_reset = at({0xF2, 0x03});
    const auto core_id = at({0xF2, 0x22});
    EXPECT_LT(swd, core_id);
    if (reset == 0) {
      EXPECT_EQ(adapter_reset, static_cast<long>(blocks.size()));
    } else {
      EXPECT_LT(swd, adapter_reset);
      EXPECT_LT(adapter_reset, core_id);
    }
    TearDown();
  }
}

// A failing SWD entry or parameter load still ends with the handle and the success line.
TEST_F(open_test, FullOpenIgnoresFailuresAfterIdentity) {
  emu_scenario scenario;
  emu_fault f;
  f.kind = EMU_FAULT_CSW_STATUS;
  f.opcode = 0xF2;
  scenario.faults = {f};
  ASSERT_NO_FATAL_FAILURE(start_device(scenario));
  stderr_capture capture;
  sl_ = corvek_v1_open(99, 0);
  const std::string text = capture.text();
  ASSERT_NE(sl_, nullptr);
  EXPECT_TRUE(has_line(text, "INFO " SG_LOG_TAG ": Successfully opened a corvek v1 debugger"));
}

// Close releases the device handle and the libusb context; a null handle is ignored.
TEST_F(open_test, CloseReleasesDeviceAndContext) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  const int fds = baseline_fd_count();
  {
    stderr_capture capture;
    sl_ = sg_usb_open(99);
  }
  ASSERT_NE(sl_, nullptr);
  EXPECT_GT(open_fd_count(), fds);
  corvek_close(sl_);
  EXPECT_EQ(sl_->backend_data, nullptr);
  free(sl_);
  sl_ = nullptr;
  EXPECT_LE(settled_fd_count(fds), fds);
  corvek_close(nullptr);
}

// The registry's open names why it failed, for the programs to say so.
TEST_F(open_test, RequestOpenNamesTheReason) {
  struct reason_case {
    const char *name;
    void (*setup)(emu_scenario &);
    const char *serial;
    corvek_open_error error;
    const char *present;  // WRONG_SERIAL: the serials attached
  };
  const reason_case cases[] = {
      {"no_device", [](emu_scenario &s) { s.device_present = false; }, nullptr,
       CORVEK_OPEN_NO_ADAPTER, ""},
      {"no_device_by_serial", [](emu_scenario &s) { s.device_present = false; }, "X1",
       CORVEK_OPEN_NO_ADAPTER, ""},
      {"wrong_serial", [](emu_scenario &s) { s.serial = "CV1A"; }, "CV1B", CORVEK_OPEN_WRONG_SERIAL,
       "CV1A"},
      {"storage_driver_stays",
       [](emu_scenario &s) {
         s.kernel_driver = "usb-storage";
         s.detach_fails = true;
       },
       nullptr, CORVEK_OPEN_STORAGE_DRIVER, ""},
      {"claim_fails", [](emu_scenario &s) { s.claim_fails = true; }, nullptr, CORVEK_OPEN_FAILED,
       ""},
      {"wrong_identity", [](emu_scenario &s) { s.version_vid = 0x1234; }, nullptr,
       CORVEK_OPEN_NO_ANSWER, ""},
  };
  for (const reason_case &c : cases) {
    SCOPED_TRACE(c.name);
    emu_scenario scenario;
    c.setup(scenario);
    ASSERT_NO_FATAL_FAILURE(start_device(scenario));
    const corvek_open_request request{c.serial, 99, CORVEK_CONNECT_ADAPTER};
    corvek_open_failure why{};
    stderr_capture capture;
    EXPECT_EQ(corvek_v1_open_request(&request, &why), nullptr);
    EXPECT_EQ(why.error, c.error);
    EXPECT_STREQ(why.backend, "v1");
    EXPECT_STREQ(why.present, c.present);
    if (c.error == CORVEK_OPEN_STORAGE_DRIVER) {
      EXPECT_STREQ(why.serial, "CV1EMU000001");
    }
    TearDown();
  }
}

// A request opens in SWD mode when asked; the release goes through the handle's own close,
// which hands the interface back, and the limits are the v1 wire's.
TEST_F(open_test, RequestOpenAttachesAndReleaseHandsTheInterfaceBack) {
  for (const int32_t connect : {CORVEK_CONNECT_ADAPTER, CORVEK_CONNECT_ATTACH}) {
    SCOPED_TRACE(connect);
    ASSERT_NO_FATAL_FAILURE(start_device());
    const corvek_open_request request{"CV1EMU000001", 99, connect};
    corvek *sl = nullptr;
    {
      stderr_capture capture;
      sl = corvek_v1_open_request(&request, nullptr);
    }
    ASSERT_NE(sl, nullptr);
    const corvek_transfer_limits limits = corvek_limits(sl);
    EXPECT_EQ(limits.read_mem32, 0xFFFCu);
    EXPECT_EQ(limits.write_mem32, 0xFFFCu);
    EXPECT_EQ(limits.write_mem8, 64u);
    bool swd = false;
    for (const emu_cbw &cbw : cbws()) swd = swd || (cbw.cb[0] == 0xF2 && cbw.cb[1] == 0x20);
    EXPECT_EQ(swd, connect == CORVEK_CONNECT_ATTACH);
    corvek_release(sl);
    EXPECT_EQ(usb_events(record(), "release").size(), 1u);
    corvek_release(nullptr);
    TearDown();
  }
}

}  // namespace
