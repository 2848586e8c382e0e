// SPDX-License-Identifier: MIT
#include "dwt.h"

#include <bit>

namespace {

// Turns a watchpoint request into register values for the core's data watchpoint unit, and maps a
// CPUID value to the encoding to use. Nothing here touches the target: dwt_encode only fills a
// dwt_program, taking the access code from v7_function or v8_match, and the caller does the
// writes. The two sets of codes must not be mixed, since 5 is a read in one and a write in the
// other.
constexpr uint32_t V7_READ = 0x5;
constexpr uint32_t V7_WRITE = 0x6;
constexpr uint32_t V7_ACCESS = 0x7;
constexpr uint32_t V8_ACCESS = 0x4;
constexpr uint32_t V8_WRITE = 0x5;
constexpr uint32_t V8_READ = 0x6;
constexpr uint32_t V8_LIMIT = 0x7;
constexpr uint32_t V8_ACTION_HALT = 1u << 4;
constexpr uint32_t V8_DATAVSIZE_SHIFT = 10;

uint32_t v7_function(gdb_watch_kind kind) {
  switch (kind) {
    case GDB_WATCH_READ: return V7_READ;
    case GDB_WATCH_WRITE: return V7_WRITE;
    default: return V7_ACCESS;
  }
}

uint32_t v8_match(gdb_watch_kind kind) {
  switch (kind) {
    case GDB_WATCH_READ: return V8_READ;
    case GDB_WATCH_WRITE: return V8_WRITE;
    default: return V8_ACCESS;
  }
}

}  // namespace

dwt_arch dwt_arch_for_cpuid(uint32_t cpuid) {
  const uint32_t architecture = (cpuid >> 16) & 0xF;
  const uint32_t part = (cpuid >> 4) & 0xFFF;
  if (architecture == 0xC) return DWT_ARCH_V6M;
  if ((part & 0xFE0) == 0xD20 || (part & 0xFF0) == 0xD30) return DWT_ARCH_V8M;
  return DWT_ARCH_V7M;
}

int32_t dwt_encode(dwt_arch arch, uint32_t max_mask, gdb_watch_kind kind, uint32_t addr,
                   uint32_t len, dwt_program *out) {
  *out = {};
  // Added in 64 bits, so a range may end exactly at the top of the address space but not wrap past
  // it.
  if (len == 0 || uint64_t{addr} + len > 0x100000000ULL) return -1;
  if (arch == DWT_ARCH_V8M) {
    const uint32_t match = v8_match(kind) | V8_ACTION_HALT;
    if ((len == 1 || len == 2 || len == 4) && addr % len == 0) {
      // The size field holds the logarithm of the length: 1, 2 and 4 bytes become 0, 1 and 2.
      const auto size = static_cast<uint32_t>(std::countr_zero(len));
      out->count = 1;
      out->regs[0] = {addr, 0, match | size << V8_DATAVSIZE_SHIFT};
      return 0;
    }
    // A byte-sized start and the inclusive limit above it.
    out->count = 2;
    out->regs[0] = {addr, 0, match};
    out->regs[1] = {addr + len - 1, 0, V8_LIMIT | V8_ACTION_HALT};
    return 0;
  }
  // A mask covers only aligned powers of two: 8 bytes at 0x20000008 give mask 3, 8 bytes at
  // 0x20000004 are refused.
  if (!std::has_single_bit(len) || addr % len != 0) return -1;
  const auto mask = static_cast<uint32_t>(std::countr_zero(len));
  if (mask > max_mask) return -1;
  out->count = 1;
  out->regs[0] = {addr, mask, v7_function(kind)};
  return 0;
}
