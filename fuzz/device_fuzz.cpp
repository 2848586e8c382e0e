// SPDX-License-Identifier: MIT
// The v1 transport, backend and open against a device whose every answer comes from the
// input: the open (each libusb step may fail, as may either allocation), then a run of
// backend and library operations chosen by the input, then the close. Checked: no transfer
// leaves the handle's data buffer (fake_usb), every input ends within a bounded number of
// transfers, and after the close (or a failed open) no libusb context or device handle is
// left open.
#include <cstdlib>

#include "corvek.h"
#include "fake_usb.h"
#include "logging.h"
#include "sg.h"
#include "sg_transport.h"

namespace {

constexpr int MAX_OPERATIONS = 40;

// Which of the open's allocations (counted from 1) fails; 0: none.
int failing_allocation = 0;
int allocations = 0;

// Allocates as calloc does; the handle's data buffer becomes the buffer that transfers may
// touch.
void *watching_calloc(size_t count, size_t size) {
  if (++allocations == failing_allocation) return nullptr;
  void *p = calloc(count, size);
  if (p != nullptr && size == sizeof(corvek)) {
    fake_usb().data_buf = static_cast<corvek *>(p)->data_buf;
    fake_usb().data_buf_size = sizeof static_cast<corvek *>(p)->data_buf;
  }
  return p;
}

void run_operation(corvek *sl, fuzz_stream &in) {
  const corvek_backend_ops &ops = *sl->backend;
  corvek_regs regs{};
  uint32_t word = 0;
  cortex_cpuid cpuid{};
  switch (in.byte() % 28) {
    case 0: (void)corvek_enter_swd_mode(sl); break;
    case 1: (void)corvek_current_mode(sl); break;
    case 2: (void)corvek_core_id(sl); break;
    case 3: (void)corvek_status(sl); break;
    case 4: (void)corvek_jtag_reset(sl, in.byte() % 2); break;
    case 5: (void)corvek_version_query(sl); break;
    case 6: (void)corvek_read_debug32(sl, in.u32(), &word); break;
    case 7: (void)corvek_write_debug32(sl, in.u32(), in.u32()); break;
    case 8: (void)corvek_read_mem32(sl, in.u32(), in.u32() % 0x10010); break;
    case 9: (void)corvek_reset(sl, in.byte() % 5); break;
    case 10: (void)corvek_soft_reset(sl, in.byte() % 2); break;
    case 11: (void)corvek_load_device_params(sl); break;
    case 12: (void)corvek_cpuid(sl, &cpuid); break;
    case 13: (void)corvek_chip_id(sl, &word); break;
    case 14: corvek_print_core_status(sl); break;
    case 15: (void)ops.corvek_exit_debug_mode(sl); break;
    case 16: (void)ops.corvek_enter_jtag_mode(sl); break;
    case 17: (void)ops.corvek_exit_dfu_mode(sl); break;
    case 18: (void)ops.corvek_run(sl); break;
    case 19: (void)ops.corvek_write_mem32(sl, in.u32(), in.u32()); break;
    case 20: (void)ops.corvek_write_mem8(sl, in.u32(), in.u32()); break;
    case 21: (void)ops.corvek_read_all_regs(sl, &regs); break;
    case 22: (void)ops.corvek_read_reg(sl, static_cast<int8_t>(in.byte()), &regs); break;
    case 23: (void)ops.corvek_write_reg(sl, in.u32(), static_cast<int8_t>(in.byte())); break;
    case 24: (void)ops.corvek_step(sl); break;
    case 25: (void)ops.corvek_force_debug(sl); break;
    case 26: corvek_print_data(sl); break;
    default: corvek_parse_version(sl); break;
  }
  fuzz_check(sl->data_len >= 0 && static_cast<size_t>(sl->data_len) <= sizeof sl->data_buf,
             "data_len outside the data buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake_usb_start(data, size);
  fuzz_stream &in = fake_usb().in;
  // The first byte: verbosity (all lines, few, none), reset flag, a failing allocation, and
  // which open: the full one, or the device open by serial number (none, "" or one).
  const uint8_t setup = in.byte();
  constexpr int32_t VERBOSITIES[] = {99, 2, 0, 99};
  const int32_t verbosity = VERBOSITIES[setup & 3];
  const int32_t reset = (setup >> 2) & 1;
  failing_allocation = (setup >> 3) & 3;
  allocations = 0;
  sg_calloc = watching_calloc;

  corvek *sl = nullptr;
  switch ((setup >> 5) & 3) {
    case 0: sl = corvek_v1_open(verbosity, reset); break;
    case 1: sl = corvek_v1_open_device_serial(verbosity, nullptr); break;
    case 2: sl = corvek_v1_open_device_serial(verbosity, ""); break;
    default: sl = corvek_v1_open_device_serial(verbosity, "CORVEK0001"); break;
  }
  if (sl != nullptr) {
    fuzz_check(sl->backend == &sg_backend && sl->backend_data != nullptr, "open handle");
    for (int i = 0; i < MAX_OPERATIONS && !in.empty(); ++i) run_operation(sl, in);
    corvek_close(sl);
    fuzz_check(sl->backend_data == nullptr, "close left the backend record");
    free(sl);
  }
  fuzz_check(fake_usb().contexts_open == 0, "a libusb context stayed open");
  fuzz_check(fake_usb().handles_open == 0, "a device handle stayed open");
  fuzz_check(fake_usb().device_lists_open == 0, "a device list was not freed");
  sg_calloc = calloc;
  fake_usb().data_buf = nullptr;
  log_init(LOG_DEBUG);
  return 0;
}
