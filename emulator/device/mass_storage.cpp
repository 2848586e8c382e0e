// SPDX-License-Identifier: MIT
// The mass-storage device model. Every command is a CBW on 0x02, an optional data stage and
// a CSW on 0x81, as in the USB Mass Storage Bulk-Only Transport; the command blocks are SCSI
// REQUEST SENSE, answered here, and the adapter's vendor commands, run by the firmware.
#include "mass_storage.h"

#include "core.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

namespace {

// Plays a USB storage adapter one bulk transfer at a time and works a scenario's faults into the
// exchange. The phase field steers it: msc_bulk_out passes a transfer to take_cbw or
// take_data_out, and msc_bulk_in answers through send_data_in and then send_csw. A command without
// a payload runs as soon as its CBW is taken, one with a payload once the last byte is in, and the
// outcome waits in the device state until the host reads it. Faults tied to a transfer number act
// in msc_submitted; the others are matched against the command block. The model_* wrappers at the
// end put the msc_* calls behind the untyped function table.
constexpr uint32_t CBW_SIGNATURE = 0x43425355;      // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;      // "USBS"
// Differs from the real signature only in the last byte on the wire, so a host has to compare all
// four bytes to notice.
constexpr uint32_t CSW_BAD_SIGNATURE = 0x58425355;  // "USBX"
constexpr size_t CBW_SIZE = 31;
constexpr size_t CSW_SIZE = 13;
constexpr size_t SENSE_SIZE = 18;
constexpr uint8_t CBW_FLAG_DATA_IN = 0x80;

// Byte 12 of the CSW. The status a command ends with may still be replaced by a phase error when
// its data stage does not fit the host's.
constexpr uint8_t CSW_PASSED = 0;
constexpr uint8_t CSW_FAILED = 1;
constexpr uint8_t CSW_PHASE_ERROR = 2;

constexpr uint8_t OP_REQUEST_SENSE = 0x03;

// Built from single bytes, so neither alignment nor the byte order of the machine matters. Each
// byte is widened before the shift because a top byte of 0x80 or more would not fit a signed int.
uint32_t get_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put_le32(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// What one command did, as the transport reports it: its full reply (the length the command
// defines) and its CSW status.
struct reply {
  std::vector<uint8_t> data;
  uint8_t status = CSW_PASSED;
  emu_sense sense = {0, 0, 0};
};

void fail(reply &out, emu_sense sense) {
  out.status = CSW_FAILED;
  out.sense = sense;
}

reply from_firmware(emu_reply &&r) {
  return {std::move(r.data), r.failed ? CSW_FAILED : CSW_PASSED, r.sense};
}

// Fixed-format sense data of the last failure; reading it clears it.
reply request_sense(emu_msc &dev, const uint8_t *cb) {
  reply out;
  out.data.assign(SENSE_SIZE, 0);
  out.data[0] = dev.sense_response_code;
  // Byte 2 holds the filemark, EOM and ILI bits above the key; a fault may set it whole.
  out.data[2] = dev.sense_byte2 >= 0 ? static_cast<uint8_t>(dev.sense_byte2) : dev.sense.key & 0x0F;
  // Additional length: the bytes that follow byte 7, here 18 - 8 = 10. It stays 10 even when the
  // reply is cut below.
  out.data[7] = SENSE_SIZE - 8;
  out.data[12] = dev.sense.asc;
  out.data[13] = dev.sense.ascq;
  // The host's allocation length cuts the reply: 8 returns the first 8 bytes, 0 returns none, 255
  // still returns 18.
  out.data.resize(std::min<size_t>(SENSE_SIZE, cb[4]));
  if (dev.sense_exchange_fails) out.status = CSW_FAILED;
  // Cleared even if the host asked for fewer bytes or the exchange is set to fail. In the failing
  // case take_reply then stores the zero sense of this reply, so the old failure does not come
  // back.
  dev.sense = {0, 0, 0};
  dev.sense_response_code = 0x70;
  dev.sense_exchange_fails = false;
  dev.sense_byte2 = -1;
  return out;
}

// Runs a firmware command with the core standing still while it looks at or changes the
// target.
reply run_command(emu_msc &dev, const emu_command &command, std::span<const uint8_t> payload) {
  emu_reply r;
  {
    // The inner scope ends the hold as soon as the command returns, before its reply is converted.
    // The firmware pointer must be set by now, as it is dereferenced here.
    const emu_core_hold hold(dev.fw->core);
    command.run(*dev.fw, dev.cbw.cb.data(), payload, r);
  }
  return from_firmware(std::move(r));
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer text is cut to 159 characters by vsnprintf.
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

// Index into the per-endpoint counters, whose slot 0 counts both endpoints together.
int endpoint_slot(uint8_t ep) { return ep == EMU_EP_IN ? 1 : 2; }

// A halted pipe answers every transfer with a stall before the phase is looked at, until a
// clear-halt or a USB reset. The phase itself is kept, so the interrupted stage can go on
// afterwards.
void halt(emu_msc &dev, uint8_t ep) { (ep == EMU_EP_IN ? dev.halted_in : dev.halted_out) = true; }

emu_urb_result done(size_t length, int32_t status = 0) { return {EMU_URB_DONE, length, status}; }
emu_urb_result stalled() { return {EMU_URB_STALL, 0, 0}; }

// Whether a fault's command selector picks this block, as the `nth` matching command.
bool matches(const emu_fault &fault, const emu_cbw &cbw) {
  // Faults with a transfer number are picked by URB count in msc_submitted, not by command.
  if (fault.transfer > 0) return false;
  if (fault.opcode >= 0 && cbw.cb[0] != fault.opcode) return false;
  return fault.sub < 0 || cbw.cb[1] == fault.sub;
}

// An nth of 0 picks every matching command, 2 only the second. The caller passes a count that
// includes the block at hand, so it matters whether the block has been counted yet.
bool selects(const emu_fault &fault, const emu_cbw &cbw, int32_t nth) {
  return matches(fault, cbw) && (fault.nth == 0 || fault.nth == nth);
}

emu_cbw parse_cbw(const uint8_t *data, size_t len) {
  emu_cbw cbw;
  cbw.size = static_cast<uint32_t>(len);
  // An overlong block is cut to 31 bytes here, but size keeps the real length and valid comes out
  // false. The length check avoids a memcpy from what may be a null pointer.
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
bool stage_fault(emu_msc &dev, emu_stage stage, uint8_t ep, emu_urb_result *result) {
  // A stall fault with count 2 starts with remaining 2: two attempts stall, noted as 1 of 2 and 2
  // of 2, and the third goes through. No answer is used up in one attempt. Fault kinds that change
  // content rather than block the stage are passed over here.
  for (emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.stage != stage || active.remaining <= 0) continue;
    if (fault.kind == EMU_FAULT_STALL) {
      --active.remaining;
      halt(dev, ep);
      msc_note(dev, EMU_EVENT_FAULT,
               format("%s: stall (%d of %d)", stage_name(stage), fault.count - active.remaining,
                      fault.count));
      *result = stalled();
      return true;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER) {
      active.remaining = 0;
      msc_note(dev, EMU_EVENT_FAULT, format("%s: no answer", stage_name(stage)));
      *result = {EMU_URB_HOLD, 0, 0};
      return true;
    }
  }
  return false;
}

// These four fields describe one failure and are replaced together, so that a REQUEST SENSE never
// mixes two of them.
void set_sense(emu_msc &dev, emu_sense sense, uint8_t response_code, bool exchange_fails,
               int32_t byte2 = -1) {
  dev.sense = sense;
  dev.sense_response_code = response_code;
  dev.sense_exchange_fails = exchange_fails;
  dev.sense_byte2 = byte2;
}

void take_reply(emu_msc &dev, const reply &r) {
  // A command that passes leaves the stored sense alone, so an earlier failure stays readable
  // until it is fetched or replaced.
  if (r.status == CSW_FAILED) set_sense(dev, r.sense, 0x70, false);
}

// Sets up the data-in stage of a command that ran: the host's length against the reply's.
void start_data_in(emu_msc &dev, reply &r) {
  const uint32_t host = (dev.cbw.flags & CBW_FLAG_DATA_IN) != 0 ? dev.cbw.length : 0;
  const uint32_t device = static_cast<uint32_t>(r.data.size());
  const uint32_t sent = std::min(host, device);
  // With host 64 and reply 18, 18 bytes go out, the command's own status stands and the residue is
  // 46. With host 8 and reply 18, 8 bytes go out, the residue is 0 and the status becomes a phase
  // error.
  dev.csw_status = device > host ? CSW_PHASE_ERROR : r.status;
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
      // Only the limit shrinks; data_in keeps its full size, which is how send_data_in later
      // recognises a short stage. A negative count acts as 0, and a count above the stage changes
      // nothing.
      dev.data_in_limit = std::min<uint32_t>(sent, static_cast<uint32_t>(std::max(0, fault.count)));
    }
  }
  dev.residue = host - dev.data_in_limit;
  // Entered even with nothing to send: the host then gets one empty transfer before the CSW.
  dev.phase = EMU_BOT_DATA_IN;
}

void start_command(emu_msc &dev) {
  const uint8_t *cb = dev.cbw.cb.data();
  // REQUEST SENSE is sorted out before the lookup, so the firmware is never asked about it.
  const emu_command *command = cb[0] == OP_REQUEST_SENSE ? nullptr : firmware_find_command(cb);
  dev.residue = 0;
  dev.csw_status = CSW_PASSED;
  dev.data_in.clear();
  dev.data_out.clear();
  // Commands with a payload are only remembered here; finish_data_out runs them.
  dev.pending_command = command != nullptr && command->data_out ? command : nullptr;
  if (dev.pending_command != nullptr) {
    dev.data_out_expected = firmware_payload_length(cb);
    dev.phase = EMU_BOT_DATA_OUT;
    return;
  }
  reply r;
  if (cb[0] == OP_REQUEST_SENSE) {
    r = request_sense(dev, cb);
  } else if (command == nullptr) {
    fail(r, EMU_SENSE_INVALID_COMMAND);
  } else {
    r = run_command(dev, *command, {});
  }
  // Stored before the status can turn into a phase error below, so the sense of a failed command
  // is readable either way.
  take_reply(dev, r);
  if ((dev.cbw.flags & CBW_FLAG_DATA_IN) == 0 && dev.cbw.length > 0) {
    // The host announced a data-out stage for a command that has none: take and drop it.
    dev.data_out_expected = dev.cbw.length;
    // The command has already run; its status gives way to the phase error, and the residue says
    // that none of the announced bytes were used.
    dev.residue = dev.cbw.length;
    dev.csw_status = CSW_PHASE_ERROR;
    dev.phase = EMU_BOT_DATA_OUT;
    return;
  }
  start_data_in(dev, r);
}

void finish_data_out(emu_msc &dev) {
  dev.phase = EMU_BOT_STATUS;
  // Without a pending command the bytes were only dropped, and the status and residue set in
  // start_command stand.
  if (dev.pending_command == nullptr) return;
  const emu_command &command = *dev.pending_command;
  dev.pending_command = nullptr;
  const reply r = run_command(dev, command, dev.data_out);
  take_reply(dev, r);
  dev.csw_status = r.status;
}

// The faults of the command just taken that act on its data and status stages.
void collect_command_faults(emu_msc &dev) {
  dev.command_faults.clear();
  // Relies on take_cbw having counted this command in matched already. A stall may repeat count
  // times, any other fault gets a single attempt.
  for (size_t i = 0; i < dev.faults.size(); ++i) {
    const emu_fault &fault = dev.faults[i];
    if (fault.stage == EMU_STAGE_CBW || !selects(fault, dev.cbw, dev.progress[i].matched)) continue;
    dev.command_faults.push_back({i, fault.kind == EMU_FAULT_STALL ? fault.count : 1});
  }
}

// CBW-stage faults hit a CBW before the device takes it, so the host's retry is the same
// command.
bool cbw_stage_fault(emu_msc &dev, const emu_cbw &cbw, emu_urb_result *result) {
  // The number this CBW will get if it is taken. A stalled CBW does not raise dev.command, so with
  // command 4 done every retry compares as 5 and shares one attempt counter.
  const int32_t command = dev.command + 1;
  for (size_t i = 0; i < dev.faults.size(); ++i) {
    const emu_fault &fault = dev.faults[i];
    emu_fault_progress &progress = dev.progress[i];
    // The block is not counted yet, hence the one added to matched.
    if (fault.stage != EMU_STAGE_CBW || !selects(fault, cbw, progress.matched + 1)) continue;
    // A different command starts afresh, so a fault with nth 0 gets its full number of stalls on
    // each command it matches.
    if (progress.cbw_command != command) {
      progress.cbw_command = command;
      progress.cbw_used = 0;
    }
    if (fault.kind == EMU_FAULT_STALL && progress.cbw_used < fault.count) {
      ++progress.cbw_used;
      halt(dev, EMU_EP_OUT);
      msc_note(dev, EMU_EVENT_FAULT,
               format("cbw: stall (%d of %d)", progress.cbw_used, fault.count));
      *result = stalled();
      return true;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER && progress.cbw_used == 0) {
      progress.cbw_used = 1;
      msc_note(dev, EMU_EVENT_FAULT, "cbw: no answer");
      *result = {EMU_URB_HOLD, 0, 0};
      return true;
    }
  }
  return false;
}

emu_urb_result take_cbw(emu_msc &dev, const uint8_t *data, size_t len) {
  const emu_cbw cbw = parse_cbw(data, len);
  emu_urb_result result;
  // A faulted CBW leaves no trace in the command number, the match counts or the CBW events, so
  // the retry meets the same state.
  if (cbw_stage_fault(dev, cbw, &result)) return result;

  dev.command += 1;
  dev.cbw = cbw;
  // Counted before collect_command_faults reads it, and for an invalid CBW too.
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
    // The invalid CBW itself completes normally; the host sees the stall on its next transfer.
    return done(len);
  }
  collect_command_faults(dev);
  start_command(dev);
  // With an empty payload no data transfer will come. Left in the data-out phase, the device would
  // take the next CBW for payload.
  if (dev.phase == EMU_BOT_DATA_OUT && dev.data_out_expected == 0) finish_data_out(dev);
  return done(len);
}

emu_urb_result take_data_out(emu_msc &dev, const uint8_t *data, size_t len) {
  emu_urb_result result;
  if (stage_fault(dev, EMU_STAGE_DATA, EMU_EP_OUT, &result)) return result;
  emu_event event;
  event.kind = EMU_EVENT_DATA_OUT;
  event.command = dev.command;
  event.data.assign(data, data + len);
  dev.record.events.push_back(std::move(event));
  // A payload fills data_out up to a fixed expected size, while dropped data counts the expected
  // size down and leaves data_out empty, so this difference holds for both. With 100 bytes
  // expected and two transfers of 64, the second is wanted for 36 and its other 28 bytes are
  // ignored, though the event records all of them.
  const size_t wanted = dev.data_out_expected - dev.data_out.size();
  const size_t taken = std::min(len, wanted);
  const bool payload = dev.pending_command != nullptr;
  if (payload) dev.data_out.insert(dev.data_out.end(), data, data + taken);
  if (!payload) dev.data_out_expected -= static_cast<uint32_t>(taken);
  const bool complete =
      payload ? dev.data_out.size() == dev.data_out_expected : dev.data_out_expected == 0;
  if (complete) finish_data_out(dev);
  return done(len);
}

emu_urb_result send_data_in(emu_msc &dev, uint8_t *buf, size_t len) {
  emu_urb_result result;
  if (stage_fault(dev, EMU_STAGE_DATA, EMU_EP_IN, &result)) return result;
  // A 100-byte stage read with a 64-byte buffer goes out as 64 and then 36 bytes.
  const size_t n = std::min(len, dev.data_in_limit - dev.data_in_sent);
  if (n > 0) memcpy(buf, dev.data_in.data() + dev.data_in_sent, n);
  for (const emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.kind != EMU_FAULT_OVERFLOW || fault.stage != EMU_STAGE_DATA) continue;
    // More bytes come than fit: the URB is full and ends in an overflow.
    msc_note(dev, EMU_EVENT_FAULT, format("data: overflow, %d bytes more", fault.count));
    // The rest of the stage counts as sent, so the next read gets the CSW.
    dev.data_in_sent = dev.data_in_limit;
    dev.phase = EMU_BOT_STATUS;
    return done(n, -EOVERFLOW);
  }
  dev.data_in_sent += n;
  if (dev.data_in_sent == dev.data_in_limit) {
    if (dev.data_in_limit < dev.data_in.size()) {
      msc_note(dev, EMU_EVENT_FAULT,
               format("data: short, %u of %zu bytes", dev.data_in_limit, dev.data_in.size()));
    }
    dev.phase = EMU_BOT_STATUS;
  }
  return done(n);
}

// The CSW faults that change what the CSW says; returns the bytes to send.
size_t apply_csw_faults(emu_msc &dev, uint8_t *csw) {
  // Several faults may apply to one CSW: they work in scenario order on the same buffer, and for
  // the same field the later one wins.
  size_t size = CSW_SIZE;
  for (const emu_active_fault &active : dev.command_faults) {
    const emu_fault &fault = dev.faults[active.index];
    if (fault.stage != EMU_STAGE_CSW) continue;
    if (fault.kind == EMU_FAULT_CSW_STATUS) {
      csw[12] = fault.status;
      if (fault.status == CSW_FAILED) {
        // Replaces the sense the command itself left, so the next REQUEST SENSE reports the
        // fault's.
        set_sense(dev, fault.sense, fault.response_code, fault.sense_fails, fault.sense_byte2);
        const std::string byte2 =
            fault.sense_byte2 >= 0 ? format(", sense byte 2 0x%02x", fault.sense_byte2) : "";
        msc_note(dev, EMU_EVENT_FAULT,
                 format("csw: status 1, sense %02x/%02x/%02x code 0x%02x%s%s", fault.sense.key,
                        fault.sense.asc, fault.sense.ascq, fault.response_code,
                        fault.sense_fails ? ", sense exchange fails" : "", byte2.c_str()));
      } else {
        msc_note(dev, EMU_EVENT_FAULT, format("csw: status %u", fault.status));
      }
    } else if (fault.kind == EMU_FAULT_CSW_SIGNATURE) {
      put_le32(csw, CSW_BAD_SIGNATURE);
      msc_note(dev, EMU_EVENT_FAULT, "csw: signature USBX");
    } else if (fault.kind == EMU_FAULT_CSW_TAG) {
      // One off the tag of the CBW, so the host cannot match the CSW to its command.
      put_le32(csw + 4, dev.cbw.tag + 1);
      msc_note(dev, EMU_EVENT_FAULT, format("csw: tag 0x%08x", dev.cbw.tag + 1));
    } else if (fault.kind == EMU_FAULT_SHORT) {
      size = std::min(CSW_SIZE, static_cast<size_t>(std::max(0, fault.count)));
      msc_note(dev, EMU_EVENT_FAULT, format("csw: short, %zu of 13 bytes", size));
    }
  }
  return size;
}

emu_urb_result send_csw(emu_msc &dev, uint8_t *buf, size_t len) {
  emu_urb_result result;
  // A stalled or unanswered CSW returns with the status phase intact, so a stalled one can be read
  // again after a clear-halt.
  if (stage_fault(dev, EMU_STAGE_CSW, EMU_EP_IN, &result)) return result;
  uint8_t csw[CSW_SIZE] = {};
  put_le32(csw, CSW_SIGNATURE);
  put_le32(csw + 4, dev.cbw.tag);
  put_le32(csw + 8, dev.residue);
  csw[12] = dev.csw_status;
  const size_t size = apply_csw_faults(dev, csw);
  // From here the CSW counts as sent, even if a fault altered or shortened it: another read only
  // gets EMU_URB_WAIT.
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

}  // namespace

// A CBW-stage fault is noted before the command number goes up, so its event carries the number of
// the command before it.
void msc_note(emu_msc &dev, emu_event_kind kind, std::string text) {
  emu_event event;
  event.kind = kind;
  event.command = dev.command;
  event.text = std::move(text);
  dev.record.events.push_back(std::move(event));
}

void msc_init(emu_msc &dev, emu_firmware *fw, const emu_scenario &scenario) {
  dev = emu_msc();
  // Kept as a plain pointer and not freed with the device, so the firmware must outlive it.
  dev.fw = fw;
  dev.faults = scenario.faults;
  // One entry per fault: the two vectors are indexed together and must keep the same size.
  dev.progress.assign(dev.faults.size(), emu_fault_progress{});
  dev.serial = scenario.serial;
}

emu_urb_outcome msc_submitted(emu_msc &dev, uint8_t ep) {
  const int slot = endpoint_slot(ep);
  dev.transfers[0] += 1;
  dev.transfers[slot] += 1;
  // Stalls left from an earlier fault come first, and the URB they use up is still counted. While
  // they last, no other transfer fault is looked at on this endpoint.
  if (dev.transfer_stalls_left[slot] > 0) {
    dev.transfer_stalls_left[slot] -= 1;
    halt(dev, ep);
    msc_note(dev, EMU_EVENT_FAULT,
             format("transfer %d (ep 0x%02x): stall", dev.transfers[slot], ep));
    return EMU_URB_STALL;
  }
  for (const emu_fault &fault : dev.faults) {
    if (fault.transfer <= 0) continue;
    // Endpoint 0 in a fault means the count over both pipes. The -1 for another endpoint cannot
    // match, since transfer is above 0 here.
    const int32_t number = fault.endpoint == 0    ? dev.transfers[0]
                           : fault.endpoint == ep ? dev.transfers[slot]
                                                  : -1;
    if (number != fault.transfer) continue;
    if (fault.kind == EMU_FAULT_STALL) {
      // This URB is the first stall. A count of 3 at transfer 5 of an endpoint stalls its
      // transfers 5, 6 and 7; a count of 0 still stalls once.
      dev.transfer_stalls_left[slot] = std::max(0, fault.count - 1);
      halt(dev, ep);
      msc_note(dev, EMU_EVENT_FAULT, format("transfer %d (ep 0x%02x): stall", number, ep));
      return EMU_URB_STALL;
    }
    if (fault.kind == EMU_FAULT_NO_ANSWER) {
      msc_note(dev, EMU_EVENT_FAULT, format("transfer %d (ep 0x%02x): no answer", number, ep));
      return EMU_URB_HOLD;
    }
  }
  // No transfer fault applies, so the URB's fate is left to the bulk calls.
  return EMU_URB_WAIT;
}

emu_urb_result msc_bulk_out(emu_msc &dev, const uint8_t *data, size_t len) {
  // Checked before the phase, so a refused transfer changes nothing in the command in progress.
  if (dev.reset_recovery_needed || dev.halted_out) return stalled();
  if (dev.phase == EMU_BOT_DATA_OUT) return take_data_out(dev, data, len);
  if (dev.phase != EMU_BOT_IDLE) {
    // The host sends a new CBW without taking the rest of the last command.
    msc_note(dev, EMU_EVENT_USB, format("abandoned in %s stage", phase_name(dev.phase)));
    dev.phase = EMU_BOT_IDLE;
  }
  return take_cbw(dev, data, len);
}

emu_urb_result msc_bulk_in(emu_msc &dev, uint8_t *buf, size_t len) {
  if (dev.reset_recovery_needed || dev.halted_in) return stalled();
  if (dev.phase == EMU_BOT_DATA_IN) return send_data_in(dev, buf, len);
  if (dev.phase == EMU_BOT_STATUS) return send_csw(dev, buf, len);
  // Nothing to send while idle or while payload is still due, so the read has to wait.
  return {EMU_URB_WAIT, 0, 0};
}

// Returns the number of bytes answered, or -1 for a request this model does not handle.
int32_t msc_control(emu_msc &dev, const uint8_t setup[8], uint8_t *data, size_t len) {
  const uint8_t request_type = setup[0];
  const uint8_t request = setup[1];
  const uint16_t index = get_le16(setup + 4);
  if (request_type == 0x21 && request == 0xFF && index == 0) {  // Bulk-Only Mass Storage Reset
    msc_note(dev, EMU_EVENT_USB, "bulk-only reset");
    // The halt flags stay set: the host must also clear the halt on each stalled pipe, as
    // Bulk-Only reset recovery requires.
    dev.reset_recovery_needed = false;
    dev.phase = EMU_BOT_IDLE;
    dev.command_faults.clear();
    return 0;
  }
  if (request_type == 0xA1 && request == 0xFE && index == 0 && len >= 1) {  // Get Max LUN
    // The highest unit number, not a count: 0 means one unit, which agrees with parse_cbw
    // accepting only LUN 0.
    data[0] = 0;
    return 1;
  }
  if (request_type == 0x80 && request == 0x06 && setup[3] == 0x03) {  // GET_DESCRIPTOR, string
    return emu_string_descriptor(dev.serial, setup[2], data, len);
  }
  return -1;
}

// Not enough after an invalid CBW: until the Bulk-Only reset both pipes go on stalling whatever
// these flags say.
void msc_clear_halt(emu_msc &dev, uint8_t ep) {
  msc_note(dev, EMU_EVENT_USB, format("clear-halt ep=0x%02x", ep));
  (ep == EMU_EP_IN ? dev.halted_in : dev.halted_out) = false;
}

void msc_held_urb_discarded(emu_msc &dev, uint8_t ep) {
  (void)ep;
  // No command is in progress, for instance when the held URB was a CBW the device never took.
  if (dev.phase == EMU_BOT_IDLE) return;
  msc_note(dev, EMU_EVENT_USB, format("dropped in %s stage", phase_name(dev.phase)));
  dev.phase = EMU_BOT_IDLE;
  dev.command_faults.clear();
}

// Resets the transport only. The stored sense, the command and transfer numbers, the fault
// progress and the record carry on, so a scenario's faults keep their place across a reset.
void msc_usb_reset(emu_msc &dev) {
  msc_note(dev, EMU_EVENT_USB, "usb reset");
  dev.phase = EMU_BOT_IDLE;
  dev.command_faults.clear();
  dev.halted_in = dev.halted_out = false;
  dev.reset_recovery_needed = false;
}

namespace {

emu_msc &msc(void *dev) { return *static_cast<emu_msc *>(dev); }
const emu_msc &msc(const void *dev) { return *static_cast<const emu_msc *>(dev); }

void *model_create(emu_firmware *fw, const emu_scenario &scenario) {
  // Owned by the caller through the untyped pointer until model_destroy frees it.
  auto *dev = new emu_msc;
  msc_init(*dev, fw, scenario);
  return dev;
}

void model_destroy(void *dev) { delete static_cast<emu_msc *>(dev); }

emu_urb_outcome model_submitted(void *dev, uint8_t ep) { return msc_submitted(msc(dev), ep); }
emu_urb_result model_bulk_out(void *dev, const uint8_t *data, size_t len) {
  return msc_bulk_out(msc(dev), data, len);
}
emu_urb_result model_bulk_in(void *dev, uint8_t *buf, size_t len) {
  return msc_bulk_in(msc(dev), buf, len);
}
int32_t model_control(void *dev, const uint8_t setup[8], uint8_t *data, size_t len) {
  return msc_control(msc(dev), setup, data, len);
}
void model_clear_halt(void *dev, uint8_t ep) { msc_clear_halt(msc(dev), ep); }
void model_held_urb_discarded(void *dev, uint8_t ep) { msc_held_urb_discarded(msc(dev), ep); }
void model_usb_reset(void *dev) { msc_usb_reset(msc(dev)); }
// Busy from the moment a valid CBW is taken until its CSW is sent or the command is dropped.
bool model_busy(const void *dev) { return msc(dev).phase != EMU_BOT_IDLE; }
void model_note(void *dev, std::string text) { msc_note(msc(dev), EMU_EVENT_USB, std::move(text)); }
// Returned by value, so the caller's copy does not change with later events.
emu_record model_record(const void *dev) { return msc(dev).record; }

}  // namespace

// Device descriptor (USB 2.0, 64-byte control packets, 0483:3744 release 1.00, strings 1, 2
// and 3 with 3 the serial number), then configuration 1: interface 0 of class 8/6/0x50 (mass
// storage, SCSI, Bulk-Only) with bulk endpoints 0x81 and 0x02 of 64-byte packets.
const emu_device_model EMU_MASS_STORAGE_MODEL = {
    .name = "mass-storage",
    .vendor_id = 0x0483,
    .product_id = 0x3744,
    .bcd_device = 0x0100,
    .descriptors =
        "12010002000000408304443700010102030109022000010100803209040000020806500007"
        "05810240000007050202400000",
    .endpoint_in = EMU_EP_IN,
    .endpoint_out = EMU_EP_OUT,
    .create = model_create,
    .destroy = model_destroy,
    .submitted = model_submitted,
    .bulk_out = model_bulk_out,
    .bulk_in = model_bulk_in,
    .control = model_control,
    .clear_halt = model_clear_halt,
    .held_urb_discarded = model_held_urb_discarded,
    .usb_reset = model_usb_reset,
    .busy = model_busy,
    .note = model_note,
    .record = model_record,
};
