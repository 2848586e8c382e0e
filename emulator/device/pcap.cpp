// SPDX-License-Identifier: MIT
// The usbmon pcap writer. The header layout is the kernel's struct mon_bin_hdr extended to 64
// bytes (Documentation/usb/usbmon.rst), in host byte order as the link type prescribes.
#include "pcap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "logging.h"

// Opening a capture writes the file header; each event then appends a pcap record header, a
// 64-byte usbmon header and the captured bytes. Writers share one FILE under the capture's lock,
// which keeps the pieces of a record together. A failed write is only remembered, and flush and
// close turn it into a log line and -1. Close takes no lock and frees the object, so it must come
// after the last write or flush.
CORVEK_LOG_TAG("pcap.cpp");

namespace {

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t LINKTYPE_USB_LINUX_MMAPPED = 220;
constexpr uint32_t SNAPLEN = 0x7fffffff;  // never cut: every byte is captured

struct pcap_file_header {
  uint32_t magic;
  uint16_t version_major;
  uint16_t version_minor;
  int32_t thiszone;
  uint32_t sigfigs;
  uint32_t snaplen;
  uint32_t linktype;
};

struct pcap_record_header {
  uint32_t ts_sec;
  uint32_t ts_usec;
  uint32_t incl_len;
  uint32_t orig_len;
};

// Written to the file as it lies in memory, so the order and width of the fields are the format.
// The fields before ts_sec add up to 16 bytes, which aligns it without padding.
struct usbmon_header {
  uint64_t id;
  uint8_t type;
  uint8_t xfer_type;
  uint8_t epnum;
  uint8_t devnum;
  uint16_t busnum;
  char flag_setup;  // 0: a setup packet is in `setup`; '-': none
  char flag_data;   // 0: data follows; '<' or '>': none (an IN submit, an OUT completion)
  int64_t ts_sec;
  int32_t ts_usec;
  int32_t status;
  uint32_t length;
  uint32_t len_cap;
  uint8_t setup[8];
  int32_t interval;
  int32_t start_frame;
  uint32_t xfer_flags;
  uint32_t ndesc;
};
static_assert(sizeof(usbmon_header) == 64, "the usbmon header of link type 220 is 64 bytes");
static_assert(sizeof(pcap_file_header) == 24 && sizeof(pcap_record_header) == 16);

}  // namespace

struct emu_pcap {
  std::mutex lock;
  FILE *file = nullptr;
  std::string path;
  // Sticky: once set it is not cleared, so one lost record fails every later flush and the close.
  bool failed = false;
};

emu_pcap *emu_pcap_open(const std::string &path) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    ELOG("cannot write the capture %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  const pcap_file_header header = {PCAP_MAGIC, 2, 4, 0, 0, SNAPLEN, LINKTYPE_USB_LINUX_MMAPPED};
  auto *pcap = new emu_pcap;
  pcap->file = file;
  pcap->path = path;
  // A failed header write still returns a capture; the failure surfaces at flush or close.
  pcap->failed = fwrite(&header, sizeof header, 1, file) != 1;
  return pcap;
}

void emu_pcap_write(emu_pcap *pcap, const emu_pcap_event &event) {
  if (pcap == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  usbmon_header mon{};
  mon.id = event.id;
  mon.type = static_cast<uint8_t>(event.type);
  mon.xfer_type = event.xfer_type;
  mon.epnum = event.endpoint;
  mon.devnum = event.devnum;
  mon.busnum = event.busnum;
  mon.flag_setup = event.setup != nullptr ? 0 : '-';
  if (event.setup != nullptr) memcpy(mon.setup, event.setup, sizeof mon.setup);
  const bool in = (event.endpoint & 0x80) != 0;
  // With no data, endpoint 0x81 gives '<' and endpoint 0x02 gives '>'.
  mon.flag_data = event.data_size > 0 ? 0 : in ? '<' : '>';
  mon.ts_sec = now.tv_sec;
  mon.ts_usec = static_cast<int32_t>(now.tv_nsec / 1000);
  mon.status = event.status;
  mon.length = event.length;
  mon.len_cap = static_cast<uint32_t>(event.data_size);
  // Counts the usbmon header but not the 16-byte record header: 31 data bytes give 64 + 31 = 95.
  // Both record lengths get this value because nothing is cut.
  const uint32_t size = static_cast<uint32_t>(sizeof mon + event.data_size);
  const pcap_record_header record = {static_cast<uint32_t>(now.tv_sec),
                                     static_cast<uint32_t>(now.tv_nsec / 1000), size, size};
  std::lock_guard<std::mutex> guard(pcap->lock);
  bool ok = fwrite(&record, sizeof record, 1, pcap->file) == 1 &&
            fwrite(&mon, sizeof mon, 1, pcap->file) == 1;
  // Empty data must skip the call: fwrite returns 0 for a zero-sized item, which would count as a
  // failure.
  if (ok && event.data_size > 0) ok = fwrite(event.data, event.data_size, 1, pcap->file) == 1;
  if (!ok) pcap->failed = true;
}

int32_t emu_pcap_flush(emu_pcap *pcap) {
  if (pcap == nullptr) return 0;
  std::lock_guard<std::mutex> guard(pcap->lock);
  if (fflush(pcap->file) != 0) pcap->failed = true;
  if (pcap->failed) ELOG("cannot write the capture %s\n", pcap->path.c_str());
  return pcap->failed ? -1 : 0;
}

int32_t emu_pcap_close(emu_pcap *pcap) {
  if (pcap == nullptr) return 0;
  // fclose stands first so that it runs even when an earlier write failed.
  const bool failed = fclose(pcap->file) != 0 || pcap->failed;
  if (failed) ELOG("cannot write the capture %s\n", pcap->path.c_str());
  delete pcap;
  return failed ? -1 : 0;
}
