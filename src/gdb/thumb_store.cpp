// SPDX-License-Identifier: MIT
#include "thumb_store.h"

#include <algorithm>

namespace {

constexpr thumb_store NONE = {THUMB_NO_STORE, 0, 0};
constexpr thumb_store ANY = {THUMB_STORE_ANY, 0, 0};

// The bytes from base - below to base + above (exclusive), clipped to the address space.
thumb_store around(uint32_t base, uint32_t below, uint32_t above) {
  const uint64_t lo = base >= below ? uint64_t{base} - below : 0;
  const uint64_t hi = std::min<uint64_t>(uint64_t{base} + above, 0x100000000ULL);
  return {THUMB_STORE_WINDOW, lo, hi};
}

// A store addressed by register n: through the PC is not a valid store, so anything goes.
thumb_store based(std::span<const uint32_t, 16> regs, uint32_t n, uint32_t below, uint32_t above) {
  if (n == 15) return ANY;
  return around(regs[n], below, above);
}

thumb_store decode16(uint16_t hw, std::span<const uint32_t, 16> regs) {
  const uint32_t rn = hw >> 3 & 7;
  const uint32_t rm = hw >> 6 & 7;
  if ((hw & 0xF800) == 0x5000 && (hw & 0xFE00) != 0x5600) {
    // STR, STRH, STRB (register): [Rn + Rm], at most a word.
    return around(regs[rn] + regs[rm], 0, 4);
  }
  switch (hw >> 11) {
    case 0x0C:  // STR (immediate): [Rn + imm5 * 4]
    case 0x0E:  // STRB (immediate): [Rn + imm5]
    case 0x10:  // STRH (immediate): [Rn + imm5 * 2]
      return around(regs[rn], 0, 128);
    case 0x12:  // STR (SP plus imm8 * 4)
      return around(regs[13], 0, 1024);
    case 0x18:  // STM Rn!: up to eight words from Rn
      return around(regs[hw >> 8 & 7], 0, 32);
    default: break;
  }
  if ((hw & 0xFE00) == 0xB400) return around(regs[13], 36, 0);  // PUSH: up to nine words
  if ((hw & 0xFE00) == 0xDE00) return ANY;  // UDF and SVC: an exception stacks a frame
  return NONE;
}

thumb_store decode32(uint16_t hw1, uint16_t hw2, std::span<const uint32_t, 16> regs) {
  const uint32_t rn = hw1 & 0xF;
  const bool load = (hw1 & 0x0010) != 0;
  if ((hw1 & 0xFE40) == 0xE800) {  // load/store multiple: up to 16 words either way
    return load ? NONE : based(regs, rn, 64, 64);
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // load/store dual and exclusive, table branches
    return load ? NONE : based(regs, rn, 1024, 1024 + 8);
  }
  if ((hw1 & 0xEC00) == 0xEC00) return ANY;  // coprocessor and floating-point transfers
  if ((hw1 & 0xFF10) == 0xF800) {            // STRB, STRH, STR
    if ((hw1 & 0x0080) == 0 && (hw2 & 0x0FC0) == 0) {
      // The register form: [Rn + (Rm << imm2)].
      if (rn == 15) return ANY;
      const uint32_t at = regs[rn] + (regs[hw2 & 0xF] << (hw2 >> 4 & 3));
      return around(at, 0, 4);
    }
    return based(regs, rn, 256, 4096 + 4);  // imm12 upwards, imm8 either way
  }
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xF000) == 0xA000 && (hw1 & 0x07F0) == 0x07F0) {
    return ANY;  // UDF.W (permanently undefined): an exception stacks a frame
  }
  return NONE;
}

}  // namespace

thumb_store thumb_store_of(uint16_t hw1, uint16_t hw2, std::span<const uint32_t, 16> regs) {
  return thumb_is_32bit(hw1) ? decode32(hw1, hw2, regs) : decode16(hw1, regs);
}
