// SPDX-License-Identifier: MIT
// The v1 adapter. It enumerates as a USB mass-storage device and takes its vendor commands
// the way a disk takes SCSI commands: a 10-byte command block inside a Bulk-Only Transport
// CBW on the bulk-out endpoint, an optional data stage, then a CSW on the bulk-in endpoint.
// A failed command (CSW status 1) is followed by a REQUEST SENSE whose key, ASC and ASCQ are
// logged. Everything the device sends is untrusted: every count and field is checked before
// it is used, and no transfer is longer than the buffer it lands in.
#include "sg_transport.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logging.h"

CORVEK_LOG_TAG(SG_LOG_TAG);

uint32_t cbw_tag = 0;
sg_rules sg_transport_rules = SG_RULES_SAFE;

void *(*sg_calloc)(size_t count, size_t size) = calloc;
void (*sg_free)(void *memory) = free;

namespace {

// Bulk-Only Transport framing.
constexpr uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"
constexpr int CBW_SIZE = 31;
constexpr int CBW_CB_SIZE = 16;
constexpr int CSW_SIZE = 13;
constexpr uint8_t CBW_FLAG_DATA_IN = 0x80;
constexpr uint8_t CBW_FLAG_DATA_OUT = 0x00;
constexpr int CSW_STATUS_FAILED = 1;

// SCSI REQUEST SENSE with fixed-format sense data.
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
constexpr int SENSE_CDB_LEN = 16;
constexpr int SENSE_SIZE = 18;

constexpr int STALL_ATTEMPTS = 3;

// Bulk-Only Mass Storage Reset: class request 0xFF to the interface, no data stage.
constexpr uint8_t BOT_RESET_REQUEST_TYPE = 0x21;  // host to device, class, interface
constexpr uint8_t BOT_RESET_REQUEST = 0xFF;
// Recovery attempts (reset, clear-halts, confirming version query) after a desync.
constexpr int RECOVERY_ATTEMPTS = 2;

// Reply byte of the simple debug commands.
constexpr uint8_t REPLY_OK = 0x80;
constexpr uint8_t REPLY_FALSE = 0x81;

// Vendor command classes and debug sub-commands.
constexpr uint8_t CMD_VERSION = 0xF1;
constexpr uint8_t CMD_DEBUG = 0xF2;
constexpr uint8_t CMD_DFU = 0xF3;
constexpr uint8_t CMD_CURRENT_MODE = 0xF5;

constexpr uint8_t DEBUG_RESET = 0x03;
constexpr uint8_t DEBUG_FORCE_DEBUG = 0x02;
constexpr uint8_t DEBUG_STATUS = 0x01;
constexpr uint8_t DEBUG_READ_ALL_REGS = 0x04;
constexpr uint8_t DEBUG_READ_REG = 0x05;
constexpr uint8_t DEBUG_WRITE_REG = 0x06;
constexpr uint8_t DEBUG_READ_MEM32 = 0x07;
constexpr uint8_t DEBUG_WRITE_MEM32 = 0x08;
constexpr uint8_t DEBUG_RUN = 0x09;
constexpr uint8_t DEBUG_STEP = 0x0A;
constexpr uint8_t DEBUG_WRITE_MEM8 = 0x0D;
constexpr uint8_t DEBUG_ENTER = 0x20;
constexpr uint8_t DEBUG_EXIT = 0x21;
constexpr uint8_t DEBUG_READ_CORE_ID = 0x22;
constexpr uint8_t DEBUG_WRITE_DEBUG32 = 0x35;
constexpr uint8_t DEBUG_READ_DEBUG32 = 0x36;
constexpr uint8_t DEBUG_JTAG_RESET = 0x3C;
constexpr uint8_t DEBUG_ENTER_SWD = 0xA3;
constexpr uint8_t DEBUG_ENTER_JTAG = 0x00;
constexpr uint8_t DFU_EXIT = 0x07;

// Reply lengths.
constexpr int32_t REPLY_LEN_CORE_ID = 4;
constexpr int32_t REPLY_LEN_SHORT = 2;
constexpr int32_t REPLY_LEN_JTAG_RESET = 3;
constexpr int32_t REPLY_LEN_VERSION = 6;
constexpr int32_t REPLY_LEN_DEBUG32 = 8;
constexpr int32_t REPLY_LEN_ALL_REGS = 84;
constexpr int32_t REPLY_LEN_REG = 4;

constexpr int32_t REG_COUNT = 21;  // r0-r15, xpsr, main_sp, process_sp, rw, rw2

corvek_sg *sg_of(corvek *sl) { return static_cast<corvek_sg *>(sl->backend_data); }

bool safe_rules() { return sg_transport_rules == SG_RULES_SAFE; }

uint8_t low_byte(int32_t endpoint) { return static_cast<uint8_t>(endpoint); }

// One bulk transfer under the stall rule: up to three attempts; a stalled endpoint has its
// halt cleared after each stall. Returns 0, LIBUSB_ERROR_PIPE after three stalls, or the
// first other error.
int bulk_transfer(libusb_device_handle *handle, uint8_t endpoint, uint8_t *data, int length,
                  int *transferred) {
  int result = LIBUSB_ERROR_PIPE;
  for (int attempt = 0; attempt < STALL_ATTEMPTS; ++attempt) {
    *transferred = 0;
    result =
        libusb_bulk_transfer(handle, endpoint, data, length, transferred, CORVEK_USB_TIMEOUT_MS);
    if (result != LIBUSB_ERROR_PIPE) return result;
    libusb_clear_halt(handle, endpoint);
  }
  return result;
}

// Draws the next CBW tag; 0 is skipped.
uint32_t next_tag() {
  if (cbw_tag == 0) cbw_tag = 1;
  return cbw_tag++;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport
// ---------------------------------------------------------------------------------------------

void dump_command_block(const uint8_t *cdb, uint8_t length) {
  // Every command sends one of these lines; build none of it when it would be dropped.
  if (!log_enabled(LOG_DEBUG)) return;
  // Each byte as printf's " %#02x" shows it: " 00" for zero, else " 0x" and the lower-case
  // digits without a leading zero. A CBW holds at most 16 bytes, so 96 characters suffice.
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr std::string_view head = "Sending CDB [";
  std::array<char, 100> text{};
  char *out = std::copy(head.begin(), head.end(), text.begin());
  for (uint8_t i = 0; i < std::min<uint8_t>(length, CBW_CB_SIZE); ++i) {
    const uint8_t byte = cdb[i];
    *out++ = ' ';
    *out++ = '0';
    *out++ = byte == 0 ? '0' : 'x';
    if (byte == 0) continue;
    if (byte >= 0x10) *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0x0F];
  }
  *out++ = ']';
  *out++ = '\n';
  DLOG("%s", text.data());
}

namespace {

// Sends one CBW. Returns its tag (0 to 0xFFFFFFFF), or -1 when sending failed. The result is
// 64 bits wide so that tag 0xFFFFFFFF is not taken for a failure.
int64_t send_command_block(libusb_device_handle *handle, uint8_t endpoint, const uint8_t *cdb,
                           uint8_t cdb_length, uint8_t lun, uint8_t flags,
                           uint32_t transfer_length) {
  if (cdb_length == 0 || cdb_length > CBW_CB_SIZE) {
    ELOG("command block length %d outside 1 to %d\n", cdb_length, CBW_CB_SIZE);
    return -1;
  }
  DLOG("Sending usb m-s cmd: cdblen:%d, rxsize=%d\n", cdb_length,
       static_cast<int>(transfer_length));
  dump_command_block(cdb, cdb_length);

  const uint32_t tag = next_tag();
  std::array<uint8_t, CBW_SIZE> cbw{};
  write_le32(&cbw[0], CBW_SIGNATURE);
  write_le32(&cbw[4], tag);
  write_le32(&cbw[8], transfer_length);
  cbw[12] = flags;
  cbw[13] = lun;
  cbw[14] = cdb_length;
  memcpy(&cbw[15], cdb, cdb_length);

  int transferred = 0;
  const int result = bulk_transfer(handle, endpoint, cbw.data(), CBW_SIZE, &transferred);
  if (result != 0) {
    WLOG("sending failed: %d\n", result);
    return -1;
  }
  return tag;
}

// Reads one CSW: returns its status byte (0 to 255) and stores its tag, or -1.
int32_t get_usb_mass_storage_status(libusb_device_handle *handle, uint8_t endpoint, uint32_t *tag) {
  std::array<uint8_t, CSW_SIZE> csw{};
  int transferred = 0;
  const int result = bulk_transfer(handle, endpoint, csw.data(), CSW_SIZE, &transferred);
  if (result != 0) {
    WLOG("%s: receiving failed: %d\n", "get_usb_mass_storage_status", result);
    return -1;
  }
  if (transferred != CSW_SIZE) {
    WLOG("%s: received unexpected amount: %d\n", "get_usb_mass_storage_status", transferred);
    return -1;
  }
  const uint32_t signature = read_le32(csw.data(), 0);
  if (signature != CSW_SIGNATURE) {
    WLOG("status signature was invalid: %#x\n", signature);
    return -1;
  }
  *tag = read_le32(csw.data(), 4);
  return csw[12];
}

// REQUEST SENSE exchange; logs the sense key, ASC and ASCQ. Returns 0 when the exchange
// ended with a CSW of its own tag (the stream is in step), else -1.
int32_t request_sense(libusb_device_handle *handle, uint8_t ep_in, uint8_t ep_out) {
  DLOG("Fetching sense...\n");
  std::array<uint8_t, SENSE_CDB_LEN> cdb{};
  cdb[0] = SCSI_REQUEST_SENSE;
  cdb[4] = SENSE_SIZE;
  // A failed send shows up as a failed sense read below.
  const int64_t sense_tag = send_command_block(handle, ep_out, cdb.data(), SENSE_CDB_LEN, 0,
                                               CBW_FLAG_DATA_IN, SENSE_SIZE);

  std::array<uint8_t, SENSE_SIZE> sense{};
  int transferred = 0;
  const int result = bulk_transfer(handle, ep_in, sense.data(), SENSE_SIZE, &transferred);
  if (result != 0) {
    WLOG("receiving sense failed: %d\n", result);
    return -1;
  }
  if (transferred != SENSE_SIZE) {
    WLOG("received unexpected amount of sense: %d != %u\n", transferred,
         static_cast<unsigned>(SENSE_SIZE));
  }

  uint32_t tag = 0;
  const int32_t status = get_usb_mass_storage_status(handle, ep_in, &tag);
  const int32_t in_step = status >= 0 && static_cast<int64_t>(tag) == sense_tag ? 0 : -1;
  if (status != 0) {
    WLOG("receiving sense failed with status: %02x\n", status);
    return in_step;
  }
  if (sense[0] == 0x70 || sense[0] == 0x71) {
    WLOG("Sense KCQ: %02X %02X %02X\n", sense[2] & 0x0F, sense[12], sense[13]);
  } else {
    WLOG("No sense data\n");
  }
  return in_step;
}

// Under the safe rules: the stream is out of step after `what`. Runs the recovery and fails
// the command.
int32_t desync(corvek *sl, const char *what) {
  sg_of(sl)->out_of_step = true;
  WLOG("transport out of step (%s): Bulk-Only reset recovery\n", what);
  (void)sg_recover(sl);
  return -1;
}

// Under the safe rules: a handle out of step sends nothing until a recovery has passed.
// Returns 0 to go on, -1 to refuse the command.
int32_t check_in_step(corvek *sl) {
  corvek_sg *sg = sg_of(sl);
  if (!safe_rules() || !sg->out_of_step) return 0;
  if (sg_recover(sl) == 0) return 0;
  ELOG("adapter out of step: command %02x %02x not sent\n", sg->cdb[0], sg->cdb[1]);
  return -1;
}

// The command's CSW has been read: under the safe rules a failed read, a status of 2 or more
// (phase error) and a tag of another command leave the stream out of step.
const char *csw_desync(int32_t status, uint32_t csw_tag, int64_t tag) {
  if (!safe_rules()) return nullptr;
  if (status < 0) return "status not received";
  if (status >= 2) return "phase error";
  if (static_cast<int64_t>(csw_tag) != tag) return "status of another command";
  return nullptr;
}

// Data-out stage followed by the CSW of the command whose CBW carried `tag`. Returns the
// bytes sent, or -1. Under the safe rules a failure that leaves the stream out of step is
// followed by the recovery.
int32_t send_data_block(corvek *sl, const uint8_t *data, uint32_t length, int64_t tag) {
  corvek_sg *sg = sg_of(sl);
  libusb_device_handle *handle = sg->usb_handle;
  const uint8_t ep_in = low_byte(sg->ep_in);
  const uint8_t ep_out = low_byte(sg->ep_out);
  int transferred = 0;
  // libusb takes a non-const buffer also for an OUT transfer; it only reads it.
  const int result = bulk_transfer(handle, ep_out, const_cast<uint8_t *>(data),
                                   static_cast<int>(length), &transferred);
  if (result != 0) {
    WLOG("sending failed: %d\n", result);
    // The adapter may still wait for the rest of the data: the next CBW would be taken as
    // part of it.
    return safe_rules() ? desync(sl, "data stage not sent") : -1;
  }

  uint32_t csw_tag = 0;
  const int32_t status = get_usb_mass_storage_status(handle, ep_in, &csw_tag);
  if (status < 0) WLOG("receiving status failed: %d\n", status);
  if (status > 0) WLOG("receiving status not passed :(: %02x\n", status);
  if (const char *what = csw_desync(status, csw_tag, tag); what != nullptr) {
    if (status >= 0 && static_cast<int64_t>(csw_tag) != tag) {
      WLOG("received tag %d but expected %d\n", static_cast<int>(csw_tag), static_cast<int>(tag));
    }
    return desync(sl, what);
  }
  if (status < 0) return -1;
  if (status == CSW_STATUS_FAILED) {
    if (request_sense(handle, ep_in, ep_out) != 0 && safe_rules()) {
      return desync(sl, "sense not received");
    }
    return -1;
  }
  return transferred;
}

}  // namespace

int32_t sg_exchange(corvek *sl) {
  corvek_sg *sg = sg_of(sl);
  if (sl->data_len < 0 || static_cast<size_t>(sl->data_len) > CORVEK_DATA_BUF_SIZE) {
    ELOG("data_len %d outside 0 to %zu\n", sl->data_len, CORVEK_DATA_BUF_SIZE);
    return -1;
  }
  const uint8_t ep_in = low_byte(sg->ep_in);
  const uint8_t ep_out = low_byte(sg->ep_out);
  if (check_in_step(sl) != 0) return -1;

  // A failed send does not end the exchange under the fixed rules: the stages below fail on
  // their own, and the tag comparison then names -1 as the expected tag.
  const int64_t tag = send_command_block(sg->usb_handle, ep_out, sg->cdb, CORVEK_CDB_LEN, 0,
                                         CBW_FLAG_DATA_IN, static_cast<uint32_t>(sl->data_len));
  if (tag < 0 && safe_rules()) return desync(sl, "command block not sent");

  int received = 0;
  if (sl->data_len > 0) {
    const int result = bulk_transfer(sg->usb_handle, ep_in, sl->data_buf, sl->data_len, &received);
    if (result != 0) {
      WLOG("Receiving failed: %d\n", result);
      return safe_rules() ? desync(sl, "data stage failed") : -1;
    }
    if (received != sl->data_len) {
      WLOG("received unexpected amount: %d != %d\n", received, sl->data_len);
    }
  }

  uint32_t csw_tag = 0;
  const int32_t status = get_usb_mass_storage_status(sg->usb_handle, ep_in, &csw_tag);
  if (status < 0) {
    WLOG("receiving status failed: %d\n", status);
    return safe_rules() ? desync(sl, "status not received") : -1;
  }
  if (status > 0) WLOG("receiving status not passed :(: %02x\n", status);
  if (status == CSW_STATUS_FAILED) {
    if (request_sense(sg->usb_handle, ep_in, ep_out) != 0 && safe_rules()) {
      return desync(sl, "sense not received");
    }
    return -1;
  }

  if (static_cast<int64_t>(csw_tag) != tag) {
    WLOG("received tag %d but expected %d\n", static_cast<int>(csw_tag), static_cast<int>(tag));
  }
  if (const char *what = csw_desync(status, csw_tag, tag); what != nullptr) {
    return desync(sl, what);
  }
  if (sl->data_len > 0 && received != sl->data_len) return -1;
  return 0;
}

int32_t sg_recover(corvek *sl) {
  corvek_sg *sg = sg_of(sl);
  libusb_device_handle *handle = sg->usb_handle;
  const uint8_t ep_in = low_byte(sg->ep_in);
  const uint8_t ep_out = low_byte(sg->ep_out);
  sg->out_of_step = true;
  for (int attempt = 0; attempt < RECOVERY_ATTEMPTS; ++attempt) {
    // The reset makes the adapter drop the command in progress and wait for a CBW; the
    // stalls of both endpoints survive it, so both halts are cleared next.
    const int reset =
        libusb_control_transfer(handle, BOT_RESET_REQUEST_TYPE, BOT_RESET_REQUEST, 0,
                                CORVEK_V1_INTERFACE, nullptr, 0, CORVEK_USB_TIMEOUT_MS);
    if (reset < 0) WLOG("Bulk-Only reset failed: %d\n", reset);
    libusb_clear_halt(handle, ep_in);
    libusb_clear_halt(handle, ep_out);

    // The adapter is in step when a version query's CSW carries the query's own tag.
    std::array<uint8_t, CORVEK_CDB_LEN> cdb{};
    cdb[0] = CMD_VERSION;
    const int64_t tag = send_command_block(handle, ep_out, cdb.data(), CORVEK_CDB_LEN, 0,
                                           CBW_FLAG_DATA_IN, REPLY_LEN_VERSION);
    if (tag < 0) continue;
    std::array<uint8_t, REPLY_LEN_VERSION> reply{};
    int received = 0;
    if (bulk_transfer(handle, ep_in, reply.data(), REPLY_LEN_VERSION, &received) != 0) continue;
    uint32_t csw_tag = 0;
    const int32_t status = get_usb_mass_storage_status(handle, ep_in, &csw_tag);
    if (status == 0 && static_cast<int64_t>(csw_tag) == tag && received == REPLY_LEN_VERSION) {
      sg->out_of_step = false;
      ILOG("adapter back in step after the Bulk-Only reset recovery\n");
      return 0;
    }
  }
  ELOG("adapter still out of step after %d Bulk-Only reset recoveries\n", RECOVERY_ATTEMPTS);
  return -1;
}

void print_reply_byte(corvek *sl, const char *label) {
  if (sl->data_len <= 0) return;
  corvek_print_data(sl);
  switch (sl->data_buf[0]) {
    case REPLY_OK: DLOG("  %s: ok\n", label); break;
    case REPLY_FALSE: DLOG("  %s: false\n", label); break;
    default: DLOG("  %s: unknown\n", label); break;
  }
}

// ---------------------------------------------------------------------------------------------
// Backend commands
// ---------------------------------------------------------------------------------------------

namespace {

// Clears the command block and writes its class and sub-command.
uint8_t *begin_command(corvek *sl, uint8_t command, uint8_t sub_command) {
  uint8_t *cdb = sg_of(sl)->cdb;
  memset(cdb, 0, CORVEK_CDB_LEN);
  cdb[0] = command;
  cdb[1] = sub_command;
  return cdb;
}

// Runs the command built in the block with a reply of reply_len bytes.
int32_t run_command(corvek *sl, int32_t reply_len) {
  sl->data_len = reply_len;
  return sg_exchange(sl);
}

// A simple debug command: sub-command, two-byte reply, reply byte printed under label.
int32_t simple_debug_command(corvek *sl, uint8_t sub_command, const char *label) {
  begin_command(sl, CMD_DEBUG, sub_command);
  if (run_command(sl, REPLY_LEN_SHORT) != 0) return -1;
  print_reply_byte(sl, label);
  return 0;
}

int32_t sg_exit_debug_mode(corvek *sl) {
  if (sl == nullptr) return 0;
  begin_command(sl, CMD_DEBUG, DEBUG_EXIT);
  return run_command(sl, 0);
}

int32_t sg_enter_swd_mode(corvek *sl) {
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_ENTER);
  cdb[2] = DEBUG_ENTER_SWD;
  return run_command(sl, 0);
}

int32_t sg_enter_jtag_mode(corvek *sl) {
  DLOG("\n*** corvek_enter_jtag_mode ***\n");
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_ENTER);
  cdb[2] = DEBUG_ENTER_JTAG;
  return run_command(sl, 0);
}

int32_t sg_exit_dfu_mode(corvek *sl) {
  DLOG("\n*** corvek_exit_dfu_mode ***\n");
  begin_command(sl, CMD_DFU, DFU_EXIT);
  return run_command(sl, 0);
}

int32_t sg_core_id(corvek *sl) {
  begin_command(sl, CMD_DEBUG, DEBUG_READ_CORE_ID);
  const int32_t result = run_command(sl, REPLY_LEN_CORE_ID);
  if (result != 0) return result;
  sl->core_id = read_le32(sl->data_buf, 0);
  return 0;
}

// The adapter's reset command, then a system reset request through AIRCR. The reply byte
// printed is that of the AIRCR write, which is what data_buf holds by then.
int32_t sg_reset(corvek *sl) {
  begin_command(sl, CMD_DEBUG, DEBUG_RESET);
  if (run_command(sl, REPLY_LEN_SHORT) != 0) return -1;
  if (corvek_write_debug32(sl, CORTEX_M_AIRCR, CORTEX_M_AIRCR_SYSRESETREQ) != 0) return -1;
  print_reply_byte(sl, "core reset");
  return 0;
}

// Byte 2 drives the reset line: 1 asserts it (level 0), 0 releases it.
int32_t sg_jtag_reset(corvek *sl, int32_t level) {
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_JTAG_RESET);
  cdb[2] = level == 0 ? 1 : 0;
  if (run_command(sl, REPLY_LEN_JTAG_RESET) != 0) return -1;
  print_reply_byte(sl, "core reset");
  return 0;
}

int32_t sg_run(corvek *sl) { return simple_debug_command(sl, DEBUG_RUN, "run core"); }

int32_t sg_status(corvek *sl) {
  begin_command(sl, CMD_DEBUG, DEBUG_STATUS);
  return run_command(sl, REPLY_LEN_SHORT);
}

int32_t sg_version(corvek *sl) {
  begin_command(sl, CMD_VERSION, 0);
  return run_command(sl, REPLY_LEN_VERSION);
}

// Reply: four status bytes, then the word.
int32_t sg_read_debug32(corvek *sl, uint32_t addr, uint32_t *data) {
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_READ_DEBUG32);
  write_le32(&cdb[2], addr);
  if (run_command(sl, REPLY_LEN_DEBUG32) != 0) return -1;
  *data = read_le32(sl->data_buf, 4);
  return 0;
}

// The wire carries a 16-bit byte count; only the low 16 bits of len are used.
int32_t sg_read_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  const auto count = static_cast<uint16_t>(len);
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_READ_MEM32);
  write_le32(&cdb[2], addr);
  write_le16(&cdb[6], count);
  if (run_command(sl, count) != 0) return -1;
  corvek_print_data(sl);
  return 0;
}

int32_t sg_write_debug32(corvek *sl, uint32_t addr, uint32_t data) {
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_WRITE_DEBUG32);
  write_le32(&cdb[2], addr);
  write_le32(&cdb[6], data);
  return run_command(sl, REPLY_LEN_SHORT);
}

// A memory write announces no data in its CBW (length 0, flags 0x00) and then sends the
// payload from data_buf as a data-out stage. data_len is left as it was.
int32_t write_memory(corvek *sl, uint8_t sub_command, uint32_t addr, uint32_t len) {
  const auto count = static_cast<uint16_t>(len);
  corvek_sg *sg = sg_of(sl);
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, sub_command);
  write_le32(&cdb[2], addr);
  write_le16(&cdb[6], count);
  if (check_in_step(sl) != 0) return -1;
  const int64_t tag = send_command_block(sg->usb_handle, low_byte(sg->ep_out), cdb, CORVEK_CDB_LEN,
                                         0, CBW_FLAG_DATA_OUT, 0);
  if (tag == -1) return safe_rules() ? desync(sl, "command block not sent") : -1;
  if (send_data_block(sl, sl->data_buf, count, tag) == -1) return -1;
  corvek_print_data(sl);
  return 0;
}

int32_t sg_write_mem32(corvek *sl, uint32_t addr, uint32_t len) {
  return write_memory(sl, DEBUG_WRITE_MEM32, addr, len);
}

int32_t sg_write_mem8(corvek *sl, uint32_t addr, uint32_t len) {
  return write_memory(sl, DEBUG_WRITE_MEM8, addr, len);
}

int32_t sg_read_all_regs(corvek *sl, corvek_regs *regs) {
  begin_command(sl, CMD_DEBUG, DEBUG_READ_ALL_REGS);
  if (run_command(sl, REPLY_LEN_ALL_REGS) != 0) return -1;
  corvek_print_data(sl);
  for (int i = 0; i < 16; ++i) {
    regs->r[i] = read_le32(sl->data_buf, 4 * static_cast<size_t>(i));
    if (sl->verbose > 1) DLOG("r%2d = 0x%08x\n", i, regs->r[i]);
  }
  regs->xpsr = read_le32(sl->data_buf, 64);
  regs->main_sp = read_le32(sl->data_buf, 68);
  regs->process_sp = read_le32(sl->data_buf, 72);
  regs->rw = read_le32(sl->data_buf, 76);
  regs->rw2 = read_le32(sl->data_buf, 80);
  if (sl->verbose > 1) {
    DLOG("xpsr       = 0x%08x\n", regs->xpsr);
    DLOG("main_sp    = 0x%08x\n", regs->main_sp);
    DLOG("process_sp = 0x%08x\n", regs->process_sp);
    DLOG("rw         = 0x%08x\n", regs->rw);
    DLOG("rw2        = 0x%08x\n", regs->rw2);
  }
  return 0;
}

// The field of a register record that register index idx (0 to 20) names.
uint32_t *register_field(corvek_regs *regs, int32_t idx) {
  switch (idx) {
    case CORVEK_REG_XPSR: return &regs->xpsr;
    case CORVEK_REG_MAIN_SP: return &regs->main_sp;
    case CORVEK_REG_PROCESS_SP: return &regs->process_sp;
    case CORVEK_REG_RW: return &regs->rw;
    case CORVEK_REG_RW2: return &regs->rw2;
    default: return &regs->r[idx];
  }
}

int32_t sg_read_reg(corvek *sl, int32_t idx, corvek_regs *regs) {
  if (idx < 0 || idx >= REG_COUNT) {
    ELOG("register index %d outside 0 to %d\n", idx, REG_COUNT - 1);
    return -1;
  }
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_READ_REG);
  cdb[2] = static_cast<uint8_t>(idx);
  if (run_command(sl, REPLY_LEN_REG) != 0) return -1;
  corvek_print_data(sl);
  const uint32_t value = read_le32(sl->data_buf, 0);
  DLOG("r_idx (%2d) = 0x%08x\n", idx, value);
  *register_field(regs, idx) = value;
  return 0;
}

int32_t sg_write_reg(corvek *sl, uint32_t value, int32_t idx) {
  uint8_t *cdb = begin_command(sl, CMD_DEBUG, DEBUG_WRITE_REG);
  cdb[2] = static_cast<uint8_t>(idx);
  write_le32(&cdb[3], value);
  if (run_command(sl, REPLY_LEN_SHORT) != 0) return -1;
  print_reply_byte(sl, "write reg");
  return 0;
}

int32_t sg_step(corvek *sl) { return simple_debug_command(sl, DEBUG_STEP, "step core"); }

// Reply byte 0: 0 DFU, 1 mass storage, 2 debug.
int32_t sg_current_mode(corvek *sl) {
  begin_command(sl, CMD_CURRENT_MODE, 0);
  if (run_command(sl, REPLY_LEN_SHORT) != 0) return -1;
  return sl->data_buf[0];
}

int32_t sg_force_debug(corvek *sl) {
  return simple_debug_command(sl, DEBUG_FORCE_DEBUG, "force debug");
}

}  // namespace

const corvek_backend_ops sg_backend = {
    .corvek_close = corvek_close,
    .corvek_exit_debug_mode = sg_exit_debug_mode,
    .corvek_enter_swd_mode = sg_enter_swd_mode,
    .corvek_enter_jtag_mode = sg_enter_jtag_mode,
    .corvek_exit_dfu_mode = sg_exit_dfu_mode,
    .corvek_core_id = sg_core_id,
    .corvek_reset = sg_reset,
    .corvek_jtag_reset = sg_jtag_reset,
    .corvek_run = sg_run,
    .corvek_status = sg_status,
    .corvek_version_query = sg_version,
    .corvek_read_debug32 = sg_read_debug32,
    .corvek_read_mem32 = sg_read_mem32,
    .corvek_write_debug32 = sg_write_debug32,
    .corvek_write_mem32 = sg_write_mem32,
    .corvek_write_mem8 = sg_write_mem8,
    .corvek_read_all_regs = sg_read_all_regs,
    .corvek_read_reg = sg_read_reg,
    .slot18 = nullptr,
    .slot19 = nullptr,
    .slot20 = nullptr,
    .corvek_write_reg = sg_write_reg,
    .corvek_step = sg_step,
    .corvek_current_mode = sg_current_mode,
    .corvek_force_debug = sg_force_debug,
    .slot25 = nullptr,
    .slot26 = nullptr,
    .slot27 = nullptr,
    .slot28 = nullptr,
    .slot29 = nullptr,
    // The command block carries a 16-bit byte count; memory moves in whole words. The
    // firmware takes at most one 64-byte packet of byte writes.
    .max_read_mem32 = 0xFFFC,
    .max_write_mem32 = 0xFFFC,
    .max_write_mem8 = 64,
};

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

namespace {

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void put_text(char (&field)[N], const char *text) {
  const size_t length = text != nullptr ? strnlen(text, N - 1) : 0;
  if (length != 0) memcpy(field, text, length);
  field[length] = '\0';
}

// Sets the reason of a failed open; nothing when the caller asked for none.
void fail_with(corvek_open_failure *why, corvek_open_error error) {
  if (why == nullptr) return;
  why->error = error;
  put_text(why->backend, "v1");
}

// Releases everything an unfinished open holds; always returns null.
corvek *release_open(corvek *sl, corvek_sg *sg) {
  if (sg->usb_handle != nullptr) libusb_close(sg->usb_handle);
  libusb_exit(sg->libusb_ctx);
  sg_free(sl);
  sg_free(sg);
  return nullptr;
}

// The storage driver may hold interface 0; take it over. Returns 0, or -1 when the driver
// could not be detached. A check that fails (platform cannot tell) means nothing to detach.
int32_t detach_kernel_driver(libusb_device_handle *handle) {
  if (libusb_kernel_driver_active(handle, CORVEK_V1_INTERFACE) != 1) return 0;
  const int result = libusb_detach_kernel_driver(handle, CORVEK_V1_INTERFACE);
  if (result < 0) {
    WLOG("libusb_detach_kernel_driver(() error %s\n", libusb_strerror(result));
    return -1;
  }
  DLOG("Kernel driver was successfully detached\n");
  return 0;
}

// Makes configuration 1 the active one. Returns 0 or -1.
int32_t fix_configuration(libusb_device_handle *handle) {
  int config = 0;
  if (libusb_get_configuration(handle, &config) != 0) {
    WLOG("libusb_get_configuration()\n");
    return -1;
  }
  if (config == CORVEK_V1_CONFIGURATION) return 0;
  WLOG("Your corvek got into a real weird configuration, trying to fix it!\n");
  DLOG("setting new configuration (%d -> 1)\n", config);
  if (libusb_set_configuration(handle, CORVEK_V1_CONFIGURATION) != 0) {
    WLOG("libusb_set_configuration() failed\n");
    return -1;
  }
  return 0;
}

bool identity_matches(const corvek *sl) {
  return sl->version.vid == CORVEK_USB_VID && sl->version.pid == CORVEK_V1_USB_PID;
}

bool is_v1(libusb_device *dev, libusb_device_descriptor *desc) {
  return libusb_get_device_descriptor(dev, desc) == 0 && desc->idVendor == CORVEK_USB_VID &&
         desc->idProduct == CORVEK_V1_USB_PID;
}

// The device's place on the bus as the kernel names it: bus, then the hub ports ("1-4.2"); a
// device the platform gives no ports for by its bus and address ("1:7").
template <size_t N>
void put_path(char (&field)[N], libusb_device *dev) {
  std::array<uint8_t, 8> ports{};
  const int count = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
  const unsigned bus = libusb_get_bus_number(dev);
  if (count <= 0) {
    snprintf(field, N, "%u:%u", bus, static_cast<unsigned>(libusb_get_device_address(dev)));
    return;
  }
  int at = snprintf(field, N, "%u-%u", bus, static_cast<unsigned>(ports[0]));
  for (int i = 1; i < count && at > 0 && static_cast<size_t>(at) < N; ++i) {
    at += snprintf(field + at, N - static_cast<size_t>(at), ".%u", static_cast<unsigned>(ports[i]));
  }
}

// The USB serial-number string of an opened device, or false when it has none or it cannot
// be read. What the device sends is cut to the field and read as text only.
template <size_t N>
bool read_serial(libusb_device_handle *handle, const libusb_device_descriptor &desc,
                 char (&field)[N]) {
  field[0] = '\0';
  if (desc.iSerialNumber == 0) return false;
  std::array<unsigned char, 128> text{};
  const int len = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text.data(),
                                                     static_cast<int>(text.size() - 1));
  if (len < 0) return false;
  text[std::min<size_t>(static_cast<size_t>(len), text.size() - 1)] = '\0';
  put_text(field, reinterpret_cast<const char *>(text.data()));
  return true;
}

// Adds a serial to the failure's list of those present.
void note_present(corvek_open_failure *why, const char *serial) {
  if (why == nullptr) return;
  const size_t used = strlen(why->present);
  snprintf(why->present + used, sizeof why->present - used, "%s%s", used == 0 ? "" : ", ", serial);
}

// The v1 adapter to open: with a serial, the first whose USB serial-number string equals it;
// without, the first one on the bus. Returns its opened handle, or null with the reason.
libusb_device_handle *find_adapter(libusb_context *ctx, const char *serial,
                                   corvek_open_failure *why) {
  const bool by_serial = serial != nullptr && serial[0] != '\0';
  if (!by_serial) {
    libusb_device_handle *first =
        libusb_open_device_with_vid_pid(ctx, CORVEK_USB_VID, CORVEK_V1_USB_PID);
    if (first != nullptr) {
      if (why != nullptr) put_path(why->path, libusb_get_device(first));
      return first;
    }
    // Not found, or not opened: the search below tells which, for a caller that asks.
    WLOG("Failed to find an corvek v1 by VID:PID\n");
    if (why == nullptr) return nullptr;
  }
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  libusb_device_handle *found = nullptr;
  size_t seen = 0;
  bool denied = false;
  for (ssize_t i = 0; i < count && found == nullptr; ++i) {
    libusb_device_descriptor desc{};
    if (!is_v1(list[i], &desc)) continue;
    ++seen;
    if (by_serial && desc.iSerialNumber == 0) {
      note_present(why, "(no serial number)");
      continue;
    }
    libusb_device_handle *handle = nullptr;
    const int opened = libusb_open(list[i], &handle);
    if (opened != 0) {
      if (opened == LIBUSB_ERROR_ACCESS && !denied && why != nullptr) {
        denied = true;
        put_path(why->path, list[i]);
      }
      if (!by_serial) break;  // the first adapter is the one asked for
      continue;
    }
    if (!by_serial) {  // only the failure of the open by ids below comes here
      libusb_close(handle);
      break;
    }
    char text[CORVEK_SERIAL_SIZE];
    const bool readable = read_serial(handle, desc, text);
    if (readable && strcmp(text, serial) == 0) {
      found = handle;
      if (why != nullptr) put_path(why->path, list[i]);
    } else {
      DLOG("adapter with serial number %s skipped\n", readable ? text : "(unreadable)");
      note_present(why, readable ? text : "(unreadable)");
      libusb_close(handle);
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  if (found != nullptr) {
    if (why != nullptr) why->present[0] = '\0';
    return found;
  }
  if (by_serial) WLOG("Failed to find an corvek v1 with serial number %s\n", serial);
  if (why != nullptr) put_text(why->serial, by_serial ? serial : "");
  if (denied) {
    fail_with(why, CORVEK_OPEN_ACCESS_DENIED);
  } else if (by_serial && seen > 0) {
    fail_with(why, CORVEK_OPEN_WRONG_SERIAL);
  } else if (seen > 0) {
    fail_with(why, CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "the USB device could not be opened");
  } else {
    fail_with(why, CORVEK_OPEN_NO_ADAPTER);
  }
  return nullptr;
}

// Names the adapter of a failed open by its serial, when it has one that can be read.
void name_adapter(libusb_device_handle *handle, corvek_open_failure *why) {
  if (why == nullptr || why->serial[0] != '\0') return;
  libusb_device_descriptor desc{};
  if (libusb_get_device_descriptor(libusb_get_device(handle), &desc) == 0) {
    (void)read_serial(handle, desc, why->serial);
  }
}

// Opens the adapter (see find_adapter), takes it from the kernel's driver and claims it. A
// serial number of null or "" picks the first adapter.
corvek *usb_open(int32_t verbose, const char *serial, corvek_open_failure *why) {
  auto *sg = static_cast<corvek_sg *>(sg_calloc(1, sizeof(corvek_sg)));
  if (sg == nullptr) {
    WLOG("Couldn't malloc corvek and corvek_sg structures out of memory!\n");
    fail_with(why, CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "out of memory");
    return nullptr;
  }

  if (libusb_init(&sg->libusb_ctx) != 0) {
    WLOG("failed to init libusb context, wrong version of libraries?\n");
    fail_with(why, CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "libusb could not start");
    sg_free(sg);
    return nullptr;
  }
  libusb_set_option(sg->libusb_ctx, LIBUSB_OPTION_LOG_LEVEL, log_to_usb_level(verbose));

  sg->usb_handle = find_adapter(sg->libusb_ctx, serial, why);
  if (sg->usb_handle == nullptr) return release_open(nullptr, sg);
  if (why != nullptr) put_text(why->serial, serial);

  // The handle, 100 KiB of it the zero-filled data buffer, is taken only once there is an
  // adapter to serve: a search that finds none clears nothing.
  auto *sl = static_cast<corvek *>(sg_calloc(1, sizeof(corvek)));
  if (sl == nullptr) {
    WLOG("Couldn't malloc corvek and corvek_sg structures out of memory!\n");
    fail_with(why, CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "out of memory");
    return release_open(nullptr, sg);
  }
  if (detach_kernel_driver(sg->usb_handle) != 0) {
    fail_with(why, CORVEK_OPEN_STORAGE_DRIVER);
    name_adapter(sg->usb_handle, why);
    return release_open(sl, sg);
  }
  if (fix_configuration(sg->usb_handle) != 0) {
    fail_with(why, CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "its configuration could not be set");
    name_adapter(sg->usb_handle, why);
    return release_open(sl, sg);
  }
  const int claimed = libusb_claim_interface(sg->usb_handle, CORVEK_V1_INTERFACE);
  if (claimed != 0) {
    WLOG("libusb_claim_interface() failed\n");
    fail_with(why, claimed == LIBUSB_ERROR_BUSY ? CORVEK_OPEN_CLAIMED : CORVEK_OPEN_FAILED);
    if (why != nullptr) put_text(why->detail, "its interface could not be claimed");
    name_adapter(sg->usb_handle, why);
    return release_open(sl, sg);
  }

  sg->ep_in = CORVEK_V1_EP_IN;
  sg->ep_out = CORVEK_V1_EP_OUT;
  sg->claimed = true;
  DLOG("Successfully opened corvekv1 by libusb :)\n");

  sl->verbose = verbose;
  sl->backend_data = sg;
  sl->backend = &sg_backend;
  sl->core_state = CORE_UNKNOWN;
  return sl;
}

// The identity check from the version reply, leaving DFU mode when the adapter's mode is not
// usable. Returns the handle, or null having closed and freed it.
corvek *check_identity(corvek *sl, corvek_open_failure *why) {
  // The identity check below decides, not the query's result.
  (void)corvek_version_query(sl);
  if (identity_matches(sl)) {
    DLOG("Reading current mode...\n");
    const int32_t mode = corvek_current_mode(sl);
    if (mode == DEV_MASS_MODE || mode == DEV_DEBUG_MODE) return sl;

    ILOG("Current mode unusable, trying to get back to a useful state...\n");
    DLOG("Attempting to exit DFU mode\n");
    (void)sg_exit_dfu_mode(sl);
    (void)corvek_version_query(sl);
    if (identity_matches(sl)) return sl;
  }

  ELOG("WTF? successfully opened, but unable to read version details. BROKEN!\n");
  fail_with(why, CORVEK_OPEN_NO_ANSWER);
  // Closing the device gives up the claim; the refusal sends no release of its own, so that
  // what a refused adapter sees on the wire stays what it always was.
  auto *sg = static_cast<corvek_sg *>(sl->backend_data);
  sg->claimed = false;
  corvek_close(sl);
  sg_free(sl);
  return nullptr;
}

corvek *open_device(int32_t verbose, const char *serial, corvek_open_failure *why) {
  log_init(verbose);
  corvek *sl = usb_open(verbose, serial, why);
  if (sl == nullptr) {
    ELOG("Could not open corvek device\n");
    return nullptr;
  }
  return check_identity(sl, why);
}

}  // namespace

corvek *sg_usb_open(int32_t verbose) { return usb_open(verbose, nullptr, nullptr); }

corvek *corvek_v1_open_device(int32_t verbose) {
  return corvek_v1_open_device_serial(verbose, nullptr);
}

corvek *corvek_v1_open_device_serial(int32_t verbose, const char *serial) {
  return open_device(verbose, serial, nullptr);
}

corvek *corvek_v1_open(int32_t verbose, int32_t reset) {
  corvek *sl = corvek_v1_open_device(verbose);
  if (sl == nullptr) return nullptr;

  // Failures here show in the operations' own messages; the handle is still usable.
  (void)corvek_enter_swd_mode(sl);
  if (reset != 0) (void)corvek_reset(sl, RESET_ADAPTER_CONFIRMED);
  (void)corvek_load_device_params(sl);

  ILOG("Successfully opened a corvek v1 debugger\n");
  return sl;
}

corvek *corvek_v1_open_request(const corvek_open_request *request, corvek_open_failure *why) {
  if (why != nullptr) *why = corvek_open_failure{};
  corvek *sl = open_device(request->verbose, request->serial, why);
  if (sl == nullptr) return nullptr;
  // Failures of the mode change show in its own messages and in the commands after it.
  if (request->connect == CORVEK_CONNECT_ATTACH) (void)corvek_enter_swd_mode(sl);
  return sl;
}

// The interface is handed back before the device is closed, so that the next program can
// claim it at once.
void corvek_close(corvek *sl) {
  if (sl == nullptr) return;
  auto *sg = static_cast<corvek_sg *>(sl->backend_data);
  if (sg == nullptr) return;
  if (sg->claimed) (void)libusb_release_interface(sg->usb_handle, CORVEK_V1_INTERFACE);
  libusb_close(sg->usb_handle);
  libusb_exit(sg->libusb_ctx);
  sg_free(sg);
  sl->backend_data = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------

int32_t corvek_v1_list(int32_t verbose, std::vector<corvek_adapter_entry> *out) {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, log_to_usb_level(verbose));
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (!is_v1(list[i], &desc)) continue;
    corvek_adapter_entry entry{};
    put_text(entry.backend, "v1");
    put_path(entry.path, list[i]);
    entry.mode = -1;
    entry.state = CORVEK_ADAPTER_FREE;
    libusb_device_handle *handle = nullptr;
    const int opened = libusb_open(list[i], &handle);
    if (opened != 0) {
      entry.state =
          opened == LIBUSB_ERROR_ACCESS ? CORVEK_ADAPTER_ACCESS_DENIED : CORVEK_ADAPTER_UNREACHABLE;
      out->push_back(entry);
      continue;
    }
    (void)read_serial(handle, desc, entry.serial);
    // The commands need the interface: claimed by another program, it is left alone.
    if (libusb_kernel_driver_active(handle, CORVEK_V1_INTERFACE) == 1) {
      entry.state = CORVEK_ADAPTER_STORAGE_DRIVER;
    } else {
      const int claimed = libusb_claim_interface(handle, CORVEK_V1_INTERFACE);
      if (claimed == LIBUSB_ERROR_BUSY) {
        entry.state = CORVEK_ADAPTER_CLAIMED;
      } else if (claimed != 0) {
        entry.state = CORVEK_ADAPTER_UNREACHABLE;
      } else {
        // A handle of the backend's own for the two queries, on the device opened here.
        corvek_sg sg{};
        sg.libusb_ctx = ctx;
        sg.usb_handle = handle;
        sg.ep_in = CORVEK_V1_EP_IN;
        sg.ep_out = CORVEK_V1_EP_OUT;
        auto *sl = static_cast<corvek *>(sg_calloc(1, sizeof(corvek)));
        if (sl != nullptr) {
          sl->backend = &sg_backend;
          sl->backend_data = &sg;
          sl->verbose = verbose;
          if (corvek_version_query(sl) == 0 && identity_matches(sl)) {
            entry.version = sl->version;
            entry.answered = true;
            entry.mode = corvek_current_mode(sl);
          } else {
            entry.state = CORVEK_ADAPTER_UNREACHABLE;
          }
          sg_free(sl);
        }
        (void)libusb_release_interface(handle, CORVEK_V1_INTERFACE);
      }
    }
    libusb_close(handle);
    out->push_back(entry);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return 0;
}
