// SPDX-License-Identifier: MIT
#include "gdb_server.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "logging.h"

// Serves the GDB remote protocol for one core, reaching the target through the function table in
// ops. Bytes fed in go through the decoder to on_event, and a whole packet goes to dispatch, whose
// handler fills a reply that is kept in last_reply for a resend and appended to the output. A
// continue is not answered at once: it sets running, and gdb_server_poll later reports the halt,
// or carries out a semihosting call and resumes. gdb_server_init must come first, and
// gdb_server_connect resets the state of each session. gdb_server_background serves semihosting
// calls without a client.
CORVEK_LOG_TAG("gdb_server.cpp");

namespace {

// Error replies: the protocol leaves the numbers to the server.
constexpr std::string_view ERR_MALFORMED = "E01";  // the packet does not parse
constexpr std::string_view ERR_REFUSED = "E02";    // parses, but not for this address or size
constexpr std::string_view ERR_TARGET = "E03";     // the target access failed
constexpr std::string_view ERR_NO_ROOM = "E04";    // no breakpoint slot left
constexpr std::string_view OK = "OK";

// The largest memory read one reply carries: two hex digits a byte.
constexpr uint32_t MAX_MEM_READ = RSP_PACKET_SIZE / 2;

// BKPT #0 as stored in little-endian memory.
constexpr std::array<uint8_t, 2> BKPT_INSN = {0x00, 0xBE};

// The core appears as a single thread; the fixed "QC1" and "m1" replies must name the same number.
constexpr uint32_t THREAD_ID = 1;

// What a handler hands back. With send set, dispatch frames the payload as one packet; with send
// cleared, the payload is either already framed or empty, and goes out as it stands.
struct reply {
  std::string payload;
  bool send = true;
};

using handler = void (*)(gdb_server &s, std::string_view args, reply &r);

void set(reply &r, std::string_view payload) { r.payload = std::string(payload); }

// ---------------------------------------------------------------------------------------------
// Argument parsing

// Splits text at the first `sep`; false when there is none.
bool split(std::string_view text, char sep, std::string_view *head, std::string_view *tail) {
  // Only the first separator counts, so the binary data behind the ':' of an X or vFlashWrite
  // packet may contain that byte itself.
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  *head = text.substr(0, at);
  *tail = text.substr(at + 1);
  return true;
}

// "addr,len" with both in hex, and the range inside the 32-bit address space.
bool parse_range(std::string_view text, uint32_t *addr, uint32_t *len) {
  std::string_view a;
  std::string_view l;
  if (!split(text, ',', &a, &l)) return false;
  if (rsp_parse_u32(a, addr) != 0 || rsp_parse_u32(l, len) != 0) return false;
  // The sum is taken in 64 bits: "fffffffc,4" ends exactly at 4 GiB and passes, "fffffffc,5" is
  // refused.
  return static_cast<uint64_t>(*addr) + *len <= 0x100000000ULL;
}

// Compares the distance from the region's start with its length, because start + length would wrap
// to 0 for a region that ends at the top of the 32-bit space. The first match wins, and the result
// points into s.regions.
const gdb_region *region_at(const gdb_server &s, uint32_t addr) {
  for (size_t i = 0; i < s.region_count; ++i) {
    const gdb_region &r = s.regions[i];
    if (addr >= r.start && addr - r.start < r.length) return &r;
  }
  return nullptr;
}

// True only when the whole range lies in the one region that holds addr; a range that runs on into
// a neighbour of the same kind fails. The subtraction cannot wrap, since region_at has already
// placed addr inside the region.
bool in_kind(const gdb_server &s, uint32_t addr, uint32_t len, gdb_region_kind kind) {
  const gdb_region *r = region_at(s, addr);
  return r != nullptr && r->kind == kind && len <= r->length - (addr - r->start);
}

// Every byte of the range in one region or another of the map, which adjacent regions may
// share (the sectors of one flash, flash and the memory behind it).
bool mapped(const gdb_server &s, uint32_t addr, uint32_t len) {
  uint64_t at = addr;
  const uint64_t end = uint64_t{addr} + len;
  while (at < end) {
    const gdb_region *r = region_at(s, static_cast<uint32_t>(at));
    if (r == nullptr) return false;
    // Jumps to the end of the region instead of going byte by byte: with regions of 0x4000 bytes
    // at 0x08000000 and 0x08004000, a read of 0x20 bytes at 0x08003FF0 takes two turns. In 64
    // bits, a region that ends at 4 GiB finishes the loop instead of wrapping back to 0.
    at = uint64_t{r->start} + r->length;
  }
  return true;
}

// Why a flash range cannot be taken, with *where the address at fault; nullptr when every
// byte lies in flash, which may run over several regions of different erase units (the
// sectors of one flash), and, for an erase, both ends lie on boundaries of erase units.
const char *flash_range_fault(const gdb_server &s, uint32_t addr, uint32_t len, bool whole_units,
                              uint64_t *where) {
  uint64_t at = addr;
  const uint64_t end = uint64_t{addr} + len;
  while (at < end) {
    const gdb_region *r = region_at(s, static_cast<uint32_t>(at));
    *where = at;
    if (r == nullptr || r->kind != GDB_REGION_FLASH) return "lies outside the flash";
    const uint64_t region_end = uint64_t{r->start} + r->length;
    if (whole_units && r->block_size != 0) {
      // Only the first region needs this check, as later ones are entered at their own start. With
      // units of 0x800 bytes from 0x08000000, an erase at 0x08000400 fails here and *where is that
      // address.
      if (at == addr && (at - r->start) % r->block_size != 0) {
        return "is inside an erase unit, not at its start";
      }
      *where = end;
      // Applies only in the region where the range ends. With the same 0x800 units, 0xC00 bytes
      // from 0x08000000 end at 0x08000C00, halfway through the second unit, and are refused.
      if (end <= region_end && (end - r->start) % r->block_size != 0) {
        return "is inside an erase unit, not at its end";
      }
    }
    at = region_end;
  }
  return nullptr;
}

// Tests for overlap, not containment: a range that reaches flash with a single byte already
// counts. An empty range touches nothing.
bool touches_flash(const gdb_server &s, uint32_t addr, uint32_t len) {
  for (size_t i = 0; i < s.region_count; ++i) {
    const gdb_region &r = s.regions[i];
    if (r.kind != GDB_REGION_FLASH || len == 0) continue;
    const uint64_t end = static_cast<uint64_t>(addr) + len;
    if (addr < static_cast<uint64_t>(r.start) + r.length && end > r.start) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Stop replies

// The stop reply's name for a watchpoint hit, "watch:ADDR;" and the like.
void append_watch(std::string &payload, const gdb_stop_state &state) {
  const char *name = nullptr;
  if (state.watch == GDB_WATCH_WRITE) name = "watch";
  if (state.watch == GDB_WATCH_READ) name = "rwatch";
  if (state.watch == GDB_WATCH_ACCESS) name = "awatch";
  // A halt without a watchpoint adds nothing to the reply.
  if (name == nullptr) return;
  char text[32];
  snprintf(text, sizeof text, "%s:%x;", name, state.watch_addr);
  payload += text;
}

void stop_reply(gdb_server &s, const gdb_stop_state &state, reply &r);

// For stops that carry a signal and no watchpoint; the other fields of the state keep their
// defaults.
void stop_reply(gdb_server &s, int32_t signal, reply &r) {
  gdb_stop_state state{true, signal};
  stop_reply(s, state, r);
}

void stop_reply(gdb_server &s, const gdb_stop_state &state, reply &r) {
  const int32_t signal = state.signal;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  char head[32];
  // Without the registers the reply falls back to the short S form, so the client still learns of
  // the stop.
  if (s.ops->read_regs(s.target, regs) != 0) {
    snprintf(head, sizeof head, "S%02x", static_cast<unsigned>(signal & 0xFF));
    set(r, head);
    return;
  }
  snprintf(head, sizeof head, "T%02x", static_cast<unsigned>(signal & 0xFF));
  r.payload = head;
  append_watch(r.payload, state);
  snprintf(head, sizeof head, "thread:%x;", THREAD_ID);
  r.payload += head;
  // Every register goes with the stop, read anyway: the client then needs no 'g' after it.
  for (uint32_t reg = 0; reg < GDB_REG_COUNT; ++reg) {
    // The register number is plain hex, the value in the target's byte order: register 15 holding
    // 0x08000100 goes out as "0f:00010008;".
    snprintf(head, sizeof head, "%02x:", reg);
    r.payload += head;
    rsp_append_le32(r.payload, regs[reg]);
    r.payload += ';';
  }
}

// Waits a little for a step or a halt to show; the core stops within a few polls.
bool wait_halted(gdb_server &s, gdb_stop_state *state) {
  constexpr int POLLS = 50;
  // The bound keeps a core that does not stop from blocking the server. A failed poll also gives
  // false, and do_step treats both as still running.
  for (int i = 0; i < POLLS; ++i) {
    if (s.ops->poll(s.target, state) != 0) return false;
    if (state->halted) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Registers and memory

void cmd_stop_reason(gdb_server &s, std::string_view, reply &r) { stop_reply(s, GDB_SIGTRAP, r); }

void cmd_read_regs(gdb_server &s, std::string_view, reply &r) {
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  if (s.ops->read_regs(s.target, regs) != 0) return set(r, ERR_TARGET);
  for (uint32_t value : regs) rsp_append_le32(r.payload, value);
}

void cmd_write_regs(gdb_server &s, std::string_view args, reply &r) {
  if (args.size() != GDB_REG_COUNT * 8) return set(r, ERR_MALFORMED);
  // All values are parsed before the first one is written, so a malformed packet changes no
  // register. A target write that fails midway leaves the earlier registers changed.
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  for (uint32_t i = 0; i < GDB_REG_COUNT; ++i) {
    if (rsp_parse_le32(args.substr(i * 8, 8), &regs[i]) != 0) return set(r, ERR_MALFORMED);
  }
  for (uint32_t i = 0; i < GDB_REG_COUNT; ++i) {
    if (s.ops->write_reg(s.target, i, regs[i]) != 0) return set(r, ERR_TARGET);
  }
  set(r, OK);
}

void cmd_read_reg(gdb_server &s, std::string_view args, reply &r) {
  uint32_t index = 0;
  if (rsp_parse_u32(args, &index) != 0) return set(r, ERR_MALFORMED);
  if (index >= GDB_REG_COUNT) return set(r, ERR_REFUSED);
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  if (s.ops->read_regs(s.target, regs) != 0) return set(r, ERR_TARGET);
  rsp_append_le32(r.payload, regs[index]);
}

void cmd_write_reg(gdb_server &s, std::string_view args, reply &r) {
  std::string_view n;
  std::string_view v;
  uint32_t index = 0;
  uint32_t value = 0;
  // The index is plain hex but the value is in the target's byte order: "f=00010008" sets the PC
  // to 0x08000100.
  if (!split(args, '=', &n, &v) || rsp_parse_u32(n, &index) != 0 ||
      rsp_parse_le32(v, &value) != 0) {
    return set(r, ERR_MALFORMED);
  }
  if (index >= GDB_REG_COUNT) return set(r, ERR_REFUSED);
  set(r, s.ops->write_reg(s.target, index, value) == 0 ? OK : ERR_TARGET);
}

void cmd_read_mem(gdb_server &s, std::string_view args, reply &r) {
  uint32_t addr = 0;
  uint32_t len = 0;
  if (!parse_range(args, &addr, &len)) return set(r, ERR_MALFORMED);
  len = std::min(len, MAX_MEM_READ);  // a shorter reply is allowed
  // Nothing answers outside the memory map on the chip: a read there is an error, not the
  // zeros or bus-fault words that the adapter would pass on.
  if (len > 0 && s.region_count > 0 && !mapped(s, addr, len)) {
    DLOG("read of 0x%x bytes at 0x%08x refused: outside the memory map\n", len, addr);
    return set(r, ERR_REFUSED);
  }
  std::vector<uint8_t> data(len);
  if (len > 0 && s.ops->read_mem(s.target, addr, data) != 0) return set(r, ERR_TARGET);
  rsp_append_hex(r.payload, data.data(), data.size());
}

void write_mem(gdb_server &s, uint32_t addr, std::span<const uint8_t> data, reply &r) {
  // Must come before the flash check and the target call: an empty write succeeds at any address
  // and never reaches the target.
  if (data.empty()) return set(r, OK);
  // Flash takes only whole loads through the flash packets.
  if (touches_flash(s, addr, static_cast<uint32_t>(data.size()))) return set(r, ERR_REFUSED);
  set(r, s.ops->write_mem(s.target, addr, data) == 0 ? OK : ERR_TARGET);
}

void cmd_write_mem_hex(gdb_server &s, std::string_view args, reply &r) {
  std::string_view range;
  std::string_view hex;
  uint32_t addr = 0;
  uint32_t len = 0;
  // The digits must be exactly twice the stated length, compared in 64 bits so that a large length
  // cannot wrap. This also bounds the buffer below by the size of the packet itself.
  if (!split(args, ':', &range, &hex) || !parse_range(range, &addr, &len) ||
      hex.size() != static_cast<uint64_t>(len) * 2) {
    return set(r, ERR_MALFORMED);
  }
  std::vector<uint8_t> data(len);
  if (rsp_parse_hex_bytes(hex, data.data()) != 0) return set(r, ERR_MALFORMED);
  write_mem(s, addr, data, r);
}

void cmd_write_mem_binary(gdb_server &s, std::string_view args, reply &r) {
  std::string_view range;
  std::string_view bytes;
  uint32_t addr = 0;
  uint32_t len = 0;
  // The data is compared with the length as it stands, so the escapes of the binary form must be
  // undone before the packet gets here.
  if (!split(args, ':', &range, &bytes) || !parse_range(range, &addr, &len) ||
      bytes.size() != len) {
    return set(r, ERR_MALFORMED);
  }
  write_mem(s, addr, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, r);
}

// ---------------------------------------------------------------------------------------------
// Semihosting

// Target memory for semihosting: only what the memory map holds, in pieces a packet carries.
int32_t semihost_read(void *ctx, uint32_t addr, std::span<uint8_t> out) {
  auto &s = *static_cast<gdb_server *>(ctx);
  if (out.empty()) return 0;
  if (s.region_count > 0 && !mapped(s, addr, static_cast<uint32_t>(out.size()))) return -1;
  return s.ops->read_mem(s.target, addr, out);
}

// Applies the same rule as a client's memory write, that flash is refused, and also requires the
// range to be mapped. Without a memory map neither check applies.
int32_t semihost_write(void *ctx, uint32_t addr, std::span<const uint8_t> data) {
  auto &s = *static_cast<gdb_server *>(ctx);
  if (data.empty()) return 0;
  const auto len = static_cast<uint32_t>(data.size());
  if (s.region_count > 0 && (!mapped(s, addr, len) || touches_flash(s, addr, len))) return -1;
  return s.ops->write_mem(s.target, addr, data);
}

bool semihost_valid(void *ctx, uint32_t addr, uint32_t len) {
  const auto &s = *static_cast<const gdb_server *>(ctx);
  return s.region_count == 0 || mapped(s, addr, len);
}

// Console text as O packets, a bounded piece each.
void console_packets(std::string_view text, std::string &out) {
  // A full piece becomes 'O' and 2048 hex digits, before framing.
  constexpr size_t PIECE = 1024;
  for (size_t at = 0; at < text.size(); at += PIECE) {
    const std::string_view piece = text.substr(at, PIECE);
    std::string packet = "O";
    rsp_append_hex(packet, reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
    rsp_frame(packet, out);
  }
}

// With a client, the text joins its output stream as O packets. The background route passes
// nullptr and the text goes to stdout, flushed at once so that a prompt without a newline shows.
void console(gdb_server &s, std::string_view text, std::string *out) {
  if (text.empty()) return;
  if (out != nullptr) return console_packets(text, *out);
  (void)s;
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Covers hardware and software breakpoints alike, since both are kept in the same table.
bool is_server_breakpoint(const gdb_server &s, uint32_t pc) {
  for (size_t i = 0; i < s.breakpoint_count; ++i) {
    if (s.breakpoints[i].addr == pc) return true;
  }
  return false;
}

// How a halt was dealt with. SH_NONE: not a call, or one that ends in an ordinary stop.
// SH_RESUMED: the call is done and the core runs again. SH_DONE: the result is set and the core
// stays halted. SH_WAITING: the call has to be tried again later. SH_EXITED: the program ended and
// *exit_code is set.
enum semihost_step : uint8_t { SH_NONE, SH_RESUMED, SH_DONE, SH_WAITING, SH_EXITED };

// Carries out the call and sets r0 and the PC after the BKPT; `resume` runs the core then.
semihost_step finish_semihost(gdb_server &s, bool resume, std::string *out, int32_t *exit_code) {
  const semihost_memory mem{&s, semihost_read, semihost_write, semihost_valid};
  // The number, argument and address of the call come from s rather than from the core, so that a
  // waiting call can be repeated on later polls without reading the registers again.
  semihost_result r = semihost_call(s.semihost, mem, s.semihost_op, s.semihost_arg);
  // Sent before the outcome is looked at, so that text from a call that waits, stops or exits is
  // not lost.
  console(s, r.console, out);
  s.semihost_waiting = r.outcome == SEMIHOST_WAIT;
  switch (r.outcome) {
    case SEMIHOST_WAIT: return SH_WAITING;
    case SEMIHOST_EXIT: *exit_code = r.exit_code; return SH_EXITED;
    // Neither r0 nor the PC is changed here, so the client sees the core stopped on the BKPT
    // itself.
    case SEMIHOST_STOP: return SH_NONE;
    case SEMIHOST_DONE: break;
  }
  // The PC still points at the two-byte BKPT; without the step past it, the resumed core would run
  // into the same call again. Both writes must succeed before the core may run.
  if (s.ops->write_reg(s.target, 0, r.r0) != 0 ||
      s.ops->write_reg(s.target, GDB_REG_PC, s.semihost_pc + 2) != 0) {
    ELOG("semihosting: cannot set the result of call 0x%x\n", s.semihost_op);
    return SH_NONE;
  }
  if (!resume) return SH_DONE;
  if (s.ops->run(s.target) != 0) {
    ELOG("semihosting: cannot resume the core\n");
    return SH_NONE;
  }
  return SH_RESUMED;
}

// A halt on BKPT 0xAB in Thumb state (not one of the server's own breakpoints) is a call.
semihost_step try_semihost(gdb_server &s, const gdb_stop_state &state, bool resume,
                           std::string *out, int32_t *exit_code) {
  // The checks go from cheap to costly: a halt for another reason than a breakpoint is turned away
  // before any register or memory is read.
  if (s.semihost == nullptr || !state.breakpoint) return SH_NONE;
  std::array<uint32_t, GDB_REG_COUNT> regs{};
  std::array<uint8_t, 2> insn{};
  if (s.ops->read_regs(s.target, regs) != 0) return SH_NONE;
  const uint32_t pc = regs[GDB_REG_PC];
  constexpr uint32_t XPSR_T = 1u << 24;
  // Index 16 is xPSR in the numbering of gdb_target_xml. A halt at one of the server's own
  // breakpoints belongs to the client, so it is reported even if the program has a call at that
  // address.
  if ((regs[16] & XPSR_T) == 0 || is_server_breakpoint(s, pc)) return SH_NONE;
  // The half-word is put together in little-endian order: the bytes AB BE give 0xBEAB.
  if (s.ops->read_mem(s.target, pc, insn) != 0 || (insn[0] | insn[1] << 8) != SEMIHOST_BKPT) {
    return SH_NONE;
  }
  // Kept in s because finish_semihost may need them again on a later poll, if the call has to
  // wait.
  s.semihost_op = regs[0];
  s.semihost_arg = regs[1];
  s.semihost_pc = pc;
  return finish_semihost(s, resume, out, exit_code);
}

void exit_reply(int32_t code, reply &r) {
  char text[8];
  // The packet carries only the low byte of the code: 256 goes out as "W00" and -1 as "Wff".
  snprintf(text, sizeof text, "W%02x", static_cast<unsigned>(code) & 0xFF);
  set(r, text);
}

// ---------------------------------------------------------------------------------------------
// Run control

bool set_pc(gdb_server &s, std::string_view addr_text, reply &r) {
  // No address means going on from where the core stands. When false is returned the error reply
  // is already in r, so the callers just leave out the run.
  if (addr_text.empty()) return true;
  uint32_t pc = 0;
  if (rsp_parse_u32(addr_text, &pc) != 0) {
    set(r, ERR_MALFORMED);
    return false;
  }
  if (s.ops->write_reg(s.target, GDB_REG_PC, pc) != 0) {
    set(r, ERR_TARGET);
    return false;
  }
  return true;
}

void do_continue(gdb_server &s, reply &r) {
  if (s.ops->run(s.target) != 0) return set(r, ERR_TARGET);
  s.running = true;
  // An earlier interrupt must not lend its signal to the next halt; a value other than 0 would
  // also keep that halt from being taken as a semihosting call.
  s.stop_signal = 0;
  r.send = false;  // the stop reply comes when the target halts
}

// Unlike a continue, a step is normally answered in the same call, with wait_halted looking for
// its end. Only when the halt does not show in time does the answer come from gdb_server_poll.
void do_step(gdb_server &s, reply &r) {
  if (s.ops->step(s.target) != 0) return set(r, ERR_TARGET);
  gdb_stop_state state{};
  if (!wait_halted(s, &state)) {
    // Still running: it stops like after a continue, reported by the poll.
    s.running = true;
    s.stop_signal = 0;
    r.send = false;
    return;
  }
  // A step onto a semihosting call carries it out, and ends after the BKPT.
  std::string console_out;
  int32_t code = 0;
  // Passing false for resume keeps the core halted once the call is done, which is what makes this
  // a step.
  switch (try_semihost(s, state, false, &console_out, &code)) {
    case SH_WAITING:
      s.running = true;
      s.stop_signal = 0;
      r.send = false;
      r.payload = console_out;
      return;
    case SH_EXITED: exit_reply(code, r); break;
    // The PC has moved past the BKPT by now, so a plain trap is reported in place of the state
    // that the poll returned for the breakpoint.
    case SH_DONE: state = {true, GDB_SIGTRAP}; [[fallthrough]];
    default: stop_reply(s, state, r);
  }
  // Console packets have to reach the client before the stop reply, which ends the step for it.
  // The reply is therefore framed here behind them, and the result is marked as already framed.
  if (!console_out.empty()) {
    rsp_frame(r.payload, console_out);
    r.payload = console_out;
    r.send = false;
  }
}

void cmd_continue(gdb_server &s, std::string_view args, reply &r) {
  if (set_pc(s, args, r)) do_continue(s, r);
}

void cmd_step(gdb_server &s, std::string_view args, reply &r) {
  if (set_pc(s, args, r)) do_step(s, r);
}

// Cs;addr and Ss;addr: the signal means nothing to a bare core.
std::string_view after_signal(std::string_view args) {
  // "05;8000100" gives "8000100"; "05" alone gives an empty text, which set_pc takes as no
  // address.
  const size_t at = args.find(';');
  return at == std::string_view::npos ? std::string_view{} : args.substr(at + 1);
}

void cmd_continue_signal(gdb_server &s, std::string_view args, reply &r) {
  if (set_pc(s, after_signal(args), r)) do_continue(s, r);
}

void cmd_step_signal(gdb_server &s, std::string_view args, reply &r) {
  if (set_pc(s, after_signal(args), r)) do_step(s, r);
}

void cmd_vcont_query(gdb_server &, std::string_view, reply &r) { set(r, "vCont;c;C;s;S;t"); }

// vCont;ACTION[:THREAD][;ACTION...]: one thread, so the first action decides.
void cmd_vcont(gdb_server &s, std::string_view args, reply &r) {
  // The arguments still begin with the ';' behind "vCont", so the action letter is at index 1. For
  // ";s:1;c" that is 's', and the rest is not looked at.
  if (args.empty() || args.front() != ';' || args.size() < 2) return set(r, ERR_MALFORMED);
  switch (args[1]) {
    case 'c':
    case 'C': return do_continue(s, r);
    case 's':
    case 'S': return do_step(s, r);
    case 't':
      // The halt is answered right here as an interrupt, so neither running nor stop_signal is
      // involved.
      if (s.ops->halt(s.target) != 0) return set(r, ERR_TARGET);
      return stop_reply(s, GDB_SIGINT, r);
    default: return set(r, ERR_MALFORMED);
  }
}

void cmd_detach(gdb_server &s, std::string_view, reply &r) {
  // Must come before the run: a BKPT left in RAM would halt the core with no client there to
  // handle it.
  gdb_server_disconnect(&s);
  set(r, s.ops->run(s.target) == 0 ? OK : ERR_TARGET);
  s.closed = true;
}

void cmd_kill(gdb_server &s, std::string_view, reply &r) {
  // The protocol has no reply to 'k', whereas vKill below expects an OK.
  r.send = false;
  s.closed = true;
}

void cmd_vkill(gdb_server &s, std::string_view, reply &r) {
  set(r, OK);
  s.closed = true;
}

// ---------------------------------------------------------------------------------------------
// Breakpoints and watchpoints

gdb_breakpoint *find_breakpoint(gdb_server &s, uint32_t addr) {
  for (size_t i = 0; i < s.breakpoint_count; ++i) {
    if (s.breakpoints[i].addr == addr) return &s.breakpoints[i];
  }
  return nullptr;
}

// Patches BKPT into RAM; false when the memory did not take it.
bool insert_software(gdb_server &s, gdb_breakpoint &bp) {
  std::array<uint8_t, 2> check{};
  // The original bytes must be saved before the patch goes in, as remove_breakpoint restores the
  // code from them.
  if (s.ops->read_mem(s.target, bp.addr, bp.saved) != 0) return false;
  if (s.ops->write_mem(s.target, bp.addr, BKPT_INSN) != 0) return false;
  // Reading back catches memory that accepts a write without keeping it. The old bytes are then
  // put back, and insert_breakpoint turns to a hardware comparator.
  if (s.ops->read_mem(s.target, bp.addr, check) != 0 || check != BKPT_INSN) {
    (void)s.ops->write_mem(s.target, bp.addr, bp.saved);
    return false;
  }
  return true;
}

// Undoes an insert by the way it was made: it frees the comparator, or writes the saved bytes
// back. The table entry is left to the caller.
int32_t remove_breakpoint(gdb_server &s, const gdb_breakpoint &bp) {
  if (bp.hardware) return s.ops->hw_breakpoint(s.target, bp.addr, false);
  return s.ops->write_mem(s.target, bp.addr, bp.saved);
}

void insert_breakpoint(gdb_server &s, uint32_t addr, bool hardware_only, reply &r) {
  // A repeated insert must not patch again: it would save the BKPT as the original code, and the
  // removal would then write the BKPT back.
  if (find_breakpoint(s, addr) != nullptr) return set(r, OK);
  if (s.breakpoint_count == s.breakpoints.size()) return set(r, ERR_NO_ROOM);
  // Starts out as a hardware breakpoint, and only a successful patch changes that. An odd address,
  // or one whose two bytes are not both in a single RAM region, goes straight to the breakpoint
  // unit.
  gdb_breakpoint bp{addr, true, {}};
  const bool in_ram = addr % 2 == 0 && in_kind(s, addr, 2, GDB_REGION_RAM);
  if (!hardware_only && in_ram && insert_software(s, bp)) {
    bp.hardware = false;
  } else if (s.ops->hw_breakpoint(s.target, addr, true) != 0) {
    return set(r, ERR_NO_ROOM);
  }
  s.breakpoints[s.breakpoint_count++] = bp;
  set(r, OK);
}

void drop_breakpoint(gdb_server &s, uint32_t addr, reply &r) {
  gdb_breakpoint *bp = find_breakpoint(s, addr);
  if (bp == nullptr) return set(r, OK);  // nothing there: already out
  // The target is dealt with first, while *bp still holds the entry. The last entry then fills the
  // gap, even if the removal failed, so the table has no holes and its order is not kept.
  const int32_t status = remove_breakpoint(s, *bp);
  *bp = s.breakpoints[--s.breakpoint_count];
  set(r, status == 0 ? OK : ERR_TARGET);
}

void watchpoint_packet(gdb_server &s, const gdb_watchpoint &w, bool insert, reply &r) {
  // Kind, address and length together identify a watchpoint: a read and a write watchpoint on the
  // same word are two entries, inserted and removed separately.
  const auto same = [&](const gdb_watchpoint &o) {
    return o.kind == w.kind && o.addr == w.addr && o.len == w.len;
  };
  const auto used = std::span(s.watchpoints).first(s.watchpoint_count);
  const auto it = std::find_if(used.begin(), used.end(), same);
  if (insert) {
    if (it != used.end()) return set(r, OK);
    // The room in the table is checked before the target is asked, so that no comparator is taken
    // that the server could not record and later release.
    if (s.watchpoint_count == s.watchpoints.size() ||
        s.ops->watchpoint(s.target, w.kind, w.addr, w.len, true) != 0) {
      return set(r, ERR_NO_ROOM);
    }
    s.watchpoints[s.watchpoint_count++] = w;
    return set(r, OK);
  }
  if (it == used.end()) return set(r, OK);  // nothing there: already out
  const int32_t status = s.ops->watchpoint(s.target, w.kind, w.addr, w.len, false);
  *it = s.watchpoints[--s.watchpoint_count];
  set(r, status == 0 ? OK : ERR_TARGET);
}

// Z and z: TYPE,ADDR,KIND.
void breakpoint_packet(gdb_server &s, std::string_view args, bool insert, reply &r) {
  std::string_view type;
  std::string_view rest;
  std::string_view addr_text;
  std::string_view kind_text;
  uint32_t addr = 0;
  uint32_t kind = 0;
  if (!split(args, ',', &type, &rest) || !split(rest, ',', &addr_text, &kind_text)) {
    return set(r, ERR_MALFORMED);
  }
  // Conditions and commands after ';' are for the client's own evaluation: ignored.
  kind_text = kind_text.substr(0, kind_text.find(';'));
  // A type of more than one character is malformed, while an unknown single character falls
  // through to the empty reply below.
  if (type.size() != 1 || rsp_parse_u32(addr_text, &addr) != 0 ||
      rsp_parse_u32(kind_text, &kind) != 0) {
    return set(r, ERR_MALFORMED);
  }
  switch (type[0]) {
    case '0':
    case '1':
      if (!insert) return drop_breakpoint(s, addr, r);
      return insert_breakpoint(s, addr, type[0] == '1', r);
    case '2':
    case '3':
    case '4': {
      if (s.ops->watchpoint == nullptr) return;  // empty reply: not supported
      // The types '2', '3' and '4' are cast directly, so gdb_watch_kind has to keep these values.
      // For a watchpoint the third field is the length in bytes.
      const auto watch = static_cast<gdb_watch_kind>(type[0] - '0');
      return watchpoint_packet(s, {watch, addr, kind}, insert, r);
    }
    default: return;  // an unknown type: not supported
  }
}

void cmd_insert(gdb_server &s, std::string_view args, reply &r) {
  breakpoint_packet(s, args, true, r);
}
void cmd_remove(gdb_server &s, std::string_view args, reply &r) {
  breakpoint_packet(s, args, false, r);
}

// ---------------------------------------------------------------------------------------------
// Queries

void cmd_supported(gdb_server &, std::string_view, reply &r) {
  char text[160];
  // The client reads the packet size as hex, hence %zx.
  snprintf(text, sizeof text,
           "PacketSize=%zx;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+",
           RSP_PACKET_SIZE);
  set(r, text);
}

void cmd_no_ack(gdb_server &s, std::string_view, reply &r) {
  set(r, OK);
  s.no_ack = true;  // after this reply, which is still acknowledged
}

// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH over a document.
void serve_document(std::string_view doc, std::string_view args, reply &r) {
  uint32_t offset = 0;
  uint32_t len = 0;
  if (!parse_range(args, &offset, &len)) return set(r, ERR_MALFORMED);
  // At or past the end the reply is "l" without data, which closes the transfer; an empty document
  // gets the same.
  if (offset >= doc.size()) return set(r, "l");
  len = std::min<uint32_t>(len, RSP_PACKET_SIZE / 2);  // escapes can double a byte
  const std::string_view part = doc.substr(offset, len);
  // "m" means that more follows, "l" that this is the last piece. A document of 0x50 bytes read in
  // pieces of 0x40 gives "m" with 0x40 bytes, then "l" with 0x10.
  r.payload = offset + part.size() >= doc.size() ? "l" : "m";
  r.payload.append(part);
}

void cmd_xfer_features(gdb_server &, std::string_view args, reply &r) {
  std::string_view annex;
  std::string_view range;
  if (!split(args, ':', &annex, &range)) return set(r, ERR_MALFORMED);
  if (annex != "target.xml") return set(r, ERR_REFUSED);
  serve_document(gdb_target_xml(), range, r);
}

void cmd_xfer_memory_map(gdb_server &s, std::string_view args, reply &r) {
  std::string_view annex;
  std::string_view range;
  if (!split(args, ':', &annex, &range)) return set(r, ERR_MALFORMED);
  if (!annex.empty()) return set(r, ERR_REFUSED);
  // Built anew for each piece the client asks for. The pieces fit together only because the
  // regions stay the same between the requests.
  const std::string map = gdb_memory_map_xml({s.regions.data(), s.region_count});
  serve_document(map, range, r);
}

void cmd_attached(gdb_server &, std::string_view, reply &r) { set(r, "1"); }
void cmd_current_thread(gdb_server &, std::string_view, reply &r) { set(r, "QC1"); }
void cmd_first_thread(gdb_server &, std::string_view, reply &r) { set(r, "m1"); }
void cmd_next_thread(gdb_server &, std::string_view, reply &r) { set(r, "l"); }
void cmd_ok(gdb_server &, std::string_view, reply &r) { set(r, OK); }

// qRcmd,HEX: a monitor command; its text output goes as O packets before the reply.
void output(reply &r, std::string_view text) {
  std::string packet = "O";
  rsp_append_hex(packet, reinterpret_cast<const uint8_t *>(text.data()), text.size());
  // Anything already in the payload is lost, so this must run before the final reply is framed
  // behind it.
  r.payload.clear();
  rsp_frame(packet, r.payload);
}

constexpr std::string_view MONITOR_HELP =
    "Monitor commands:\n"
    "  reset       reset the chip and let the core run\n"
    "  reset halt  reset the chip and halt the core at its reset vector\n"
    "  halt        halt the core\n"
    "  help        show this list\n";

void cmd_monitor(gdb_server &s, std::string_view args, reply &r) {
  // Two hex digits make a character, so a command has at most 64 of them.
  if (args.size() % 2 != 0 || args.size() > 128) return set(r, ERR_MALFORMED);
  std::string text(args.size() / 2, '\0');
  if (rsp_parse_hex_bytes(args, reinterpret_cast<uint8_t *>(text.data())) != 0) {
    return set(r, ERR_MALFORMED);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  int32_t status = 0;
  std::string_view said;
  if (text == "reset") {
    status = s.ops->reset(s.target, false);
    said = "Target reset, core running\n";
  } else if (text == "reset halt") {
    status = s.ops->reset(s.target, true);
    said = "Target reset, core halted at the reset vector\n";
  } else if (text == "halt") {
    status = s.ops->halt(s.target);
    said = "Core halted\n";
  } else if (text == "help") {
    said = MONITOR_HELP;
  } else {
    // The message, then the empty reply: the client prints the message and fails the
    // command with its own "not supported" (an error number would read as a protocol error).
    std::string message = "Unknown monitor command '" + text.substr(0, 40) + "'.\n";
    for (char &c : message) {
      if (c < 0x20 && c != '\n') c = '?';  // control bytes do not reach the terminal
    }
    message += MONITOR_HELP;
    output(r, message);
    rsp_frame("", r.payload);
    r.send = false;
    return;
  }
  if (status != 0) return set(r, ERR_TARGET);
  // The O packet is framed here; the final OK follows it in the same write.
  output(r, said);
  rsp_frame(OK, r.payload);
  r.send = false;
}

// ---------------------------------------------------------------------------------------------
// Flash loading

// A flash packet that names a range the flash cannot take is refused, and the reason logged:
// the client shows only the error.
bool flash_range_ok(const gdb_server &s, const char *packet, uint32_t addr, uint32_t len,
                    bool whole_units) {
  uint64_t where = 0;
  const char *fault = flash_range_fault(s, addr, len, whole_units, &where);
  if (fault == nullptr) return true;
  ELOG("%s at 0x%08x of 0x%x bytes refused: 0x%08llx %s\n", packet, addr, len,
       static_cast<unsigned long long>(where), fault);
  return false;
}

// The range may span any number of erase units, of one region or several (sectors of
// different sizes, the banks of a flash); it must begin and end on their boundaries.
void cmd_flash_erase(gdb_server &s, std::string_view args, reply &r) {
  uint32_t addr = 0;
  uint32_t len = 0;
  if (!parse_range(args, &addr, &len)) return set(r, ERR_MALFORMED);
  // Needs its own test: flash_range_fault finds no fault in an empty range, as its loop never
  // runs.
  if (len == 0) {
    ELOG("vFlashErase at 0x%08x refused: it names no bytes\n", addr);
    return set(r, ERR_REFUSED);
  }
  if (!flash_range_ok(s, "vFlashErase", addr, len, true)) return set(r, ERR_REFUSED);
  if (s.ops->flash_erase(s.target, addr, len) != 0) {
    ELOG("vFlashErase at 0x%08x of 0x%x bytes failed: the target did not take it\n", addr, len);
    return set(r, ERR_TARGET);
  }
  set(r, OK);
}

void cmd_flash_write(gdb_server &s, std::string_view args, reply &r) {
  std::string_view addr_text;
  std::string_view bytes;
  uint32_t addr = 0;
  if (!split(args, ':', &addr_text, &bytes) || rsp_parse_u32(addr_text, &addr) != 0) {
    return set(r, ERR_MALFORMED);
  }
  if (bytes.empty()) return set(r, OK);
  // Has to precede the conversion below, which is exact only once the size is known to fit the
  // address space.
  if (uint64_t{addr} + bytes.size() > 0x100000000ULL) return set(r, ERR_MALFORMED);
  const auto len = static_cast<uint32_t>(bytes.size());
  if (!flash_range_ok(s, "vFlashWrite", addr, len, false)) return set(r, ERR_REFUSED);
  const std::span data{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
  if (s.ops->flash_write(s.target, addr, data) != 0) {
    ELOG("vFlashWrite at 0x%08x of 0x%x bytes failed: the target did not take it\n", addr, len);
    return set(r, ERR_TARGET);
  }
  set(r, OK);
}

// The target keeps the erase and write packets of a load until this point and programs them
// together, so a programming error can show here rather than at the packet that brought the data.
void cmd_flash_done(gdb_server &s, std::string_view, reply &r) {
  if (s.ops->flash_done(s.target) != 0) {
    ELOG("vFlashDone failed: the load did not program the flash (the reason is above)\n");
    return set(r, ERR_TARGET);
  }
  set(r, OK);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

struct command {
  std::string_view name;  // the packet's start
  bool exact;             // the whole packet, not a prefix
  handler run;
};

// Longer names before the shorter ones that begin them.
constexpr auto COMMANDS = std::to_array<command>({
    {"?", true, cmd_stop_reason},
    {"g", true, cmd_read_regs},
    {"G", false, cmd_write_regs},
    {"p", false, cmd_read_reg},
    {"P", false, cmd_write_reg},
    {"m", false, cmd_read_mem},
    {"M", false, cmd_write_mem_hex},
    {"X", false, cmd_write_mem_binary},
    {"c", false, cmd_continue},
    {"s", false, cmd_step},
    {"C", false, cmd_continue_signal},
    {"S", false, cmd_step_signal},
    {"Z", false, cmd_insert},
    {"z", false, cmd_remove},
    {"D", false, cmd_detach},
    {"k", true, cmd_kill},
    {"H", false, cmd_ok},
    {"T", false, cmd_ok},
    {"vCont?", true, cmd_vcont_query},
    {"vCont", false, cmd_vcont},
    {"vKill", false, cmd_vkill},
    {"vFlashErase:", false, cmd_flash_erase},
    {"vFlashWrite:", false, cmd_flash_write},
    {"vFlashDone", true, cmd_flash_done},
    {"qSupported", false, cmd_supported},
    {"QStartNoAckMode", true, cmd_no_ack},
    {"qXfer:features:read:", false, cmd_xfer_features},
    {"qXfer:memory-map:read:", false, cmd_xfer_memory_map},
    {"qAttached", false, cmd_attached},
    {"qC", true, cmd_current_thread},
    {"qfThreadInfo", true, cmd_first_thread},
    {"qsThreadInfo", true, cmd_next_thread},
    {"qSymbol", false, cmd_ok},
    {"qRcmd,", false, cmd_monitor},
});

void dispatch(gdb_server &s, std::string_view packet, std::string &out) {
  reply r;
  for (const command &c : COMMANDS) {
    // The first match in table order wins, and the handler gets what follows the name: for
    // "m20000000,4" that is "20000000,4".
    const bool match = c.exact ? packet == c.name : packet.starts_with(c.name);
    if (!match) continue;
    c.run(s, packet.substr(c.name.size()), r);
    break;
  }
  // Unknown packets get the empty reply, which tells the client it is not supported.
  if (!r.send) {
    // Replaced even when there is nothing to send, so that a resend request after a continue does
    // not repeat an older reply.
    s.last_reply = r.payload;
  } else {
    s.last_reply.clear();
    rsp_frame(r.payload, s.last_reply);
  }
  out += s.last_reply;
}

void interrupt(gdb_server &s, std::string &out) {
  if (!s.running) return;  // a stop already on its way crossed the interrupt
  if (s.ops->halt(s.target) != 0) ELOG("cannot halt the core on the client's interrupt\n");
  // Makes the halt count as SIGINT and keeps gdb_server_poll from carrying out a semihosting call
  // for it. If the core has not stopped by the poll below, running stays set and a later poll
  // reports the halt with this signal.
  s.stop_signal = GDB_SIGINT;
  gdb_server_poll(&s, out);
}

void on_event(gdb_server &s, rsp_event event, std::string &out) {
  switch (event) {
    case RSP_NONE:
    case RSP_ACK: return;
    case RSP_NACK:
      if (!s.no_ack) out += s.last_reply;
      return;
    case RSP_BAD_SUM:
      if (!s.no_ack) out += '-';
      return;
    case RSP_INTERRUPT: return interrupt(s, out);
    case RSP_TOO_LONG:
      // Acknowledged in spite of the error: a '-' would only make the client send the same
      // oversized packet again.
      if (!s.no_ack) out += '+';
      s.last_reply.clear();
      rsp_frame(ERR_MALFORMED, s.last_reply);
      out += s.last_reply;
      return;
    case RSP_PACKET:
      if (!s.no_ack) out += '+';
      return dispatch(s, s.decoder.body, out);
  }
}

}  // namespace

void gdb_server_init(gdb_server *s, const gdb_target_ops *ops, void *target,
                     std::span<const gdb_region> regions) {
  s->ops = ops;
  s->target = target;
  // Regions beyond the room in the table are left out, and their addresses then count as unmapped.
  s->region_count = std::min(regions.size(), s->regions.size());
  std::copy_n(regions.begin(), s->region_count, s->regions.begin());
}

// Resets the session and attaches to the target, whose status it returns. The breakpoint and
// watchpoint tables are emptied without touching the target, so gdb_server_disconnect must have
// run for the previous client, or its patches stay in place with nothing to restore them. Files
// that semihosting still holds open are closed as well.
int32_t gdb_server_connect(gdb_server *s) {
  s->decoder = {};
  s->no_ack = false;
  s->running = false;
  s->closed = false;
  s->stop_signal = 0;
  s->last_reply.clear();
  s->breakpoint_count = 0;
  s->watchpoint_count = 0;
  s->semihost_waiting = false;
  s->background_quiet = false;
  if (s->semihost != nullptr) semihost_close_files(s->semihost);
  return s->ops->attach(s->target);
}

void gdb_server_feed(gdb_server *s, std::span<const uint8_t> in, std::string &out) {
  for (uint8_t byte : in) {
    // Checked for every byte, since the detach or kill may sit in the middle of the input.
    if (s->closed) return;  // nothing after a detach or kill
    on_event(*s, rsp_decode(s->decoder, byte), out);
  }
}

// Gives other code the same checked memory access that the semihosting calls use. The result holds
// the pointer s, so it must not outlive the server.
semihost_memory gdb_server_memory(gdb_server *s) {
  return {s, semihost_read, semihost_write, semihost_valid};
}

// Reports the end of a run that was not answered at once, and does nothing while no run is
// outstanding. At most one stop or exit reply comes out of a run, because running is cleared with
// it; a semihosting call that resumes or waits leaves running set.
void gdb_server_poll(gdb_server *s, std::string &out) {
  if (!s->running) return;
  s->serviced = s->service != nullptr && s->service(s->service_ctx);
  reply r;
  int32_t code = 0;
  // The core is still halted on the BKPT of the waiting call, so the call is tried again without a
  // poll. An interrupt from the client skips this and gives the call up.
  if (s->semihost_waiting && s->stop_signal == 0) {
    const semihost_step step = finish_semihost(*s, true, &out, &code);
    if (step == SH_WAITING || step == SH_RESUMED) return;
    s->running = false;
    if (step == SH_EXITED) {
      exit_reply(code, r);
    } else {
      // The call ended in a stop, or its result could not be set; either way the client is shown a
      // halted core.
      stop_reply(*s, GDB_SIGTRAP, r);
    }
    s->last_reply.clear();
    rsp_frame(r.payload, s->last_reply);
    out += s->last_reply;
    return;
  }
  s->semihost_waiting = false;
  gdb_stop_state state{};
  // A failed poll leaves running set, so the next call simply tries again.
  if (s->ops->poll(s->target, &state) != 0 || !state.halted) return;
  if (s->stop_signal == 0) {
    const semihost_step step = try_semihost(*s, state, true, &out, &code);
    if (step == SH_RESUMED || step == SH_WAITING) return;
    if (step == SH_EXITED) {
      s->running = false;
      exit_reply(code, r);
      s->last_reply.clear();
      rsp_frame(r.payload, s->last_reply);
      out += s->last_reply;
      return;
    }
  }
  s->running = false;
  // The interrupt's signal replaces what the poll found, including a watchpoint hit. It is cleared
  // only after the reply has been built.
  if (s->stop_signal != 0) state = {true, s->stop_signal};
  stop_reply(*s, state, r);
  s->stop_signal = 0;
  s->last_reply.clear();
  rsp_frame(r.payload, s->last_reply);
  out += s->last_reply;
}

// Keeps semihosting calls served while no client drives the core, with console text on stdout and
// the exit code in the log. It does not look at running. True means that a call was resumed or is
// waiting, or, when no call was handled, what the service callback returned.
bool gdb_server_background(gdb_server *s) {
  s->serviced = s->service != nullptr && s->service(s->service_ctx);
  if (s->semihost == nullptr) return s->serviced;
  int32_t code = 0;
  if (s->semihost_waiting) {
    const semihost_step step = finish_semihost(*s, true, nullptr, &code);
    if (step == SH_EXITED) ILOG("the program exited with code %d\n", code);
    return step == SH_RESUMED || step == SH_WAITING;
  }
  gdb_stop_state state{};
  if (s->ops->poll(s->target, &state) != 0) return false;
  if (!state.halted) {
    s->background_quiet = false;
    return s->serviced;
  }
  // A halt that turned out not to be a call is looked at only once. The mark is cleared when the
  // core is seen running, so a lasting halt costs one poll a pass and no register or memory reads.
  if (s->background_quiet) return s->serviced;
  const semihost_step step = try_semihost(*s, state, true, nullptr, &code);
  if (step == SH_EXITED) ILOG("the program exited with code %d\n", code);
  s->background_quiet = step != SH_RESUMED && step != SH_WAITING;
  return !s->background_quiet;
}

// Takes all breakpoints and watchpoints out of the target. A failure is logged and the loop goes
// on, so that one of them does not keep the others in place. Both tables end up empty in any case,
// and a second call finds nothing to do. The core is not resumed here; cmd_detach does that
// afterwards.
void gdb_server_disconnect(gdb_server *s) {
  for (size_t i = 0; i < s->breakpoint_count; ++i) {
    if (remove_breakpoint(*s, s->breakpoints[i]) != 0) {
      WLOG("cannot remove the breakpoint at 0x%08x\n", s->breakpoints[i].addr);
    }
  }
  s->breakpoint_count = 0;
  for (size_t i = 0; i < s->watchpoint_count; ++i) {
    const gdb_watchpoint &w = s->watchpoints[i];
    if (s->ops->watchpoint(s->target, w.kind, w.addr, w.len, false) != 0) {
      WLOG("cannot remove the watchpoint at 0x%08x\n", w.addr);
    }
  }
  s->watchpoint_count = 0;
}

std::string_view gdb_target_xml() {
  // The numbers must match the indexes that read_regs and write_reg use. An entry without regnum
  // takes the one after its predecessor: pc is 15, basepri 20 and control 22. Adding or moving a
  // register here changes the layout of the 'g' packet, so GDB_REG_COUNT and the target have to
  // follow.
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
         "<target version=\"1.0\">\n"
         "<architecture>arm</architecture>\n"
         // A bare core: without this a client built for GNU/Linux assumes that ABI and steps
         // by breakpoints instead of the single-step packet.
         "<osabi>none</osabi>\n"
         "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
         "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
         "<reg name=\"r1\" bitsize=\"32\"/>\n"
         "<reg name=\"r2\" bitsize=\"32\"/>\n"
         "<reg name=\"r3\" bitsize=\"32\"/>\n"
         "<reg name=\"r4\" bitsize=\"32\"/>\n"
         "<reg name=\"r5\" bitsize=\"32\"/>\n"
         "<reg name=\"r6\" bitsize=\"32\"/>\n"
         "<reg name=\"r7\" bitsize=\"32\"/>\n"
         "<reg name=\"r8\" bitsize=\"32\"/>\n"
         "<reg name=\"r9\" bitsize=\"32\"/>\n"
         "<reg name=\"r10\" bitsize=\"32\"/>\n"
         "<reg name=\"r11\" bitsize=\"32\"/>\n"
         "<reg name=\"r12\" bitsize=\"32\"/>\n"
         "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
         "<reg name=\"lr\" bitsize=\"32\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
         "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
         "</feature>\n"
         "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\"/>\n"
         "</feature>\n"
         "<feature name=\"org.corvek.arm.m-special\">\n"
         "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
         "<reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
         "<reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
         "</feature>\n"
         "</target>\n";
}

// Describes the regions to the client in the order given. Only flash has a blocksize, the erase
// unit from which the client works out its vFlashErase ranges; flash_range_fault later checks them
// against the same value.
std::string gdb_memory_map_xml(std::span<const gdb_region> regions) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  char line[160];
  for (const gdb_region &r : regions) {
    if (r.kind == GDB_REGION_FLASH) {
      snprintf(line, sizeof line,
               "<memory type=\"flash\" start=\"0x%08x\" length=\"0x%x\">"
               "<property name=\"blocksize\">0x%x</property></memory>\n",
               r.start, r.length, r.block_size);
    } else {
      // Whatever is neither flash nor RAM is presented as "rom", which the client treats as
      // read-only.
      snprintf(line, sizeof line, "<memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n",
               r.kind == GDB_REGION_RAM ? "ram" : "rom", r.start, r.length);
    }
    xml += line;
  }
  xml += "</memory-map>\n";
  return xml;
}
