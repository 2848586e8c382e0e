// SPDX-License-Identifier: MIT
// Thumb loads and stores as the ARMv6-M, ARMv7-M and ARMv8-M encodings give them: where an
// instruction accesses memory, computed from the registers that it starts with. Besides: the
// divides, IT blocks and condition codes.
#include "fault_site.h"

#include <bit>

namespace {

// One instruction's data access: `length` bytes from `begin` (a multiple access covers all of
// its words). `known` is false for an access whose address the decoder does not compute.
struct access {
  bool is_access = false;
  bool literal = false;  // a load from the literal pool, relative to the PC
  bool known = false;
  uint32_t begin = 0;
  uint32_t length = 0;
};

constexpr access at(uint32_t begin, uint32_t length, bool literal = false) {
  return {true, literal, true, begin, length};
}

constexpr access unknown_access() { return {true, false, false, 0, 0}; }

constexpr uint32_t bits(uint32_t v, unsigned lsb, unsigned width) {
  return (v >> lsb) & ((1u << width) - 1);
}

// The value a register reads as in an address: the PC reads as the instruction plus 4,
// word-aligned for literal addressing.
uint32_t base(const emu_fault_regs &r, uint32_t n, uint32_t pc) {
  return n == 15 ? (pc + 4) & ~3u : r[n];
}

access narrow(uint32_t h, uint32_t pc, const emu_fault_regs &r) {
  const uint32_t rn = bits(h, 3, 3), imm5 = bits(h, 6, 5);
  switch (h >> 12) {
    case 0x4:
      if ((h & 0xF800) == 0x4800) return at(base(r, 15, pc) + bits(h, 0, 8) * 4, 4, true);
      return {};
    case 0x5: {  // register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
      static constexpr uint32_t length[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      return at(r[rn] + r[bits(h, 6, 3)], length[bits(h, 9, 3)]);
    }
    case 0x6: return at(r[rn] + imm5 * 4, 4);
    case 0x7: return at(r[rn] + imm5, 1);
    case 0x8: return at(r[rn] + imm5 * 2, 2);
    case 0x9: return at(r[13] + bits(h, 0, 8) * 4, 4);
    case 0xB: {
      const uint32_t n = static_cast<uint32_t>(std::popcount(h & 0x1FF));
      if ((h & 0xFE00) == 0xB400) return at(r[13] - 4 * n, 4 * n);  // PUSH
      if ((h & 0xFE00) == 0xBC00) return at(r[13], 4 * n);          // POP
      return {};
    }
    case 0xC:  // STM, LDM
      return at(r[bits(h, 8, 3)], 4 * static_cast<uint32_t>(std::popcount(h & 0xFF)));
    default: return {};
  }
}

// LDM/STM, LDRD/STRD, the exclusives, the acquire/release forms and the table branches.
access multiple_dual(uint32_t h1, uint32_t h2, uint32_t pc, const emu_fault_regs &r) {
  const uint32_t rn = bits(h1, 0, 4);
  if (!(h1 & 0x40)) {  // LDM/STM: increment after (01) or decrement before (10)
    const uint32_t size = 4 * static_cast<uint32_t>(std::popcount(h2));
    switch (bits(h1, 7, 2)) {
      case 1: return at(r[rn], size);
      case 2: return at(r[rn] - size, size);
      default: return unknown_access();
    }
  }
  const uint32_t op1 = bits(h1, 7, 2), op2 = bits(h1, 4, 2), op3 = bits(h2, 4, 4);
  if ((op1 & 2) || (op2 & 2)) {  // LDRD/STRD (immediate, or literal from the PC)
    const uint32_t imm = bits(h2, 0, 8) * 4, b = base(r, rn, pc);
    const uint32_t offset = (h1 & 0x80) ? b + imm : b - imm;
    return at((h1 & 0x100) ? offset : b, 8, rn == 15);
  }
  if (op1 == 0) return at(r[rn] + bits(h2, 0, 8) * 4, 4);  // STREX, LDREX
  // op1 01: the byte, halfword and doubleword exclusives, acquire/release and TBB/TBH.
  if (op2 == 1 && op3 == 0) return at(base(r, rn, pc) + r[bits(h2, 0, 4)], 1);
  if (op2 == 1 && op3 == 1) return at(base(r, rn, pc) + 2 * r[bits(h2, 0, 4)], 2);
  static constexpr uint32_t length[4] = {1, 2, 4, 8};
  return at(r[rn], length[op3 & 3]);
}

// The single loads and stores (LDR/STR and their byte, halfword and signed forms).
access single(uint32_t h1, uint32_t h2, uint32_t pc, const emu_fault_regs &r) {
  const uint32_t size = bits(h1, 5, 2), rn = bits(h1, 0, 4), rt = bits(h2, 12, 4);
  const bool load = (h1 & 0x10) != 0;
  if (size == 3) return {};
  if (load && rt == 15 && size < 2) return {};  // PLD, PLI: hints, which never fault
  const uint32_t length = 1u << size;
  if (rn == 15) {
    const uint32_t imm = bits(h2, 0, 12), b = base(r, 15, pc);
    return at((h1 & 0x80) ? b + imm : b - imm, length, true);
  }
  if (h1 & 0x80) return at(r[rn] + bits(h2, 0, 12), length);  // positive 12-bit offset
  if (h2 & 0x800) {  // 8-bit offset with P, U and W (and the unprivileged forms)
    const uint32_t imm = bits(h2, 0, 8);
    const uint32_t offset = (h2 & 0x200) ? r[rn] + imm : r[rn] - imm;
    return at((h2 & 0x400) ? offset : r[rn], length);
  }
  if (bits(h2, 6, 6) == 0) return at(r[rn] + (r[bits(h2, 0, 4)] << bits(h2, 4, 2)), length);
  return unknown_access();
}

// Floating-point and coprocessor loads and stores: VLDR/VSTR and VLDM/VSTM (VPUSH, VPOP).
access extension(uint32_t h1, uint32_t h2, uint32_t pc, const emu_fault_regs &r) {
  const bool p = (h1 & 0x100) != 0, u = (h1 & 0x80) != 0, w = (h1 & 0x20) != 0;
  if (!p && !u && !w) return {};  // 64-bit register transfers, no memory
  const uint32_t rn = bits(h1, 0, 4), words = bits(h2, 0, 8);
  if (p && !w) {
    const uint32_t b = base(r, rn, pc), length = bits(h2, 8, 4) == 11 ? 8 : 4;
    return at(u ? b + words * 4 : b - words * 4, length, rn == 15);
  }
  return u ? at(r[rn], words * 4) : at(r[rn] - words * 4, words * 4);
}

access wide(uint32_t h1, uint32_t h2, uint32_t pc, const emu_fault_regs &r) {
  if ((h1 & 0xFE00) == 0xE800) return multiple_dual(h1, h2, pc, r);
  if ((h1 & 0xFE00) == 0xF800) return single(h1, h2, pc, r);
  if ((h1 & 0xFE00) == 0xEC00) return extension(h1, h2, pc, r);
  return {};
}

}  // namespace

uint32_t emu_fault_site(std::span<const uint8_t> code, uint32_t block, const emu_fault_regs &regs,
                        uint32_t address) {
  uint32_t first = 0;
  for (size_t i = 0; i + 1 < code.size();) {
    const uint32_t h1 = uint32_t{code[i]} | uint32_t{code[i + 1]} << 8;
    const bool is_wide = emu_thumb_size(h1) == 4;
    if (is_wide && i + 3 >= code.size()) break;
    const uint32_t pc = block + static_cast<uint32_t>(i);
    const access a = is_wide
                         ? wide(h1, uint32_t{code[i + 2]} | uint32_t{code[i + 3]} << 8, pc, regs)
                         : narrow(h1, pc, regs);
    if (a.is_access) {
      if (a.known && address - a.begin < a.length) return pc;
      if (first == 0 && !a.literal) first = pc;
    }
    i += is_wide ? 4 : 2;
  }
  return first;
}

int emu_divisor_register(uint32_t h1, uint32_t h2) {
  // SDIV 1111 1011 1001 Rn, UDIV 1111 1011 1011 Rn; then 1111 Rd 1111 Rm.
  const bool divide = (h1 & 0xFFF0) == 0xFB90 || (h1 & 0xFFF0) == 0xFBB0;
  if (!divide || (h2 & 0xF0F0) != 0xF0F0) return -1;
  return static_cast<int>(h2 & 0xF);
}

uint32_t emu_it_state(std::span<const uint8_t> code, uint32_t block, uint32_t pc,
                      uint32_t at_entry) {
  uint32_t it = at_entry & 0xFF;
  for (size_t i = 0; i + 1 < code.size();) {
    const uint32_t at = block + static_cast<uint32_t>(i);
    if (at == pc) return it;
    const uint32_t h1 = uint32_t{code[i]} | uint32_t{code[i + 1]} << 8;
    if ((h1 & 0xFF00) == 0xBF00 && (h1 & 0xF) != 0) {
      it = h1 & 0xFF;  // IT: firstcond and mask, for the instructions after it
    } else if ((it & 0x7) == 0) {
      it = 0;  // the IT block's last instruction, or one outside any
    } else {
      it = (it & 0xE0) | ((it << 1) & 0x1F);
    }
    i += emu_thumb_size(h1);
  }
  return at_entry & 0xFF;
}

bool emu_condition_passed(uint32_t cond, uint32_t xpsr) {
  const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
  bool passed = true;
  switch (cond >> 1) {
    case 0: passed = z; break;             // EQ
    case 1: passed = c; break;             // CS
    case 2: passed = n; break;             // MI
    case 3: passed = v; break;             // VS
    case 4: passed = c && !z; break;       // HI
    case 5: passed = n == v; break;        // GE
    case 6: passed = n == v && !z; break;  // GT
    default: return true;                  // AL (15 too)
  }
  return (cond & 1) != 0 ? !passed : passed;
}
