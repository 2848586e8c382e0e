// The v1 adapter: vendor command blocks inside the USB Mass Storage Bulk-Only Transport.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "corvek.h"

inline constexpr uint16_t CORVEK_USB_VID = 0x0483;
inline constexpr uint16_t CORVEK_V1_USB_PID = 0x3744;
inline constexpr int CORVEK_V1_CONFIGURATION = 1;
inline constexpr int CORVEK_V1_INTERFACE = 0;
inline constexpr int32_t CORVEK_V1_EP_IN = 0x81;
inline constexpr int32_t CORVEK_V1_EP_OUT = 0x02;
inline constexpr unsigned CORVEK_USB_TIMEOUT_MS = 3000;
inline constexpr int CORVEK_CDB_LEN = 10;

// Transport-private record behind corvek::backend_data.
struct corvek_sg {
  libusb_context *libusb_ctx;
  libusb_device_handle *usb_handle;
  int32_t ep_in;
  int32_t ep_out;
  uint8_t cdb[CORVEK_CDB_LEN];
};

// Process-wide CBW tag counter; the first CBW carries 1, tag 0 is never used.
extern uint32_t cbw_tag;

// Sends one CBW. Returns its tag (0 to 0xFFFFFFFF), or -1 when sending failed. The result is
// 64 bits wide so that tag 0xFFFFFFFF is not taken for a failure.
int64_t send_command_block(libusb_device_handle *handle, uint8_t endpoint, const uint8_t *cdb,
                           uint8_t cdb_length, uint8_t lun, uint8_t flags,
                           uint32_t transfer_length);

// Reads one CSW: returns its status byte (0 to 255) and stores its tag, or -1.
int32_t get_usb_mass_storage_status(libusb_device_handle *handle, uint8_t endpoint,
                                    uint32_t *tag);

// REQUEST SENSE exchange; logs the sense key, ASC and ASCQ.
void request_sense(libusb_device_handle *handle, uint8_t ep_in, uint8_t ep_out);

// Data-out stage followed by the CSW. Returns the bytes sent, or -1.
int32_t send_data_block(libusb_device_handle *handle, uint8_t ep_out, uint8_t ep_in,
                        const uint8_t *data, uint32_t length);

// Runs the command in the handle's corvek_sg::cdb with a data-in stage of sl->data_len bytes
// into sl->data_buf. Returns 0 or -1.
int32_t sg_exchange(corvek *sl);

void print_reply_byte(corvek *sl, const char *label);
void dump_command_block(const uint8_t *cdb, uint8_t length);

extern const corvek_backend_ops sg_backend;

// Opening and closing.

// The open obtains its two records from sg_calloc and releases them through sg_free
// (calloc and free); tests replace them to fail an allocation or to count what is left
// behind. A handle that the open returned is released by its owner with free().
extern void *(*sg_calloc)(size_t count, size_t size);
extern void (*sg_free)(void *memory);

corvek *sg_usb_open(int32_t verbose);
corvek *corvek_v1_open_device(int32_t verbose);
// As corvek_v1_open_device, choosing the adapter whose USB serial-number string equals
// `serial`; null or "" takes the first adapter, exactly as corvek_v1_open_device does.
corvek *corvek_v1_open_device_serial(int32_t verbose, const char *serial);
corvek *corvek_v1_open(int32_t verbose, int32_t reset);
void corvek_close(corvek *sl);
