// SPDX-License-Identifier: MIT
// The wire record as text.
#include <cstdio>
#include <string>

#include "emulator.h"

namespace {

// Renders a record as text, one line per event in stored order, and separately collects its CBW
// structures. Small stack buffers hold just the short prefixes, while hex bytes and event text are
// appended straight to the string, so long data is not cut. Bytes 0x0a 0xff become "0a ff", each
// piece fitting four chars with its space and terminator.
void append_hex(std::string &out, const uint8_t *bytes, size_t count) {
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buf;
  }
}

void append_cbw(std::string &out, const emu_event &event) {
  char buf[128];
  const emu_cbw &cbw = event.cbw;
  if (!cbw.valid) {
    snprintf(buf, sizeof buf, "BADCBW %d size=%u raw=", event.command, cbw.size);
    out += buf;
    // The reported size can exceed the bytes kept in raw, so the dump stops at whichever is
    // smaller while "size=" still shows the full count.
    append_hex(out, cbw.raw.data(), cbw.size < cbw.raw.size() ? cbw.size : cbw.raw.size());
    return;
  }
  snprintf(buf, sizeof buf,
           "CBW %d tag=0x%08x len=%u flags=0x%02x lun=%u cblen=%u cb=", event.command, cbw.tag,
           cbw.length, cbw.flags, cbw.lun, cbw.cb_length);
  out += buf;
  append_hex(out, cbw.cb.data(), cbw.cb_length);
}

}  // namespace

std::string emu_format_record(const emu_record &record) {
  std::string out;
  char buf[64];
  for (const emu_event &event : record.events) {
    switch (event.kind) {
      case EMU_EVENT_CBW: append_cbw(out, event); break;
      case EMU_EVENT_DATA_OUT:
        snprintf(buf, sizeof buf, "OUT %d len=%zu data=", event.command, event.data.size());
        out += buf;
        append_hex(out, event.data.data(), event.data.size());
        break;
      case EMU_EVENT_FAULT:
      case EMU_EVENT_USB:
        snprintf(buf, sizeof buf, "%s %d ", event.kind == EMU_EVENT_FAULT ? "FAULT" : "USB",
                 event.command);
        out += buf;
        out += event.text;
        break;
    }
    out += '\n';
  }
  return out;
}

std::vector<emu_cbw> emu_record_cbws(const emu_record &record) {
  std::vector<emu_cbw> cbws;
  for (const emu_event &event : record.events) {
    // Takes CBWs that are not valid too, so callers must check `valid` themselves.
    if (event.kind == EMU_EVENT_CBW) cbws.push_back(event.cbw);
  }
  return cbws;
}
