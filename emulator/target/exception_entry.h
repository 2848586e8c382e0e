// SPDX-License-Identifier: MIT
// Exception entry, return and faults carried out on the executing core (Unicorn), between two
// runs of the engine; the rules and registers are in exceptions.h.
//
// Entry stacks the eight-word frame (r0-r3, r12, lr, return address, xPSR) on the active
// stack, 8-byte aligned when CCR.STKALIGN is set (always on ARMv6-M and ARMv8-M) with xPSR
// bit 9 telling, sets LR to EXC_RETURN, IPSR to the exception and the PC to its vector (VTOR
// honoured). Stacks live in SRAM; a frame that does not fit there is a stacking fault.
// Return unstacks to thread or handler mode, on MSP or PSP. There is no tail-chaining: an
// exception that is pending at a return is taken after the return, with a new frame, which
// leaves the same frame and LR; nor late arrival: exceptions are taken between instructions.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

#include "exceptions.h"

struct emu_target;

// The model's own number, beside the engine's exception numbers, for a run that an
// unprivileged access to the private peripheral bus ended (in emu_run_end::interrupt, the
// access's address in mem_address): a precise BusFault (HardFault on ARMv6-M).
inline constexpr uint32_t EMU_EXCP_PPB_UNPRIVILEGED = 0x100;

// Why a run of the engine ended, as the exception model needs it.
struct emu_run_end {
  uc_err err = UC_ERR_OK;
  uint32_t interrupt = 0;  // the engine's exception number from its interrupt hook (0: none)
  bool mem_fault = false;  // an access to unmapped memory, or a bus error from the chip
  uc_mem_type mem_type = UC_MEM_READ;
  uint32_t mem_address = 0;
  uint32_t access_pc = 0;  // the instruction that made a data access fault, when known
};

// Carries out what ended the run: an exception return, SVC, or a fault taken as an
// exception, escalated, caught by DEMCR, or ending in lockup.
void emu_exc_run_ended(uc_engine *uc, emu_target &t, const emu_run_end &end);
// Takes the pending exception that preempts, if any: true when one was entered.
bool emu_exc_take_pending(uc_engine *uc, emu_target &t);
// The core was sent to an address with EPSR.T clear: the INVSTATE fault, taken now.
void emu_exc_invstate(uc_engine *uc, emu_target &t);
// The masks as the core holds them. The engine keeps all eight bits of BASEPRI, and on the
// M0 takes CONTROL.nPRIV, which that core does not have: both are brought to what the core
// holds (BASEPRI's implemented bits, nPRIV clear) here, so that the firmware's MRS and MSR
// BASEPRI_MAX see them from then on.
emu_masks emu_exc_read_masks(uc_engine *uc, const emu_target &t);
// Whether the core runs unprivileged: thread mode with CONTROL.nPRIV, on a core that has an
// unprivileged mode. Handler mode costs no register read, thread mode one.
bool emu_exc_unprivileged(uc_engine *uc, const emu_target &t);
// MSP, PSP, the mask registers and CONTROL as the core holds them, read or written also while
// it runs unprivileged in thread mode (where the engine, like MRS and MSR there, reads them
// as zero and ignores writes).
uint32_t emu_exc_read_banked(uc_engine *uc, int id);
void emu_exc_write_banked(uc_engine *uc, int id, uint32_t value);
// Whether DHCSR C_MASKINTS holds interrupts off.
bool emu_exc_maskints(const emu_target &t);
