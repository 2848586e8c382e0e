// SPDX-License-Identifier: MIT
// A hostile device: seeded random wire faults (stalls, short and oversized data stages, CSWs
// with any status, a bad signature or tag, failing sense exchanges) and random target words
// (CPUID, debug-port id, device id, flash-size field, option word, unreadable registers)
// across a whole session: the open with its reset and identification, the access test's own
// sequence, and the register and memory commands. Whatever the device answers, every call
// returns within its time-outs, nothing is read or written out of bounds (the sanitizer build
// runs this under ASan), and closing releases what the open acquired.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "adapter_fixture.h"
#include "chipid.h"

namespace {

constexpr int SESSIONS = 40;
constexpr int COMMANDS_PER_SESSION = 45;  // about what a session sends; faults aim there

uint32_t pick(std::mt19937 &rng, std::initializer_list<uint32_t> values) {
  std::uniform_int_distribution<size_t> index(0, values.size() - 1);
  return values.begin()[index(rng)];
}

bool chance(std::mt19937 &rng, double p) { return std::bernoulli_distribution(p)(rng); }

emu_target_config random_target(std::mt19937 &rng) {
  std::uniform_int_distribution<uint32_t> word;
  const chip_params &chip = builtin_chip_params[rng() % builtin_chip_params.size()];
  const uint32_t part = pick(rng, {0xC20, 0xC60, 0xC23, 0xC24, 0xC27, 0xD21, 0x123});
  emu_target_config t = emu_target_config_for_chip(chip.chip_id, 0x410F0000 | part << 4, 0);
  if (chance(rng, 0.2)) t.cpuid = word(rng);  // any implementer, any part
  t.dp_id = chance(rng, 0.3) ? pick(rng, {0x6BA02477, 0x6BA00477}) : word(rng);
  if (chance(rng, 0.3)) t.device_id_word = word(rng);
  t.flash_size_field = static_cast<uint16_t>(word(rng));
  t.option_word = word(rng);
  t.mpu_typer = word(rng);
  for (uint32_t addr : {CORTEX_M_CPUID, CORTEX_M_DHCSR, CORTEX_M_DFSR, CORTEX_M_MPU_TYPER,
                        t.flash_size_reg & ~3u, 0x40022020u, 0xE0042000u}) {
    if (chance(rng, 0.08)) t.unreadable.insert(addr);
  }
  if (chance(rng, 0.1)) t.unwritable.insert(CORTEX_M_AIRCR);
  t.nrst_disconnected = chance(rng, 0.2);
  t.no_vcatch = chance(rng, 0.2);
  t.reset_stuck = chance(rng, 0.05);  // costs the 500 ms waits
  return t;
}

// A random fault in the text form that --fault takes, parsed as corvek-emulate parses it.
emu_fault random_fault(std::mt19937 &rng) {
  const auto draw = [&rng](unsigned below) { return static_cast<unsigned>(rng() % below); };
  std::string text;
  char part[128];
  switch (pick(rng, {0, 1, 2, 3, 4, 5})) {
    case 0:  // 3 or more stalls exhaust the retries
      snprintf(part, sizeof part, "stall,stage=%s,count=%u",
               chance(rng, 0.33)  ? "cbw"
               : chance(rng, 0.5) ? "data"
                                  : "csw",
               1 + draw(4));
      break;
    case 1:
      snprintf(part, sizeof part, "short,stage=%s,len=%u", chance(rng, 0.5) ? "data" : "csw",
               draw(13));
      break;
    case 2:
      // Any status, any sense byte 2 (the key with any bits above it), ASC and ASCQ.
      snprintf(part, sizeof part, "csw-status,status=%u,sense=0/%x/%x,sense-byte2=%x,code=%x%s",
               chance(rng, 0.6) ? 1u : draw(256), draw(256), draw(256), draw(256),
               pick(rng, {0x70, 0x71, 0x72, 0x00, 0xFF}), chance(rng, 0.2) ? ",sense-fails" : "");
      break;
    case 3: snprintf(part, sizeof part, "csw-signature"); break;
    case 4: snprintf(part, sizeof part, "csw-tag"); break;
    default: snprintf(part, sizeof part, "overflow"); break;
  }
  text = part;
  if (chance(rng, 0.5)) {
    const unsigned nth = draw(4);  // 0: every such command
    snprintf(part, sizeof part, ",op=%x", pick(rng, {0xF1, 0xF2, 0xF5, 0x03}));
    text += part;
    if (nth != 0) text += ",nth=" + std::to_string(nth);
  } else {
    text += ",cmd=" + std::to_string(1 + draw(COMMANDS_PER_SESSION));
  }
  return fault_of(text.c_str());
}

emu_scenario random_scenario(std::mt19937 &rng) {
  emu_scenario s;
  s.target = random_target(rng);
  s.start_mode =
      static_cast<int32_t>(pick(rng, {EMU_MODE_MASS, EMU_MODE_MASS, EMU_MODE_DEBUG, EMU_MODE_DFU}));
  s.mode_unreadable = chance(rng, 0.1);
  s.adapter_version = static_cast<uint8_t>(pick(rng, {1, 1, 1, 2, 3}));
  s.jtag_version = static_cast<uint8_t>(rng() % 64);
  const int faults = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < faults; ++i) s.faults.push_back(random_fault(rng));
  return s;
}

// The access test's sequence, then the commands it does not use.
void run_session(corvek *sl) {
  // Any result is fine here: the device is hostile; what counts is that nothing breaks.
  (void)corvek_enter_swd_mode(sl);
  (void)corvek_current_mode(sl);
  (void)corvek_core_id(sl);
  (void)corvek_status(sl);
  (void)corvek_reset(sl, RESET_ADAPTER_CONFIRMED);
  (void)corvek_read_mem32(sl, CORTEX_M_CPUID, 4);
  (void)corvek_read_mem32(sl, 0x20000000, 256);
  (void)corvek_reset(sl, RESET_SYSRESETREQ_HALT);

  corvek_regs regs{};
  sl->backend->corvek_read_all_regs(sl, &regs);
  for (int32_t idx : {0, 15, 16, 20}) sl->backend->corvek_read_reg(sl, idx, &regs);
  sl->backend->corvek_write_reg(sl, 0x08000000, 15);
  sl->backend->corvek_write_mem32(sl, 0x20000000, 64);
  sl->backend->corvek_write_mem8(sl, 0x20000041, 3);
  sl->backend->corvek_step(sl);
  sl->backend->corvek_run(sl);
  sl->backend->corvek_force_debug(sl);
  sl->backend->corvek_exit_debug_mode(sl);
}

class hostile_device : public adapter_test, public testing::WithParamInterface<int> {};

TEST_P(hostile_device, SessionSurvivesAnyReply) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  const emu_scenario scenario = random_scenario(rng);
  ASSERT_NO_FATAL_FAILURE(start_device(scenario));
  const int fds_before = baseline_fd_count();

  const auto start = std::chrono::steady_clock::now();
  {
    stderr_capture quiet;
    sl_ = corvek_v1_open(99, 1);
    // However the open ends, it reached the device: it claimed the interface and sent
    // commands. (Without the emulator in the process no open gets that far.)
    EXPECT_FALSE(usb_events(record(), "claim").empty()) << "seed " << GetParam();
    EXPECT_FALSE(cbws().empty()) << "seed " << GetParam();
    if (sl_ != nullptr) {
      run_session(sl_);
      EXPECT_LE(sl_->data_len, static_cast<int32_t>(CORVEK_DATA_BUF_SIZE));
      corvek_close(sl_);
      free(sl_);
      sl_ = nullptr;
    }
    (void)quiet.text();
  }
  // No answer is never injected, so only stalls (immediate) and the two 500 ms reset waits
  // of each reset can take time.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10)) << "seed " << GetParam();
  EXPECT_LE(settled_fd_count(fds_before), fds_before) << "seed " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(seeds, hostile_device, testing::Range(1, SESSIONS + 1));

}  // namespace
