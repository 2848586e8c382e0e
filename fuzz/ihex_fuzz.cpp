// SPDX-License-Identifier: MIT
// The Intel HEX reader on any bytes. Either the text is refused, naming a line that the text
// has (or none, for a missing end record) with a terminated message and a cleared image; or
// the image holds exactly the bytes that its data records declare, at the addresses they
// declare, inside the allowed range, in sorted segments that neither overlap nor touch, and
// it reads back the same after writing.
#include <cstring>
#include <map>
#include <span>

#include "fuzz_stream.h"
#include "ihex.h"

namespace {

using byte_map = std::map<uint64_t, uint8_t>;

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes that the records of an accepted text declare, read independently of the reader:
// record 04 sets the upper 16 bits of a linear address, record 02 a segment (times 16) inside
// which the 16-bit offset wraps.
byte_map declared_bytes(std::span<const uint8_t> text) {
  byte_map bytes;
  uint64_t linear = 0, segment = 0;
  bool segmented = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    size_t stop = end;
    while (stop > pos &&
           (text[stop - 1] == '\r' || text[stop - 1] == ' ' || text[stop - 1] == '\t')) {
      --stop;
    }
    const size_t line_start = pos;
    pos = end + 1;
    if (stop == line_start) continue;
    fuzz_check(text[line_start] == ':' && (stop - line_start) % 2 == 1, "accepted a bad line");
    std::vector<uint8_t> rec;
    for (size_t i = line_start + 1; i + 1 < stop; i += 2) {
      const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
      fuzz_check(hi >= 0 && lo >= 0, "accepted a line that is not hexadecimal");
      rec.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    fuzz_check(rec.size() >= 5 && rec.size() == rec[0] + 5u, "accepted a wrong byte count");
    const uint32_t offset = static_cast<uint32_t>(rec[1]) << 8 | rec[2];
    const uint8_t *data = rec.data() + 4;
    switch (rec[3]) {
      case 0x00:
        for (uint32_t i = 0; i < rec[0]; ++i) {
          const uint64_t addr =
              segmented ? segment + ((offset + i) & 0xFFFF) : (linear << 16) + offset + i;
          fuzz_check(bytes.emplace(addr, data[i]).second, "accepted overlapping data");
        }
        break;
      case 0x02:
        segment = (static_cast<uint64_t>(data[0]) << 8 | data[1]) << 4;
        segmented = true;
        break;
      case 0x04:
        linear = static_cast<uint64_t>(data[0]) << 8 | data[1];
        segmented = false;
        break;
      default: break;
    }
  }
  return bytes;
}

size_t line_count(std::span<const uint8_t> text) {
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 0 || text[i - 1] == '\n') ++lines;
  }
  return lines;
}

void check_refusal(std::span<const uint8_t> text, const ihex_image &image,
                   const ihex_error &error) {
  fuzz_check(memchr(error.message, 0, sizeof error.message) != nullptr, "message not terminated");
  fuzz_check(error.message[0] != 0, "refused without a message");
  fuzz_check(error.line <= line_count(text), "refusal names a line the text does not have");
  fuzz_check(image.segments.empty() && !image.has_start, "refusal left an image");
}

void check_image(std::span<const uint8_t> text, const ihex_range &range, const ihex_image &image) {
  const byte_map declared = declared_bytes(text);
  size_t total = 0;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < image.segments.size(); ++i) {
    const ihex_segment &seg = image.segments[i];
    fuzz_check(!seg.data.empty(), "empty segment");
    fuzz_check(i == 0 || seg.addr > previous_end, "segments unsorted, overlapping or touching");
    const uint64_t end = uint64_t{seg.addr} + seg.data.size();
    fuzz_check(seg.addr >= range.lo && end <= range.lo + range.size, "data outside the range");
    for (size_t k = 0; k < seg.data.size(); ++k) {
      const auto it = declared.find(seg.addr + k);
      fuzz_check(it != declared.end(), "image byte that no record declares");
      fuzz_check(it->second == seg.data[k], "image byte differs from its record");
    }
    total += seg.data.size();
    previous_end = end;
  }
  fuzz_check(total == declared.size(), "a declared byte is missing from the image");

  // What the writer makes of a segment reads back as that segment.
  for (const ihex_segment &seg : image.segments) {
    const std::string again = ihex_write(seg.addr, seg.data);
    ihex_image back{};
    ihex_error error{};
    const auto *bytes = reinterpret_cast<const uint8_t *>(again.data());
    fuzz_check(ihex_read({bytes, again.size()}, {}, &back, &error) == 0, "written text refused");
    fuzz_check(back.segments.size() == 1 && back.segments[0].addr == seg.addr &&
                   back.segments[0].data == seg.data,
               "written text reads back differently");
  }
}

void read_with(std::span<const uint8_t> text, const ihex_range &range) {
  ihex_image image{};
  ihex_error error{};
  const int32_t result = ihex_read(text, range, &image, &error);
  fuzz_check(result == 0 || result == -1, "result neither 0 nor -1");
  if (result == 0) {
    check_image(text, range, image);
  } else {
    check_refusal(text, image, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  read_with(text, {});
  // A flash-sized range, as the flash tool asks for.
  read_with(text, {0x08000000, 0x20000});
  return 0;
}
