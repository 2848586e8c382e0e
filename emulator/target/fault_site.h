// SPDX-License-Identifier: MIT
// Which instruction of a block made a data access fault, and the little else of a block's
// Thumb code that the fault model decodes: the divides, and the IT state of an instruction.
//
// The engine stops a data fault with every register as the faulting instruction found it,
// but with the PC at the start of its translated block. A synchronous fault stacks the
// faulting instruction's own address, so the model decodes the block's Thumb instructions and
// takes the first one whose access, computed from those registers, covers the faulting
// address. The instructions before it ran and may have moved a base register, so an earlier
// access can only be taken for it when it would have reached the same address then too.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// r0-r12, SP (the active stack pointer), LR; the PC of each instruction is its own address.
using emu_fault_regs = std::array<uint32_t, 15>;

// The address of the instruction in `code` (the block's bytes, starting at `block`) that
// made the access to `address`; the first instruction that accesses memory other than a
// literal pool when none covers it (an access this decoder does not know); 0 when the block
// has no access at all.
[[nodiscard]] uint32_t emu_fault_site(std::span<const uint8_t> code, uint32_t block,
                                      const emu_fault_regs &regs, uint32_t address);

// The divisor register of SDIV or UDIV (h1, h2: the halfwords of a 32-bit instruction); -1 for
// any other instruction.
[[nodiscard]] int emu_divisor_register(uint32_t h1, uint32_t h2);

// The size in bytes of the Thumb instruction whose first halfword is h1.
[[nodiscard]] constexpr uint32_t emu_thumb_size(uint32_t h1) { return (h1 >> 11) >= 0x1D ? 4 : 2; }

// The IT state (ITSTATE, xPSR bits 26:25 and 15:10 as one byte) that the instruction at `pc` of
// the block executes with, when the block was entered with `at_entry`: the engine keeps the
// state as it was when the block began until the block ends. `pc` not an instruction of the
// block gives `at_entry`.
[[nodiscard]] uint32_t emu_it_state(std::span<const uint8_t> code, uint32_t block, uint32_t pc,
                                    uint32_t at_entry);

// Whether an instruction with condition `cond` (0-15) executes with the flags of `xpsr`.
[[nodiscard]] bool emu_condition_passed(uint32_t cond, uint32_t xpsr);

// The IT state in an xPSR value, and an xPSR value with another IT state.
[[nodiscard]] constexpr uint32_t emu_xpsr_it(uint32_t xpsr) {
  return ((xpsr >> 25) & 0x3u) | ((xpsr >> 8) & 0xFCu);
}
[[nodiscard]] constexpr uint32_t emu_xpsr_with_it(uint32_t xpsr, uint32_t it) {
  return (xpsr & ~0x0600FC00u) | (it & 0x3u) << 25 | (it & 0xFCu) << 8;
}
