// SPDX-License-Identifier: MIT
// Where one Thumb instruction may write memory, decoded from its half-words and the
// registers before it runs. The GDB target uses it to decide whether the flash contents it
// keeps can have changed across a single step: only a store into the flash, the flash
// controller or the system area can change what a read of flash returns.
//
// The answer over-approximates: every store form gives a window that holds every byte it
// can write (an immediate form: the base register plus or minus the largest offset of the
// encoding; a register-offset form: its exact address), and every encoding it does not know
// as harmless (coprocessor and floating-point transfers, stores through the PC, exception
// entries by SVC and UDF) counts as writing anywhere.
#pragma once

#include <cstdint>
#include <span>

enum thumb_store_kind : uint8_t {
  THUMB_NO_STORE,      // writes no memory
  THUMB_STORE_WINDOW,  // writes only inside [lo, hi)
  THUMB_STORE_ANY,     // may write anywhere
};

struct thumb_store {
  thumb_store_kind kind;
  uint64_t lo;
  uint64_t hi;
};

// Whether the first half-word opens a 32-bit instruction.
[[nodiscard]] constexpr bool thumb_is_32bit(uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// regs: r0-r15 (r13 the stack pointer in use). hw2 is read only for a 32-bit instruction.
[[nodiscard]] thumb_store thumb_store_of(uint16_t hw1, uint16_t hw2,
                                         std::span<const uint32_t, 16> regs);
