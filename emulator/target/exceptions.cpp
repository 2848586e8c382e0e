// SPDX-License-Identifier: MIT
// Exception entry, return and faults on the executing core (see exception_entry.h).
#include <array>

#include "exception_entry.h"
#include "logging.h"
#include "target_model.h"

CORVEK_LOG_TAG("exceptions.cpp");

namespace {

constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;
// Where a locked-up core's PC points: ARMv8-M moved it out of the EXC_RETURN range.
constexpr uint32_t LOCKUP_PC = 0xFFFFFFFE;
constexpr uint32_t LOCKUP_PC_V8 = 0xEFFFFFFE;
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t XPSR_ALIGN = 1u << 9;
constexpr uint32_t XPSR_IPSR = 0x1FF;
constexpr uint32_t XPSR_IT_ICI = 0x0600FC00;
constexpr uint32_t CONTROL_NPRIV = 1u << 0;
constexpr uint32_t CONTROL_SPSEL = 1u << 1;
// EXC_RETURN to handler mode; +8 is thread mode on MSP, +12 thread mode on PSP. ARMv8-M
// without the security extension has ES (bit 0) and S (bit 6) clear.
constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1;
constexpr uint32_t EXC_RETURN_HANDLER_V8 = 0xFFFFFFB0;
constexpr uint32_t EXC_RETURN_THREAD = 8;
constexpr uint32_t EXC_RETURN_PSP = 4;

// The engine's exception numbers (interrupt hook).
constexpr uint32_t ARM_EXCP_UDEF = 1;
constexpr uint32_t ARM_EXCP_SWI = 2;
constexpr uint32_t ARM_EXCP_DATA_ABORT = 4;
constexpr uint32_t ARM_EXCP_EXCEPTION_EXIT = 8;
constexpr uint32_t ARM_EXCP_NOCP = 17;
constexpr uint32_t ARM_EXCP_INVSTATE = 18;
constexpr uint32_t ARM_EXCP_STKOF = 19;
constexpr uint32_t ARM_EXCP_UNALIGNED = 22;
constexpr uint32_t ARM_EXCP_DIVBYZERO = 23;

// Fault status bits (CFSR: MMFSR, BFSR, UFSR; HFSR).
constexpr uint32_t MMFSR_IACCVIOL = 1u << 0;
constexpr uint32_t MMFSR_MMARVALID = 1u << 7;
constexpr uint32_t BFSR_UNSTKERR = 1u << 11;
constexpr uint32_t BFSR_STKERR = 1u << 12;
constexpr uint32_t UFSR_INVPC = 1u << 18;
constexpr uint32_t UFSR_STKOF = 1u << 20;
constexpr uint32_t UFSR_DIVBYZERO = 1u << 25;
constexpr uint32_t HFSR_VECTTBL = 1u << 1;

// DEMCR vector catch and DHCSR bits.
constexpr uint32_t VC_MMERR = 1u << 4;
constexpr uint32_t VC_NOCPERR = 1u << 5;
constexpr uint32_t VC_CHKERR = 1u << 6;
constexpr uint32_t VC_STATERR = 1u << 7;
constexpr uint32_t VC_BUSERR = 1u << 8;
constexpr uint32_t VC_INTERR = 1u << 9;
constexpr uint32_t VC_HARDERR = 1u << 10;
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0;
constexpr uint32_t DHCSR_C_MASKINTS = 1u << 3;

bool v6(const emu_target &t) { return t.exc.arch == 6; }

uint32_t reg(uc_engine *uc, int id) {
  uint32_t value = 0;
  (void)uc_reg_read(uc, id, &value);
  return value;
}

void set_reg(uc_engine *uc, int id, uint32_t value) { (void)uc_reg_write(uc, id, &value); }

// The engine reads MSP, PSP, PRIMASK, BASEPRI and FAULTMASK as zero and ignores writes to
// them and to CONTROL while the core is in unprivileged thread mode, as MRS and MSR do for
// such code. For the model's and the debugger's accesses the core is lifted into handler mode
// (privileged; the engine banks r13 to MSP and back by SPSEL) and then put back.
struct privilege_lift {
  uint32_t xpsr = 0;
  bool lifted = false;
};

privilege_lift lift_privilege(uc_engine *uc) {
  privilege_lift l;
  if ((reg(uc, UC_ARM_REG_CONTROL) & CONTROL_NPRIV) == 0) return l;
  l.xpsr = reg(uc, UC_ARM_REG_XPSR);
  if ((l.xpsr & XPSR_IPSR) != 0) return l;
  set_reg(uc, UC_ARM_REG_XPSR, l.xpsr | 1u);
  l.lifted = true;
  return l;
}

void drop_privilege(uc_engine *uc, const privilege_lift &l) {
  if (l.lifted) set_reg(uc, UC_ARM_REG_XPSR, l.xpsr);
}

// Frames are read and written in SRAM, where the engine sees the same bytes.
bool stack_word(emu_target &t, uint32_t addr, uint32_t *value, bool write) {
  if ((addr & 3u) != 0 || addr < EMU_SRAM_BASE || addr - EMU_SRAM_BASE > t.sram.size() ||
      t.sram.size() - (addr - EMU_SRAM_BASE) < 4) {
    return false;
  }
  uint8_t *p = t.sram.data() + (addr - EMU_SRAM_BASE);
  if (write) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(*value >> (8 * i));
  } else {
    *value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return true;
}

// A vector table entry: the table lies in flash, SRAM or system memory. At address 0 (VTOR's
// reset value) the table is the flash's: the boot alias of a chip that boots from flash, and
// on the F7 and H7, whose core fetches its vectors from the boot address in the option bytes
// (0 holds no memory of the model there), the model's stand-in for that address.
bool read_vector(const emu_target &t, uint32_t addr, uint32_t *value) {
  for (const auto &[mem, base] :
       {std::pair{&t.flash.main, uint32_t{0}}, std::pair{&t.flash.main, EMU_FLASH_BASE},
        std::pair{&t.sram, EMU_SRAM_BASE}, std::pair{&t.sysmem, t.sysmem_base}}) {
    if (mem->empty() || addr < base || addr - base > mem->size() ||
        mem->size() - (addr - base) < 4) {
      continue;
    }
    const uint8_t *p = mem->data() + (addr - base);
    *value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return true;
  }
  return false;
}

bool debug_enabled(const emu_target &t) { return (t.dhcsr_ctrl & DHCSR_C_DEBUGEN) != 0; }

void lockup(uc_engine *uc, emu_target &t, const char *why) {
  ILOG("core: lockup (%s)\n", why);
  set_reg(uc, UC_ARM_REG_PC, t.exc.arch == 8 ? LOCKUP_PC_V8 : LOCKUP_PC);
  t.lockup = true;
}

// The DEMCR bit that catches the fault exception n with these status bits.
uint32_t catch_bit(uint32_t n, uint32_t cfsr) {
  switch (n) {
    case EMU_EXC_HARDFAULT: return VC_HARDERR;
    case EMU_EXC_MEMMANAGE: return VC_MMERR;
    case EMU_EXC_BUSFAULT: return VC_BUSERR;
    case EMU_EXC_USAGEFAULT:
      if ((cfsr & EMU_CFSR_NOCP) != 0) return VC_NOCPERR;
      if ((cfsr & (EMU_CFSR_UNALIGNED | UFSR_DIVBYZERO)) != 0) return VC_CHKERR;
      return VC_STATERR;
    default: return 0;
  }
}

struct frame_state {
  uint32_t sp;   // the stack pointer the frame goes onto
  bool psp;      // thread mode on the process stack
  bool handler;  // in handler mode
  uint32_t exc_return;
};

frame_state current_frame(uc_engine *uc, const emu_target &t) {
  frame_state f{};
  f.handler = (reg(uc, UC_ARM_REG_XPSR) & XPSR_IPSR) != 0;
  f.psp = !f.handler && (reg(uc, UC_ARM_REG_CONTROL) & CONTROL_SPSEL) != 0;
  f.sp = reg(uc, UC_ARM_REG_SP);  // the active one, readable at any privilege
  f.exc_return = (t.exc.arch == 8 ? EXC_RETURN_HANDLER_V8 : EXC_RETURN_HANDLER) |
                 (f.handler ? 0 : EXC_RETURN_THREAD) | (f.psp ? EXC_RETURN_PSP : 0);
  return f;
}

// An EXC_RETURN value that names a mode and stack: handler mode on MSP, thread mode on either.
// On ARMv8-M bit 0 (ES) is not known (the engine reports the branch target with bit 0 clear)
// and is zero without the security extension; the ARMv7-M form (S set) is taken too.
bool valid_exc_return(const emu_target &t, uint32_t v) {
  const uint32_t mode = v & (EXC_RETURN_THREAD | EXC_RETURN_PSP);
  if (mode == EXC_RETURN_PSP) return false;
  if (t.exc.arch == 8) {
    const uint32_t form = v & ~(EXC_RETURN_THREAD | EXC_RETURN_PSP | 1u);
    return form == EXC_RETURN_HANDLER_V8 || form == (EXC_RETURN_HANDLER & ~1u);
  }
  return (v & ~(EXC_RETURN_THREAD | EXC_RETURN_PSP)) == EXC_RETURN_HANDLER;
}

bool take_fault(uc_engine *uc, emu_target &t, uint32_t kind, uint32_t cfsr, uint32_t address,
                uint32_t return_pc, bool on_entry);

// Handler mode in exception n at its vector, on the main stack; the frame is already in place
// (at `frameptr` of the stack `f` names).
bool enter_handler(uc_engine *uc, emu_target &t, uint32_t n, const frame_state &f,
                   uint32_t frameptr, uint32_t vc_bit) {
  emu_exc &x = t.exc;
  uint32_t vector = 0;
  if (!read_vector(t, x.vtor + 4 * n, &vector)) {
    // A bus error on the vector fetch: a hard fault, unless this already is one.
    if (n == EMU_EXC_HARDFAULT || n == EMU_EXC_NMI) {
      lockup(uc, t, "vector table unreadable");
      return false;
    }
    if (!v6(t)) t.hfsr |= HFSR_VECTTBL;
    return enter_handler(uc, t, EMU_EXC_HARDFAULT, f, frameptr, VC_HARDERR | VC_INTERR);
  }
  // Handler mode first: it is privileged, so that CONTROL and the stack pointers take the
  // writes also when thread mode ran unprivileged, and the engine banks r13 to MSP. Then
  // thread mode leaves the process stack, and the stack pointer is set by name.
  const uint32_t xpsr = reg(uc, UC_ARM_REG_XPSR);
  set_reg(uc, UC_ARM_REG_XPSR, (xpsr & ~(XPSR_IPSR | XPSR_IT_ICI)) | XPSR_T | n);
  const uint32_t control = reg(uc, UC_ARM_REG_CONTROL);
  set_reg(uc, UC_ARM_REG_CONTROL, control & ~CONTROL_SPSEL);
  set_reg(uc, f.psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frameptr);
  if (n == EMU_EXC_NMI && !v6(t)) x.nmi_faultmask = (reg(uc, UC_ARM_REG_FAULTMASK) & 1u) != 0;
  set_reg(uc, UC_ARM_REG_LR, f.exc_return);
  set_reg(uc, UC_ARM_REG_PC, vector | 1u);  // bit 0 keeps the engine in Thumb state
  x.tbit_clear = (vector & 1u) == 0;
  x.pending.reset(n);
  x.active.set(n);
  x.ipsr = n;
  if (n == EMU_EXC_NMI) t.lockup = false;
  if (debug_enabled(t) && (t.demcr & vc_bit) != 0 && (!v6(t) || vc_bit & VC_HARDERR)) {
    t.core_halt(EMU_DFSR_VCATCH);
  }
  return true;
}

// Exception entry from the current context, returning to `return_pc`.
bool enter(uc_engine *uc, emu_target &t, uint32_t n, uint32_t return_pc, uint32_t vc_bit) {
  emu_exc &x = t.exc;
  const frame_state f = current_frame(uc, t);
  const bool align8 = v6(t) || (x.ccr & EMU_CCR_STKALIGN) != 0;
  const uint32_t sp = f.sp & ~3u;
  const bool realign = align8 && (sp & 4u) != 0;
  const uint32_t frameptr = (sp - 0x20) & ~(realign ? 4u : 0u);
  // The engine always runs Thumb code (a PC written with bit 0 clear clears its T bit);
  // EPSR.T clear is the model's own state, and faults before any instruction runs.
  const uint32_t xpsr =
      (reg(uc, UC_ARM_REG_XPSR) & ~XPSR_ALIGN) | (realign ? XPSR_ALIGN : 0) | XPSR_T;
  const std::array<uint32_t, 8> frame = {reg(uc, UC_ARM_REG_R0),  reg(uc, UC_ARM_REG_R1),
                                         reg(uc, UC_ARM_REG_R2),  reg(uc, UC_ARM_REG_R3),
                                         reg(uc, UC_ARM_REG_R12), reg(uc, UC_ARM_REG_LR),
                                         return_pc & ~1u,         xpsr};
  bool stacked = true;
  for (size_t i = 0; i < frame.size(); ++i) {
    uint32_t word = frame[i];
    stacked = stack_word(t, frameptr + 4 * static_cast<uint32_t>(i), &word, true) && stacked;
  }
  if (stacked) return enter_handler(uc, t, n, f, frameptr, vc_bit);
  // A stacking fault: the fault is taken instead, onto the same (partial) frame.
  if (n == EMU_EXC_HARDFAULT || n == EMU_EXC_NMI ||
      emu_exc_execution_priority(x, emu_exc_read_masks(uc, t)) < 0) {
    lockup(uc, t, "stacking fault");
    return false;
  }
  uint32_t fault = EMU_EXC_HARDFAULT;
  if (v6(t)) {
    // ARMv6-M has no fault status registers.
  } else {
    t.cfsr |= BFSR_STKERR;
    const bool enabled = (x.shcsr_ena & EMU_SHCSR_BUSFAULTENA) != 0;
    if (enabled && emu_exc_group_priority(x, EMU_EXC_BUSFAULT) <
                       emu_exc_execution_priority(x, emu_exc_read_masks(uc, t))) {
      fault = EMU_EXC_BUSFAULT;
    } else {
      t.hfsr |= EMU_HFSR_FORCED;
    }
  }
  return enter_handler(uc, t, fault, f, frameptr, catch_bit(fault, t.cfsr) | VC_INTERR);
}

// A synchronous fault of class `kind` (MemManage, BusFault or UsageFault on ARMv7-M): taken
// as itself when enabled and able to preempt, else as HardFault, else lockup.
bool take_fault(uc_engine *uc, emu_target &t, uint32_t kind, uint32_t cfsr, uint32_t address,
                uint32_t return_pc, bool on_entry) {
  emu_exc &x = t.exc;
  const int32_t priority = emu_exc_execution_priority(x, emu_exc_read_masks(uc, t));
  uint32_t n = EMU_EXC_HARDFAULT;
  if (!v6(t)) {
    t.cfsr |= cfsr;
    if (address != NO_ADDRESS && kind == EMU_EXC_BUSFAULT) {
      t.cfsr |= EMU_CFSR_BFARVALID;
      t.bfar = address;
    } else if (address != NO_ADDRESS && kind == EMU_EXC_MEMMANAGE) {
      t.cfsr |= MMFSR_MMARVALID;
      x.mmfar = address;
    }
    uint32_t enable = EMU_SHCSR_USGFAULTENA;
    if (kind == EMU_EXC_MEMMANAGE) enable = EMU_SHCSR_MEMFAULTENA;
    if (kind == EMU_EXC_BUSFAULT) enable = EMU_SHCSR_BUSFAULTENA;
    if ((x.shcsr_ena & enable) != 0 && emu_exc_group_priority(x, kind) < priority) {
      n = kind;
    } else {
      t.hfsr |= EMU_HFSR_FORCED;
    }
  }
  if (n == EMU_EXC_HARDFAULT && priority <= EMU_PRIO_HARDFAULT) {
    lockup(uc, t, "fault at hard fault priority");
    return false;
  }
  return enter(uc, t, n, return_pc, catch_bit(n, cfsr) | (on_entry ? VC_INTERR : 0));
}

// SVC: SVCall when it can preempt, else a hard fault.
void take_svc(uc_engine *uc, emu_target &t) {
  const uint32_t pc = reg(uc, UC_ARM_REG_PC);
  const int32_t priority = emu_exc_execution_priority(t.exc, emu_exc_read_masks(uc, t));
  if (emu_exc_group_priority(t.exc, EMU_EXC_SVCALL) < priority) {
    (void)enter(uc, t, EMU_EXC_SVCALL, pc, 0);
    return;
  }
  if (priority <= EMU_PRIO_HARDFAULT) {
    lockup(uc, t, "SVC at hard fault priority");
    return;
  }
  if (!v6(t)) t.hfsr |= EMU_HFSR_FORCED;
  (void)enter(uc, t, EMU_EXC_HARDFAULT, pc - 2, VC_HARDERR);
}

// A branch to an EXC_RETURN value (the engine reports it with bit 0 clear).
void exception_return(uc_engine *uc, emu_target &t, uint32_t target_pc) {
  emu_exc &x = t.exc;
  const uint32_t exc_return = t.exc.arch == 8 ? target_pc : target_pc | 1u;
  const uint32_t n = reg(uc, UC_ARM_REG_XPSR) & XPSR_IPSR;
  if (n == 0) {
    // Not an exception return in thread mode: a fetch from the never-executable region.
    (void)take_fault(uc, t, EMU_EXC_MEMMANAGE, MMFSR_IACCVIOL, NO_ADDRESS, target_pc, false);
    return;
  }
  const bool valid_value = valid_exc_return(t, exc_return);
  const bool to_thread = (exc_return & EXC_RETURN_THREAD) != 0;
  const size_t active = emu_exc_active_count(x);
  const bool nested_ok = !x.active.test(n)           ? false
                         : to_thread && active > 1   ? (x.ccr & EMU_CCR_NONBASETHRDENA) != 0
                         : !to_thread && active <= 1 ? false
                                                     : true;
  const auto invpc = [&](uint32_t return_pc) {
    (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, UFSR_INVPC, NO_ADDRESS, return_pc, true);
  };
  if (!valid_value || !nested_ok) {
    x.active.reset(n);
    set_reg(uc, UC_ARM_REG_LR, 0xF0000000u + exc_return);
    invpc(exc_return);
    return;
  }
  x.active.reset(n);
  // FAULTMASK clears on a return from all but NMI. FAULTMASK cannot be set at NMI's priority,
  // which the engine does not know: what the NMI handler's CPSID f set goes on its return.
  if (!v6(t) && (n != EMU_EXC_NMI || !x.nmi_faultmask)) set_reg(uc, UC_ARM_REG_FAULTMASK, 0);
  const bool psp = (exc_return & EXC_RETURN_PSP) != 0;
  const uint32_t frameptr = reg(uc, psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  std::array<uint32_t, 8> frame{};
  for (size_t i = 0; i < frame.size(); ++i) {
    if (!stack_word(t, frameptr + 4 * static_cast<uint32_t>(i), &frame[i], false)) {
      (void)take_fault(uc, t, EMU_EXC_BUSFAULT, BFSR_UNSTKERR, NO_ADDRESS, exc_return, true);
      return;
    }
  }
  const uint32_t xpsr = frame[7];
  const bool align8 = v6(t) || (x.ccr & EMU_CCR_STKALIGN) != 0;
  const uint32_t sp = frameptr + 0x20 + (align8 && (xpsr & XPSR_ALIGN) != 0 ? 4 : 0);
  // SPSEL and the stack pointer by name while still in handler mode, which is privileged
  // (thread mode may be unprivileged); then the mode, and the engine banks r13 by SPSEL.
  const uint32_t control = reg(uc, UC_ARM_REG_CONTROL);
  set_reg(uc, UC_ARM_REG_CONTROL, psp ? control | CONTROL_SPSEL : control & ~CONTROL_SPSEL);
  set_reg(uc, psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  set_reg(uc, UC_ARM_REG_XPSR, (xpsr & ~XPSR_ALIGN) | XPSR_T);
  static constexpr std::array<int, 6> REGS = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                              UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (size_t i = 0; i < REGS.size(); ++i) set_reg(uc, REGS[i], frame[i]);
  set_reg(uc, UC_ARM_REG_PC, frame[6] | 1u);
  x.ipsr = xpsr & XPSR_IPSR;
  x.tbit_clear = (xpsr & XPSR_T) == 0;
  // The stacked IPSR must match the mode returned to.
  if ((x.ipsr == 0) != to_thread) {
    x.tbit_clear = false;
    invpc(frame[6] & ~1u);
    return;
  }
  x.dirty = true;  // the priority fell: a pending exception may go now
}

}  // namespace

emu_masks emu_exc_read_masks(uc_engine *uc, const emu_target &t) {
  const privilege_lift l = lift_privilege(uc);
  if (!t.exc.has_unprivileged) {
    // An MSR CONTROL set nPRIV in the engine, where the M0 reads it as zero and ignores writes.
    const uint32_t control = reg(uc, UC_ARM_REG_CONTROL);
    if ((control & CONTROL_NPRIV) != 0) set_reg(uc, UC_ARM_REG_CONTROL, control & ~CONTROL_NPRIV);
  }
  emu_masks m;
  m.primask = reg(uc, UC_ARM_REG_PRIMASK) & 1u;
  if (t.exc.arch != 6) {
    // The bits below the implemented priority bits read as zero and ignore writes.
    const uint32_t basepri = reg(uc, UC_ARM_REG_BASEPRI) & 0xFFu;
    m.basepri = basepri & t.exc.prio_mask;
    if (m.basepri != basepri) set_reg(uc, UC_ARM_REG_BASEPRI, m.basepri);
    m.faultmask = reg(uc, UC_ARM_REG_FAULTMASK) & 1u;
  }
  drop_privilege(uc, l);
  return m;
}

bool emu_exc_unprivileged(uc_engine *uc, const emu_target &t) {
  // Handler mode is privileged. IPSR changes only on the model's entries and returns, which
  // keep exc.ipsr, and on the debugger's writes, after which the core shows it again.
  if (t.exc.ipsr != 0 || !t.exc.has_unprivileged) return false;
  return (reg(uc, UC_ARM_REG_CONTROL) & CONTROL_NPRIV) != 0;
}

uint32_t emu_exc_read_banked(uc_engine *uc, int id) {
  const privilege_lift l = lift_privilege(uc);
  const uint32_t value = reg(uc, id);
  drop_privilege(uc, l);
  return value;
}

void emu_exc_write_banked(uc_engine *uc, int id, uint32_t value) {
  const privilege_lift l = lift_privilege(uc);
  set_reg(uc, id, value);
  drop_privilege(uc, l);
}

bool emu_exc_maskints(const emu_target &t) {
  return (t.dhcsr_ctrl & (DHCSR_C_DEBUGEN | DHCSR_C_MASKINTS)) ==
         (DHCSR_C_DEBUGEN | DHCSR_C_MASKINTS);
}

bool emu_exc_take_pending(uc_engine *uc, emu_target &t) {
  emu_exc &x = t.exc;
  if (x.pending.none()) return false;
  const int32_t priority = emu_exc_execution_priority(x, emu_exc_read_masks(uc, t));
  const uint32_t n = emu_exc_to_take(x, priority, emu_exc_maskints(t));
  if (n == 0) return false;
  (void)enter(uc, t, n, reg(uc, UC_ARM_REG_PC), n == EMU_EXC_HARDFAULT ? VC_HARDERR : 0);
  return true;
}

void emu_exc_invstate(uc_engine *uc, emu_target &t) {
  t.exc.tbit_clear = false;
  (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, EMU_CFSR_INVSTATE, NO_ADDRESS, reg(uc, UC_ARM_REG_PC),
                   false);
}

namespace {

// An instruction the engine cannot execute at pc. The system region (0xE0000000 and up) is
// never executable: a fetch from it is a MemManage fault (IACCVIOL), not an undefined
// instruction, although the engine decodes whatever its registers read as there.
void undefined_or_never_executes(uc_engine *uc, emu_target &t, uint32_t pc) {
  if (pc >= 0xE0000000u) {
    (void)take_fault(uc, t, EMU_EXC_MEMMANAGE, MMFSR_IACCVIOL, NO_ADDRESS, pc, false);
  } else {
    (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, EMU_CFSR_UNDEFINSTR, NO_ADDRESS, pc, false);
  }
}

}  // namespace

void emu_exc_run_ended(uc_engine *uc, emu_target &t, const emu_run_end &end) {
  const uint32_t pc = reg(uc, UC_ARM_REG_PC);
  switch (end.interrupt) {
    case 0: break;
    case ARM_EXCP_EXCEPTION_EXIT: exception_return(uc, t, pc); return;
    case ARM_EXCP_SWI: take_svc(uc, t); return;
    case ARM_EXCP_UDEF: undefined_or_never_executes(uc, t, pc); return;
    case ARM_EXCP_INVSTATE:
      (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, EMU_CFSR_INVSTATE, NO_ADDRESS, pc, false);
      return;
    case ARM_EXCP_NOCP:
      (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, EMU_CFSR_NOCP, NO_ADDRESS, pc, false);
      return;
    case ARM_EXCP_STKOF:
      // ARMv8-M: an instruction took SP below its limit (MSPLIM, PSPLIM); the engine checks
      // the instructions, the model's exception entry does not.
      (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, UFSR_STKOF, NO_ADDRESS, pc, false);
      return;
    case ARM_EXCP_DATA_ABORT:
      // The engine's own alignment check, on the exclusives (its memory protection unit is
      // never enabled: the system control space is the model's).
    case ARM_EXCP_UNALIGNED:
      (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, EMU_CFSR_UNALIGNED, NO_ADDRESS, pc, false);
      return;
    case ARM_EXCP_DIVBYZERO:
      (void)take_fault(uc, t, EMU_EXC_USAGEFAULT, UFSR_DIVBYZERO, NO_ADDRESS, pc, false);
      return;
    case EMU_EXCP_PPB_UNPRIVILEGED:
      // The system space refuses the access: a precise bus error, the access not made.
      (void)take_fault(uc, t, EMU_EXC_BUSFAULT, EMU_CFSR_PRECISERR, end.mem_address, pc, false);
      return;
    default:
      // Another engine exception (a fetch the engine refused, among them): as an undefined
      // instruction.
      undefined_or_never_executes(uc, t, pc);
      return;
  }
  if (end.err == UC_ERR_INSN_INVALID) {
    undefined_or_never_executes(uc, t, pc);
  } else if (end.err == UC_ERR_FETCH_UNMAPPED || end.err == UC_ERR_FETCH_PROT) {
    // A fetch: the return address is the address fetched from. The system region never
    // executes (a MemManage fault); elsewhere nothing answers (a bus fault).
    const uint32_t at = end.mem_fault ? end.mem_address : pc;
    if (at >= 0xE0000000u) {
      (void)take_fault(uc, t, EMU_EXC_MEMMANAGE, MMFSR_IACCVIOL, NO_ADDRESS, at, false);
    } else {
      (void)take_fault(uc, t, EMU_EXC_BUSFAULT, EMU_CFSR_IBUSERR, NO_ADDRESS, at, false);
    }
  } else if (end.mem_fault) {
    const uint32_t at = end.access_pc != 0 ? end.access_pc : pc;
    (void)take_fault(uc, t, EMU_EXC_BUSFAULT, EMU_CFSR_PRECISERR, end.mem_address, at, false);
  } else if (end.err != UC_ERR_OK) {
    (void)take_fault(uc, t, EMU_EXC_BUSFAULT, EMU_CFSR_PRECISERR, NO_ADDRESS, pc, false);
  }
}
