// SPDX-License-Identifier: MIT
// Where a Thumb instruction may write: the window of each store form, exact for the
// register-offset forms, and the encodings that count as writing anywhere.
#include "thumb_store.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Decodes one instruction at a time against a fixed set of registers and checks which addresses it
// may write. The immediate forms in the table get a window placed around the base register rather
// than the exact encoded address, while the register-offset forms use the actual register values.
// Kinds without a window are compared by kind alone.
TEST(thumb_store, WindowsOfTheStoreForms) {
  std::array<uint32_t, 16> regs{};
  regs[1] = 0x10;
  regs[2] = 0x20000100;
  regs[3] = 0x20000010;
  regs[13] = 0x20004FF0;
  struct store_case {
    const char *what;
    uint16_t hw1, hw2;
    thumb_store_kind kind;
    // lo is the first address and hi one past the last. For str r0, [r3, #4] the window runs from
    // r3 to r3 + 0x80; for the lsl #2 form it starts at 0x20000100 + (0x10 << 2) = 0x20000140 and
    // is four bytes long.
    uint64_t lo, hi;
  } cases[] = {
      {"movs r0, #1", 0x2001, 0, THUMB_NO_STORE, 0, 0},
      {"ldr r0, [r3]", 0x6818, 0, THUMB_NO_STORE, 0, 0},
      {"ldrsb r0, [r2, r1]", 0x5650, 0, THUMB_NO_STORE, 0, 0},
      {"bkpt", 0xBE00, 0, THUMB_NO_STORE, 0, 0},
      {"str r0, [r3, #4]", 0x6058, 0, THUMB_STORE_WINDOW, 0x20000010, 0x20000090},
      {"strb r0, [r2, r1]", 0x5450, 0, THUMB_STORE_WINDOW, 0x20000110, 0x20000114},
      {"str r0, [sp, #8]", 0x9002, 0, THUMB_STORE_WINDOW, 0x20004FF0, 0x200053F0},
      {"push {r4, lr}", 0xB510, 0, THUMB_STORE_WINDOW, 0x20004FCC, 0x20004FF0},
      {"stm r3!, {r0, r1}", 0xC303, 0, THUMB_STORE_WINDOW, 0x20000010, 0x20000030},
      {"svc #0", 0xDF00, 0, THUMB_STORE_ANY, 0, 0},
      {"str.w r0, [r3, #16]", 0xF8C3, 0x0010, THUMB_STORE_WINDOW, 0x1FFFFF10, 0x20001014},
      {"str.w r0, [r2, r1, lsl #2]", 0xF842, 0x0021, THUMB_STORE_WINDOW, 0x20000140, 0x20000144},
      {"strd r0, r1, [r3]", 0xE9C3, 0x0100, THUMB_STORE_WINDOW, 0x1FFFFC10, 0x20000418},
      {"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, THUMB_STORE_WINDOW, 0x20004FB0, 0x20005030},
      {"pop.w {r4, pc}", 0xE8BD, 0x8010, THUMB_NO_STORE, 0, 0},
      {"ldr.w r0, [r3, #16]", 0xF8D3, 0x0010, THUMB_NO_STORE, 0, 0},
      {"bl", 0xF000, 0xF800, THUMB_NO_STORE, 0, 0},
      {"vpush {d8}", 0xED2D, 0x8B02, THUMB_STORE_ANY, 0, 0},
      {"udf.w", 0xF7F0, 0xA000, THUMB_STORE_ANY, 0, 0},
      {"str.w through the pc", 0xF8CF, 0x0000, THUMB_STORE_ANY, 0, 0},
  };
  for (const store_case &c : cases) {
    SCOPED_TRACE(c.what);
    const thumb_store st = thumb_store_of(c.hw1, c.hw2, regs);
    EXPECT_EQ(st.kind, c.kind);
    if (c.kind == THUMB_STORE_WINDOW) {
      EXPECT_EQ(st.lo, c.lo);
      EXPECT_EQ(st.hi, c.hi);
    }
  }
  // A window is clipped to the address space.
  regs[3] = 0xFFFFFFF0;
  // 0xFFFFFFF0 + 0x80 would be 0x100000070, so hi stops at 0x100000000, a value that needs more
  // than 32 bits.
  EXPECT_EQ(thumb_store_of(0x6018, 0, regs).hi, 0x100000000ULL);
}

}  // namespace
