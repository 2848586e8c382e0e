// SPDX-License-Identifier: MIT
// The bus as a packet capture: every USB transfer of a session in the Linux usbmon format
// that Wireshark and tshark read (pcap link type 220, LINKTYPE_USB_LINUX_MMAPPED: a 64-byte
// usbmon header per record, then the bytes captured). A transfer is two records with the
// same id: 'S' when it is submitted (with the setup packet of a control transfer and the data
// of an OUT transfer) and 'C' when it completes (with the data of an IN transfer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct emu_pcap;

inline constexpr uint8_t EMU_XFER_CONTROL = 2;
inline constexpr uint8_t EMU_XFER_BULK = 3;

struct emu_pcap_event {
  uint64_t id = 0;        // the URB, the same in its submit and complete records
  char type = 'S';        // 'S' submit, 'C' complete
  uint8_t xfer_type = 0;  // EMU_XFER_CONTROL or EMU_XFER_BULK
  uint8_t endpoint = 0;   // with bit 7 for IN
  uint8_t devnum = 1;
  uint16_t busnum = 1;
  const uint8_t *setup = nullptr;  // 8 bytes for a control submit, else null
  int32_t status = 0;              // -EINPROGRESS on a submit, else the URB's status
  uint32_t length = 0;             // requested (submit) or moved (complete) bytes
  const uint8_t *data = nullptr;   // the bytes that follow the header
  size_t data_size = 0;
};

// Creates the file and writes its header; null after logging why.
[[nodiscard]] emu_pcap *emu_pcap_open(const std::string &path);
// One record, time-stamped now; safe from several threads.
void emu_pcap_write(emu_pcap *pcap, const emu_pcap_event &event);
// Writes out what is buffered; 0, or -1 after logging that a record could not be written.
int32_t emu_pcap_flush(emu_pcap *pcap);
// Writes what is buffered and closes the file; 0, or -1 after logging a failed write. A null
// pcap is ignored.
int32_t emu_pcap_close(emu_pcap *pcap);
