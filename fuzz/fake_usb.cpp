// SPDX-License-Identifier: MIT
#include "fake_usb.h"

#include <libusb.h>

#include <set>

#include "timing.h"

// Implements the libusb calls and time services on top of one shared state, so that bytes drawn in
// call order from the input decide each outcome. Contexts, devices and handles are heap objects
// whose addresses are kept in sets, and a call that takes one looks its address up before it reads
// the object. Misuse, such as a transfer on an unclaimed interface, ends the run as a finding,
// while a drawn failure is returned as a libusb error code. Bulk transfers also check their buffer
// and move the virtual clock. fake_usb_start must come first in each run.
struct libusb_context {
  int unused;
};

struct libusb_device {
  libusb_context *ctx;
};

struct libusb_device_handle {
  libusb_context *ctx;
  bool claimed;
  libusb_device *device;  // the listed device it was opened from, or its own (owns_device)
  bool owns_device;
};

namespace {

fake_usb_state state;
// The sets hold addresses only, so a stale or invented pointer can be looked up without being
// dereferenced. Whatever creates or deletes one of these objects must update its set too, because
// fake_usb_start deletes what is still listed.
std::set<const libusb_context *> live_contexts;
std::set<const libusb_device_handle *> live_handles;
std::set<const libusb_device *> live_devices;

// A decision byte of this value makes a libusb call fail; any other value lets it succeed.
constexpr uint8_t FAIL = 0xFF;

constexpr int CBW_SIZE = 31;
constexpr int CSW_SIZE = 13;
constexpr uint32_t CBW_SIGNATURE = 0x43425355;
constexpr uint32_t CSW_SIGNATURE = 0x53425355;
constexpr uint64_t TRANSFER_US = 1000;
// Charged on top of TRANSFER_US, so a bulk transfer that times out moves the clock by 3,001,000 us
// in all.
constexpr uint64_t TIMEOUT_US = 3000 * 1000;

void check_handle(const libusb_device_handle *h) {
  fuzz_check(live_handles.count(h) != 0, "libusb call on a device handle that is not open");
}

// Reads every byte of the buffer, so that a length beyond its end is caught by ASan.
void touch(const uint8_t *data, int length) {
  // Volatile keeps the compiler from dropping reads whose result is unused; without them ASan
  // would have nothing to catch.
  volatile uint8_t sink = 0;
  for (int i = 0; i < length; ++i) sink = sink ^ data[i];
  (void)sink;
}

// With a 512-byte data buffer, a transfer of 512 bytes from its front passes, while 10 bytes from
// offset 1 overlap it without starting there and are a finding. Until data_buf is set, the second
// branch applies to every transfer, so anything over 31 bytes is a finding.
void check_buffer(const uint8_t *data, int length) {
  fuzz_check(length >= 0, "negative transfer length");
  fuzz_check(length == 0 || data != nullptr, "transfer into no buffer");
  const uint8_t *lo = state.data_buf;
  const uint8_t *hi = lo + state.data_buf_size;
  const uint8_t *end = data + length;
  if (lo != nullptr && data < hi && end > lo) {
    fuzz_check(data == lo && end <= hi, "transfer leaves the handle's data buffer");
  } else {
    fuzz_check(length <= CBW_SIZE, "long transfer outside the handle's data buffer");
  }
  touch(data, length);
}

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Lowest byte first whatever the host's byte order: 0x53425355 is stored as 55 53 42 53.
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills n bytes from the input, zeros where it runs out.
void fill(uint8_t *data, size_t n) {
  const size_t got = state.in.take(data, n);
  if (got < n) memset(data + got, 0, n - got);
}

// A well-formed CSW for the last CBW (or another tag), status from the input.
void fill_csw(uint8_t *data) {
  // The draw order is tag choice, then four tag bytes only if the choice was FAIL, then status.
  // Exhausted input therefore gives the matching tag and status 0.
  const uint8_t tag_choice = state.in.byte();
  put_le32(data, CSW_SIGNATURE);
  put_le32(data + 4, tag_choice == FAIL ? state.in.u32() : state.last_cbw_tag);
  put_le32(data + 8, 0);
  data[12] = state.in.byte();
}

// How one transfer ends, chosen by the input.
enum transfer_kind : uint8_t {
  // The position in this list is what an input byte modulo KIND_COUNT selects: 0 is WHOLE, and
  // 0xFF is 255 % 7 = 3, TIMEOUT. Adding or moving an entry changes what saved inputs do. WHOLE
  // stays first so that exhausted input gives complete transfers.
  WHOLE,     // every byte
  SHORT,     // fewer bytes
  STALL,     // endpoint halted
  TIMEOUT,   // no answer in time, possibly some bytes
  ERROR,     // another libusb error
  OVERFLOW,  // the device sent more than asked for
  CSW,       // a well-formed CSW, where a CSW fits
  KIND_COUNT,
};

int error_code(uint8_t choice) {
  constexpr int codes[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER,
                           LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_BUSY};
  // The modulo keeps any byte inside the table: 7 % 5 = 2 picks LIBUSB_ERROR_OTHER.
  return codes[choice % (sizeof codes / sizeof codes[0])];
}

int transfer_in(uint8_t *data, int length, int *actual) {
  const auto n = static_cast<size_t>(length);
  switch (state.in.byte() % KIND_COUNT) {
    case SHORT: {
      // Strictly fewer than asked for: a 13-byte read yields 0 to 12. An empty read has nothing to
      // shorten, and n would be a zero divisor.
      const size_t count = length == 0 ? 0 : state.in.u16() % n;
      fill(data, count);
      *actual = static_cast<int>(count);
      return 0;
    }
    // The count stays at the 0 that libusb_bulk_transfer stored beforehand; the same holds for
    // ERROR.
    case STALL: return LIBUSB_ERROR_PIPE;
    case TIMEOUT: {
      // Unlike SHORT this can reach n, so a timeout may come with all the data already delivered.
      // The + 1 also keeps the divisor above zero for an empty read.
      const size_t count = state.in.u16() % (n + 1);
      fill(data, count);
      *actual = static_cast<int>(count);
      state.clock_us += TIMEOUT_US;
      return LIBUSB_ERROR_TIMEOUT;
    }
    case ERROR: return error_code(state.in.byte());
    case OVERFLOW:
      fill(data, n);
      *actual = length;
      return LIBUSB_ERROR_OVERFLOW;
    case CSW:
      if (length == CSW_SIZE) {
        fill_csw(data);
        *actual = CSW_SIZE;
        return 0;
      }
      [[fallthrough]];
    default:
      fill(data, n);
      *actual = length;
      return 0;
  }
}

int transfer_out(const uint8_t *data, int length, int *actual) {
  // The tag is noted before the outcome is drawn, so it counts as the last one even if this
  // transfer then stalls or fails. The length test comes first because le32 reads up to data[7].
  if (length == CBW_SIZE && le32(data) == CBW_SIGNATURE) state.last_cbw_tag = le32(data + 4);
  switch (state.in.byte() % KIND_COUNT) {
    case SHORT: *actual = length == 0 ? 0 : state.in.u16() % length; return 0;
    case STALL: return LIBUSB_ERROR_PIPE;
    case TIMEOUT:
      *actual = state.in.u16() % (length + 1);
      state.clock_us += TIMEOUT_US;
      return LIBUSB_ERROR_TIMEOUT;
    case ERROR: return error_code(state.in.byte());
    // OVERFLOW and CSW have no meaning for data sent to the device, so they count as a whole
    // transfer here.
    default: *actual = length; return 0;
  }
}

void count_transfer() {
  // The increment comes before the comparison: transfer 50,000 still passes and the next one is a
  // finding. Halt clears and control transfers count as well, so a retry loop made of those is
  // bounded too.
  fuzz_check(++state.transfers <= FAKE_USB_MAX_TRANSFERS, "no end to the transfers");
  state.clock_us += TRANSFER_US;
}

}  // namespace

void fake_usb_start(const uint8_t *data, size_t size) {
  // Devices opened by id are in live_devices as well, so this loop frees them, and the handle loop
  // must not delete h->device again.
  for (const libusb_device *d : live_devices) delete d;
  live_devices.clear();
  for (const libusb_device_handle *h : live_handles) delete h;
  for (const libusb_context *c : live_contexts) delete c;
  live_handles.clear();
  live_contexts.clear();
  const uint64_t clock = state.clock_us;  // the clock never runs backwards
  state = {};
  // The stream points at the caller's bytes, which must stay valid for the whole run. The reset
  // also cleared data_buf, so it has to be set after this call.
  state.in = {data, size, 0};
  state.clock_us = clock;
}

fake_usb_state &fake_usb() { return state; }

// ---------------------------------------------------------------------------------------------
// libusb-1.0
// ---------------------------------------------------------------------------------------------

int libusb_init(libusb_context **ctx) {
  // On failure *ctx is left unwritten.
  if (state.in.byte() == FAIL) return LIBUSB_ERROR_OTHER;
  *ctx = new libusb_context{};
  live_contexts.insert(*ctx);
  ++state.contexts_open;
  return 0;
}

void libusb_exit(libusb_context *ctx) {
  fuzz_check(live_contexts.erase(ctx) == 1, "libusb_exit of a context that is not open");
  for (const libusb_device_handle *h : live_handles) {
    fuzz_check(h->ctx != ctx, "context ended with a device handle still open");
  }
  --state.contexts_open;
  delete ctx;
}

int libusb_set_option(libusb_context *ctx, enum libusb_option, ...) {
  fuzz_check(live_contexts.count(ctx) != 0, "libusb_set_option on a context that is not open");
  return 0;
}

const char *libusb_strerror(int) { return "fake error"; }
const char *libusb_error_name(int) { return "LIBUSB_FAKE_ERROR"; }

libusb_device_handle *libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t, uint16_t) {
  fuzz_check(live_contexts.count(ctx) != 0, "device opened on a context that is not open");
  if (state.in.byte() == FAIL) return nullptr;
  // The ids asked for are ignored. No device list holds this device, so the handle owns it; it is
  // still entered in live_devices so that queries on the result of libusb_get_device pass their
  // checks.
  auto *h = new libusb_device_handle{ctx, false, new libusb_device{ctx}, true};
  live_devices.insert(h->device);
  live_handles.insert(h);
  ++state.handles_open;
  return h;
}

void libusb_close(libusb_device_handle *h) {
  if (h == nullptr) return;
  // Erasing before h is read turns a second close into a finding instead of a use of freed memory.
  fuzz_check(live_handles.erase(h) == 1, "libusb_close of a handle that is not open");
  --state.handles_open;
  // A device that came from a list is left alone here, as libusb_free_device_list deletes it.
  if (h->owns_device) {
    live_devices.erase(h->device);
    delete h->device;
  }
  delete h;
}

// Up to three devices, each with a descriptor from the input.
ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  fuzz_check(live_contexts.count(ctx) != 0, "device list of a context that is not open");
  const uint8_t choice = state.in.byte();
  if (choice == FAIL) return LIBUSB_ERROR_NO_MEM;
  // A choice of 0xFE gives 254 % 4 = 2 devices. The array has one more slot for the null that
  // libusb_free_device_list stops at, and the returned count leaves it out.
  const size_t count = choice % 4;
  auto **devices = new libusb_device *[count + 1];
  for (size_t i = 0; i < count; ++i) {
    devices[i] = new libusb_device{ctx};
    live_devices.insert(devices[i]);
  }
  devices[count] = nullptr;
  *list = devices;
  ++state.device_lists_open;
  return static_cast<ssize_t>(count);
}

void libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (list == nullptr) return;
  --state.device_lists_open;
  for (libusb_device **d = list; *d != nullptr; ++d) {
    fuzz_check(live_devices.erase(*d) == 1, "device list holds a freed device");
    if (unref_devices != 0) {
      delete *d;
    } else {
      // The list is the owner of its devices, so freeing it with no unref would leak them.
      fuzz_finding("device list freed without its devices");
    }
  }
  delete[] list;
}

int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) {
  fuzz_check(live_devices.count(dev) != 0, "descriptor of a device that is not listed");
  const uint8_t choice = state.in.byte();
  if (choice == FAIL) return LIBUSB_ERROR_IO;
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  // Mostly the adapter's ids; otherwise any.
  desc->idVendor = choice % 4 != 3 ? 0x0483 : state.in.u16();
  // Choices 3, 7, 11 and so on draw both ids from the input, vendor first. Descriptors are not
  // stored, so a second query of the same device draws afresh and may differ.
  desc->idProduct = choice % 4 != 3 ? 0x3744 : state.in.u16();
  desc->iSerialNumber = state.in.byte();
  return 0;
}

// Where the device sits: bus 1, any address, up to seven hub ports from the input.
uint8_t libusb_get_bus_number(libusb_device *dev) {
  fuzz_check(live_devices.count(dev) != 0, "bus of a device that is not listed");
  return 1;
}

uint8_t libusb_get_device_address(libusb_device *dev) {
  fuzz_check(live_devices.count(dev) != 0, "address of a device that is not listed");
  return state.in.byte();
}

int libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int length) {
  fuzz_check(live_devices.count(dev) != 0, "ports of a device that is not listed");
  const int count = state.in.byte() % 8;
  // Tested before the loop, so a buffer that is too small is not written at all.
  if (count > length) return LIBUSB_ERROR_OVERFLOW;
  for (int i = 0; i < count; ++i) ports[i] = state.in.byte();
  return count;
}

libusb_device *libusb_get_device(libusb_device_handle *h) {
  check_handle(h);
  return h->device;
}

int libusb_open(libusb_device *dev, libusb_device_handle **handle) {
  fuzz_check(live_devices.count(dev) != 0, "open of a device that is not listed");
  if (state.in.byte() == FAIL) return LIBUSB_ERROR_ACCESS;
  auto *h = new libusb_device_handle{dev->ctx, false, dev, false};
  live_handles.insert(h);
  ++state.handles_open;
  *handle = h;
  return 0;
}

// Any bytes, NUL included, as many as fit before the terminating NUL that libusb writes.
int libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t, unsigned char *data,
                                       int length) {
  check_handle(h);
  fuzz_check(length > 0 && data != nullptr, "string descriptor into no buffer");
  // The whole stated length is read before the outcome is drawn, so a wrong length is caught even
  // when the call fails or the string is short.
  touch(data, length);
  const uint8_t choice = state.in.byte();
  if (choice == FAIL) return LIBUSB_ERROR_IO;
  // With a length of 10, a choice of 4 gives 4 characters and a choice of 200 is cut to 9, leaving
  // room for the NUL. The result does not count the NUL.
  const size_t n = choice < static_cast<size_t>(length) ? choice : static_cast<size_t>(length) - 1;
  fill(data, n);
  data[n] = 0;
  return static_cast<int>(n);
}

int libusb_kernel_driver_active(libusb_device_handle *h, int) {
  check_handle(h);
  switch (state.in.byte() % 4) {
    case 1: return 1;
    case 2: return LIBUSB_ERROR_NOT_SUPPORTED;
    case 3: return LIBUSB_ERROR_NO_DEVICE;
    default: return 0;
  }
}

int libusb_detach_kernel_driver(libusb_device_handle *h, int) {
  check_handle(h);
  return state.in.byte() == FAIL ? LIBUSB_ERROR_ACCESS : 0;
}

int libusb_get_configuration(libusb_device_handle *h, int *config) {
  check_handle(h);
  const uint8_t choice = state.in.byte();
  if (choice == FAIL) return LIBUSB_ERROR_IO;
  *config = choice == 0 ? 1 : choice - 1;
  return 0;
}

int libusb_set_configuration(libusb_device_handle *h, int) {
  check_handle(h);
  fuzz_check(!h->claimed, "configuration set while the interface is claimed");
  return state.in.byte() == FAIL ? LIBUSB_ERROR_BUSY : 0;
}

int libusb_release_interface(libusb_device_handle *h, int) {
  check_handle(h);
  fuzz_check(h->claimed, "interface released that was not claimed");
  // Cleared before the outcome is drawn: a release that reports an error still gives up the claim,
  // so releasing again is a finding.
  h->claimed = false;
  return state.in.byte() == FAIL ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int libusb_claim_interface(libusb_device_handle *h, int) {
  check_handle(h);
  if (state.in.byte() == FAIL) return LIBUSB_ERROR_BUSY;
  h->claimed = true;
  return 0;
}

int libusb_clear_halt(libusb_device_handle *h, unsigned char) {
  check_handle(h);
  count_transfer();
  return state.in.byte() == FAIL ? LIBUSB_ERROR_IO : 0;
}

// The transport's only control transfer is the Bulk-Only reset: no data stage.
int libusb_control_transfer(libusb_device_handle *h, uint8_t, uint8_t, uint16_t, uint16_t,
                            unsigned char *data, uint16_t length, unsigned int) {
  check_handle(h);
  fuzz_check(data == nullptr && length == 0, "control transfer with a data stage");
  count_transfer();
  return state.in.byte() == FAIL ? LIBUSB_ERROR_PIPE : 0;
}

int libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data,
                         int length, int *actual, unsigned int) {
  check_handle(h);
  fuzz_check(h->claimed, "transfer before the interface was claimed");
  check_buffer(data, length);
  count_transfer();
  int ignored = 0;
  // Callers may pass no counter; the local stands in so that the transfer functions can write
  // through the pointer unconditionally.
  int *count = actual != nullptr ? actual : &ignored;
  *count = 0;
  return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? transfer_in(data, length, count)
                                              : transfer_out(data, length, count);
}

// ---------------------------------------------------------------------------------------------
// Time services
// ---------------------------------------------------------------------------------------------

int32_t delay_us(uint32_t us) {
  // A wait of 0 still moves the clock by 1 us, so a loop that polls with no delay eventually
  // reaches its deadline.
  state.clock_us += us == 0 ? 1 : us;
  return 0;
}

// Whole milliseconds, rounded down: 3,001,000 us reads as 3001. The cast wraps at 2^32 ms, and the
// clock carries over between runs, so elapsed time should be taken as an unsigned 32-bit
// difference.
uint32_t time_ms() { return static_cast<uint32_t>(state.clock_us / 1000); }
