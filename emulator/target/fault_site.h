// SPDX-License-Identifier: MIT
// Which instruction of a block made a data access fault.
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
