// SPDX-License-Identifier: MIT
// The adapter on a umockdev testbed: the sysfs device, and the usbfs ioctls that libusb
// issues on its device node, answered through the session's device model (device_model.h).
//
// umockdev calls the ioctl handler on its own worker thread, one ioctl at a time; the
// handler never blocks. A submitted URB completes either at once or, when the device has
// nothing for it yet, at a later ioctl; libusb collects completed URBs with
// REAPURBNDELAY after its poll() on the node reports POLLOUT. umockdev's node is a regular
// file (always ready), which would make libusb spin while a URB waits; so the node is
// replaced by a FIFO that the emulator keeps full (no POLLOUT) and drains only while a
// completed URB waits to be reaped.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"
#include "logging.h"
#include "pcap.h"
#include "usbfs.h"

CORVEK_LOG_TAG("usbfs.cpp");

namespace {

constexpr int MAX_URB_LENGTH = 16 * 1024 * 1024;  // usbfs's default memory limit
constexpr int USB_SPEED_FULL = 2;

// The sysfs device of adapter on bus `bus`: ids, configuration and descriptors of its model.
std::string device_description(const emu_device_model &model, int32_t bus) {
  char text[512];
  snprintf(text, sizeof text,
           "P: /devices/usb%d\n"
           "N: bus/usb/%03d/001\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DRIVER=usb\n"
           "E: BUSNUM=%03d\n"
           "E: DEVNUM=001\n"
           "E: DEVNAME=/dev/bus/usb/%03d/001\n"
           "E: PRODUCT=%x/%x/%x\n"
           "A: idVendor=%04x\\n\n"
           "A: idProduct=%04x\\n\n"
           "A: busnum=%d\\n\n"
           "A: devnum=1\\n\n"
           "A: speed=12\\n\n"
           "A: bConfigurationValue=1\\n\n",
           bus, bus, bus, bus, model.vendor_id, model.product_id, model.bcd_device, model.vendor_id,
           model.product_id, bus);
  return std::string(text) + "H: descriptors=" + std::string(model.descriptors) + "\n";
}

// What the handler tells the client.
struct answer {
  bool handled = true;
  long result = 0;
  int error = 0;
};

answer ok(long result = 0) { return {true, result, 0}; }
answer error(int err) { return {true, -1, err}; }
answer not_handled() { return {false, 0, 0}; }

usbdevfs_urb *urb_of(const emu_urb_entry &entry) {
  return reinterpret_cast<usbdevfs_urb *>(entry.urb->data);
}

void release_urb(emu_usb_device *s, emu_urb_entry &entry) {
  s->release_after_complete.push_back(entry.urb);
  if (entry.buffer != nullptr) s->release_after_complete.push_back(entry.buffer);
}

// FIFO readiness: POLLOUT for the client exactly while a completed URB waits.
void update_fifo(emu_usb_device *s) {
  const bool ready = !s->completed.empty();
  char buf[4096];
  if (ready && s->fifo_full) {
    while (read(s->fifo, buf, sizeof buf) > 0) {
    }
    s->fifo_full = false;
  } else if (!ready && !s->fifo_full) {
    memset(buf, 0, sizeof buf);
    while (write(s->fifo, buf, sizeof buf) > 0) {
    }
    s->fifo_full = true;
  }
}

// One record of a transfer in the session's capture, when it keeps one.
void capture(emu_usb_device *s, char type, uint8_t xfer_type, uint8_t endpoint, uint64_t id,
             const uint8_t *setup, int32_t status, uint32_t length, const uint8_t *data,
             size_t size) {
  if (s->pcap == nullptr) return;
  emu_pcap_event event;
  event.id = id;
  event.type = type;
  event.xfer_type = xfer_type;
  event.endpoint = endpoint;
  event.busnum = static_cast<uint16_t>(s->bus);
  event.setup = setup;
  event.status = status;
  event.length = length;
  event.data = data;
  event.data_size = size;
  emu_pcap_write(s->pcap, event);
}

// A control transfer that the kernel makes for an ioctl (set-configuration, clear-halt), as
// the capture shows it.
void capture_request(emu_usb_device *s, uint8_t request_type, uint8_t request, uint16_t value,
                     uint16_t index, int32_t status) {
  const uint8_t setup[8] = {request_type,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            0,
                            0};
  const uint64_t id = ++s->kernel_requests;
  capture(s, 'S', EMU_XFER_CONTROL, 0, id, setup, -EINPROGRESS, 0, nullptr, 0);
  capture(s, 'C', EMU_XFER_CONTROL, 0, id, nullptr, status, 0, nullptr, 0);
}

void complete_urb(emu_usb_device *s, size_t index, int status, size_t length) {
  emu_urb_entry entry = s->pending[index];
  usbdevfs_urb *urb = urb_of(entry);
  urb->status = status;
  urb->actual_length = static_cast<int>(length);
  const bool in = (entry.endpoint & 0x80) != 0;
  capture(s, 'C', EMU_XFER_BULK, entry.endpoint, entry.urb->client_addr, nullptr, status,
          static_cast<uint32_t>(length),
          in && entry.buffer != nullptr ? entry.buffer->data : nullptr,
          in && entry.buffer != nullptr ? length : 0);
  s->pending.erase(s->pending.begin() + static_cast<std::ptrdiff_t>(index));
  s->completed.push_back(entry);
}

// Index of the URB at the head of an endpoint's queue, or -1.
ptrdiff_t queue_head(const emu_usb_device *s, uint8_t endpoint) {
  for (size_t i = 0; i < s->pending.size(); ++i) {
    if (s->pending[i].endpoint == endpoint) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// Offers the head URB of an endpoint to the device; true when it completed.
bool serve_head(emu_usb_device *s, uint8_t endpoint) {
  const ptrdiff_t head = queue_head(s, endpoint);
  if (head < 0 || s->pending[static_cast<size_t>(head)].held) return false;
  const size_t index = static_cast<size_t>(head);
  emu_urb_entry &entry = s->pending[index];
  const size_t length = static_cast<size_t>(urb_of(entry)->buffer_length);
  uint8_t *data = entry.buffer != nullptr ? entry.buffer->data : nullptr;
  const emu_urb_result result = endpoint == s->model->endpoint_in
                                    ? s->model->bulk_in(s->dev, data, length)
                                    : s->model->bulk_out(s->dev, data, length);
  switch (result.outcome) {
    case EMU_URB_WAIT: return false;
    case EMU_URB_HOLD: entry.held = true; return false;
    case EMU_URB_STALL: complete_urb(s, index, -EPIPE, 0); return true;
    case EMU_URB_DONE: complete_urb(s, index, result.status, result.length); return true;
  }
  return false;
}

// Lets the device take and answer what it can; an OUT URB can make an IN URB answerable.
void serve(emu_usb_device *s) {
  bool progress = true;
  while (progress) {
    progress = serve_head(s, s->model->endpoint_out);
    progress = serve_head(s, s->model->endpoint_in) || progress;
  }
}

void set_configuration_attribute(emu_usb_device *s) {
  const char *value = s->configuration == 0 ? "" : "1\n";
  if (s->scenario.configuration_unreadable) value = "\n";
  umockdev_testbed_set_attribute(s->testbed, s->sysfs.c_str(), "bConfigurationValue", value);
}

// Resolves the block that the ioctl argument points to; null when that fails.
UMockdevIoctlData *resolve_arg(UMockdevIoctlClient *client, size_t size) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  GError *err = nullptr;
  UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, size, &err);
  if (data == nullptr) {
    ELOG("cannot read an ioctl argument: %s\n", err != nullptr ? err->message : "?");
    g_clear_error(&err);
  }
  return data;
}

// Reads an unsigned int that the argument points to.
bool arg_uint(emu_usb_device *s, UMockdevIoctlClient *client, unsigned *value) {
  UMockdevIoctlData *data = resolve_arg(client, sizeof(unsigned));
  if (data == nullptr) return false;
  memcpy(value, data->data, sizeof(unsigned));
  s->release_after_complete.push_back(data);
  return true;
}

answer control_urb(emu_usb_device *s, UMockdevIoctlClient *client, UMockdevIoctlData *urb_data,
                   UMockdevIoctlData *buffer) {
  usbdevfs_urb *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
  if (buffer == nullptr || urb->buffer_length < 8) {
    s->release_after_complete.push_back(urb_data);
    if (buffer != nullptr) s->release_after_complete.push_back(buffer);
    return error(EINVAL);
  }
  const size_t data_length = static_cast<size_t>(urb->buffer_length - 8);
  const uint8_t endpoint = (buffer->data[0] & 0x80) != 0 ? 0x80 : 0x00;
  const uint64_t id = urb_data->client_addr;
  capture(s, 'S', EMU_XFER_CONTROL, endpoint, id, buffer->data, -EINPROGRESS,
          static_cast<uint32_t>(data_length), buffer->data + 8, endpoint == 0 ? data_length : 0);
  const int32_t n = s->model->control(s->dev, buffer->data, buffer->data + 8, data_length);
  urb->status = n < 0 ? -EPIPE : 0;
  urb->actual_length = n < 0 ? 0 : n;
  const size_t moved = n < 0 ? 0 : std::min(static_cast<size_t>(n), data_length);
  capture(s, 'C', EMU_XFER_CONTROL, endpoint, id, nullptr, urb->status,
          static_cast<uint32_t>(moved), buffer->data + 8, endpoint != 0 ? moved : 0);
  s->completed.push_back({client, urb_data, buffer, 0, false});
  return ok();
}

// The bulk endpoints need interface 0: usbfs claims it on the first URB when it is free.
int bulk_access_error(emu_usb_device *s, UMockdevIoctlClient *client) {
  if (s->configuration == 0) return ENOENT;
  if (s->claimed_by == client) return 0;
  if (s->claimed_by != nullptr || s->driver_bound) return EBUSY;
  s->claimed_by = client;
  s->model->note(s->dev, "claim if=0 (by the first URB)");
  return 0;
}

answer submit_urb(emu_usb_device *s, UMockdevIoctlClient *client) {
  UMockdevIoctlData *urb_data = resolve_arg(client, sizeof(usbdevfs_urb));
  if (urb_data == nullptr) return error(EFAULT);
  usbdevfs_urb *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
  const bool bulk =
      urb->type == USBDEVFS_URB_TYPE_BULK &&
      (urb->endpoint == s->model->endpoint_in || urb->endpoint == s->model->endpoint_out);
  const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && (urb->endpoint & 0x7F) == 0;
  int err = 0;
  if (!bulk && !control) err = EINVAL;
  if (err == 0 && (urb->buffer_length < 0 || urb->buffer_length > MAX_URB_LENGTH)) err = EINVAL;
  if (err == 0 && bulk) err = bulk_access_error(s, client);
  if (err != 0) {
    s->release_after_complete.push_back(urb_data);
    return error(err);
  }
  UMockdevIoctlData *buffer = nullptr;
  if (urb->buffer_length > 0) {
    GError *gerr = nullptr;
    buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                         static_cast<size_t>(urb->buffer_length), &gerr);
    if (buffer == nullptr) {
      ELOG("cannot read a URB buffer: %s\n", gerr != nullptr ? gerr->message : "?");
      g_clear_error(&gerr);
      s->release_after_complete.push_back(urb_data);
      return error(EFAULT);
    }
  }
  urb->status = 0;
  urb->actual_length = 0;
  if (control) return control_urb(s, client, urb_data, buffer);
  s->pending.push_back({client, urb_data, buffer, urb->endpoint, false});
  const bool out = (urb->endpoint & 0x80) == 0;
  capture(s, 'S', EMU_XFER_BULK, urb->endpoint, urb_data->client_addr, nullptr, -EINPROGRESS,
          static_cast<uint32_t>(urb->buffer_length),
          out && buffer != nullptr ? buffer->data : nullptr,
          out && buffer != nullptr ? static_cast<size_t>(urb->buffer_length) : 0);
  const emu_urb_outcome outcome = s->model->submitted(s->dev, urb->endpoint);
  if (outcome == EMU_URB_STALL) complete_urb(s, s->pending.size() - 1, -EPIPE, 0);
  if (outcome == EMU_URB_HOLD) s->pending.back().held = true;
  return ok();
}

answer reap_urb(emu_usb_device *s, UMockdevIoctlClient *client) {
  for (size_t i = 0; i < s->completed.size(); ++i) {
    emu_urb_entry entry = s->completed[i];
    if (entry.client != client) continue;
    UMockdevIoctlData *slot = resolve_arg(client, sizeof(void *));
    if (slot == nullptr) return error(EFAULT);
    umockdev_ioctl_data_set_ptr(slot, 0, entry.urb);
    s->release_after_complete.push_back(slot);
    release_urb(s, entry);
    s->completed.erase(s->completed.begin() + static_cast<std::ptrdiff_t>(i));
    return ok();
  }
  return error(EAGAIN);
}

answer discard_urb(emu_usb_device *s, UMockdevIoctlClient *client) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  memcpy(&address, arg->data, sizeof address);
  for (size_t i = 0; i < s->pending.size(); ++i) {
    emu_urb_entry &entry = s->pending[i];
    if (entry.client != client || entry.urb->client_addr != address) continue;
    char text[32];
    snprintf(text, sizeof text, "discard ep=0x%02x", entry.endpoint);
    s->model->note(s->dev, text);
    if (entry.held) s->model->held_urb_discarded(s->dev, entry.endpoint);
    complete_urb(s, i, -ENOENT, 0);
    return ok();
  }
  return error(EINVAL);
}

answer clear_halt(emu_usb_device *s, UMockdevIoctlClient *client) {
  unsigned ep = 0;
  if (!arg_uint(s, client, &ep)) return error(EFAULT);
  if (s->configuration == 0 || (ep != s->model->endpoint_in && ep != s->model->endpoint_out)) {
    return error(ENOENT);
  }
  s->model->clear_halt(s->dev, static_cast<uint8_t>(ep));
  capture_request(s, 0x02, 0x01, 0, static_cast<uint16_t>(ep), 0);  // CLEAR_FEATURE(HALT)
  return ok();
}

answer get_driver(emu_usb_device *s, UMockdevIoctlClient *client) {
  UMockdevIoctlData *data = resolve_arg(client, sizeof(usbdevfs_getdriver));
  if (data == nullptr) return error(EFAULT);
  s->release_after_complete.push_back(data);
  auto *request = reinterpret_cast<usbdevfs_getdriver *>(data->data);
  const char *name = nullptr;
  if (request->interface == 0 && s->configuration != 0) {
    if (s->claimed_by != nullptr) name = "usbfs";
    if (s->driver_bound) name = s->scenario.kernel_driver.c_str();
  }
  if (name == nullptr) return error(ENODATA);
  snprintf(request->driver, sizeof request->driver, "%s", name);
  return ok();
}

// USBDEVFS_IOCTL: the host asks to disconnect (or reconnect) the interface's kernel driver.
answer driver_ioctl(emu_usb_device *s, UMockdevIoctlClient *client) {
  UMockdevIoctlData *data = resolve_arg(client, sizeof(usbdevfs_ioctl));
  if (data == nullptr) return error(EFAULT);
  s->release_after_complete.push_back(data);
  const auto *request = reinterpret_cast<const usbdevfs_ioctl *>(data->data);
  if (s->configuration == 0) return error(EHOSTUNREACH);
  if (request->ifno != 0) return error(EINVAL);
  if (request->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    if (!s->driver_bound) return error(ENODATA);
    if (s->scenario.detach_fails) {
      s->model->note(s->dev, "disconnect " + s->scenario.kernel_driver + " failed");
      return error(EPERM);
    }
    s->driver_bound = false;
    s->model->note(s->dev, "disconnect " + s->scenario.kernel_driver);
    return ok();
  }
  if (request->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    if (!s->scenario.kernel_driver.empty() && s->claimed_by == nullptr) s->driver_bound = true;
    return ok();
  }
  return error(ENOTTY);
}

answer set_configuration(emu_usb_device *s, UMockdevIoctlClient *client) {
  unsigned raw = 0;
  if (!arg_uint(s, client, &raw)) return error(EFAULT);
  const int value = static_cast<int>(raw);
  if (s->scenario.set_configuration_fails) {
    s->model->note(s->dev, "set-configuration " + std::to_string(value) + " failed");
    return error(EIO);
  }
  if (s->claimed_by != nullptr || s->driver_bound) return error(EBUSY);
  if (value != 0 && value != -1 && value != 1) return error(EINVAL);
  s->configuration = value == 1 ? 1 : 0;
  set_configuration_attribute(s);
  capture_request(s, 0x00, 0x09, static_cast<uint16_t>(s->configuration), 0, 0);
  s->model->note(s->dev, "set-configuration " + std::to_string(s->configuration));
  return ok();
}

answer claim_interface(emu_usb_device *s, UMockdevIoctlClient *client) {
  unsigned ifno = 0;
  if (!arg_uint(s, client, &ifno)) return error(EFAULT);
  if (s->configuration == 0 || ifno != 0) return error(ENOENT);
  if (s->claimed_by == client) return ok();
  if (s->scenario.claim_fails) {
    s->model->note(s->dev, "claim if=0 failed");
    return error(EIO);
  }
  if (s->driver_bound || s->claimed_by != nullptr) return error(EBUSY);
  s->claimed_by = client;
  s->model->note(s->dev, "claim if=0");
  return ok();
}

answer release_interface(emu_usb_device *s, UMockdevIoctlClient *client) {
  unsigned ifno = 0;
  if (!arg_uint(s, client, &ifno)) return error(EFAULT);
  if (ifno != 0 || s->claimed_by != client) return error(EINVAL);
  s->claimed_by = nullptr;
  s->model->note(s->dev, "release if=0");
  return ok();
}

answer write_uint(emu_usb_device *s, UMockdevIoctlClient *client, uint32_t value) {
  UMockdevIoctlData *data = resolve_arg(client, sizeof value);
  if (data == nullptr) return error(EFAULT);
  memcpy(data->data, &value, sizeof value);
  s->release_after_complete.push_back(data);
  return ok();
}

answer connect_info(emu_usb_device *s, UMockdevIoctlClient *client) {
  UMockdevIoctlData *data = resolve_arg(client, sizeof(usbdevfs_connectinfo));
  if (data == nullptr) return error(EFAULT);
  s->release_after_complete.push_back(data);
  auto *info = reinterpret_cast<usbdevfs_connectinfo *>(data->data);
  info->devnum = 1;
  info->slow = 0;
  return ok();
}

answer dispatch(emu_usb_device *s, UMockdevIoctlClient *client, gulong request) {
  switch (request) {
    case USBDEVFS_SUBMITURB: return submit_urb(s, client);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: return reap_urb(s, client);
    case USBDEVFS_DISCARDURB: return discard_urb(s, client);
    case USBDEVFS_CLEAR_HALT: return clear_halt(s, client);
    case USBDEVFS_GET_CAPABILITIES:
      return write_uint(s, client, USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_ZERO_PACKET);
    case USBDEVFS_GETDRIVER: return get_driver(s, client);
    case USBDEVFS_IOCTL: return driver_ioctl(s, client);
    case USBDEVFS_SETCONFIGURATION: return set_configuration(s, client);
    case USBDEVFS_CLAIMINTERFACE: return claim_interface(s, client);
    case USBDEVFS_RELEASEINTERFACE: return release_interface(s, client);
    case USBDEVFS_CONNECTINFO: return connect_info(s, client);
    case USBDEVFS_GET_SPEED: return ok(USB_SPEED_FULL);
    case USBDEVFS_RESETEP: return ok();
    case USBDEVFS_RESET: s->model->usb_reset(s->dev); return ok();
    default: return not_handled();
  }
}

// A client has gone (its descriptor closed: the process ended, was killed or closed the
// node): its URBs go, and so does its claim of the interface, so that the next program can
// claim it at once.
void forget_client(emu_usb_device *s, UMockdevIoctlClient *client) {
  const auto known = std::find(s->clients.begin(), s->clients.end(), client);
  if (known == s->clients.end()) return;
  s->clients.erase(known);
  if (s->claimed_by == client) {
    s->claimed_by = nullptr;
    s->model->note(s->dev, "release if=0 (its holder is gone)");
  }
  for (auto *list : {&s->pending, &s->completed}) {
    for (size_t i = list->size(); i-- > 0;) {
      emu_urb_entry entry = (*list)[i];
      if (entry.client != client) continue;
      if (entry.held) s->model->held_urb_discarded(s->dev, entry.endpoint);
      release_urb(s, entry);
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  s->release_after_complete.push_back(client);
}

// umockdev notes a closed client connection at once, but its client-vanished signal reaches
// only a GLib main loop that this process does not run; so every ioctl first forgets the
// clients whose connection has closed, and then knows its own.
void track_clients(emu_usb_device *s, UMockdevIoctlClient *client) {
  for (size_t i = s->clients.size(); i-- > 0;) {
    if (!umockdev_ioctl_client_get_connected(s->clients[i])) forget_client(s, s->clients[i]);
  }
  if (std::find(s->clients.begin(), s->clients.end(), client) == s->clients.end()) {
    s->clients.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
  }
}

void release_objects(std::vector<gpointer> &objects) {
  for (gpointer object : objects) g_object_unref(object);
  objects.clear();
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data) {
  auto *s = static_cast<emu_usb_device *>(user_data);
  std::vector<gpointer> release;
  answer a;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    track_clients(s, client);
    a = dispatch(s, client, umockdev_ioctl_client_get_request(client));
    serve(s);
    // The core stands still while the host has a command or a transfer under way.
    emu_core_set_host_busy(s->fw.core,
                           s->model->busy(s->dev) || !s->pending.empty() || !s->completed.empty());
    update_fifo(s);
    release.swap(s->release_after_complete);
  }
  if (a.handled) umockdev_ioctl_client_complete(client, a.result, a.error);
  release_objects(release);
  return a.handled ? TRUE : FALSE;
}

// Where a GLib main loop runs, umockdev says so when a client goes.
void on_client_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data) {
  auto *s = static_cast<emu_usb_device *>(user_data);
  std::vector<gpointer> release;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    forget_client(s, client);
    emu_core_set_host_busy(s->fw.core,
                           s->model->busy(s->dev) || !s->pending.empty() || !s->completed.empty());
    update_fifo(s);
    release.swap(s->release_after_complete);
  }
  release_objects(release);
}

// Replaces umockdev's node by a FIFO (see the top of this file) and fills it.
bool make_fifo_node(emu_usb_device *s) {
  const std::string node = s->root + s->node;
  if (unlink(node.c_str()) != 0 || mkfifo(node.c_str(), 0666) != 0) {
    ELOG("cannot make %s a FIFO: %s\n", node.c_str(), strerror(errno));
    return false;
  }
  s->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (s->fifo < 0) {
    ELOG("cannot open %s: %s\n", node.c_str(), strerror(errno));
    return false;
  }
  fcntl(s->fifo, F_SETPIPE_SZ, 4096);
  update_fifo(s);
  return true;
}

// The ioctl handler is attached even when the bus stays empty, so that umockdev's worker
// thread (and its file descriptors) exist from the start in either case.
bool add_device(emu_usb_device *s, bool present) {
  GError *err = nullptr;
  s->handler = umockdev_ioctl_base_new();
  g_signal_connect(s->handler, "handle-ioctl", G_CALLBACK(on_ioctl), s);
  g_signal_connect(s->handler, "client-vanished", G_CALLBACK(on_client_vanished), s);
  if (!umockdev_testbed_attach_ioctl(s->testbed, s->node.c_str(), s->handler, &err)) {
    ELOG("cannot attach the ioctl handler: %s\n", err != nullptr ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  if (!present) return true;
  if (!umockdev_testbed_add_from_string(s->testbed, device_description(*s->model, s->bus).c_str(),
                                        &err)) {
    ELOG("cannot set up the emulated adapter: %s\n", err != nullptr ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  set_configuration_attribute(s);
  return make_fifo_node(s);
}

void release_all(emu_usb_device *s) {
  for (auto *list : {&s->pending, &s->completed}) {
    for (emu_urb_entry &entry : *list) release_urb(s, entry);
    list->clear();
  }
  for (UMockdevIoctlClient *client : s->clients) s->release_after_complete.push_back(client);
  s->clients.clear();
  s->claimed_by = nullptr;
  release_objects(s->release_after_complete);
}

}  // namespace

void usbfs_place(emu_usb_device *d, UMockdevTestbed *testbed, const std::string &root,
                 int32_t number) {
  char node[32];
  snprintf(node, sizeof node, "/dev/bus/usb/%03d/001", number);
  d->testbed = testbed;
  d->root = root;
  d->bus = number;
  d->node = node;
  d->sysfs = "/sys/devices/usb" + std::to_string(number);
}

bool usbfs_attach(emu_usb_device *s, bool present) { return add_device(s, present); }

void usbfs_detach(emu_usb_device *s) {
  if (s->handler != nullptr) umockdev_testbed_detach_ioctl(s->testbed, s->node.c_str(), nullptr);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    release_all(s);
  }
  if (s->handler != nullptr) g_object_unref(s->handler);
  s->handler = nullptr;
  if (s->fifo >= 0) close(s->fifo);
  s->fifo = -1;
}
