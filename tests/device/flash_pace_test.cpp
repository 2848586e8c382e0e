// SPDX-License-Identifier: MIT
// Flash writes whose waits follow the pace that the chip shows, counted in adapter commands on
// the wire: chips that erase and program at once and at a tenth of the data sheets' times,
// through the F1's SRAM loader (which erases the pages itself) and through the L4's word
// writes with a page erase from the host for every page. Once the pace is known (the second
// write on the same target), each wait costs about one poll.
#include <cstdio>
#include <ostream>
#include <span>
#include <vector>

#include "adapter_fixture.h"
#include "flashing.h"

namespace {

constexpr uint32_t FLASH = 0x08000000;
constexpr uint32_t IMAGE_SIZE = 64 * 1024;

struct pace_case {
  const char *name;
  uint32_t chip;
  uint32_t cpuid;
  uint16_t flash_kib;
  double time_scale;
  uint32_t status;      // the address that the waits poll: the controller's SR, or 0: SRAM
  double most_per_kib;  // adapter commands per KiB that the first write may take
  // Polls of `status` that the second write, with the pace known, may take: about one and a
  // half per loader buffer or page erase, with room for a loaded machine (the data sheets'
  // pace costs two per page erase, and several per buffer of a loader that is done early).
  size_t most_polls;
};

// Debug-register reads (F2 36) of `status`, or of any SRAM word when it is 0.
size_t polls_of(std::span<const emu_cbw> cbws, uint32_t status) {
  size_t n = 0;
  for (const emu_cbw &c : cbws) {
    if (c.cb[0] != 0xF2 || c.cb[1] != 0x36) continue;
    const uint32_t addr = read_le32(c.cb.data(), 2);
    n += status != 0 ? addr == status : (addr >> 24) == 0x20;
  }
  return n;
}

void PrintTo(const pace_case &c, std::ostream *os) { *os << c.name; }

class flash_pace : public testing::TestWithParam<pace_case> {};

TEST_P(flash_pace, WaitsFollowThePaceThatTheChipShows) {
  const pace_case &c = GetParam();
  emu_scenario scenario;
  scenario.target = emu_target_config_for_chip(c.chip, c.cpuid, c.flash_kib);
  scenario.target.flash_settings.time_scale = c.time_scale;
  scenario.start_mode = EMU_MODE_DEBUG;
  scoped_adapter adapter(scenario);
  ASSERT_NE(adapter.sl, nullptr);
  log_init(LOG_WARN);
  ASSERT_EQ(corvek_load_device_params(adapter.sl), 0);
  flash_target t{};
  ASSERT_EQ(flash_attach(&t, adapter.sl, 0), 0);

  std::vector<uint8_t> image(IMAGE_SIZE);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < image.size(); ++i) {
      image[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + round * 31);
    }
    const flash_segment seg{FLASH, image};
    const size_t before = adapter.cbws().size();
    ASSERT_EQ(flash_write(&t, std::span(&seg, 1), {false, true}), 0) << "round " << round;
    const std::vector<emu_cbw> all = adapter.cbws();
    const auto sent = std::span(all).subspan(before);
    if (round == 0) {
      EXPECT_LE(static_cast<double>(sent.size()) / (IMAGE_SIZE / 1024), c.most_per_kib)
          << sent.size() << " commands";
    } else {
      const size_t polls = polls_of(sent, c.status);
      EXPECT_LE(polls, c.most_polls) << sent.size() << " commands";
    }
  }
  log_init(LOG_DEBUG);
}

constexpr uint32_t CORTEX_M3 = 0x411FC231;
constexpr uint32_t CORTEX_M4 = 0x410FC241;
constexpr uint32_t L4_SR = 0x40022010;

INSTANTIATE_TEST_SUITE_P(
    table, flash_pace,
    testing::Values(
        // 7 loader buffers of about 10 KiB, each polled in its header, and the result read.
        pace_case{"f1_instant", 0x410, CORTEX_M3, 128, 0, 0, 1.5, 20},
        pace_case{"f1_tenth", 0x410, CORTEX_M3, 128, 0.1, 0, 1.5, 20},
        // 32 pages of 2 KiB, each erased by the host, and the end of programming.
        pace_case{"l4_tenth", 0x415, CORTEX_M4, 1024, 0.1, L4_SR, 2.5, 60}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
