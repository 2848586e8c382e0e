// SPDX-License-Identifier: MIT
// The v1 transport's workings, for the backend (sg.cpp), its tests and the benchmark: the
// endpoints and time-out, the backend's private record, the CBW tag counter, the exchange of
// one command and the open's allocation hooks. Programs include sg.h only.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "corvek.h"
#include "sg.h"

inline constexpr int32_t CORVEK_V1_EP_IN = 0x81;
inline constexpr int32_t CORVEK_V1_EP_OUT = 0x02;
// Time-out of every bulk transfer attempt. The programs wait 3000 ms; the in-process device
// tests link a copy of the transport built with a short one (CORVEK_SHORT_USB_TIMEOUT_MS), so
// that their waits for a silent device do not take seconds each.
#ifdef CORVEK_SHORT_USB_TIMEOUT_MS
inline constexpr unsigned CORVEK_USB_TIMEOUT_MS = CORVEK_SHORT_USB_TIMEOUT_MS;
#else
inline constexpr unsigned CORVEK_USB_TIMEOUT_MS = 3000;
#endif
inline constexpr int CORVEK_CDB_LEN = 10;

// Transport-private record behind corvek::backend_data.
struct corvek_sg {
  libusb_context *libusb_ctx;
  libusb_device_handle *usb_handle;
  int32_t ep_in;
  int32_t ep_out;
  uint8_t cdb[CORVEK_CDB_LEN];
  bool claimed;  // interface 0 is claimed: the close releases it
  // Set when a command left the Bulk-Only stream out of step with the adapter (a data stage
  // or status that failed, a CSW of the wrong tag, signature or status) and the recovery has
  // not yet been confirmed by a version query answered with the right tag. Under the safe
  // rules nothing else is sent while it is set. Only the safe rules set it.
  bool out_of_step;
};

// The Bulk-Only reset recovery and the version query that confirms it (see SG_RULES_SAFE);
// clears out_of_step when the query passes. Returns 0 when the adapter is in step again,
// else -1 with out_of_step set. Uses none of the handle's buffers.
[[nodiscard]] int32_t sg_recover(corvek *sl);

// Process-wide CBW tag counter; the first CBW carries 1, tag 0 is never used.
extern uint32_t cbw_tag;

// Runs the command in the handle's corvek_sg::cdb with a data-in stage of sl->data_len bytes
// into sl->data_buf. Returns 0 or -1.
[[nodiscard]] int32_t sg_exchange(corvek *sl);

// Logs the reply's first byte as "ok", "false" or "unknown" under label; nothing without reply
// data.
void print_reply_byte(corvek *sl, const char *label);
// Logs a command block (at most its first 16 bytes) as one debug line "Sending CDB [...]".
void dump_command_block(const uint8_t *cdb, uint8_t length);

// The open obtains its two records from sg_calloc and releases them through sg_free
// (calloc and free); tests replace them to fail an allocation or to count what is left
// behind. A handle that the open returned is released by its owner with free().
extern void *(*sg_calloc)(size_t count, size_t size);
extern void (*sg_free)(void *memory);
