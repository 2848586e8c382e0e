// SPDX-License-Identifier: MIT
#include "rsp.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr uint8_t ESCAPE_BYTE = '}';
constexpr uint8_t ESCAPE_XOR = 0x20;

// A '*' in a reply would be read by the client as the start of a run-length count, so it is
// escaped along with the framing characters.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

// Bytes past RSP_PACKET_SIZE are dropped and only flagged. The decoder still follows the packet to
// its checksum, so the tail is not taken for input between packets.
void store(rsp_decoder &d, uint8_t byte) {
  if (d.body.size() >= RSP_PACKET_SIZE) {
    d.overflow = true;
    return;
  }
  d.body.push_back(static_cast<char>(byte));
}

void start_packet(rsp_decoder &d) {
  d.state = rsp_decoder::BODY;
  d.sum = 0;
  d.overflow = false;
  d.body.clear();
}

// Acks and the interrupt byte count only here; inside a body the same values are plain data.
rsp_event outside_packet(rsp_decoder &d, uint8_t byte) {
  switch (byte) {
    case '$': start_packet(d); return RSP_NONE;
    case RSP_INTERRUPT_BYTE: return RSP_INTERRUPT;
    case '+': return RSP_ACK;
    case '-': return RSP_NACK;
    default: return RSP_NONE;  // line noise between packets
  }
}

// The checksum is judged before the length, so a damaged packet gives RSP_BAD_SUM even if it also
// overflowed. After RSP_PACKET the body stays in the decoder until the next '$' clears it.
rsp_event finish_packet(rsp_decoder &d, int32_t low) {
  d.state = rsp_decoder::IDLE;
  if (low < 0) return RSP_BAD_SUM;
  // For the body "OK", 0x4f + 0x4b = 0x9a, so the digits '9' and 'a' give 9 << 4 | 10 = 0x9a and
  // match.
  const uint8_t sent = static_cast<uint8_t>(d.sum_high << 4 | low);
  if (sent != d.sum) return RSP_BAD_SUM;
  if (d.overflow) {
    d.body.clear();
    return RSP_TOO_LONG;
  }
  return RSP_PACKET;
}

}  // namespace

rsp_event rsp_decode(rsp_decoder &d, uint8_t byte) {
  switch (d.state) {
    case rsp_decoder::IDLE: return outside_packet(d, byte);
    case rsp_decoder::BODY:
      // A '$' inside a body can only be the start of a packet sent again after a drop:
      // binary data carries it escaped.
      if (byte == '$') {
        start_packet(d);
      } else if (byte == '#') {
        d.state = rsp_decoder::SUM_HIGH;
      } else {
        // The sum covers the bytes as sent, so the escape byte counts here and the byte after it
        // counts in its still escaped form.
        d.sum = static_cast<uint8_t>(d.sum + byte);
        if (byte == ESCAPE_BYTE) {
          d.state = rsp_decoder::ESCAPE;
        } else {
          store(d, byte);
        }
      }
      return RSP_NONE;
    case rsp_decoder::ESCAPE:
      d.sum = static_cast<uint8_t>(d.sum + byte);
      // The pair 0x7d 0x03 stores 0x23, a '#', as one body byte.
      store(d, byte ^ ESCAPE_XOR);
      d.state = rsp_decoder::BODY;
      return RSP_NONE;
    case rsp_decoder::SUM_HIGH: {
      const int32_t high = rsp_hex_digit(static_cast<char>(byte));
      if (high < 0) {
        d.state = rsp_decoder::IDLE;
        return RSP_BAD_SUM;
      }
      d.sum_high = static_cast<uint8_t>(high);
      d.state = rsp_decoder::SUM_LOW;
      return RSP_NONE;
    }
    case rsp_decoder::SUM_LOW: return finish_packet(d, rsp_hex_digit(static_cast<char>(byte)));
  }
  d.state = rsp_decoder::IDLE;
  return RSP_NONE;
}

// Appends to out without clearing it. An empty payload becomes "$#00".
void rsp_frame(std::string_view payload, std::string &out) {
  uint8_t sum = 0;
  out.push_back('$');
  for (char c : payload) {
    if (needs_escape(c)) {
      out.push_back(static_cast<char>(ESCAPE_BYTE));
      sum = static_cast<uint8_t>(sum + ESCAPE_BYTE);
      // The sum below must see the changed character, since the receiver adds up what it gets: '#'
      // goes out as 0x7d 0x03 and adds 0x80.
      c = static_cast<char>(c ^ ESCAPE_XOR);
    }
    out.push_back(c);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  out.push_back('#');
  out.push_back(HEX_DIGITS[sum >> 4]);
  out.push_back(HEX_DIGITS[sum & 0xF]);
}

void rsp_append_hex(std::string &out, const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    out.push_back(HEX_DIGITS[data[i] >> 4]);
    out.push_back(HEX_DIGITS[data[i] & 0xF]);
  }
}

// Lowest byte first: 0x08000100 becomes "00010008".
void rsp_append_le32(std::string &out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  rsp_append_hex(out, bytes, sizeof bytes);
}

int32_t rsp_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is an error, and *value is written only on success.
int32_t rsp_parse_u32(std::string_view text, uint32_t *value) {
  // Leading zeros beyond eight digits are harmless; anything else that long overflows.
  while (text.size() > 8 && text.front() == '0') text.remove_prefix(1);
  if (text.empty() || text.size() > 8) return -1;
  uint32_t result = 0;
  for (char c : text) {
    const int32_t digit = rsp_hex_digit(c);
    if (digit < 0) return -1;
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  *value = result;
  return 0;
}

// The caller provides text.size() / 2 bytes at out. Digits are checked pair by pair, so "12g4"
// fails with 0x12 already written; empty text succeeds and writes nothing.
int32_t rsp_parse_hex_bytes(std::string_view text, uint8_t *out) {
  if (text.size() % 2 != 0) return -1;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int32_t high = rsp_hex_digit(text[i]);
    const int32_t low = rsp_hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return 0;
}

int32_t rsp_parse_le32(std::string_view text, uint32_t *value) {
  uint8_t bytes[4];
  // The length test must come first, as it keeps the parse within the four bytes.
  if (text.size() != 8 || rsp_parse_hex_bytes(text, bytes) != 0) return -1;
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return 0;
}
