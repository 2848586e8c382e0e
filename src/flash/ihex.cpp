// SPDX-License-Identifier: MIT
// Intel HEX reader and writer. A record is ':' then hexadecimal byte pairs: the data byte
// count, a 16-bit address offset (big-endian), the record type, the data and a checksum that
// makes the sum of all bytes 0 modulo 256.
#include "ihex.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint8_t REC_DATA = 0x00;
constexpr uint8_t REC_EOF = 0x01;
constexpr uint8_t REC_EXT_SEGMENT = 0x02;
constexpr uint8_t REC_START_SEGMENT = 0x03;
constexpr uint8_t REC_EXT_LINEAR = 0x04;
constexpr uint8_t REC_START_LINEAR = 0x05;

constexpr size_t RECORD_OVERHEAD = 5;  // count, two address bytes, type, checksum
constexpr size_t MAX_RECORD = 255 + RECORD_OVERHEAD;
constexpr size_t WRITE_RECORD_DATA = 16;

// Data of one record (or of one half of a record that wraps inside its 64 KiB segment).
struct piece {
  uint32_t addr;
  uint32_t len;
  size_t offset;  // into the byte pool
  size_t line;
};

int32_t fail(ihex_error *error, ihex_image *image, size_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int32_t fail(ihex_error *error, ihex_image *image, size_t line, const char *format, ...) {
  error->line = line;
  va_list args;
  va_start(args, format);
  vsnprintf(error->message, sizeof error->message, format, args);
  va_end(args);
  image->segments.clear();
  image->has_start = false;
  image->start = 0;
  return -1;
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The state carried from record to record.
struct reader {
  const ihex_range &range;
  ihex_image *image;
  ihex_error *error;
  std::vector<uint8_t> pool;
  std::vector<piece> pieces;
  uint32_t segment_base = 0;  // record 02: wraps inside 64 KiB
  uint32_t linear_base = 0;   // record 04
  bool segmented = false;
  bool ended = false;
};

int32_t add_piece(reader &r, size_t line, uint64_t addr, const uint8_t *data, uint32_t len) {
  if (len == 0) return 0;
  const uint64_t end = addr + len;
  if (end > (uint64_t{1} << 32)) {
    return fail(r.error, r.image, line, "data at 0x%08llx runs past the 32-bit address space",
                static_cast<unsigned long long>(addr));
  }
  const uint64_t lo = r.range.lo;
  if (addr < lo || end > lo + r.range.size) {
    return fail(r.error, r.image, line, "data at 0x%08llx-0x%08llx lies outside 0x%08llx-0x%08llx",
                static_cast<unsigned long long>(addr), static_cast<unsigned long long>(end - 1),
                static_cast<unsigned long long>(lo),
                static_cast<unsigned long long>(lo + r.range.size - 1));
  }
  r.pieces.push_back({static_cast<uint32_t>(addr), len, r.pool.size(), line});
  r.pool.insert(r.pool.end(), data, data + len);
  return 0;
}

int32_t data_record(reader &r, size_t line, uint32_t offset, const uint8_t *data, uint32_t len) {
  if (!r.segmented) {
    return add_piece(r, line, uint64_t{r.linear_base} << 16 | offset, data, len);
  }
  // Segment addressing wraps the offset inside the 64 KiB segment.
  const uint32_t first = std::min(len, 0x10000 - offset);
  if (add_piece(r, line, uint64_t{r.segment_base} + offset, data, first) != 0) return -1;
  return add_piece(r, line, r.segment_base, data + first, len - first);
}

int32_t record(reader &r, size_t line, const uint8_t *rec, size_t n) {
  const uint32_t count = rec[0];
  const uint32_t offset = static_cast<uint32_t>(rec[1]) << 8 | rec[2];
  const uint8_t type = rec[3];
  const uint8_t *data = rec + 4;
  if (n != count + RECORD_OVERHEAD) {
    return fail(r.error, r.image, line, "byte count %u does not match the record's %zu bytes",
                count, n - RECORD_OVERHEAD);
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
  if (sum != 0) {
    const uint8_t expected = static_cast<uint8_t>(rec[n - 1] - sum);
    return fail(r.error, r.image, line, "bad checksum 0x%02x, expected 0x%02x", rec[n - 1],
                expected);
  }
  const auto need = [&](uint32_t want) {
    if (count == want) return 0;
    return fail(r.error, r.image, line, "record type %02x needs %u data bytes, has %u", type, want,
                count);
  };
  switch (type) {
    case REC_DATA: return data_record(r, line, offset, data, count);
    case REC_EOF:
      if (need(0) != 0) return -1;
      r.ended = true;
      return 0;
    case REC_EXT_SEGMENT:
      if (need(2) != 0) return -1;
      r.segment_base = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << 4;
      r.segmented = true;
      return 0;
    case REC_EXT_LINEAR:
      if (need(2) != 0) return -1;
      r.linear_base = static_cast<uint32_t>(data[0]) << 8 | data[1];
      r.segmented = false;
      return 0;
    case REC_START_SEGMENT:
    case REC_START_LINEAR:
      if (need(4) != 0) return -1;
      r.image->has_start = true;
      r.image->start = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                       static_cast<uint32_t>(data[2]) << 8 | data[3];
      return 0;
    default: return fail(r.error, r.image, line, "unknown record type %02x", type);
  }
}

int32_t parse_line(reader &r, size_t line, std::span<const uint8_t> text) {
  if (r.ended) return fail(r.error, r.image, line, "record after the end-of-file record");
  if (text[0] != ':') return fail(r.error, r.image, line, "line does not start with ':'");
  const size_t digits = text.size() - 1;
  if (digits % 2 != 0) return fail(r.error, r.image, line, "odd number of hexadecimal digits");
  const size_t n = digits / 2;
  if (n < RECORD_OVERHEAD || n > MAX_RECORD) {
    return fail(r.error, r.image, line, "record of %zu bytes, expected %zu to %zu", n,
                RECORD_OVERHEAD, MAX_RECORD);
  }
  std::array<uint8_t, MAX_RECORD> rec{};
  for (size_t i = 0; i < n; ++i) {
    const int hi = hex_digit(text[1 + 2 * i]);
    const int lo = hex_digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) {
      return fail(r.error, r.image, line, "not a hexadecimal digit in column %zu",
                  2 * i + (hi < 0 ? 2 : 3));
    }
    rec[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return record(r, line, rec.data(), n);
}

// Sorts the pieces, refuses overlaps and joins touching pieces into segments.
int32_t build_segments(reader &r) {
  std::stable_sort(r.pieces.begin(), r.pieces.end(),
                   [](const piece &a, const piece &b) { return a.addr < b.addr; });
  std::vector<ihex_segment> &out = r.image->segments;
  uint64_t end = 0;
  size_t end_line = 0;
  for (const piece &p : r.pieces) {
    const uint8_t *bytes = r.pool.data() + p.offset;
    if (!out.empty() && p.addr < end) {
      return fail(r.error, r.image, std::max(p.line, end_line),
                  "data at 0x%08x overlaps the data of line %zu", p.addr,
                  std::min(p.line, end_line));
    }
    if (!out.empty() && p.addr == end) {
      out.back().data.insert(out.back().data.end(), bytes, bytes + p.len);
    } else {
      out.push_back({p.addr, std::vector<uint8_t>(bytes, bytes + p.len)});
    }
    end = uint64_t{p.addr} + p.len;
    end_line = p.line;
  }
  return 0;
}

void append_record(std::string &out, uint8_t type, uint16_t offset, std::span<const uint8_t> data) {
  char buf[16];
  const auto count = static_cast<uint8_t>(data.size());
  uint8_t sum = static_cast<uint8_t>(count + (offset >> 8) + (offset & 0xFF) + type);
  snprintf(buf, sizeof buf, ":%02X%04X%02X", count, offset, type);
  out += buf;
  for (uint8_t b : data) {
    snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(-sum));
  out += buf;
}

}  // namespace

int32_t ihex_read(std::span<const uint8_t> text, const ihex_range &range, ihex_image *image,
                  ihex_error *error) {
  *error = {};
  image->segments.clear();
  image->has_start = false;
  image->start = 0;
  reader r{range, image, error, {}, {}};
  size_t line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    size_t stop = end;
    while (stop > pos &&
           (text[stop - 1] == '\r' || text[stop - 1] == ' ' || text[stop - 1] == '\t')) {
      --stop;
    }
    if (stop > pos && parse_line(r, line, text.subspan(pos, stop - pos)) != 0) return -1;
    pos = end + 1;
  }
  if (!r.ended) return fail(error, image, 0, "no end-of-file record");
  return build_segments(r);
}

std::string ihex_write(uint32_t addr, std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2 + data.size() / 16 * 12 + 32);
  uint32_t upper = 0;
  size_t done = 0;
  while (done < data.size()) {
    const uint64_t at = uint64_t{addr} + done;
    const auto hi = static_cast<uint32_t>(at >> 16);
    if (done == 0 || hi != upper) {
      upper = hi;
      const std::array<uint8_t, 2> base = {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi)};
      append_record(out, REC_EXT_LINEAR, 0, base);
    }
    // A record never crosses a 64 KiB boundary.
    const uint64_t room = 0x10000 - (at & 0xFFFF);
    const size_t n = std::min<uint64_t>({WRITE_RECORD_DATA, room, data.size() - done});
    append_record(out, REC_DATA, static_cast<uint16_t>(at & 0xFFFF), data.subspan(done, n));
    done += n;
  }
  append_record(out, REC_EOF, 0, {});
  return out;
}
