// SPDX-License-Identifier: MIT
// The v1 adapter's firmware. Every command is a CBW on 0x02, an optional data stage and a
// CSW on 0x81, as in the USB Mass Storage Bulk-Only Transport; the command blocks are the
// adapter's vendor commands (classes F1, F2, F3, F5) plus SCSI REQUEST SENSE.
#include "adapter.h"

#include "core.h"
#include "logging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

// Emulates the adapter's side of the bulk protocol as a state machine over dev.phase: idle,
// data-out or data-in, status, idle again. An OUT transfer in the idle phase is parsed as a CBW,
// looked up in COMMANDS and run against dev.target; the handler fills a reply whose length and
// status decide the stage that follows. The memory writes run only once their payload has arrived.
// Scenario faults are consulted at each stage and can stall it, leave it unanswered or alter what
// is sent, while events are appended to dev.record. adapter_init must come first, since
// dev.progress is indexed in step with dev.faults.
CORVEK_LOG_TAG("adapter.cpp");

namespace {

constexpr uint32_t CBW_SIGNATURE = 0x43425355;      // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;      // "USBS"
// Sent in place of CSW_SIGNATURE only when a signature fault asks for it.
constexpr uint32_t CSW_BAD_SIGNATURE = 0x58425355;  // "USBX"
constexpr size_t CBW_SIZE = 31;
constexpr size_t CSW_SIZE = 13;
constexpr size_t SENSE_SIZE = 18;
constexpr uint8_t CBW_FLAG_DATA_IN = 0x80;

constexpr uint8_t CSW_PASSED = 0;
constexpr uint8_t CSW_FAILED = 1;
constexpr uint8_t CSW_PHASE_ERROR = 2;

// First byte of the two-byte replies. cmd_status uses the pair differently: there 0x81 means the
// core is halted and 0x80 that it runs.
constexpr uint8_t REPLY_OK = 0x80;
constexpr uint8_t REPLY_FALSE = 0x81;

constexpr uint8_t OP_REQUEST_SENSE = 0x03;
constexpr uint8_t OP_VERSION = 0xF1;
constexpr uint8_t OP_DEBUG = 0xF2;
constexpr uint8_t OP_DFU = 0xF3;
constexpr uint8_t OP_MODE = 0xF5;

// Register numbers in a command block are valid from 0 to 20; cmd_read_reg and cmd_write_reg check
// against this before they index regs.
constexpr size_t REGISTER_COUNT = 21;

uint32_t get_le32(const uint8_t *p) {
  // Each byte is widened before its shift, because a plain uint8_t promotes to int and a top byte
  // of 0x80 or more shifted by 24 would not fit there.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put_le32(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void append_le32(std::vector<uint8_t> &out, uint32_t value) {
  uint8_t bytes[4];
  put_le32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

// What one command did: its full reply (the length the command defines) and its status.
struct reply {
  // The size matters even on failure: start_data_in compares it with the length the host asked
  // for, so a handler that fails still fills in the length its command defines.
  std::vector<uint8_t> data;
  uint8_t status = CSW_PASSED;
  // Looked at only when status is CSW_FAILED; take_reply then copies it to the device.
  emu_sense sense = {0, 0, 0};
};

// Leaves out.data alone, so a failed command still sends its full-length reply before the CSW
// reports the failure.
void fail(reply &out, emu_sense sense) {
  out.status = CSW_FAILED;
  out.sense = sense;
}

// Target memory as bytes, through the model's word accesses.
bool read_bytes(emu_target &target, uint32_t addr, uint32_t count, std::vector<uint8_t> &out) {
  // Sized before the first access, so a failed read still leaves count bytes, zero from the
  // failing word on.
  out.assign(count, 0);
  // Reads whole aligned words and picks the bytes wanted. For 6 bytes at 0x20000003 it reads the
  // words at 0x20000000 (byte 3), 0x20000004 (all four) and 0x20000008 (byte 0), with i going 1,
  // 5, 6.
  for (uint32_t i = 0; i < count;) {
    const uint32_t at = addr + i;
    uint32_t word = 0;
    if (!target.read32(at & ~3u, &word)) return false;
    for (uint32_t b = at & 3u; b < 4 && i < count; ++b, ++i) {
      out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  return true;
}

// The 8-bit write (F2 0D) stores byte by byte, as its bus accesses are: a flash controller
// tells them from word stores.
bool write_bytes(emu_target &target, uint32_t addr, const std::vector<uint8_t> &data,
                 bool bytewise) {
  const uint32_t count = static_cast<uint32_t>(data.size());
  if (bytewise) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!target.write(addr + i, 1, data[i])) return false;
    }
    return true;
  }
  // Splits the data at word boundaries. For 5 bytes at 0x20000002, the first round puts 2 bytes
  // into the upper half of the word at 0x20000000, the second puts 3 into the word at 0x20000004.
  // Stores made before a failing one stay in the target.
  for (uint32_t i = 0; i < count;) {
    const uint32_t at = addr + i;
    const uint32_t first = at & 3u;
    const uint32_t n = std::min(4u - first, count - i);
    uint32_t word = 0;
    // A partly covered word is read first so that its other bytes survive the store; a fully
    // covered one needs no read.
    if (n < 4 && !target.read32(at & ~3u, &word)) return false;
    for (uint32_t b = 0; b < n; ++b) {
      const uint32_t shift = 8 * (first + b);
      word = (word & ~(0xFFu << shift)) | uint32_t{data[i + b]} << shift;
    }
    if (!target.write32(at & ~3u, word)) return false;
    i += n;
  }
  return true;
}

// The vendor commands.

void simple_reply(reply &out, bool ok) { out.data = {ok ? REPLY_OK : REPLY_FALSE, 0}; }

void cmd_status(emu_adapter &dev, const uint8_t *, reply &out) {
  // Reports the state without changing it: 0x81 for a halted core, 0x80 for a running one.
  out.data = {dev.target.halted ? REPLY_FALSE : REPLY_OK, 0};
}

void cmd_force_debug(emu_adapter &dev, const uint8_t *, reply &out) {
  dev.target.force_debug();
  simple_reply(out, true);
}

void cmd_reset(emu_adapter &dev, const uint8_t *, reply &out) {
  dev.target.adapter_reset();
  simple_reply(out, true);
}

void cmd_read_all_regs(emu_adapter &dev, const uint8_t *, reply &out) {
  for (uint32_t reg : dev.target.regs) append_le32(out.data, reg);
}

void cmd_read_reg(emu_adapter &dev, const uint8_t *cb, reply &out) {
  // The four zero bytes are set before the range check, so a bad register number still gives a
  // reply of the defined length.
  out.data.assign(4, 0);
  if (cb[2] >= REGISTER_COUNT) return fail(out, EMU_SENSE_INVALID_FIELD);
  put_le32(out.data.data(), dev.target.regs[cb[2]]);
}

void cmd_write_reg(emu_adapter &dev, const uint8_t *cb, reply &out) {
  const bool ok = cb[2] < REGISTER_COUNT;
  simple_reply(out, ok);
  // The reply already holds 0x81 here; the failed status makes the CSW say so too and leaves sense
  // data for the host to fetch.
  if (!ok) return fail(out, EMU_SENSE_INVALID_FIELD);
  dev.target.regs[cb[2]] = get_le32(cb + 3);
}

void cmd_read_mem32(emu_adapter &dev, const uint8_t *cb, reply &out) {
  if (!read_bytes(dev.target, get_le32(cb + 2), get_le16(cb + 6), out.data)) {
    fail(out, EMU_SENSE_TARGET_FAILURE);
  }
}

void cmd_run(emu_adapter &dev, const uint8_t *, reply &out) {
  dev.target.run();
  simple_reply(out, true);
}

void cmd_step(emu_adapter &dev, const uint8_t *, reply &out) {
  dev.target.step();
  simple_reply(out, true);
}

void cmd_enter_debug(emu_adapter &dev, const uint8_t *, reply &) { dev.mode = EMU_MODE_DEBUG; }

void cmd_exit_debug(emu_adapter &dev, const uint8_t *, reply &) {
  // Leaves debug mode only; in another mode the command succeeds and changes nothing.
  if (dev.mode == EMU_MODE_DEBUG) dev.mode = EMU_MODE_MASS;
}

void cmd_core_id(emu_adapter &dev, const uint8_t *, reply &out) {
  append_le32(out.data, dev.target.config.dp_id);
}

void cmd_write_debug32(emu_adapter &dev, const uint8_t *cb, reply &out) {
  const bool ok = dev.target.write32(get_le32(cb + 2), get_le32(cb + 6));
  simple_reply(out, ok);
  if (!ok) fail(out, EMU_SENSE_TARGET_FAILURE);
}

// Bytes 0-3 a status word (0x80 or 0x81 in byte 0), bytes 4-7 the value.
void cmd_read_debug32(emu_adapter &dev, const uint8_t *cb, reply &out) {
  uint32_t value = 0;
  const bool ok = dev.target.read32(get_le32(cb + 2), &value);
  // Eight bytes go out whether or not the read worked, so the host's transfer length fits both
  // cases.
  out.data.assign(8, 0);
  out.data[0] = ok ? REPLY_OK : REPLY_FALSE;
  put_le32(out.data.data() + 4, value);
  if (!ok) fail(out, EMU_SENSE_TARGET_FAILURE);
}

// The reset line: byte 2 = 1 asserts it, 0 releases it; releasing an asserted line resets
// the target.
void cmd_jtag_reset(emu_adapter &dev, const uint8_t *cb, reply &out) {
  // The reset happens on the falling request, not on the assert: 1 then 0 resets once, while a 0
  // without an earlier 1 leaves the target untouched.
  if (cb[2] != 0) {
    dev.reset_line_asserted = true;
  } else if (dev.reset_line_asserted) {
    dev.reset_line_asserted = false;
    dev.target.adapter_reset();
  }
  out.data = {REPLY_OK, 0, 0};
}

void cmd_exit_dfu(emu_adapter &dev, const uint8_t *, reply &) {
  if (dev.mode == EMU_MODE_DFU) dev.mode = EMU_MODE_MASS;
  // Set whatever the mode was, and from then on cmd_version answers with the version bytes meant
  // for after DFU.
  dev.dfu_exit_seen = true;
}

void cmd_version(emu_adapter &dev, const uint8_t *, reply &out) {
  const uint8_t *v = dev.dfu_exit_seen ? dev.version_after_dfu : dev.version;
  out.data.assign(v, v + 6);
}

void cmd_mode(emu_adapter &dev, const uint8_t *, reply &out) {
  out.data = {static_cast<uint8_t>(dev.mode), 0};
  // Overrides the real mode with zeros of the same length, so the host gets its two bytes and then
  // a failed CSW.
  if (dev.mode_unreadable) {
    out.data = {0, 0};
    fail(out, EMU_SENSE_NOT_READY);
  }
}

// Fixed-format sense data of the last failure; reading it clears it.
void cmd_request_sense(emu_adapter &dev, const uint8_t *cb, reply &out) {
  out.data.assign(SENSE_SIZE, 0);
  out.data[0] = dev.sense_response_code;
  // Byte 2 holds the filemark, EOM and ILI bits above the key; a fault may set it whole.
  out.data[2] = dev.sense_byte2 >= 0 ? static_cast<uint8_t>(dev.sense_byte2) : dev.sense.key & 0x0F;
  // Counts the bytes that follow byte 7: 18 - 8 = 10. It stays 10 even when the reply is cut
  // below.
  out.data[7] = SENSE_SIZE - 8;
  out.data[12] = dev.sense.asc;
  out.data[13] = dev.sense.ascq;
  // Byte 4 of the block is the host's allocation length. A value of 4 cuts the reply to 4 bytes;
  // 18 or more sends all of it.
  out.data.resize(std::min<size_t>(SENSE_SIZE, cb[4]));
  // Fails this command itself, for a fault that makes the sense exchange go wrong. The flag is
  // cleared below, so the next request passes.
  if (dev.sense_exchange_fails) out.status = CSW_FAILED;
  dev.sense = {0, 0, 0};
  dev.sense_response_code = 0x70;
  dev.sense_exchange_fails = false;
  // A negative value means no override, so byte 2 is built from the sense key again.
  dev.sense_byte2 = -1;
}

// The memory writes take the payload of their data-out stage.
void write_mem(emu_adapter &dev, const uint8_t *cb, reply &out) {
  // The second byte of the block picks the access width: 0x0D stores bytes, 0x08 goes through
  // words.
  if (!write_bytes(dev.target, get_le32(cb + 2), dev.data_out, cb[1] == 0x0D)) {
    fail(out, EMU_SENSE_TARGET_FAILURE);
  }
}

// One row of the dispatch table. For rows with data_out set, start_command only opens the data
// stage and does not call run; finish_data_out later calls write_mem by name, so another kind of
// data-out command needs a change there as well.
struct command_entry {
  uint8_t op;
  int16_t sub;    // -1: any second byte
  bool data_out;  // the command's payload follows as a data-out stage of bytes 6-7's count
  void (*run)(emu_adapter &dev, const uint8_t *cb, reply &out);
};

constexpr auto COMMANDS = std::to_array<command_entry>({
    {OP_REQUEST_SENSE, -1, false, cmd_request_sense},
    {OP_VERSION, -1, false, cmd_version},
    {OP_MODE, -1, false, cmd_mode},
    {OP_DFU, 0x07, false, cmd_exit_dfu},
    {OP_DEBUG, 0x01, false, cmd_status},
    {OP_DEBUG, 0x02, false, cmd_force_debug},
    {OP_DEBUG, 0x03, false, cmd_reset},
    {OP_DEBUG, 0x04, false, cmd_read_all_regs},
    {OP_DEBUG, 0x05, false, cmd_read_reg},
    {OP_DEBUG, 0x06, false, cmd_write_reg},
    {OP_DEBUG, 0x07, false, cmd_read_mem32},
    {OP_DEBUG, 0x08, true, write_mem},
    {OP_DEBUG, 0x09, false, cmd_run},
    {OP_DEBUG, 0x0A, false, cmd_step},
    {OP_DEBUG, 0x0D, true, write_mem},
    {OP_DEBUG, 0x20, false, cmd_enter_debug},
    {OP_DEBUG, 0x21, false, cmd_exit_debug},
    {OP_DEBUG, 0x22, false, cmd_core_id},
    {OP_DEBUG, 0x35, false, cmd_write_debug32},
    {OP_DEBUG, 0x36, false, cmd_read_debug32},
    {OP_DEBUG, 0x3C, false, cmd_jtag_reset},
});

// The first matching row wins. A null result makes start_command fail the command with the
// invalid-command sense.
const command_entry *find_command(const uint8_t *cb) {
  for (const command_entry &entry : COMMANDS) {
    if (entry.op == cb[0] && (entry.sub < 0 || entry.sub == cb[1])) return &entry;
  }
  return nullptr;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer texts are cut to 159 characters; vsnprintf still terminates them.
  char buf[160];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

const char *stage_name(emu_stage stage) {
  switch (stage) {
    case EMU_STAGE_CBW: return "cbw";
    case EMU_STAGE_DATA: return "data";
    case EMU_STAGE_CSW: return "csw";
  }
  return "?";
}

// Index into the per-endpoint counters. Slot 0 is not returned, because it counts the transfers of
// both endpoints together.
int endpoint_slot(uint8_t ep) { return ep == EMU_EP_IN ? 1 : 2; }

void halt(emu_adapter &dev, uint8_t ep) {
  (ep == EMU_EP_IN ? dev.halted_in : dev.halted_out) = true;
}

// A nonzero status is a negative errno value, such as -EOVERFLOW, reported along with the bytes
// that were delivered.
emu_urb_result done(size_t length, int32_t status = 0) { return {EMU_URB_DONE, length, status}; }
emu_urb_result stalled() { return {EMU_URB_STALL, 0, 0}; }

// Whether a fault's command selector picks this block, as the `nth` matching command.
bool matches(const emu_fault &fault, const emu_cbw &cbw) {
  // Faults tied to a transfer number are handled in adapter_submitted and must not also fire
  // through the command selectors.
  if (fault.transfer > 0) return false;
  if (fault.opcode >= 0 && cbw.cb[0] != fault.opcode) return false;
  return fault.sub < 0 || cbw.cb[1] == fault.sub;
}

bool selects(const emu_fault &fault, const emu_cbw &cbw, int32_t nth) {
  // An nth of 0 picks each matching command; otherwise only the one with that number, counted from
  // 1.
  return matches(fault, cbw) && (fault.nth == 0 || fault.nth == nth);
}

emu_cbw parse_cbw(const uint8_t *data, size_t len) {
  emu_cbw cbw;
  // Keeps the length as received, while raw holds at most 31 bytes; a longer block is therefore
  // cut for decoding but still fails the size check in valid.
  cbw.size = static_cast<uint32_t>(len);
  if (len > 0) memcpy(cbw.raw.data(), data, std::min(len, CBW_SIZE));
  const uint8_t *raw = cbw.raw.data();
  cbw.signature = get_le32(raw);
  cbw.tag = get_le32(raw + 4);
  cbw.length = get_le32(raw + 8);
  cbw.flags = raw[12];
  cbw.lun = raw[13];
  cbw.cb_length = raw[14];
  memcpy(cbw.cb.data(), raw + 15, cbw.cb.size());
  cbw.valid = len == CBW_SIZE && cbw.signature == CBW_SIGNATURE && cbw.lun == 0 &&
              cbw.cb_length >= 1 && cbw.cb_length <= 16;
  return cbw;
}

// A stall or no-answer fault of the command in progress at this stage, if one is due.
bool stage_fault(emu_adapter &dev, emu_stage stage, uint8_t ep, emu_urb_result *result) {
  // The first fault due wins, and at most one is used up per transfer. The phase is left as it
  // was, so once the host clears the halt the same stage can be tried again.
  for (emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.stage != stage || active.remaining <= 0) continue;
    if (fault.kind == EMU_FAULT_STALL) {
      --active.remaining;
      halt(dev, ep);
      adapter_note(dev, EMU_EVENT_FAULT,
                   format("%s: stall (%d of %d)", stage_name(stage), fault.count - active.remaining,
                          fault.count));
      *result = stalled();
      return true;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER) {
      // Used up by one held transfer, so a later attempt at this stage is answered.
      active.remaining = 0;
      adapter_note(dev, EMU_EVENT_FAULT, format("%s: no answer", stage_name(stage)));
      *result = {EMU_URB_HOLD, 0, 0};
      return true;
    }
  }
  return false;
}

void set_sense(emu_adapter &dev, emu_sense sense, uint8_t response_code, bool exchange_fails,
               int32_t byte2 = -1) {
  // The four fields are replaced together, so a byte 2 override or response code left by an
  // earlier fault cannot mix with new sense data.
  dev.sense = sense;
  dev.sense_response_code = response_code;
  dev.sense_exchange_fails = exchange_fails;
  dev.sense_byte2 = byte2;
}

void take_reply(emu_adapter &dev, const reply &r) {
  // A passing command leaves the stored sense as it is; a REQUEST SENSE clears it.
  if (r.status == CSW_FAILED) set_sense(dev, r.sense, 0x70, false);
}

// Sets up the data-in stage of a command that ran: the host's length against the reply's.
void start_data_in(emu_adapter &dev, reply &r) {
  // The announced length counts as room for a reply only if the host also set the data-in flag.
  const uint32_t host = (dev.cbw.flags & CBW_FLAG_DATA_IN) != 0 ? dev.cbw.length : 0;
  const uint32_t device = static_cast<uint32_t>(r.data.size());
  const uint32_t sent = std::min(host, device);
  // A reply longer than the host's length is a phase error and overrides the command's own status:
  // a 4-byte reply to a host expecting 2 sends 2 bytes and status 2.
  dev.csw_status = device > host ? CSW_PHASE_ERROR : r.status;
  // Without a data stage the CSW comes next, with the residue still 0 from start_command.
  if (host == 0) {
    dev.phase = EMU_BOT_STATUS;
    return;
  }
  r.data.resize(sent);
  dev.data_in = std::move(r.data);
  dev.data_in_sent = 0;
  dev.data_in_limit = sent;
  for (const emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.kind == EMU_FAULT_SHORT && fault.stage == EMU_STAGE_DATA) {
      // A short-data fault lowers the limit but leaves data_in whole, which is how send_data_in
      // can tell that bytes were withheld.
      dev.data_in_limit = std::min<uint32_t>(sent, static_cast<uint32_t>(std::max(0, fault.count)));
    }
  }
  // Tells the host how much of its length was not filled. If it asks for 64 bytes and 18 are sent,
  // this is 46; a short fault of 10 bytes would make it 54.
  dev.residue = host - dev.data_in_limit;
  dev.phase = EMU_BOT_DATA_IN;
}

void start_command(emu_adapter &dev) {
  const uint8_t *cb = dev.cbw.cb.data();
  const command_entry *entry = find_command(cb);
  // State of the previous command is cleared here, since an abandoned one may have left data
  // behind.
  dev.residue = 0;
  dev.csw_status = CSW_PASSED;
  dev.data_in.clear();
  dev.data_out.clear();
  dev.data_out_is_write = entry != nullptr && entry->data_out;
  if (dev.data_out_is_write) {
    // The payload length comes from bytes 6-7 of the command block, not from the CBW's length
    // field.
    dev.data_out_expected = get_le16(cb + 6);
    dev.phase = EMU_BOT_DATA_OUT;
    return;
  }
  reply r;
  if (entry == nullptr) {
    fail(r, EMU_SENSE_INVALID_COMMAND);
  } else {
    // The core stands still while a command looks at or changes the target.
    const emu_core_hold hold(dev.core);
    entry->run(dev, cb, r);
  }
  // Done before the direction check below, so a failure's sense is kept even if the CSW ends up
  // reporting a phase error.
  take_reply(dev, r);
  if ((dev.cbw.flags & CBW_FLAG_DATA_IN) == 0 && dev.cbw.length > 0) {
    // The host announced a data-out stage for a command that has none: take and drop it.
    dev.data_out_expected = dev.cbw.length;
    dev.residue = dev.cbw.length;
    dev.csw_status = CSW_PHASE_ERROR;
    dev.phase = EMU_BOT_DATA_OUT;
    return;
  }
  start_data_in(dev, r);
}

void finish_data_out(emu_adapter &dev) {
  dev.phase = EMU_BOT_STATUS;
  // For dropped data the command already ran and start_command has set the phase error and
  // residue, which must stay.
  if (!dev.data_out_is_write) return;
  reply r;
  {
    const emu_core_hold hold(dev.core);
    write_mem(dev, dev.cbw.cb.data(), r);
  }
  take_reply(dev, r);
  dev.csw_status = r.status;
}

// The faults of the command just taken that act on its data and status stages.
void collect_command_faults(emu_adapter &dev) {
  dev.command_faults.clear();
  for (size_t i = 0; i < dev.faults.size(); ++i) {
    const emu_fault &fault = dev.faults[i];
    if (fault.stage == EMU_STAGE_CBW || !selects(fault, dev.cbw, dev.progress[i].matched)) continue;
    // Stalls may repeat, so they carry their count; other kinds get 1. A stall count of 0 or less
    // leaves nothing remaining and stage_fault skips it.
    dev.command_faults.push_back({i, fault.kind == EMU_FAULT_STALL ? fault.count : 1});
  }
}

// CBW-stage faults hit a CBW before the device takes it, so the host's retry is the same
// command.
bool cbw_stage_fault(emu_adapter &dev, const emu_cbw &cbw, emu_urb_result *result) {
  // The number this CBW will get if it is taken. It stays the same across retries, which is how
  // repeated attempts are recognised below.
  const int32_t command = dev.command + 1;
  for (size_t i = 0; i < dev.faults.size(); ++i) {
    const emu_fault &fault = dev.faults[i];
    emu_fault_progress &progress = dev.progress[i];
    // matched is not yet raised for this CBW, hence the + 1; collect_command_faults runs after the
    // increment and uses the plain value.
    if (fault.stage != EMU_STAGE_CBW || !selects(fault, cbw, progress.matched + 1)) continue;
    if (progress.cbw_command != command) {
      progress.cbw_command = command;
      progress.cbw_used = 0;
    }
    // With a count of 2, the first two attempts at the same command stall and the third is taken.
    if (fault.kind == EMU_FAULT_STALL && progress.cbw_used < fault.count) {
      ++progress.cbw_used;
      halt(dev, EMU_EP_OUT);
      adapter_note(dev, EMU_EVENT_FAULT,
                   format("cbw: stall (%d of %d)", progress.cbw_used, fault.count));
      *result = stalled();
      return true;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER && progress.cbw_used == 0) {
      progress.cbw_used = 1;
      adapter_note(dev, EMU_EVENT_FAULT, "cbw: no answer");
      *result = {EMU_URB_HOLD, 0, 0};
      return true;
    }
  }
  return false;
}

emu_urb_result take_cbw(emu_adapter &dev, const uint8_t *data, size_t len) {
  const emu_cbw cbw = parse_cbw(data, len);
  emu_urb_result result;
  // Returns before any counter changes, so a faulted attempt is neither a new command nor a
  // recorded CBW event.
  if (cbw_stage_fault(dev, cbw, &result)) return result;

  dev.command += 1;
  dev.cbw = cbw;
  // Must precede collect_command_faults, which compares nth with these counts.
  for (size_t i = 0; i < dev.faults.size(); ++i) {
    if (matches(dev.faults[i], cbw)) dev.progress[i].matched += 1;
  }
  emu_event event;
  event.kind = EMU_EVENT_CBW;
  event.command = dev.command;
  event.cbw = cbw;
  dev.record.events.push_back(std::move(event));

  if (!cbw.valid) {
    // Like any Bulk-Only device: both pipes stall until the host's reset recovery.
    dev.reset_recovery_needed = true;
    dev.halted_in = dev.halted_out = true;
    dev.phase = EMU_BOT_IDLE;
    // The transfer carrying the bad CBW itself completes; the host meets the stall on its next
    // one.
    return done(len);
  }
  collect_command_faults(dev);
  start_command(dev);
  // A write of zero bytes has no data stage to wait for, so it is finished at once and the CSW can
  // follow.
  if (dev.phase == EMU_BOT_DATA_OUT && dev.data_out_expected == 0) finish_data_out(dev);
  return done(len);
}

emu_urb_result take_data_out(emu_adapter &dev, const uint8_t *data, size_t len) {
  emu_urb_result result;
  // A faulted transfer returns before its bytes are recorded or counted, so the host can send them
  // again.
  if (stage_fault(dev, EMU_STAGE_DATA, EMU_EP_OUT, &result)) return result;
  emu_event event;
  event.kind = EMU_EVENT_DATA_OUT;
  event.command = dev.command;
  event.data.assign(data, data + len);
  dev.record.events.push_back(std::move(event));
  // The two cases count differently: for a write data_out grows towards a fixed expected size,
  // while for dropped data data_out stays empty and the expected count shrinks to 0.
  const size_t wanted = dev.data_out_expected - dev.data_out.size();
  // Bytes beyond the expected count are not stored, though the event holds them and the transfer
  // reports its full length.
  const size_t taken = std::min(len, wanted);
  if (dev.data_out_is_write) dev.data_out.insert(dev.data_out.end(), data, data + taken);
  if (!dev.data_out_is_write) dev.data_out_expected -= static_cast<uint32_t>(taken);
  const bool complete = dev.data_out_is_write ? dev.data_out.size() == dev.data_out_expected
                                              : dev.data_out_expected == 0;
  if (complete) finish_data_out(dev);
  return done(len);
}

emu_urb_result send_data_in(emu_adapter &dev, uint8_t *buf, size_t len) {
  emu_urb_result result;
  if (stage_fault(dev, EMU_STAGE_DATA, EMU_EP_IN, &result)) return result;
  // A reply may span several transfers: 100 bytes read through 64-byte buffers go out as 64, then
  // 36.
  const size_t n = std::min(len, dev.data_in_limit - dev.data_in_sent);
  if (n > 0) memcpy(buf, dev.data_in.data() + dev.data_in_sent, n);
  for (const emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.kind != EMU_FAULT_OVERFLOW || fault.stage != EMU_STAGE_DATA) continue;
    // More bytes come than fit: the URB is full and ends in an overflow.
    adapter_note(dev, EMU_EVENT_FAULT, format("data: overflow, %d bytes more", fault.count));
    // Treats the rest of the reply as sent, so the host's next IN transfer gets the CSW.
    dev.data_in_sent = dev.data_in_limit;
    dev.phase = EMU_BOT_STATUS;
    return done(n, -EOVERFLOW);
  }
  dev.data_in_sent += n;
  // Also true at once for a limit of 0: a host that expects data from a command without any gets
  // one empty transfer, then the CSW.
  if (dev.data_in_sent == dev.data_in_limit) {
    if (dev.data_in_limit < dev.data_in.size()) {
      adapter_note(dev, EMU_EVENT_FAULT,
                   format("data: short, %u of %zu bytes", dev.data_in_limit, dev.data_in.size()));
    }
    dev.phase = EMU_BOT_STATUS;
  }
  return done(n);
}

// The CSW faults that change what the CSW says; returns the bytes to send.
size_t apply_csw_faults(emu_adapter &dev, uint8_t *csw) {
  // Each fault changes its own part of the block, so several can act on one CSW, in the order of
  // the scenario.
  size_t size = CSW_SIZE;
  for (const emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.stage != EMU_STAGE_CSW) continue;
    if (fault.kind == EMU_FAULT_CSW_STATUS) {
      csw[12] = fault.status;
      if (fault.status == CSW_FAILED) {
        // Stored so that the host's following REQUEST SENSE finds the sense data that goes with
        // the forced failure.
        set_sense(dev, fault.sense, fault.response_code, fault.sense_fails, fault.sense_byte2);
        const std::string byte2 =
            fault.sense_byte2 >= 0 ? format(", sense byte 2 0x%02x", fault.sense_byte2) : "";
        adapter_note(dev, EMU_EVENT_FAULT,
                     format("csw: status 1, sense %02x/%02x/%02x code 0x%02x%s%s", fault.sense.key,
                            fault.sense.asc, fault.sense.ascq, fault.response_code,
                            fault.sense_fails ? ", sense exchange fails" : "", byte2.c_str()));
      } else {
        adapter_note(dev, EMU_EVENT_FAULT, format("csw: status %u", fault.status));
      }
    } else if (fault.kind == EMU_FAULT_CSW_SIGNATURE) {
      put_le32(csw, CSW_BAD_SIGNATURE);
      adapter_note(dev, EMU_EVENT_FAULT, "csw: signature USBX");
    } else if (fault.kind == EMU_FAULT_CSW_TAG) {
      // One more than the right tag, so the host sees a CSW that belongs to another command.
      put_le32(csw + 4, dev.cbw.tag + 1);
      adapter_note(dev, EMU_EVENT_FAULT, format("csw: tag 0x%08x", dev.cbw.tag + 1));
    } else if (fault.kind == EMU_FAULT_SHORT) {
      size = std::min(CSW_SIZE, static_cast<size_t>(std::max(0, fault.count)));
      adapter_note(dev, EMU_EVENT_FAULT, format("csw: short, %zu of 13 bytes", size));
    }
  }
  return size;
}

emu_urb_result send_csw(emu_adapter &dev, uint8_t *buf, size_t len) {
  emu_urb_result result;
  // Leaves the phase at status on a stall, so the same CSW is still there after the host clears
  // the halt.
  if (stage_fault(dev, EMU_STAGE_CSW, EMU_EP_IN, &result)) return result;
  uint8_t csw[CSW_SIZE] = {};
  put_le32(csw, CSW_SIGNATURE);
  put_le32(csw + 4, dev.cbw.tag);
  put_le32(csw + 8, dev.residue);
  csw[12] = dev.csw_status;
  const size_t size = apply_csw_faults(dev, csw);
  // The command ends here even if the buffer turns out too small below; the CSW is not offered a
  // second time.
  dev.phase = EMU_BOT_IDLE;
  dev.command_faults.clear();
  // A CSW larger than the host's buffer overflows it; only what fits is delivered.
  if (len < size) {
    if (len > 0) memcpy(buf, csw, len);
    return done(len, -EOVERFLOW);
  }
  if (size > 0) memcpy(buf, csw, size);
  return done(size);
}

const char *phase_name(emu_bot_phase phase) {
  switch (phase) {
    case EMU_BOT_IDLE: return "idle";
    case EMU_BOT_DATA_OUT: return "data-out";
    case EMU_BOT_DATA_IN: return "data-in";
    case EMU_BOT_STATUS: return "status";
  }
  return "?";
}

void version_bytes(uint8_t *out, const emu_scenario &s, uint16_t vid, uint16_t pid) {
  // Packs 4 bits of adapter version, 6 of JTAG and 6 of SWIM, high bits first. Versions 1, 29 and
  // 4 give 0x17 and 0x44: 29 is 011101 in binary, its upper four bits 7 in the first byte, its
  // lower two bits 1 at the top of the second. The IDs follow low byte first.
  out[0] = static_cast<uint8_t>((s.adapter_version & 0x0F) << 4 | ((s.jtag_version >> 2) & 0x0F));
  out[1] = static_cast<uint8_t>((s.jtag_version & 3) << 6 | (s.swim_version & 0x3F));
  out[2] = static_cast<uint8_t>(vid);
  out[3] = static_cast<uint8_t>(vid >> 8);
  out[4] = static_cast<uint8_t>(pid);
  out[5] = static_cast<uint8_t>(pid >> 8);
}

}  // namespace

void adapter_note(emu_adapter &dev, emu_event_kind kind, std::string text) {
  emu_event event;
  event.kind = kind;
  // The number of the last CBW taken; a CBW-stage fault is therefore noted under the command
  // before the one it delays.
  event.command = dev.command;
  event.text = std::move(text);
  dev.record.events.push_back(std::move(event));
}

bool adapter_init(emu_adapter &dev, const emu_scenario &scenario) {
  dev = emu_adapter();
  dev.faults = scenario.faults;
  // One entry per fault at the same index; the loops over dev.faults rely on the two staying the
  // same size.
  dev.progress.assign(dev.faults.size(), emu_fault_progress{});
  version_bytes(dev.version, scenario, scenario.version_vid, scenario.version_pid);
  version_bytes(dev.version_after_dfu, scenario, scenario.version_vid_after_dfu,
                scenario.version_pid_after_dfu);
  dev.mode_unreadable = scenario.mode_unreadable;
  dev.serial = scenario.serial;
  dev.target = emu_target(scenario.target);
  for (const auto &[addr, value] : scenario.memory) {
    uint8_t bytes[4];
    put_le32(bytes, value);
    // A word that load does not accept goes into the target's memory map directly, so this case is
    // not an error, unlike a failed block load below.
    if (!dev.target.load(addr, bytes, sizeof bytes)) dev.target.memory[addr] = value;
  }
  bool loaded = true;
  for (const emu_load &load : scenario.loads) {
    if (!dev.target.load(load.address, load.data.data(), load.data.size())) {
      ELOG("%zu bytes at 0x%08x do not fit into one memory of the target\n", load.data.size(),
           load.address);
      // The loop goes on after a failure, so each block that does not fit is logged, and the rest
      // of the set-up still takes place.
      loaded = false;
    }
  }
  dev.target.power_on();
  // Set after power_on, so the scenario's choice is the one that stands.
  dev.target.halted = scenario.target_halted;
  dev.mode = scenario.start_mode;
  return loaded;
}

// Applies the faults that are chosen by transfer number rather than by command. EMU_URB_WAIT means
// that no such fault is due.
emu_urb_outcome adapter_submitted(emu_adapter &dev, uint8_t ep) {
  const int slot = endpoint_slot(ep);
  // Counted before any fault check, so stalled and held transfers have numbers too.
  dev.transfers[0] += 1;
  dev.transfers[slot] += 1;
  // Continues a stall begun by an earlier transfer on the same endpoint, ahead of the search for
  // new faults.
  if (dev.transfer_stalls_left[slot] > 0) {
    dev.transfer_stalls_left[slot] -= 1;
    halt(dev, ep);
    adapter_note(dev, EMU_EVENT_FAULT,
                 format("transfer %d (ep 0x%02x): stall", dev.transfers[slot], ep));
    return EMU_URB_STALL;
  }
  for (const emu_fault &fault : dev.faults) {
    if (fault.transfer <= 0) continue;
    // With endpoint 0 the fault counts transfers of both directions together, otherwise only those
    // of its own endpoint. The -1 matches nothing, as fault.transfer is positive here.
    const int32_t number = fault.endpoint == 0    ? dev.transfers[0]
                           : fault.endpoint == ep ? dev.transfers[slot]
                                                  : -1;
    if (number != fault.transfer) continue;
    if (fault.kind == EMU_FAULT_STALL) {
      // This transfer is the first of the run: a count of 3 at transfer 5 of an endpoint stalls
      // its transfers 5, 6 and 7.
      dev.transfer_stalls_left[slot] = std::max(0, fault.count - 1);
      halt(dev, ep);
      adapter_note(dev, EMU_EVENT_FAULT, format("transfer %d (ep 0x%02x): stall", number, ep));
      return EMU_URB_STALL;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER) {
      adapter_note(dev, EMU_EVENT_FAULT, format("transfer %d (ep 0x%02x): no answer", number, ep));
      return EMU_URB_HOLD;
    }
  }
  return EMU_URB_WAIT;
}

emu_urb_result adapter_bulk_out(emu_adapter &dev, const uint8_t *data, size_t len) {
  // After an invalid CBW, clearing the halts is not enough: transfers go on stalling until the
  // bulk-only reset or a USB reset drops reset_recovery_needed.
  if (dev.reset_recovery_needed || dev.halted_out) return stalled();
  if (dev.phase == EMU_BOT_DATA_OUT) return take_data_out(dev, data, len);
  if (dev.phase != EMU_BOT_IDLE) {
    // The host sends a new CBW without taking the rest of the last command.
    adapter_note(dev, EMU_EVENT_USB, format("abandoned in %s stage", phase_name(dev.phase)));
    dev.phase = EMU_BOT_IDLE;
  }
  return take_cbw(dev, data, len);
}

emu_urb_result adapter_bulk_in(emu_adapter &dev, uint8_t *buf, size_t len) {
  if (dev.reset_recovery_needed || dev.halted_in) return stalled();
  if (dev.phase == EMU_BOT_DATA_IN) return send_data_in(dev, buf, len);
  if (dev.phase == EMU_BOT_STATUS) return send_csw(dev, buf, len);
  // Nothing to send while idle or while the device still waits for a payload, so the transfer
  // stays pending.
  return {EMU_URB_WAIT, 0, 0};
}

namespace {

// String descriptors: 0 lists the languages (US English), 3 is the serial number (the device
// descriptor names index 3 as iSerialNumber). Others are not there: the request stalls.
int32_t string_descriptor(const emu_adapter &dev, uint8_t index, uint8_t *data, size_t len) {
  std::vector<uint8_t> desc;
  if (index == 0) {
    desc = {4, 0x03, 0x09, 0x04};
  } else if (index == 3) {
    // The descriptor's length is one byte: 126 characters make 2 + 252 = 254, and one more would
    // make 256.
    const size_t chars = std::min<size_t>(dev.serial.size(), 126);
    desc.push_back(static_cast<uint8_t>(2 + 2 * chars));
    desc.push_back(0x03);
    for (size_t i = 0; i < chars; ++i) {
      // Each character becomes a UTF-16LE unit with a zero high byte.
      desc.push_back(static_cast<uint8_t>(dev.serial[i]));
      desc.push_back(0);
    }
  } else {
    return -1;
  }
  // A short buffer gets only the start, but the length byte still gives the full size, so the host
  // can ask again with enough room.
  const size_t n = std::min(len, desc.size());
  std::copy_n(desc.begin(), n, data);
  return static_cast<int32_t>(n);
}

}  // namespace

// Returns the number of bytes in the data stage, 0 for a request without one, or -1 for a request
// that is not supported.
int32_t adapter_control(emu_adapter &dev, const uint8_t setup[8], uint8_t *data, size_t len) {
  const uint8_t request_type = setup[0];
  const uint8_t request = setup[1];
  const uint16_t index = get_le16(setup + 4);
  if (request_type == 0x21 && request == 0xFF && index == 0) {  // Bulk-Only Mass Storage Reset
    adapter_note(dev, EMU_EVENT_USB, "bulk-only reset");
    // The halts on the two endpoints stay set, as Bulk-Only reset recovery has the host clear each
    // of them after this request.
    dev.reset_recovery_needed = false;
    dev.phase = EMU_BOT_IDLE;
    dev.command_faults.clear();
    return 0;
  }
  if (request_type == 0xA1 && request == 0xFE && index == 0 && len >= 1) {  // Get Max LUN
    // The highest unit number is 0, in line with parse_cbw, which accepts no other.
    data[0] = 0;
    return 1;
  }
  if (request_type == 0x80 && request == 0x06 && setup[3] == 0x03) {  // GET_DESCRIPTOR, string
    return string_descriptor(dev, setup[2], data, len);
  }
  return -1;
}

void adapter_clear_halt(emu_adapter &dev, uint8_t ep) {
  adapter_note(dev, EMU_EVENT_USB, format("clear-halt ep=0x%02x", ep));
  (ep == EMU_EP_IN ? dev.halted_in : dev.halted_out) = false;
}

void adapter_held_urb_discarded(emu_adapter &dev, uint8_t ep) {
  (void)ep;
  // In the idle phase no command is under way, for instance when the held transfer was a CBW that
  // was not taken.
  if (dev.phase == EMU_BOT_IDLE) return;
  adapter_note(dev, EMU_EVENT_USB, format("dropped in %s stage", phase_name(dev.phase)));
  dev.phase = EMU_BOT_IDLE;
  dev.command_faults.clear();
}

void adapter_usb_reset(emu_adapter &dev) {
  adapter_note(dev, EMU_EVENT_USB, "usb reset");
  // Ends the transport state only. The target, the stored sense, the command and transfer counts
  // and the fault progress carry on, so numbered faults keep their place across a reset.
  dev.phase = EMU_BOT_IDLE;
  dev.command_faults.clear();
  dev.halted_in = dev.halted_out = false;
  dev.reset_recovery_needed = false;
}
