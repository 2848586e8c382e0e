// SPDX-License-Identifier: MIT
// The emulated adapter's firmware fed in process: any sequence of CBWs (well-formed or not),
// data stages of any length in both directions, halts cleared, URBs dropped, USB resets and
// control requests, on a scenario and wire faults chosen by the input. Every answer fits the
// buffer it was given (exact-size buffers, so ASan sees any overrun), and afterwards, once
// the host recovers as the Bulk-Only Transport prescribes (reset, clear both halts), the
// adapter of a scenario without faults answers a version command.
//
// Built with CORVEK_FUZZ_EXECUTING_CORE (emulator_core_fuzz), the target has the chip's
// memories and a core that executes them on its own thread, starting from a small program in
// flash: the commands then meet a running core (halt, step, run, register and memory access
// while it runs).
#include <cstring>
#include <vector>

#include "core.h"
#include "fuzz_stream.h"
#include "mass_storage.h"

namespace {

// The device through its model's table, as the usbfs layer drives it.
const emu_device_model &model = EMU_MASS_STORAGE_MODEL;

constexpr int MAX_STEPS = 256;
constexpr uint32_t CBW_SIGNATURE = 0x43425355;
constexpr uint32_t CSW_SIGNATURE = 0x53425355;

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t CHIPS[] = {0x410, 0x412, 0x413, 0x414, 0x418, 0x420, 0x430, 0x440, 0x000};
constexpr uint32_t CPUIDS[] = {0x411fc231, 0x410fc241, 0x410cc200, 0x411fc270};

// A fault that the option parser would accept: a stage its kind may act on, a transfer only
// for the kinds that may hit one.
emu_fault fault_from(fuzz_stream &in) {
  emu_fault f;
  const emu_fault_kind_info &info = EMU_FAULT_KINDS[in.byte() % EMU_FAULT_KINDS.size()];
  f.kind = info.kind;
  f.stage = info.default_stage;
  const auto stage = static_cast<emu_stage>(in.byte() % 3);
  if ((info.stages & emu_stage_bit(stage)) != 0) f.stage = stage;
  const uint8_t opcode = in.byte();
  f.opcode = opcode == 0 ? -1 : opcode;
  f.nth = in.byte() % 4;
  if (info.by_transfer && (in.byte() & 1) != 0) {
    f.transfer = 1 + in.byte() % 16;
    f.endpoint = (in.byte() % 3 == 0) ? 0 : (in.byte() & 1) != 0 ? EMU_EP_IN : EMU_EP_OUT;
  }
  f.count = in.byte() % 4;
  f.status = in.byte();
  f.sense_fails = (in.byte() & 1) != 0;
  return f;
}

emu_scenario scenario_from(fuzz_stream &in) {
  emu_scenario s;
  const uint8_t setup = in.byte();
  s.start_mode = setup % 3;
  s.mode_unreadable = (setup & 0x04) != 0;
  s.target_halted = (setup & 0x08) != 0;
  // Flash of 16 KiB to 256 KiB: the model holds every cell, and a larger one would only
  // slow the run.
  const uint32_t chip = CHIPS[in.byte() % std::size(CHIPS)];
  const uint32_t cpuid = CPUIDS[in.byte() % std::size(CPUIDS)];
  const auto flash_kib = static_cast<uint16_t>(16u << (in.byte() % 5));
  s.target = emu_target_config_for_chip(chip, cpuid, flash_kib);
  s.target.nrst_disconnected = (setup & 0x10) != 0;
  s.target.reset_stuck = (setup & 0x20) != 0;
  const int faults = (setup >> 6) % 3;
  for (int i = 0; i < faults; ++i) s.faults.push_back(fault_from(in));
#ifdef CORVEK_FUZZ_EXECUTING_CORE
  // Vector table (stack at the top of 4 KiB of SRAM, reset at 0x08000009), then
  // movs r0, #1; adds r0, #1; b to the adds.
  s.target.chip_memories = true;
  s.memory[0x08000000] = 0x20001000;
  s.memory[0x08000004] = 0x08000009;
  s.memory[0x08000008] = 0x30012001;
  s.memory[0x0800000C] = 0x0000E7FD;
#endif
  return s;
}

void check_result(const emu_urb_result &r, size_t len) {
  fuzz_check(r.outcome >= EMU_URB_DONE && r.outcome <= EMU_URB_HOLD, "URB outcome");
  fuzz_check(r.length <= len, "the adapter answered more than the URB holds");
}

emu_urb_result bulk_out(void *dev, const uint8_t *data, size_t len) {
  const emu_urb_outcome early = model.submitted(dev, EMU_EP_OUT);
  if (early != EMU_URB_WAIT) return {early, 0, 0};
  const emu_urb_result r = model.bulk_out(dev, data, len);
  check_result(r, len);
  return r;
}

emu_urb_result bulk_in(void *dev, std::vector<uint8_t> &buf) {
  const emu_urb_outcome early = model.submitted(dev, EMU_EP_IN);
  if (early != EMU_URB_WAIT) return {early, 0, 0};
  const emu_urb_result r = model.bulk_in(dev, buf.data(), buf.size());
  check_result(r, buf.size());
  return r;
}

// A well-formed CBW whose block starts with one of the adapter's command classes.
void send_cbw(void *dev, fuzz_stream &in) {
  constexpr uint8_t CLASSES[] = {0xF1, 0xF2, 0xF3, 0xF5, 0x03, 0x00};
  uint8_t cbw[31] = {};
  put_le32(cbw, CBW_SIGNATURE);
  put_le32(cbw + 4, in.u32());
  put_le32(cbw + 8, in.byte() < 0xF0 ? in.u16() : in.u32());
  cbw[12] = (in.byte() & 1) != 0 ? 0x00 : 0x80;
  cbw[14] = static_cast<uint8_t>(1 + in.byte() % 16);
  in.take(cbw + 15, cbw[14]);
  const uint8_t cls = in.byte();
  if (cls < 0xC0) cbw[15] = CLASSES[cls % std::size(CLASSES)];
  (void)bulk_out(dev, cbw, sizeof cbw);
}

void step(void *dev, fuzz_stream &in) {
  constexpr size_t IN_LENGTHS[] = {13, 6, 2, 4, 8, 18, 84, 31};
  switch (in.byte() % 9) {
    case 0:
    case 1: return send_cbw(dev, in);
    case 2: {  // any bytes on the bulk-out endpoint: a broken CBW or a data-out stage
      std::vector<uint8_t> data(in.u16() % 1100);
      in.take(data.data(), data.size());
      (void)bulk_out(dev, data.data(), data.size());
      return;
    }
    case 3:
    case 4: {  // an IN URB of a usual length, or of any length up to 64 KiB and beyond
      const uint8_t choice = in.byte();
      std::vector<uint8_t> buf(choice < 0xE0 ? IN_LENGTHS[choice % std::size(IN_LENGTHS)]
                                             : in.u32() % 0x11000);
      (void)bulk_in(dev, buf);
      return;
    }
    case 5: return model.clear_halt(dev, (in.byte() & 1) != 0 ? EMU_EP_IN : EMU_EP_OUT);
    case 6: return model.held_urb_discarded(dev, (in.byte() & 1) != 0 ? EMU_EP_IN : EMU_EP_OUT);
    case 7: return model.usb_reset(dev);
    default: {  // a control request with a data stage of its wLength
      uint8_t setup[8];
      in.take(setup, sizeof setup);
      std::vector<uint8_t> data(static_cast<size_t>(setup[6] | setup[7] << 8));
      const int32_t n = model.control(dev, setup, data.data(), data.size());
      fuzz_check(n >= -1 && static_cast<size_t>(n < 0 ? 0 : n) <= data.size(),
                 "control answer longer than its data stage");
      return;
    }
  }
}

// The host's recovery and a version command (F1, 6 bytes) afterwards.
void check_answers(void *dev) {
  const uint8_t reset[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
  fuzz_check(model.control(dev, reset, nullptr, 0) == 0, "Bulk-Only reset refused");
  model.clear_halt(dev, EMU_EP_IN);
  model.clear_halt(dev, EMU_EP_OUT);
  uint8_t cbw[31] = {};
  put_le32(cbw, CBW_SIGNATURE);
  put_le32(cbw + 4, 0x5EED);
  put_le32(cbw + 8, 6);
  cbw[12] = 0x80;
  cbw[14] = 10;
  cbw[15] = 0xF1;
  const emu_urb_result sent = bulk_out(dev, cbw, sizeof cbw);
  fuzz_check(sent.outcome == EMU_URB_DONE && sent.length == sizeof cbw, "CBW not taken");
  std::vector<uint8_t> reply(6), csw(13);
  const emu_urb_result data = bulk_in(dev, reply);
  fuzz_check(data.outcome == EMU_URB_DONE && data.length == 6, "no version reply");
  const emu_urb_result status = bulk_in(dev, csw);
  fuzz_check(status.outcome == EMU_URB_DONE && status.length == 13, "no CSW");
  fuzz_check(le32(csw.data()) == CSW_SIGNATURE && le32(csw.data() + 4) == 0x5EED && csw[12] == 0,
             "CSW of the version command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_stream in{data, size, 0};
  const emu_scenario scenario = scenario_from(in);
  emu_firmware fw;
  if (!firmware_init(fw, scenario)) return 0;
#ifdef CORVEK_FUZZ_EXECUTING_CORE
  fw.core = emu_core_create(&fw.target);
  fuzz_check(fw.core != nullptr, "no executing core");
#endif
  void *dev = model.create(&fw, scenario);
  fuzz_check(dev != nullptr, "no device");
  for (int i = 0; i < MAX_STEPS && !in.empty(); ++i) step(dev, in);
  if (scenario.faults.empty()) check_answers(dev);
  model.destroy(dev);
  emu_core_destroy(fw.core);
  fw.core = nullptr;
  return 0;
}
