// SPDX-License-Identifier: MIT
// Finding the instruction that made a data access fault in a block: every load and store
// form, with its address computed from the registers as the faulting instruction found them.
#include "fault_site.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t BLOCK = 0x08000100;

struct form {
  const char *assembly;  // as the assembler encodes it (halfwords, first one first)
  std::vector<uint16_t> halfwords;
  uint32_t begin;  // the access; length 0: none
  uint32_t length;
};

// r2 = 0x20001000, r3 = 3, SP = 0x20002000; each form follows `ldr r0, [r4]` (r4 =
// 0x20000000), an access that succeeded before it.
const form forms[] = {
    {"ldr r1, [r2, r3]", {0x58d1}, 0x20001003, 4},
    {"ldrh r1, [r2, #6]", {0x88d1}, 0x20001006, 2},
    {"str r1, [sp, #8]", {0x9102}, 0x20002008, 4},
    {"stmia r2!, {r0, r1, r3}", {0xc20b}, 0x20001000, 12},
    {"ldr.w r1, [r2, #-8]", {0xf852, 0x1c08}, 0x20000ff8, 4},
    {"ldr.w r1, [r2], #4", {0xf852, 0x1b04}, 0x20001000, 4},
    {"ldr.w r1, [r2, r3, lsl #2]", {0xf852, 0x1023}, 0x2000100c, 4},
    {"ldrb.w r1, [r2, #291]", {0xf892, 0x1123}, 0x20001123, 1},
    {"ldmdb r2, {r0, r1, r4}", {0xe912, 0x0013}, 0x20000ff4, 12},
    {"ldrd r0, r1, [r2, #-16]", {0xe952, 0x0104}, 0x20000ff0, 8},
    {"ldrex r0, [r2, #8]", {0xe852, 0x0f02}, 0x20001008, 4},
    {"tbh [r2, r3, lsl #1]", {0xe8d2, 0xf013}, 0x20001006, 2},
    {"vldr d0, [r2, #16]", {0xed92, 0x0b04}, 0x20001010, 8},
    {"vpush {s0-s3}", {0xed2d, 0x0a04}, 0x20001ff0, 16},
    {"ldr r0, [pc, #8]", {0x4802}, BLOCK + 12, 4},  // PC 0x08000102 reads as 0x08000104
    {"pld [r2]", {0xf892, 0xf000}, 0, 0},
};

TEST(fault_site, EveryFormIsFoundByItsOwnAccess) {
  emu_fault_regs regs{};
  regs[2] = 0x20001000;
  regs[3] = 3;
  regs[4] = 0x20000000;
  regs[13] = 0x20002000;
  for (const form &f : forms) {
    SCOPED_TRACE(f.assembly);
    std::vector<uint8_t> code = {0x20, 0x68};  // ldr r0, [r4]
    for (uint16_t h : f.halfwords) {
      code.push_back(static_cast<uint8_t>(h));
      code.push_back(static_cast<uint8_t>(h >> 8));
    }
    code.insert(code.end(), {0x70, 0x47});  // bx lr
    if (f.length == 0) {
      EXPECT_EQ(emu_fault_site(code, BLOCK, regs, 0x20001000), BLOCK) << "no access of its own";
      continue;
    }
    EXPECT_EQ(emu_fault_site(code, BLOCK, regs, f.begin), BLOCK + 2);
    EXPECT_EQ(emu_fault_site(code, BLOCK, regs, f.begin + f.length - 1), BLOCK + 2);
    // Outside the access: taken for the first access of the block, as nothing covers it.
    EXPECT_EQ(emu_fault_site(code, BLOCK, regs, f.begin + f.length), BLOCK);
    EXPECT_EQ(emu_fault_site(code, BLOCK, regs, f.begin - 1), BLOCK);
  }
}

// A block cut inside a 32-bit instruction, and one without any access.
TEST(fault_site, ShortAndAccessFreeBlocks) {
  const emu_fault_regs regs{};
  const uint8_t cut[] = {0x52, 0xf8, 0x08};  // the first halfword of ldr.w and one byte
  EXPECT_EQ(emu_fault_site(cut, BLOCK, regs, 0), 0u);
  const uint8_t none[] = {0x01, 0x30, 0x70, 0x47};  // adds r0, #1; bx lr
  EXPECT_EQ(emu_fault_site(none, BLOCK, regs, 0x20000000), 0u);
}

// The IT state each instruction of a block executes with, from an IT instruction in the
// block or from the state the block was entered with; condition codes against the flags; the
// divides' divisor register.
TEST(fault_site, ItStateConditionsAndDivides) {
  // cmp r0, r0; itte ne; sdivne r0, r1, r2; movne r3, #1; moveq r4, #1; bx lr
  const uint8_t code[] = {0x80, 0x42, 0x1a, 0xbf, 0x91, 0xfb, 0xf2,
                          0xf0, 0x01, 0x23, 0x01, 0x24, 0x70, 0x47};
  const std::pair<uint32_t, uint32_t> states[] = {{BLOCK, 0},         {BLOCK + 2, 0},
                                                  {BLOCK + 4, 0x1A},  {BLOCK + 8, 0x14},
                                                  {BLOCK + 10, 0x08}, {BLOCK + 12, 0}};
  for (const auto &[pc, it] : states) EXPECT_EQ(emu_it_state(code, BLOCK, pc, 0), it) << pc;
  // Entered inside an IT block (the state at its start): ITSTATE 0x08 is one EQ instruction.
  const uint8_t tail[] = {0x01, 0x24, 0x70, 0x47};  // moveq r4, #1; bx lr
  EXPECT_EQ(emu_it_state(tail, BLOCK, BLOCK, 0x08), 0x08u);
  EXPECT_EQ(emu_it_state(tail, BLOCK, BLOCK + 2, 0x08), 0u);
  EXPECT_EQ(emu_xpsr_it(emu_xpsr_with_it(0x61000000, 0x1A)), 0x1Au);
  EXPECT_EQ(emu_xpsr_with_it(0x61000000, 0x1A), 0x61000000u | 2u << 25 | 6u << 10);

  constexpr uint32_t Z = 1u << 30, C = 1u << 29, N = 1u << 31, V = 1u << 28;
  const std::tuple<uint32_t, uint32_t, bool> conditions[] = {
      {0x0, Z, true},      {0x1, Z, false}, {0x2, C, true},     {0x8, C, true},
      {0x8, C | Z, false}, {0x9, Z, true},  {0xA, N | V, true}, {0xB, N, true},
      {0xC, N | V, true},  {0xC, Z, false}, {0xD, Z, true},     {0xE, 0, true}};
  for (const auto &[cond, flags, passed] : conditions) {
    EXPECT_EQ(emu_condition_passed(cond, flags), passed) << cond << " " << flags;
  }

  EXPECT_EQ(emu_divisor_register(0xfb91, 0xf0f2), 2);   // sdiv r0, r1, r2
  EXPECT_EQ(emu_divisor_register(0xfbb3, 0xf5fc), 12);  // udiv r5, r3, r12
  EXPECT_EQ(emu_divisor_register(0xfb01, 0x0002), -1);  // mla r0, r1, r2, r0
  EXPECT_EQ(emu_divisor_register(0xfba1, 0x0102), -1);  // umull r0, r1, r1, r2
}

}  // namespace
