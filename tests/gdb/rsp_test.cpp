// SPDX-License-Identifier: MIT
// The packet codec on byte strings: framing, checksums, escapes, and what it makes of noise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp.h"

namespace {

// Feeds bytes one at a time through rsp_decode and compares the events and the body that come out
// with the expected ones. decode gives each string a fresh decoder, while the oversize test keeps
// one decoder across two packets to show that it recovers. The output of rsp_frame goes back
// through the decoder, and the hex helpers are checked on their own.
struct decoded {
  std::vector<rsp_event> events;  // every event but RSP_NONE
  std::string body;               // of the last packet
};

decoded decode(std::string_view bytes) {
  rsp_decoder d;
  decoded out;
  for (char c : bytes) {
    const rsp_event e = rsp_decode(d, static_cast<uint8_t>(c));
    if (e == RSP_NONE) continue;
    out.events.push_back(e);
    // Taken at the packet event, so a string that yields no good packet leaves the body empty.
    if (e == RSP_PACKET) out.body = d.body;
  }
  return out;
}

struct decode_case {
  const char *name;
  std::string bytes;
  std::vector<rsp_event> events;
  std::string body;
};

TEST(rsp_decode, Cases) {
  // The checksum is the sum of the body bytes as sent, modulo 256. In the escaped case 0x03 XOR
  // 0x20 gives 0x23, which is '#', yet the sum 0x9f counts the raw 0x7d and 0x03.
  const decode_case cases[] = {
      {"plain packet", "$g#67", {RSP_PACKET}, "g"},
      {"upper-case checksum digits", "$m0,4#FD", {RSP_PACKET}, "m0,4"},
      {"checksum off by one", "$g#68", {RSP_BAD_SUM}, ""},
      {"checksum digit not hex", "$g#6x", {RSP_BAD_SUM}, ""},
      {"escaped bytes come out XORed", "$X0,1:}\x03#9f", {RSP_PACKET}, std::string("X0,1:#")},
      {"escaped checksum counts the escape", "$}]#da", {RSP_PACKET}, "}"},
      {"noise and acks between packets", "xx+-$?#3f", {RSP_ACK, RSP_NACK, RSP_PACKET}, "?"},
      {"interrupt outside a packet", "\x03", {RSP_INTERRUPT}, ""},
      {"a 0x03 inside a body is data", "$a\x03#64", {RSP_PACKET}, "a\x03"},
      {"a new start drops the broken packet", "$m0,$g#67", {RSP_PACKET}, "g"},
      {"empty body", "$#00", {RSP_PACKET}, ""},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE(c.name);
    const decoded d = decode(c.bytes);
    EXPECT_EQ(d.events, c.events);
    EXPECT_EQ(d.body, c.body);
  }
}

TEST(rsp_decode, OversizedBodyIsDroppedButFramed) {
  std::string body(RSP_PACKET_SIZE + 1, 'a');
  std::string framed;
  rsp_frame(body, framed);
  rsp_decoder d;
  std::vector<rsp_event> events;
  for (char c : framed + "$g#67") {
    const rsp_event e = rsp_decode(d, static_cast<uint8_t>(c));
    if (e != RSP_NONE) events.push_back(e);
    // Checked after each byte, since the limit must hold while the packet is still arriving.
    EXPECT_LE(d.body.size(), RSP_PACKET_SIZE);
  }
  EXPECT_EQ(events, (std::vector<rsp_event>{RSP_TOO_LONG, RSP_PACKET}));
  EXPECT_EQ(d.body, "g");
}

TEST(rsp_frame, EscapesTheFramingBytesAndRoundTrips) {
  // The length is given because the payload holds a NUL, where a plain literal would end.
  const std::string payload = std::string("a$b#c}d*e\0f", 11);
  std::string framed;
  rsp_frame(payload, framed);
  EXPECT_EQ(framed.find('$', 1), std::string::npos);
  EXPECT_EQ(framed.find('*'), std::string::npos);
  const decoded d = decode(framed);
  ASSERT_EQ(d.events, std::vector<rsp_event>{RSP_PACKET});
  EXPECT_EQ(d.body, payload);
}

TEST(rsp_hex, NumbersAndBytes) {
  uint32_t v = 0;
  EXPECT_EQ(rsp_parse_u32("8000000", &v), 0);
  EXPECT_EQ(v, 0x8000000u);
  // Leading zeros do not count against the width; 100000000 below fails because it needs a 33rd
  // bit.
  EXPECT_EQ(rsp_parse_u32("00000000ffffffff", &v), 0);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  for (const char *bad : {"", "100000000", "12g", "-1", " 1"}) {
    EXPECT_EQ(rsp_parse_u32(bad, &v), -1) << bad;
  }
  EXPECT_EQ(rsp_parse_le32("78563412", &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(rsp_parse_le32("7856341", &v), -1);
  uint8_t bytes[2];
  EXPECT_EQ(rsp_parse_hex_bytes("abc", bytes), -1);
  std::string out;
  rsp_append_le32(out, 0x08000131);
  EXPECT_EQ(out, "31010008");
}

}  // namespace
