// SPDX-License-Identifier: MIT
// The v1 adapter's vendor commands: one row per command block, each a function over the
// firmware's state and the target model.
#include "firmware.h"

#include <algorithm>
#include <array>

#include "logging.h"

// The firmware was one file with the Bulk-Only state machine; its log lines keep that tag.
CORVEK_LOG_TAG("adapter.cpp");

namespace {

constexpr uint8_t REPLY_OK = 0x80;
constexpr uint8_t REPLY_FALSE = 0x81;

constexpr uint8_t OP_VERSION = 0xF1;
constexpr uint8_t OP_DEBUG = 0xF2;
constexpr uint8_t OP_DFU = 0xF3;
constexpr uint8_t OP_MODE = 0xF5;

constexpr size_t REGISTER_COUNT = 21;

// Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not fit
// a signed int. Reading bytewise also lets callers pass unaligned offsets such as cb + 3.
uint32_t get_le32(const uint8_t *p) {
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

// Leaves out.data alone, so whatever reply bytes a handler has set stay beside the sense.
void fail(emu_reply &out, emu_sense sense) {
  out.failed = true;
  out.sense = sense;
}

// Target memory as bytes, through the model's word accesses.
bool read_bytes(emu_target &target, uint32_t addr, uint32_t count, std::vector<uint8_t> &out) {
  // Sized and zeroed up front: after a failed read the buffer still has count bytes, those before
  // the failing word filled in and the rest 0. A count of 0 succeeds without touching the target.
  out.assign(count, 0);
  for (uint32_t i = 0; i < count;) {
    const uint32_t at = addr + i;
    uint32_t word = 0;
    // Each pass reads one aligned word and takes the bytes wanted from it. Five bytes from
    // 0x20000002 take bytes 2 and 3 of the word at 0x20000000, then bytes 0 to 2 of the word at
    // 0x20000004.
    if (!target.read32(at & ~3u, &word)) return false;
    for (uint32_t b = at & 3u; b < 4 && i < count; ++b, ++i) {
      out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  return true;
}

// The 8-bit write (F2 0D) stores byte by byte, as its bus accesses are: a flash controller
// tells them from word stores.
bool write_bytes(emu_target &target, uint32_t addr, std::span<const uint8_t> data, bool bytewise) {
  const uint32_t count = static_cast<uint32_t>(data.size());
  if (bytewise) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!target.write(addr + i, 1, data[i])) return false;
    }
    return true;
  }
  // Six bytes at 0x20000003 become three word stores: one byte merged into the word at 0x20000000,
  // four whole bytes at 0x20000004, and one byte merged into the word at 0x20000008.
  for (uint32_t i = 0; i < count;) {
    const uint32_t at = addr + i;
    const uint32_t first = at & 3u;
    const uint32_t n = std::min(4u - first, count - i);
    uint32_t word = 0;
    // Only a partly covered word is read first, so that its other bytes keep their values; a fully
    // covered word is stored without a read.
    if (n < 4 && !target.read32(at & ~3u, &word)) return false;
    for (uint32_t b = 0; b < n; ++b) {
      const uint32_t shift = 8 * (first + b);
      word = (word & ~(0xFFu << shift)) | uint32_t{data[i + b]} << shift;
    }
    // A failure ends the write here, and the words stored before it stay written.
    if (!target.write32(at & ~3u, word)) return false;
    i += n;
  }
  return true;
}

using payload_t = std::span<const uint8_t>;

void simple_reply(emu_reply &out, bool ok) { out.data = {ok ? REPLY_OK : REPLY_FALSE, 0}; }

// The two reply codes carry the core's state here: 0x81 means halted, not an error, and no sense
// is set.
void cmd_status(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  out.data = {fw.target.halted ? REPLY_FALSE : REPLY_OK, 0};
}

void cmd_force_debug(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  fw.target.force_debug();
  simple_reply(out, true);
}

void cmd_reset(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  fw.target.adapter_reset();
  simple_reply(out, true);
}

void cmd_read_all_regs(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  for (uint32_t reg : fw.target.regs) append_le32(out.data, reg);
}

void cmd_read_reg(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  // Set before the index check, so a refused index still answers with four zero bytes.
  out.data.assign(4, 0);
  if (cb[2] >= REGISTER_COUNT) return fail(out, EMU_SENSE_INVALID_FIELD);
  put_le32(out.data.data(), fw.target.regs[cb[2]]);
}

// The block holds the index in byte 2 and the value in bytes 3 to 6. A bad index is reported
// twice, as 0x81 in the reply and as sense, and no register changes.
void cmd_write_reg(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  const bool ok = cb[2] < REGISTER_COUNT;
  simple_reply(out, ok);
  if (!ok) return fail(out, EMU_SENSE_INVALID_FIELD);
  fw.target.write_reg(cb[2], get_le32(cb + 3));
}

// The address is in bytes 2 to 5 and the byte count in bytes 6 and 7, so one command reads at most
// 65535 bytes.
void cmd_read_mem32(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  if (!read_bytes(fw.target, get_le32(cb + 2), get_le16(cb + 6), out.data)) {
    fail(out, EMU_SENSE_TARGET_FAILURE);
  }
}

// The memory writes take the payload of their data-out stage.
void cmd_write_mem(emu_firmware &fw, const uint8_t *cb, payload_t payload, emu_reply &out) {
  // Sub-commands 08 and 0D both arrive here, and only 0D stores bytewise. The amount written is
  // the payload's size; the length field in the block is not looked at again.
  if (!write_bytes(fw.target, get_le32(cb + 2), payload, cb[1] == 0x0D)) {
    fail(out, EMU_SENSE_TARGET_FAILURE);
  }
}

void cmd_run(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  fw.target.run();
  simple_reply(out, true);
}

void cmd_step(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  fw.target.step();
  simple_reply(out, true);
}

void cmd_enter_debug(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &) {
  fw.mode = EMU_MODE_DEBUG;
}

void cmd_exit_debug(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &) {
  // Only debug mode is left this way; in DFU mode the command changes nothing.
  if (fw.mode == EMU_MODE_DEBUG) fw.mode = EMU_MODE_MASS;
}

void cmd_core_id(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  append_le32(out.data, fw.target.config.dp_id);
}

// Address in bytes 2 to 5, value in bytes 6 to 9. A failed store shows both in the reply code and
// in the sense.
void cmd_write_debug32(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  const bool ok = fw.target.write32(get_le32(cb + 2), get_le32(cb + 6));
  simple_reply(out, ok);
  if (!ok) fail(out, EMU_SENSE_TARGET_FAILURE);
}

// Bytes 0-3 a status word (0x80 or 0x81 in byte 0), bytes 4-7 the value.
void cmd_read_debug32(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  uint32_t value = 0;
  const bool ok = fw.target.read32(get_le32(cb + 2), &value);
  out.data.assign(8, 0);
  out.data[0] = ok ? REPLY_OK : REPLY_FALSE;
  put_le32(out.data.data() + 4, value);
  if (!ok) fail(out, EMU_SENSE_TARGET_FAILURE);
}

// The reset line: byte 2 = 1 asserts it, 0 releases it; releasing an asserted line resets
// the target.
void cmd_jtag_reset(emu_firmware &fw, const uint8_t *cb, payload_t, emu_reply &out) {
  if (cb[2] != 0) {
    // Asserting only sets the flag, so repeated asserts followed by one release give a single
    // reset, and a release with no assert before it gives none.
    fw.reset_line_asserted = true;
  } else if (fw.reset_line_asserted) {
    fw.reset_line_asserted = false;
    fw.target.adapter_reset();
  }
  out.data = {REPLY_OK, 0, 0};
}

void cmd_exit_dfu(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &) {
  if (fw.mode == EMU_MODE_DFU) fw.mode = EMU_MODE_MASS;
  // Set in whatever mode the command arrives, so the version reply switches its ids even if the
  // adapter was not in DFU mode.
  fw.dfu_exit_seen = true;
}

void cmd_version(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  const uint8_t *v = fw.dfu_exit_seen ? fw.version_after_dfu : fw.version;
  out.data.assign(v, v + 6);
}

void cmd_mode(emu_firmware &fw, const uint8_t *, payload_t, emu_reply &out) {
  out.data = {static_cast<uint8_t>(fw.mode), 0};
  if (fw.mode_unreadable) {
    // Zero is also the value of EMU_MODE_DFU, so the failure and its sense are what tell this
    // reply from a real DFU mode.
    out.data = {0, 0};
    fail(out, EMU_SENSE_NOT_READY);
  }
}

// A sub of -1 accepts any second byte. The search takes the first row that fits, so such a row
// placed before others with the same op would hide them. The third column is true for the two
// commands that take a data-out payload.
constexpr auto COMMANDS = std::to_array<emu_command>({
    {OP_VERSION, -1, false, cmd_version},       {OP_MODE, -1, false, cmd_mode},
    {OP_DFU, 0x07, false, cmd_exit_dfu},        {OP_DEBUG, 0x01, false, cmd_status},
    {OP_DEBUG, 0x02, false, cmd_force_debug},   {OP_DEBUG, 0x03, false, cmd_reset},
    {OP_DEBUG, 0x04, false, cmd_read_all_regs}, {OP_DEBUG, 0x05, false, cmd_read_reg},
    {OP_DEBUG, 0x06, false, cmd_write_reg},     {OP_DEBUG, 0x07, false, cmd_read_mem32},
    {OP_DEBUG, 0x08, true, cmd_write_mem},      {OP_DEBUG, 0x09, false, cmd_run},
    {OP_DEBUG, 0x0A, false, cmd_step},          {OP_DEBUG, 0x0D, true, cmd_write_mem},
    {OP_DEBUG, 0x20, false, cmd_enter_debug},   {OP_DEBUG, 0x21, false, cmd_exit_debug},
    {OP_DEBUG, 0x22, false, cmd_core_id},       {OP_DEBUG, 0x35, false, cmd_write_debug32},
    {OP_DEBUG, 0x36, false, cmd_read_debug32},  {OP_DEBUG, 0x3C, false, cmd_jtag_reset},
});

// With the default versions 1, 13 and 7, byte 0 is 1 << 4 | 13 >> 2 = 0x13 and byte 1 is (13 & 3)
// << 6 | 7 = 0x47. The masks keep an oversized version number out of its neighbour's bits.
void version_bytes(uint8_t *out, const emu_scenario &s, uint16_t vid, uint16_t pid) {
  out[0] = static_cast<uint8_t>((s.adapter_version & 0x0F) << 4 | ((s.jtag_version >> 2) & 0x0F));
  out[1] = static_cast<uint8_t>((s.jtag_version & 3) << 6 | (s.swim_version & 0x3F));
  out[2] = static_cast<uint8_t>(vid);
  out[3] = static_cast<uint8_t>(vid >> 8);
  out[4] = static_cast<uint8_t>(pid);
  out[5] = static_cast<uint8_t>(pid >> 8);
}

}  // namespace

// The result points into the constant table, so it stays valid and must not be freed; null means
// that no row matches the block.
const emu_command *firmware_find_command(const uint8_t *cb) {
  for (const emu_command &entry : COMMANDS) {
    if (entry.op == cb[0] && (entry.sub < 0 || entry.sub == cb[1])) return &entry;
  }
  return nullptr;
}

// Bytes 00 04 at offset 6 give 0x0400, a payload of 1024 bytes.
uint32_t firmware_payload_length(const uint8_t *cb) { return get_le16(cb + 6); }

bool firmware_init(emu_firmware &fw, const emu_scenario &scenario) {
  // Starts from a fresh state, so nothing such as a seen DFU exit or an asserted reset line
  // carries over from earlier use.
  fw = emu_firmware();
  version_bytes(fw.version, scenario, scenario.version_vid, scenario.version_pid);
  version_bytes(fw.version_after_dfu, scenario, scenario.version_vid_after_dfu,
                scenario.version_pid_after_dfu);
  fw.mode_unreadable = scenario.mode_unreadable;
  fw.target = emu_target(scenario.target);
  for (const auto &[addr, value] : scenario.memory) {
    uint8_t bytes[4];
    put_le32(bytes, value);
    // A word that load() refuses is entered directly into the target's memory map under its
    // address, so a preset does not make the start fail.
    if (!fw.target.load(addr, bytes, sizeof bytes)) fw.target.memory[addr] = value;
  }
  bool loaded = true;
  for (const emu_load &load : scenario.loads) {
    if (!fw.target.load(load.address, load.data.data(), load.data.size())) {
      ELOG("%zu bytes at 0x%08x do not fit into one memory of the target\n", load.data.size(),
           load.address);
      // The loop goes on after a failure, so each load that does not fit is logged before false is
      // returned.
      loaded = false;
    }
  }
  // Power-on follows the presets and loads, so it finds the memory filled. The halted flag is set
  // after it, which leaves the scenario's choice as the final one.
  fw.target.power_on();
  fw.target.halted = scenario.target_halted;
  fw.mode = scenario.start_mode;
  return loaded;
}
