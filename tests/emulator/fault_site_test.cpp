// SPDX-License-Identifier: MIT
// Finding the instruction that made a data access fault in a block: every load and store
// form, with its address computed from the registers as the faulting instruction found them.
#include "fault_site.h"

#include <gtest/gtest.h>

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

}  // namespace
