// SPDX-License-Identifier: MIT
#include "dwt.h"

#include "corvek.h"

namespace {

constexpr uint32_t DWT_CTRL = EMU_DWT_BASE;
constexpr uint32_t DWT_COMP0 = EMU_DWT_BASE + 0x20;
constexpr uint32_t DWT_STRIDE = 0x10;
constexpr uint32_t MATCHED = 1u << 24;
constexpr uint32_t MASK_BITS = 0x1F;

// ARMv6-M and ARMv7-M FUNCTION values that watch data addresses.
constexpr uint32_t V7_READ = 0x5;
constexpr uint32_t V7_WRITE = 0x6;
constexpr uint32_t V7_ACCESS = 0x7;
constexpr uint32_t V7_DATAVMATCH = 1u << 8;
// The writable FUNCTION bits: FUNCTION only on ARMv6-M; EMITRANGE, CYCMATCH, DATAVMATCH,
// DATAVSIZE and the two linked comparator numbers on ARMv7-M.
constexpr uint32_t V6_WRITABLE = 0xF;
constexpr uint32_t V7_WRITABLE = 0x000FFDAF;

// ARMv8-M MATCH values and the ACTION that halts.
constexpr uint32_t V8_ACCESS = 0x4;
constexpr uint32_t V8_WRITE = 0x5;
constexpr uint32_t V8_READ = 0x6;
constexpr uint32_t V8_LIMIT = 0x7;
constexpr uint32_t V8_ACTION_SHIFT = 4;
constexpr uint32_t V8_ACTION_DEBUG = 1;
constexpr uint32_t V8_DATAVSIZE_SHIFT = 10;
constexpr uint32_t V8_WRITABLE = 0x00000C3F;
// ID (bits 31:27): data address matching on every comparator, the limit on the odd ones.
constexpr uint32_t V8_ID_EVEN = 0x0Au << 27;
constexpr uint32_t V8_ID_ODD = 0x1Au << 27;

uint32_t part(uint32_t cpuid) { return (cpuid >> 4) & 0xFFF; }

// What a comparator watches: 0 nothing, else bit 0 reads and bit 1 writes.
uint32_t watched_kinds(uint32_t match) {
  switch (match) {
    case V8_ACCESS: return 3;
    case V8_WRITE: return 2;
    case V8_READ: return 1;
    default: return 0;
  }
}

// [begin, end] of the addresses that comparator i watches, and the kinds; false when it
// watches no data address that halts the core.
bool v8_range(const emu_dwt &d, uint32_t i, uint32_t *begin, uint32_t *end, uint32_t *kinds) {
  const uint32_t f = d.function[i];
  const uint32_t match = f & 0xF;
  *kinds = watched_kinds(match);
  if (*kinds == 0) return false;
  const bool limited = i % 2 == 0 && i + 1 < d.count && (d.function[i + 1] & 0xF) == V8_LIMIT;
  const uint32_t action = (f >> V8_ACTION_SHIFT) & 3;
  const uint32_t limit_action = limited ? (d.function[i + 1] >> V8_ACTION_SHIFT) & 3 : 0;
  if (action != V8_ACTION_DEBUG && limit_action != V8_ACTION_DEBUG) return false;
  *begin = d.comp[i];
  if (limited) {
    *end = d.comp[i + 1];
    return *end >= *begin;
  }
  const uint32_t size = 1u << ((f >> V8_DATAVSIZE_SHIFT) & 3);
  *begin &= ~(size - 1);
  *end = *begin + (size - 1);
  return true;
}

bool v7_range(const emu_dwt &d, uint32_t i, uint32_t *begin, uint32_t *end, uint32_t *kinds) {
  const uint32_t f = d.function[i];
  if ((f & V7_DATAVMATCH) != 0) return false;  // value matching: not modelled
  switch (f & 0xF) {
    case V7_READ: *kinds = 1; break;
    case V7_WRITE: *kinds = 2; break;
    case V7_ACCESS: *kinds = 3; break;
    default: return false;
  }
  const uint32_t ignore = d.mask[i] >= 32 ? 0xFFFFFFFF : (1u << d.mask[i]) - 1;
  *begin = d.comp[i] & ~ignore;
  *end = *begin | ignore;
  return true;
}

bool range(const emu_dwt &d, uint32_t i, uint32_t *begin, uint32_t *end, uint32_t *kinds) {
  return d.arch == EMU_DWT_V8M ? v8_range(d, i, begin, end, kinds)
                               : v7_range(d, i, begin, end, kinds);
}

// The comparator and register that addr names: 0 COMP, 1 MASK, 2 FUNCTION; false for none.
bool decode(const emu_dwt &d, uint32_t addr, uint32_t *index, uint32_t *reg) {
  if (addr < DWT_COMP0 || addr % 4 != 0) return false;
  const uint32_t offset = addr - DWT_COMP0;
  *index = offset / DWT_STRIDE;
  *reg = offset % DWT_STRIDE / 4;
  return *index < d.count && *reg < 3;
}

}  // namespace

void emu_dwt_init(emu_dwt *d, uint32_t cpuid) {
  *d = {};
  switch (part(cpuid)) {
    case CORTEX_M0_PART:
    case CORTEX_M0PLUS_PART:
      d->arch = EMU_DWT_V6M;
      d->count = 2;
      break;
    case CORTEX_M33_PART: d->arch = EMU_DWT_V8M; break;
    default: d->arch = EMU_DWT_V7M; break;
  }
}

bool emu_dwt_read(emu_dwt *d, uint32_t addr, uint32_t *value) {
  if (addr == DWT_CTRL) {
    *value = d->count << 28;
    return true;
  }
  if (addr < EMU_DWT_BASE || addr >= EMU_DWT_BASE + 0x1000) return false;
  uint32_t i = 0;
  uint32_t reg = 0;
  *value = 0;
  if (!decode(*d, addr, &i, &reg)) return true;  // reserved, or a counter not modelled
  if (reg == 0) {
    *value = d->comp[i];
  } else if (reg == 1) {
    *value = d->arch == EMU_DWT_V8M ? 0 : d->mask[i];
  } else {
    *value = d->function[i];
    if (d->arch == EMU_DWT_V8M) *value |= i % 2 == 0 ? V8_ID_EVEN : V8_ID_ODD;
    d->function[i] &= ~MATCHED;  // cleared by the read
  }
  return true;
}

bool emu_dwt_write(emu_dwt *d, uint32_t addr, uint32_t value) {
  if (addr < EMU_DWT_BASE || addr >= EMU_DWT_BASE + 0x1000) return false;
  uint32_t i = 0;
  uint32_t reg = 0;
  if (!decode(*d, addr, &i, &reg)) return true;  // read-only or reserved: ignored
  ++d->generation;
  if (reg == 0) {
    d->comp[i] = value;
  } else if (reg == 1) {
    if (d->arch != EMU_DWT_V8M) d->mask[i] = value & MASK_BITS;
  } else {
    const uint32_t matched = d->function[i] & MATCHED;
    uint32_t writable = V7_WRITABLE;
    if (d->arch == EMU_DWT_V6M) writable = V6_WRITABLE;
    if (d->arch == EMU_DWT_V8M) writable = V8_WRITABLE;
    uint32_t f = value & writable;
    // The limit exists only on the odd comparators: elsewhere the MATCH value is reserved
    // and reads back as disabled.
    if (d->arch == EMU_DWT_V8M && (f & 0xF) == V8_LIMIT && i % 2 == 0) f &= ~0xFu;
    d->function[i] = f | matched;
  }
  return true;
}

bool emu_dwt_watching(const emu_dwt *d) {
  for (uint32_t i = 0; i < d->count; ++i) {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t kinds = 0;
    if (range(*d, i, &begin, &end, &kinds)) return true;
  }
  return false;
}

bool emu_dwt_data_access(emu_dwt *d, uint32_t addr, uint32_t size, bool write) {
  if (size == 0) return false;
  const uint64_t last = uint64_t{addr} + size - 1;
  bool hit = false;
  for (uint32_t i = 0; i < d->count; ++i) {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t kinds = 0;
    if (!range(*d, i, &begin, &end, &kinds)) continue;
    if ((kinds & (write ? 2u : 1u)) == 0 || last < begin || addr > end) continue;
    d->function[i] |= MATCHED;
    hit = true;
  }
  return hit;
}
