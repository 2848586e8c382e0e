// SPDX-License-Identifier: MIT
// Framing of the GDB remote serial protocol: "$body#cs" packets with a modulo-256 checksum
// in two hex digits, '}' escapes (the byte XOR 0x20) in the body, '+' / '-' acknowledgements
// and the out-of-band interrupt byte 0x03. Pure byte handling: no sockets, no target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The largest packet body the server takes or sends (announced as PacketSize in qSupported).
inline constexpr size_t RSP_PACKET_SIZE = 0x10000;

inline constexpr uint8_t RSP_INTERRUPT_BYTE = 0x03;

enum rsp_event : uint8_t {
  RSP_NONE,       // byte consumed, nothing complete yet
  RSP_PACKET,     // a packet with a good checksum; its unescaped body is in decoder.body
  RSP_BAD_SUM,    // a packet whose checksum did not match
  RSP_TOO_LONG,   // a well-formed packet whose body exceeded RSP_PACKET_SIZE (body dropped)
  RSP_INTERRUPT,  // 0x03 outside a packet
  RSP_ACK,        // '+' outside a packet
  RSP_NACK,       // '-' outside a packet
};

struct rsp_decoder {
  enum phase : uint8_t { IDLE, BODY, ESCAPE, SUM_HIGH, SUM_LOW };
  phase state = IDLE;
  uint8_t sum = 0;       // running checksum of the bytes as sent
  uint8_t sum_high = 0;  // first checksum digit, as a value
  bool overflow = false;
  std::string body;  // never longer than RSP_PACKET_SIZE
};

// Takes one byte from the client.
[[nodiscard]] rsp_event rsp_decode(rsp_decoder &decoder, uint8_t byte);

// Appends "$payload#cs" to out, escaping '$', '#', '}' and '*' in the payload.
void rsp_frame(std::string_view payload, std::string &out);

// Appends the bytes of data as lower-case hex digit pairs.
void rsp_append_hex(std::string &out, const uint8_t *data, size_t len);
// Appends a 32-bit value as eight hex digits in target (little-endian) byte order.
void rsp_append_le32(std::string &out, uint32_t value);

// Hex parsing; each returns -1 for text that is not what it should be.
[[nodiscard]] int32_t rsp_hex_digit(char c);
// A hex number of 1 to 8 digits that fills all of text.
[[nodiscard]] int32_t rsp_parse_u32(std::string_view text, uint32_t *value);
// Pairs of hex digits into out, which must hold text.size() / 2 bytes.
[[nodiscard]] int32_t rsp_parse_hex_bytes(std::string_view text, uint8_t *out);
// Eight hex digits in target byte order.
[[nodiscard]] int32_t rsp_parse_le32(std::string_view text, uint32_t *value);
