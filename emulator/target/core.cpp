// SPDX-License-Identifier: MIT
// The executing core (see core.h). Notes on Unicorn 2.0.1 that shape this file:
//  - A stop requested from inside a memory callback (uc_emu_stop) aborts the translated block
//    and leaves the PC at the start of that block although the instructions before the access
//    have run. So memory callbacks only raise a stop request, and a block hook stops the core
//    at the start of the next block, where the PC is exact.
//  - An instruction count in uc_emu_start leaves the engine unstoppable by later stops; a
//    single step is therefore a code hook over every address that stops before the second
//    instruction. Hooks reach only blocks translated after them: the block at the PC is
//    translated afresh, and when the first instruction ends its block, the block hook stops
//    the core at the start of the next one.
//  - A store into memory mapped without write permission reaches the write-protect hook and
//    is then carried out anyway. Flash stays executable that way (Unicorn cannot execute from
//    MMIO); the hook lets the target decide what the flash holds after the store, and that
//    result is written back over the raw store before the core reads anything else from the
//    bus (at the next MMIO access or at the next block).
//  - A stop from another thread (uc_emu_stop, as the engine's own timeout does) is not exact:
//    after any memory access the engine checks for it and leaves the block with the PC at the
//    block's start, although the instructions up to the access have run. So other threads only
//    raise a flag too, and every block runs the block hook, which stops the core between blocks.
//  - Translated blocks are cached: memory changed behind the engine (debugger writes, the flash
//    controller) and changed code hooks need the cache dropped for the range. Dropping it by
//    range (uc_ctl_remove_cache) is cheap; flushing it all (UC_CTL_TB_FLUSH) touches the whole
//    gigabyte of the engine's code buffer and costs a second at first, so it is never used.
//    Where the chip aliases its flash at 0 (boot memory), the same buffer is mapped there too;
//    the engine caches the blocks of each address apart, so a change of flash drops both.
#include "core.h"

#include <sched.h>
#include <sys/resource.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "exception_entry.h"
#include "fault_site.h"
#include "logging.h"
#include "target_model.h"
#include "thread_annotations.h"

CORVEK_LOG_TAG("core.cpp");

namespace {

constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;
constexpr int CORE_NICE = 5;
// While the host has a command under way the core stands still; but when it has made no
// progress for STARVATION (a debugger polling back to back leaves it no time in between), it
// runs for this long during the command.
constexpr auto HOST_BUSY_QUANTUM = std::chrono::microseconds(50);
constexpr auto STARVATION = std::chrono::milliseconds(2);
// A core waiting for the host's command to end looks again after this long, in case the end
// came between its look and its wait.
constexpr auto HOST_BUSY_RECHECK = std::chrono::microseconds(200);
// A spinning core lets a host thread that waits for its CPU run after at most about this long.
constexpr auto YIELD_EVERY = std::chrono::microseconds(20);
constexpr auto YIELD_LONG = std::chrono::microseconds(200);
constexpr auto YIELD_BACKOFF = std::chrono::milliseconds(5);
constexpr uint32_t ARM_EXCP_BKPT = 7;
constexpr uint32_t ARM_EXCP_EXCEPTION_EXIT = 8;
// The engine's numbers for the faults that the core raises itself: the engine neither checks
// alignment against CCR (nor at all on ARMv6-M) nor traps a division by zero.
constexpr uint32_t ARM_EXCP_UNALIGNED = 22;
constexpr uint32_t ARM_EXCP_DIVBYZERO = 23;
constexpr uint16_t THUMB_WFI = 0xBF30;
// Instruction counts of recently entered blocks, by block address.
constexpr size_t BLOCK_COUNTS = 1024;
// The block hook reads the clock (to yield) once in this many blocks.
constexpr uint32_t BLOCKS_PER_TICK = 256;

// What the block hook has to look at, in one byte so that its common path is a single load.
// STOP and HOST_BUSY come from any thread; TIMED (the clock counts), SLOW (a single step,
// a mask watch, the divide watch) and CODE (flash changed under the running core) are the
// core's own state, changed with its lock held.
constexpr uint8_t ATTN_STOP = 1;
constexpr uint8_t ATTN_HOST_BUSY = 2;
constexpr uint8_t ATTN_TIMED = 4;
constexpr uint8_t ATTN_SLOW = 8;
constexpr uint8_t ATTN_CODE = 16;

// Register index (r0-r15, xPSR, MSP, PSP) to Unicorn register.
constexpr std::array<int, EMU_CORE_REGISTERS> UC_REGS = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP};

// An address window whose accesses reach the target's bus functions.
struct mmio_window {
  emu_core *core;
  uint32_t base;
  uint32_t size;
};

// System memory and option bytes, the peripherals (the flash controller, device-id and
// option registers among them) and the private peripheral bus (system control space, FPB,
// debug MCU registers).
constexpr uint32_t PPB_BASE = 0xE0000000;
constexpr std::array<std::pair<uint32_t, uint32_t>, 3> WINDOWS = {{
    {0x1FF00000, 0x00100000},
    {0x40000000, 0x20000000},
    {PPB_BASE, 0x00100000},
}};

// Up to a double word of flash or SRAM at an address: what a store into flash left there, to
// be written back over Unicorn's raw store (a fixup), or what a store that is to be undone
// overwrote.
struct stored_bytes {
  uint32_t address;
  uint32_t size;
  std::array<uint8_t, 8> bytes;
};

// A translated block as the block hook sees it (none: no block has this address), and the
// same as one word, which one compare checks.
struct block_at {
  uint32_t address = NO_ADDRESS;
  uint32_t size = 0;
};
constexpr uint64_t block_key(block_at b) { return std::bit_cast<uint64_t>(b); }
constexpr block_at key_block(uint64_t key) { return std::bit_cast<block_at>(key); }
constexpr uint64_t NO_BLOCK = block_key({});

// The number of instructions of a translated block.
struct block_count {
  uint64_t key = NO_BLOCK;
  uint32_t count = 0;
};

// A memory fault seen by the invalid-access hook.
struct fault_note {
  bool seen = false;
  uc_mem_type type = UC_MEM_READ;
  uint32_t address = 0;
};

// A fault that the core raises itself, seen by a hook: an access off its alignment or a
// division by zero. The registers are kept as the instruction found them, with the block it
// is in, and what the stores after it overwrote: the engine leaves the block at once after a
// stop from a hook, but inside an IT block only at the block's end.
struct trap_note {
  bool seen = false;
  uint32_t number = 0;   // ARM_EXCP_UNALIGNED or ARM_EXCP_DIVBYZERO
  uint32_t pc = 0;       // the instruction; 0: found from the block's code and the access
  uint32_t address = 0;  // the access
  uint32_t block = 0;
  uint32_t block_size = 0;
  emu_fault_regs regs{};
  uint32_t xpsr = 0;
  std::vector<stored_bytes> undo;
};

}  // namespace

// Who touches what. `lock` is held by the core thread for as long as it executes (and while
// it looks whether to run), and by a pauser from emu_core_pause to the matching resume, which
// may execute a single step on its own thread. Unicorn's hooks run inside execute(), so with
// the lock held. Every plain field below is guarded by it; those marked "core thread" are in
// practice touched only by free running (never by a pauser's step), which needs no lock of
// its own but is still under `lock`. The atomic fields are read without the lock: they are how
// another thread asks the running core to stop. `target`, `uc`, `thread` and `windows` are set
// before the thread starts and not changed until it has ended.
struct emu_core {
  // What the block hook reads and writes on its common paths, in one cache line, first (so
  // that the hook's instructions are short).
  // atomic: ATTN_STOP (stop at the next block), ATTN_HOST_BUSY (stop once the quantum is used
  // up), and ATTN_TIMED, ATTN_SLOW and ATTN_CODE, which only the core sets (with the lock)
  alignas(64) std::atomic<uint8_t> attention{0};
  // Blocks until the next tick (see `blocks` below), less those of the fast path not yet
  // settled (see settle_fast_blocks).
  uint32_t tick_left GUARDED_BY(lock) = BLOCKS_PER_TICK;  // core thread
  // The block whose block hook ran last. A stop by the block hook ends the run, so
  // hook_stopped is cleared only when a run begins.
  block_at hook GUARDED_BY(lock);  // core thread
  // The exception model's clock during a run (the target's copy is set when it looks), less
  // the instructions of the fast path not yet settled.
  uint64_t icount GUARDED_BY(lock) = 0;
  // While the clock counts, a block entered again right after itself (`hook`) takes the fast
  // path, which only counts fast_left down: to 0 at the first block that would reach the
  // clock's next event or the next tick (1 when `counted` is not hook's). Its blocks,
  // fast_armed - fast_left, go into icount and tick_left when the core looks.
  uint32_t fast_left GUARDED_BY(lock) = 1;
  uint32_t fast_armed GUARDED_BY(lock) = 1;
  // The block counted last and its count.
  uint64_t counted_key GUARDED_BY(lock) = NO_BLOCK;
  uint32_t counted GUARDED_BY(lock) = 0;
  // The count at which the clock's next event is due.
  uint64_t next_event GUARDED_BY(lock) = UINT64_MAX;

  emu_target *target = nullptr;
  uc_engine *uc = nullptr;
  std::thread thread;
  annotated_mutex lock;
  std::condition_variable wake;           // waited on with `lock`
  std::atomic<int32_t> pauses{0};         // atomic: pausers present or on their way
  std::atomic<bool> waiting{false};       // atomic: the core thread waits on `wake`
  std::atomic<std::thread::id> holder{};  // atomic: the pausing thread, for nested pauses
  bool quantum_spent GUARDED_BY(lock) = false;
  std::chrono::steady_clock::time_point slice_start GUARDED_BY(lock);
  // The last slice that executed code.
  std::chrono::steady_clock::time_point progress_time GUARDED_BY(lock);
  // Blocks entered in this slice: `blocks` grows by BLOCKS_PER_TICK at each tick, `tick_left`
  // counts down to the next one from `slice_left` at the slice's start.
  int64_t blocks GUARDED_BY(lock) = 0;
  uint32_t slice_left GUARDED_BY(lock) = 0;                           // core thread
  uint64_t blocks_run GUARDED_BY(lock) = 0;                           // in every slice so far
  std::chrono::steady_clock::time_point last_yield GUARDED_BY(lock);  // core thread
  bool quit GUARDED_BY(lock) = false;
  int32_t depth GUARDED_BY(lock) = 0;  // the pauser's nesting

  std::array<mmio_window, WINDOWS.size()> windows = {};
  uint8_t *mapped_flash GUARDED_BY(lock) = nullptr;
  size_t mapped_flash_size GUARDED_BY(lock) = 0;
  uint8_t *mapped_sram GUARDED_BY(lock) = nullptr;
  size_t mapped_sram_size GUARDED_BY(lock) = 0;
  size_t mapped_alias_size GUARDED_BY(lock) = 0;  // the flash again at 0 (the boot alias)

  // Values as last exchanged.
  std::array<uint32_t, EMU_CORE_REGISTERS> synced GUARDED_BY(lock) = {};
  uint32_t synced_special GUARDED_BY(lock) = 0;
  uint32_t reset_seen GUARDED_BY(lock) = 0;
  bool full_sync GUARDED_BY(lock) = true;
  bool was_halted GUARDED_BY(lock) = true;  // the next run starts from a halt
  // A breakpoint at the resume address lets it go once.
  uint32_t skip_bp GUARDED_BY(lock) = NO_ADDRESS;
  // Whether the block hook of `hook` stopped the engine.
  bool hook_stopped GUARDED_BY(lock) = false;
  bool stepping GUARDED_BY(lock) = false;
  int32_t step_seen GUARDED_BY(lock) = 0;  // instructions and blocks entered during a single step
  int32_t step_blocks GUARDED_BY(lock) = 0;
  uint32_t exception GUARDED_BY(lock) = 0;  // an exception the core raised (0: none)
  fault_note fault GUARDED_BY(lock);

  // The exception model's clock, counted per block while SysTick or a scheduled interrupt
  // waits for it, and the masks watched while an exception is pending behind them.
  bool timed GUARDED_BY(lock) = false;
  bool mask_watch GUARDED_BY(lock) = false;
  emu_masks masks_seen GUARDED_BY(lock);
  std::array<block_count, BLOCK_COUNTS> block_counts GUARDED_BY(lock) = {};

  std::vector<uint32_t> bp_addresses GUARDED_BY(lock);
  std::vector<uc_hook> bp_hooks GUARDED_BY(lock);
  std::vector<stored_bytes> fixups GUARDED_BY(lock);

  // Data watchpoints: while the target's DWT watches, every data access is checked, and a
  // hit halts the core before the next instruction.
  uint32_t dwt_generation GUARDED_BY(lock) = 0xFFFFFFFF;
  std::array<uc_hook, 2> dwt_hooks GUARDED_BY(lock){};  // memory, code; 0 when not installed
  bool dwt_hit GUARDED_BY(lock) = false;

  // The traps that CCR (and ARMv6-M always) asks for. Unaligned accesses: an access hook over
  // all memory while they fault. Division by zero: a code hook on each divide of the blocks
  // that run while DIV_0_TRP is set (the block hook looks at each new block once).
  uint32_t trap_ccr GUARDED_BY(lock) = 0;  // CCR's trap bits as the hooks follow them
  uc_hook unaligned_hook GUARDED_BY(lock) = 0;
  // The block hook, and whether it is on_block_timed (else on_block).
  uc_hook block_hook GUARDED_BY(lock) = 0;
  bool block_hook_timed GUARDED_BY(lock) = false;
  bool divide_watch GUARDED_BY(lock) = false;
  std::vector<std::pair<uint32_t, uc_hook>> divide_hooks GUARDED_BY(lock);  // by address
  // Blocks whose divides have been looked for.
  std::array<block_at, BLOCK_COUNTS> divides_seen GUARDED_BY(lock) = {};
  block_at divides_to_hook GUARDED_BY(lock);  // a block whose divides get hooks before the run
  trap_note trap GUARDED_BY(lock);
};

namespace {

bool in_range(uint32_t addr, uint32_t base, size_t size) {
  return addr >= base && addr - base < size;
}

void request_stop(emu_core *c) { c->attention.fetch_or(ATTN_STOP); }

bool stop_requested(const emu_core *c) {
  return (c->attention.load(std::memory_order_relaxed) & ATTN_STOP) != 0;
}

bool host_is_busy(const emu_core *c) {
  return (c->attention.load(std::memory_order_relaxed) & ATTN_HOST_BUSY) != 0;
}

// After a change of the clock, a step, the mask watch or the divide watch: the block hook's
// view of them.
void update_attention(emu_core *c) REQUIRES(c->lock) {
  const uint8_t want = (c->timed ? ATTN_TIMED : 0) |
                       (c->stepping || c->mask_watch || c->divide_watch ? ATTN_SLOW : 0);
  const uint8_t now = c->attention.load(std::memory_order_relaxed);
  if ((now & (ATTN_TIMED | ATTN_SLOW)) == want) return;
  c->attention.fetch_and(static_cast<uint8_t>(~(ATTN_TIMED | ATTN_SLOW)));
  if (want != 0) c->attention.fetch_or(want);
}

// The blocks that the fast path ran since it was armed or settled go into the clock and are
// taken off tick_left: the clock is exact again, and the tick comes at the block it would
// have come at without the fast path (there are fewer of them than tick_left held). The
// block that found the fast path closed (fast_left 0) is not one of them. Called wherever a
// hook looks at the clock or the blocks, and when a run ends.
void settle_fast_blocks(emu_core *c) REQUIRES(c->lock) {
  uint32_t ran = c->fast_armed - c->fast_left;
  if (c->fast_left == 0) {
    --ran;
    c->fast_left = 1;
  }
  c->icount += uint64_t{ran} * c->counted;
  c->tick_left -= ran;
  c->fast_armed = c->fast_left;
}

// After the clock, the next event, the block counted last or tick_left changed, with the fast
// path settled: how many times hook's block may take it, fewer than tick_left and none
// that reaches the next event.
void arm_fast_path(emu_core *c) REQUIRES(c->lock) {
  uint32_t blocks = 0;
  if (c->attention.load(std::memory_order_relaxed) == ATTN_TIMED &&
      c->counted_key == block_key(c->hook) && c->counted != 0) {
    blocks = c->tick_left - 1;
    if (c->next_event <= c->icount) {
      blocks = 0;
    } else if (c->next_event - c->icount <= uint64_t{blocks} * c->counted) {
      blocks = static_cast<uint32_t>((c->next_event - c->icount - 1) / c->counted);
    }
  }
  c->fast_left = c->fast_armed = blocks + 1;
}

// After the core thread set something in the attention byte from a hook: the next block
// goes to the attention path (on_block_timed does not look at the byte).
void close_fast_path(emu_core *c) REQUIRES(c->lock) {
  settle_fast_blocks(c);
  c->fast_left = c->fast_armed = 1;
}

// Drops the blocks translated from flash in [begin, end) (flash addresses), also those
// translated from the same bytes at the boot alias: the engine keeps the two apart.
void drop_flash_code(emu_core *c, uint32_t begin, uint32_t end) REQUIRES(c->lock) {
  (void)uc_ctl_remove_cache(c->uc, begin, end);
  const uint64_t from = std::max(begin, EMU_FLASH_BASE) - uint64_t{EMU_FLASH_BASE};
  const uint64_t to = std::min<uint64_t>(end - uint64_t{EMU_FLASH_BASE}, c->mapped_alias_size);
  if (end > EMU_FLASH_BASE && from < to) (void)uc_ctl_remove_cache(c->uc, from, to);
}

// Drops every translated block: code runs only from flash (and its boot alias) and SRAM.
void drop_code_cache(emu_core *c) REQUIRES(c->lock) {
  if (c->mapped_flash != nullptr) {
    drop_flash_code(c, EMU_FLASH_BASE,
                    EMU_FLASH_BASE + static_cast<uint32_t>(c->mapped_flash_size));
  }
  if (c->mapped_sram != nullptr) {
    (void)uc_ctl_remove_cache(c->uc, EMU_SRAM_BASE, EMU_SRAM_BASE + c->mapped_sram_size);
  }
}

void apply_fixups(emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  for (const stored_bytes &f : c->fixups) {
    if (f.address - EMU_FLASH_BASE + f.size <= t.flash.main.size()) {
      memcpy(t.flash.main.data() + (f.address - EMU_FLASH_BASE), f.bytes.data(), f.size);
    }
  }
  c->fixups.clear();
}

uint32_t trap_bits(const emu_exc &x) { return x.ccr & (EMU_CCR_UNALIGN_TRP | EMU_CCR_DIV_0_TRP); }

// After the target handled an access by the core: whether the core has to stop soon. Flash
// that changed (a store, an erase) need not stop it: the block hook writes the stores back
// and stops only before a block whose code changed (see code_changed). A change of CCR's traps
// stops it too, so that the next run has the hooks that they need.
void check_stop(emu_core *c) REQUIRES(c->lock) {
  const emu_target &t = *c->target;
  if (t.halted || t.reset_count != c->reset_seen || t.exc.dirty ||
      trap_bits(t.exc) != c->trap_ccr) {
    request_stop(c);
    close_fast_path(c);
  } else if (t.code_dirty_begin < t.code_dirty_end || !c->fixups.empty()) {
    c->attention.fetch_or(ATTN_CODE);
    close_fast_path(c);
  }
}

// While the instructions after a trap are to be undone (the access hook notes their stores),
// the registers see no access at all: they never happened.
bool undoing(const emu_core *c) REQUIRES(c->lock) { return c->trap.seen && c->unaligned_hook != 0; }

void note_trap(uc_engine *uc, emu_core *c, uint32_t number, uint32_t pc, uint32_t address)
    REQUIRES(c->lock);

// The private peripheral bus (the system control space, the DWT, the FPB, the ITM) answers
// only privileged code: an unprivileged access of the core's own is a precise bus error, which
// the core takes as a trap at the accessing instruction (the access not made). True when the
// access at `addr` is refused so. Handler mode (exc.ipsr follows IPSR, which only the model
// changes) and the M0 pay three compares, privileged thread mode a register read besides.
[[gnu::noinline]] bool refused_in_thread_mode(uc_engine *uc, emu_core *c, uint32_t addr)
    REQUIRES(c->lock) {
  if (!emu_exc_unprivileged(uc, *c->target) || emu_ppb_unprivileged_ok(c->target->exc, addr)) {
    return false;
  }
  note_trap(uc, c, EMU_EXCP_PPB_UNPRIVILEGED, 0, addr);
  uc_emu_stop(uc);
  return true;
}

bool refused(uc_engine *uc, emu_core *c, uint32_t base, uint32_t addr) REQUIRES(c->lock) {
  const emu_exc &x = c->target->exc;
  if (base != PPB_BASE || x.ipsr != 0 || !x.has_unprivileged) return false;
  return refused_in_thread_mode(uc, c, addr);
}

uint64_t on_mmio_read(uc_engine *uc, uint64_t offset, unsigned size, void *user) {
  auto *w = static_cast<mmio_window *>(user);
  w->core->lock.assert_held();  // a hook: inside execute()
  // After a trap the instructions that the engine still runs never happened.
  if (w->core->trap.seen) return 0;
  const uint32_t addr = w->base + static_cast<uint32_t>(offset);
  if (refused(uc, w->core, w->base, addr)) return 0;
  apply_fixups(w->core);
  settle_fast_blocks(w->core);
  w->core->target->exc.icount = w->core->icount;  // SysTick reads the clock
  const uint32_t value = w->core->target->core_read(addr, size);
  check_stop(w->core);
  return value;
}

void on_mmio_write(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *w = static_cast<mmio_window *>(user);
  w->core->lock.assert_held();  // a hook: inside execute()
  if (w->core->trap.seen) return;
  const uint32_t addr = w->base + static_cast<uint32_t>(offset);
  if (refused(uc, w->core, w->base, addr)) return;
  apply_fixups(w->core);
  settle_fast_blocks(w->core);
  w->core->target->exc.icount = w->core->icount;
  w->core->target->core_write(addr, size, static_cast<uint32_t>(value));
  check_stop(w->core);
}

bool on_write_prot(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value,
                   void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  // A store to be undone: the raw store goes ahead, and its bytes are put back afterwards.
  if (undoing(c)) return true;
  emu_target &t = *c->target;
  const uint32_t addr = t.unalias(static_cast<uint32_t>(address));  // the boot alias is flash
  const auto n = static_cast<uint32_t>(size);
  if (!in_range(addr, EMU_FLASH_BASE, t.flash.main.size()) || n > 8 ||
      addr - EMU_FLASH_BASE + n > t.flash.main.size()) {
    return false;
  }
  apply_fixups(c);
  const bool stored = t.core_flash_store(addr, n, static_cast<uint64_t>(value));
  stored_bytes f{addr, n, {}};
  memcpy(f.bytes.data(), t.flash.main.data() + (addr - EMU_FLASH_BASE), n);
  c->fixups.push_back(f);
  if (stored) {
    c->attention.fetch_or(ATTN_CODE);
  } else {
    // The chip answers with a bus error: a fault once the block has ended.
    c->fault = {true, UC_MEM_WRITE, addr};
    request_stop(c);
  }
  close_fast_path(c);
  return true;
}

// A halfword or word access off its alignment (a doubleword one of the floating-point unit:
// off a word).
bool misaligned(uint32_t address, int size) {
  return size >= 2 && (address & static_cast<uint32_t>(std::min(size, 4) - 1)) != 0;
}

// A trap seen by a hook: the registers as the instruction found them, r0-r12, SP, LR and xPSR
// (whose IT state is the block's at its start).
void note_trap(uc_engine *uc, emu_core *c, uint32_t number, uint32_t pc, uint32_t address)
    REQUIRES(c->lock) {
  trap_note &n = c->trap;
  n.seen = true;
  n.number = number;
  n.pc = pc;
  n.address = address;
  n.block = c->hook.address;
  n.block_size = c->hook.size;
  n.undo.clear();
  static constexpr int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  void *ptrs[std::size(ids)];
  for (size_t i = 0; i < n.regs.size(); ++i) ptrs[i] = &n.regs[i];
  ptrs[n.regs.size()] = &n.xpsr;
  (void)uc_reg_read_batch(uc, const_cast<int *>(ids), ptrs, static_cast<int>(std::size(ids)));
}

bool on_invalid(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  const auto addr = static_cast<uint32_t>(address);
  if (c->trap.seen) return false;  // after the trap: as if never made
  // An access off its alignment faults for that before it reaches the bus.
  if (c->unaligned_hook != 0 && type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT &&
      misaligned(addr, size)) {
    note_trap(uc, c, ARM_EXCP_UNALIGNED, 0, addr);
    return false;
  }
  c->fault = {true, type, addr};
  return false;
}

// The `size` bytes of code at `address` in the core's mapped flash (or its boot alias) or
// SRAM; nullptr when they are not all in one of them.
const uint8_t *mapped_code(const emu_core *c, uint32_t address, uint32_t size) REQUIRES(c->lock) {
  if (address < c->mapped_alias_size && c->mapped_alias_size - address >= size) {
    return c->mapped_flash + address;
  }
  if (in_range(address, EMU_FLASH_BASE, c->mapped_flash_size) &&
      c->mapped_flash_size - (address - EMU_FLASH_BASE) >= size) {
    return c->mapped_flash + (address - EMU_FLASH_BASE);
  }
  if (in_range(address, EMU_SRAM_BASE, c->mapped_sram_size) &&
      c->mapped_sram_size - (address - EMU_SRAM_BASE) >= size) {
    return c->mapped_sram + (address - EMU_SRAM_BASE);
  }
  return nullptr;
}

// The access hook while unaligned accesses fault. The first one off its alignment stops the
// engine, which leaves the block right after the access (inside an IT block, at the block's
// end: the stores until then are noted, to be undone).
void on_unaligned_access(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t,
                         void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  const auto addr = static_cast<uint32_t>(address);
  if (!c->trap.seen) {
    if (!misaligned(addr, size)) return;
    note_trap(uc, c, ARM_EXCP_UNALIGNED, 0, addr);
    uc_emu_stop(uc);
  }
  const auto n = static_cast<uint32_t>(size);
  const uint8_t *bytes = mapped_code(c, addr, n);  // flash or SRAM: the registers see none
  if (type != UC_MEM_WRITE || bytes == nullptr || n > sizeof(stored_bytes::bytes)) return;
  stored_bytes o{addr, n, {}};
  memcpy(o.bytes.data(), bytes, n);
  c->trap.undo.push_back(o);
}

// The IT state that the instruction at `pc` of the block `n` names executes with.
uint32_t it_state_at(const emu_core *c, const trap_note &n, uint32_t pc) REQUIRES(c->lock) {
  const uint8_t *code = mapped_code(c, n.block, n.block_size);
  const uint32_t at_entry = emu_xpsr_it(n.xpsr);
  return code == nullptr ? at_entry : emu_it_state({code, n.block_size}, n.block, pc, at_entry);
}

// The code hook on a divide while DIV_0_TRP is set: a zero divisor is the trap, taken before
// the divide (where a stop from a code hook leaves the PC, but inside an IT block only after
// the block: the registers are put back as the divide found them).
void on_divide(uc_engine *uc, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  // As for a breakpoint: a step ends before its second instruction; a watchpoint's halt after
  // the instruction before (its code hook may come after this one) or a trap came first. (A
  // step runs with the target halted.)
  if (!c->divide_watch || c->dwt_hit || c->trap.seen || (c->stepping && c->step_seen >= 1)) {
    return;
  }
  const auto at = static_cast<uint32_t>(address);
  // A breakpoint on the divide halts before it (whichever of the two hooks comes first).
  if (at != c->skip_bp &&
      std::find(c->bp_addresses.begin(), c->bp_addresses.end(), at) != c->bp_addresses.end()) {
    return;
  }
  const uint8_t *insn = mapped_code(c, at, 4);
  if (insn == nullptr) return;
  const int rm = emu_divisor_register(uint32_t{insn[0]} | uint32_t{insn[1]} << 8,
                                      uint32_t{insn[2]} | uint32_t{insn[3]} << 8);
  uint32_t divisor = 1;
  if (rm < 0 || uc_reg_read(uc, UC_REGS[static_cast<size_t>(rm)], &divisor) != UC_ERR_OK ||
      divisor != 0) {
    return;
  }
  note_trap(uc, c, ARM_EXCP_DIVBYZERO, at, 0);
  const uint32_t it = it_state_at(c, c->trap, at);
  if ((it & 0xF) != 0 && !emu_condition_passed(it >> 4, c->trap.xpsr)) {
    c->trap.seen = false;  // a divide that its IT block skips
    return;
  }
  uc_emu_stop(uc);
}

block_count &count_slot(emu_core *c, uint64_t key) REQUIRES(c->lock) {
  return c->block_counts[(key_block(key).address >> 1) % BLOCK_COUNTS];
}

// Instructions in a block of Thumb code: half-words, less the second halves of 32-bit
// instructions. Counted once per block and kept; the count is the rare path, out of line so
// that the block hook stays small.
[[gnu::noinline]] uint32_t count_block(emu_core *c, uint64_t key) REQUIRES(c->lock) {
  const block_at b = key_block(key);
  const uint32_t size = b.size;
  const uint8_t *code = mapped_code(c, b.address, size);
  uint32_t count = 0;
  for (uint32_t i = 0; i + 1 < size; ++count) {
    const uint32_t top = code == nullptr ? 0 : code[i + 1] >> 3;
    i += top >= 0x1D ? 4 : 2;  // 0b11101, 0b11110, 0b11111: the first half of 32 bits
  }
  count_slot(c, key) = {key, count};
  return count;
}

uint32_t block_instructions(emu_core *c, uint64_t key) REQUIRES(c->lock) {
  if (key != c->counted_key) {
    const block_count &slot = count_slot(c, key);
    c->counted = slot.key == key ? slot.count : count_block(c, key);
    c->counted_key = key;
  }
  return c->counted;
}

// Code in [begin, end) changed: the counts of blocks there, and in flash of those at the boot
// alias of the same bytes, may no longer hold.
void forget_counts(emu_core *c, uint32_t begin, uint32_t end) REQUIRES(c->lock) {
  const uint64_t alias_begin = std::max(begin, EMU_FLASH_BASE) - uint64_t{EMU_FLASH_BASE};
  const uint64_t alias_end =
      end > EMU_FLASH_BASE
          ? std::min<uint64_t>(end - uint64_t{EMU_FLASH_BASE}, c->mapped_alias_size)
          : 0;
  const auto overlaps = [&](uint64_t key) {
    const block_at b = key_block(key);
    const uint64_t b_end = uint64_t{b.address} + b.size;
    return (b.address < end && b_end > begin) || (b.address < alias_end && b_end > alias_begin);
  };
  for (block_count &slot : c->block_counts) {
    if (overlaps(slot.key)) slot = {};
  }
  if (overlaps(c->counted_key)) c->counted_key = NO_BLOCK;
}

// A stop from the block hook: the block it was called for has not run.
void stop_before_block(uc_engine *uc, emu_core *c) REQUIRES(c->lock) {
  c->hook_stopped = true;
  uc_emu_stop(uc);
}

// What a hook did about the exceptions that are due.
enum class hook_exceptions { none, entered, stop, stop_entered };

// Inside a hook, between two instructions (a block's start, an exception return): the
// exceptions that are due are taken without leaving the engine, which goes on at the new PC.
// `stop` when the core thread has to look first (a halt, lockup, EPSR.T clear, a flash store
// still to settle, a stop that was asked for).
hook_exceptions take_in_hook(uc_engine *uc, emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  emu_exc &x = t.exc;
  if (!c->fixups.empty() || stop_requested(c) || t.halted) {
    return hook_exceptions::stop;
  }
  x.dirty = false;
  bool entered = false;
  for (int i = 0; i < 4 && !t.halted && !t.lockup && emu_exc_take_pending(uc, t); ++i) {
    entered = true;
  }
  c->timed = emu_exc_clock_needed(x);
  c->next_event = emu_exc_next_event(x);
  c->masks_seen = emu_exc_read_masks(uc, t);
  c->mask_watch = x.pending.any() && emu_exc_masked_pending(x, c->masks_seen, emu_exc_maskints(t));
  update_attention(c);
  if (t.halted || t.lockup || x.tbit_clear || x.dirty) {
    return entered ? hook_exceptions::stop_entered : hook_exceptions::stop;
  }
  return entered ? hook_exceptions::entered : hook_exceptions::none;
}

// The clock reached its next event: SysTick and the scheduled interrupts are brought up to
// date, and what they pended is taken before the block (of `count` instructions) runs.
[[gnu::noinline]] hook_exceptions clock_event(uc_engine *uc, emu_core *c, uint32_t count)
    REQUIRES(c->lock) {
  emu_exc &x = c->target->exc;
  x.icount = c->icount;
  emu_exc_run_events(x);
  c->next_event = emu_exc_next_event(x);
  hook_exceptions taken = hook_exceptions::none;
  if (x.dirty) taken = take_in_hook(uc, c);
  if (taken != hook_exceptions::none) c->icount -= count;  // the block does not run now
  x.icount = c->icount;
  return taken;
}

// An exception waits behind PRIMASK, BASEPRI or FAULTMASK: a change of them (CPSIE, MSR) lets
// it go.
[[gnu::noinline]] hook_exceptions mask_event(uc_engine *uc, emu_core *c) REQUIRES(c->lock) {
  const emu_masks m = emu_exc_read_masks(uc, *c->target);
  if (m.primask == c->masks_seen.primask && m.basepri == c->masks_seen.basepri &&
      m.faultmask == c->masks_seen.faultmask) {
    return hook_exceptions::none;
  }
  c->mask_watch = false;
  update_attention(c);
  return take_in_hook(uc, c);
}

// The host's command goes first, unless the core has made no progress for a while. True when
// the core must stop.
[[gnu::noinline]] bool host_busy_stop(emu_core *c) REQUIRES(c->lock) {
  const auto now = std::chrono::steady_clock::now();
  const bool starving = now - c->progress_time >= STARVATION;
  if (starving && now - c->slice_start < HOST_BUSY_QUANTUM) return false;
  c->quantum_spent = true;
  return true;
}

// The core's thread has a lower share of the scheduler, but a host thread that wakes on the
// CPU where it spins still waits until the scheduler preempts it, a millisecond or more, and
// a command wakes the host several times. So the core offers its CPU every YIELD_EVERY: a
// woken thread runs then; with none waiting the yield returns at once. The clock is read
// only every BLOCKS_PER_TICK blocks, which keeps the check out of the instruction rate. During a
// command the core does not yield: it runs then only for its quantum against starvation, which a
// yield would spend off the CPU.
[[gnu::noinline]] void maybe_yield(emu_core *c) REQUIRES(c->lock) {
  const auto now = std::chrono::steady_clock::now();
  if (now - c->last_yield >= YIELD_EVERY) {
    (void)sched_yield();
    // A yield that kept the core off its CPU for long gave it to more than a host thread's
    // short turn: the machine is busy, and the core yields again only after YIELD_BACKOFF,
    // so that it keeps its share of the CPU.
    c->last_yield = std::chrono::steady_clock::now();
    if (c->last_yield - now >= YIELD_LONG) c->last_yield += YIELD_BACKOFF;
  }
}

// Once every BLOCKS_PER_TICK blocks: the blocks of the slice are counted, and the core offers
// its CPU unless the host has a command under way. Changed flash makes every block take the
// slow path until the engine drops the code translated from it, which needs a stop: one
// comes at the latest here.
[[gnu::noinline]] void block_tick(emu_core *c) REQUIRES(c->lock) {
  c->tick_left = BLOCKS_PER_TICK;
  c->blocks += BLOCKS_PER_TICK;
  if ((c->attention.load(std::memory_order_relaxed) & ATTN_CODE) != 0) request_stop(c);
  if (!host_is_busy(c)) maybe_yield(c);
}

// Flash changed under the running core (a flash loader's stores, an erase). The stores'
// results go back over the engine's raw stores, and the core stops before a block whose code
// lies in the changed flash, so that the engine translates it afresh; other code (a loader
// in SRAM) runs on. True when the core stops.
bool code_changed(uc_engine *uc, emu_core *c, uint32_t address, uint32_t size) REQUIRES(c->lock) {
  apply_fixups(c);
  const emu_target &t = *c->target;
  if (address < c->mapped_alias_size) address += EMU_FLASH_BASE;  // the boot alias's flash
  if (address < t.code_dirty_end && t.code_dirty_begin < address + size) {
    stop_before_block(uc, c);
    return true;
  }
  return false;
}

// The first divide at or after `from` in the code at [address, address + size) that has no
// code hook yet; NO_ADDRESS when there is none.
uint32_t unhooked_divide(const emu_core *c, uint32_t address, uint32_t size, uint32_t from)
    REQUIRES(c->lock) {
  const uint8_t *code = mapped_code(c, address, size);
  for (uint32_t i = 0; code != nullptr && i + 3 < size;) {
    const uint32_t h1 = uint32_t{code[i]} | uint32_t{code[i + 1]} << 8;
    const uint32_t at = address + i;
    if (at >= from &&
        emu_divisor_register(h1, uint32_t{code[i + 2]} | uint32_t{code[i + 3]} << 8) >= 0 &&
        std::none_of(c->divide_hooks.begin(), c->divide_hooks.end(),
                     [at](const auto &h) { return h.first == at; })) {
      return at;
    }
    i += emu_thumb_size(h1);
  }
  return NO_ADDRESS;
}

// While DIV_0_TRP is set, each new block is looked at once: one with a divide that has no code
// hook yet stops the core before it, and the next run hooks the divide. Only the divides that
// run get hooks: the engine looks through all code hooks at each hooked instruction. True
// when the core stops.
[[gnu::noinline]] bool watch_divides(uc_engine *uc, emu_core *c, uint32_t address, uint32_t size)
    REQUIRES(c->lock) {
  block_at &slot = c->divides_seen[(address >> 1) % BLOCK_COUNTS];
  if (slot.address == address && slot.size == size) return false;
  if (unhooked_divide(c, address, size, address) != NO_ADDRESS) {
    c->divides_to_hook = {address, size};
    stop_before_block(uc, c);
    return true;
  }
  slot = {address, size};
  return false;
}

// The block hook with something to look at: a step, the clock's next event, a mask watch, the
// divide watch, a stop that was asked for, the host's command.
[[gnu::noinline]] void on_block_slow(uc_engine *uc, emu_core *c, uint32_t address, uint32_t size)
    REQUIRES(c->lock) {
  if (c->stepping) {
    if (++c->step_blocks >= 2) uc_emu_stop(uc);
    return;
  }
  if ((c->attention.load(std::memory_order_relaxed) & ATTN_CODE) != 0 &&
      code_changed(uc, c, address, size)) {
    return;
  }
  if (c->divide_watch && watch_divides(uc, c, address, size)) return;
  // A stop comes before the block is counted and before the exceptions that it would make
  // due: the clock holds the instructions that ran, and what is due is taken when the core
  // goes on.
  if (stop_requested(c) || (host_is_busy(c) && host_busy_stop(c))) {
    stop_before_block(uc, c);
  } else {
    uint32_t count = 0;
    hook_exceptions taken = hook_exceptions::none;
    if (c->timed) {
      count = block_instructions(c, block_key({address, size}));
      c->icount += count;
      if (c->icount >= c->next_event) taken = clock_event(uc, c, count);
    }
    if (c->mask_watch && taken == hook_exceptions::none) {
      taken = mask_event(uc, c);
      if (taken != hook_exceptions::none) c->icount -= count;  // the block does not run now
    }
    if (taken == hook_exceptions::stop) {
      stop_before_block(uc, c);
      return;
    }
    if (taken == hook_exceptions::stop_entered) {
      uc_emu_stop(uc);  // at the handler, where the entry left the PC
      return;
    }
  }
  if (--c->tick_left == 0) block_tick(c);
}

// The block hook with attention set and no fast path: with only the clock to count and its
// next event not reached, the block's count from the look-up; else the slow path.
[[gnu::noinline]] void on_block_attention(uc_engine *uc, uint64_t at, uint32_t size, emu_core *c)
    REQUIRES(c->lock) {
  const auto address = static_cast<uint32_t>(at);
  c->hook = {address, size};
  settle_fast_blocks(c);
  const uint64_t key = block_key(c->hook);
  const block_count &slot = count_slot(c, key);
  if (c->attention.load(std::memory_order_relaxed) == ATTN_TIMED && slot.key == key &&
      c->icount + slot.count < c->next_event) {
    c->counted_key = key;
    c->counted = slot.count;
    c->icount += slot.count;
    if (--c->tick_left == 0) block_tick(c);
  } else {
    on_block_slow(uc, c, address, size);
  }
  arm_fast_path(c);
}

// Runs before every block while the clock stands still. With nothing to look at it costs two
// stores, a load and a count of blocks. All else is out of line, and its calls are jumps that
// keep the hook's arguments where they are, so that these paths save no registers and move
// none.
void on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  const auto at = static_cast<uint32_t>(address);
  if (c->attention.load(std::memory_order_relaxed) == 0) [[likely]] {
    c->hook.address = at;
    c->hook.size = size;
    if (--c->tick_left == 0) block_tick(c);
    return;
  }
  on_block_attention(uc, address, size, c);
}

// Runs before every block instead of on_block while the clock counts (real firmware runs
// SysTick): a block entered again right after itself costs what on_block's common path does,
// a compare and a count of the fast path's blocks, which go into the clock later. It does not
// look at the attention byte: whatever the core thread itself sets there closes the fast path
// (close_fast_path), and a stop or the host's command from another thread is seen when the
// fast path's budget runs out, within a tick's blocks, still between two blocks.
void on_block_timed(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  if (block_key(c->hook) == (address | uint64_t{size} << 32)) [[likely]] {
    if (--c->fast_left != 0) [[likely]]
      return;
  }
  on_block_attention(uc, address, size, c);
}

void on_step(uc_engine *uc, uint64_t, uint32_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  if (++c->step_seen >= 2) uc_emu_stop(uc);
}

void on_breakpoint(uc_engine *uc, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();     // a hook: inside execute()
  if (c->trap.seen) return;  // an instruction after a trap: it never ran
  const auto addr = static_cast<uint32_t>(address);
  if (addr == c->skip_bp) {
    c->skip_bp = NO_ADDRESS;
    return;
  }
  // A step ends before the next instruction anyway (the code hooks of one address run in the
  // order they were added: the breakpoint's before the step's).
  if (c->stepping && c->step_seen >= 1) return;
  c->target->core_halt(EMU_DFSR_BKPT);
  uc_emu_stop(uc);
}

// An interrupt of the engine: an exception return, which goes on inside the engine, or what
// ends the run (BKPT, another exception of the engine).
void take_interrupt(uc_engine *uc, emu_core *c, uint32_t number) REQUIRES(c->lock) {
  if (c->trap.seen) {  // an instruction after a trap: it never ran
    uc_emu_stop(uc);
    return;
  }
  if (number == ARM_EXCP_EXCEPTION_EXIT && !c->stepping && c->fixups.empty() &&
      !c->target->halted) {
    // An exception return, carried out without leaving the engine, and what it lets go.
    emu_run_end end;
    end.interrupt = number;
    emu_exc_run_ended(uc, *c->target, end);
    const hook_exceptions taken = take_in_hook(uc, c);
    if (taken == hook_exceptions::none || taken == hook_exceptions::entered) return;
  } else if (number == ARM_EXCP_BKPT) {
    c->target->core_halt(EMU_DFSR_BKPT);
  } else {
    c->exception = number;
  }
  uc_emu_stop(uc);
}

void on_interrupt(uc_engine *uc, uint32_t number, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  settle_fast_blocks(c);
  take_interrupt(uc, c, number);
  arm_fast_path(c);
}

// Read and write the registers that the target holds.
// The special registers as one word: CONTROL, FAULTMASK, BASEPRI, PRIMASK from the top byte.
uint32_t read_special(emu_core *c) REQUIRES(c->lock) {
  const emu_masks m = emu_exc_read_masks(c->uc, *c->target);
  uint32_t control = 0;
  (void)uc_reg_read(c->uc, UC_ARM_REG_CONTROL, &control);
  return ((control & 0xFFu) << 24 | m.faultmask << 16 | m.basepri << 8 | m.primask) &
         emu_exc_special_bits(c->target->exc);
}

void write_special(emu_core *c, uint32_t word) REQUIRES(c->lock) {
  word &= emu_exc_special_bits(c->target->exc);
  emu_exc_write_banked(c->uc, UC_ARM_REG_CONTROL, word >> 24);
  emu_exc_write_banked(c->uc, UC_ARM_REG_FAULTMASK, (word >> 16) & 1u);
  emu_exc_write_banked(c->uc, UC_ARM_REG_BASEPRI, (word >> 8) & 0xFFu);
  emu_exc_write_banked(c->uc, UC_ARM_REG_PRIMASK, word & 1u);
}

void sync_out(emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  for (size_t i = 0; i < UC_REGS.size(); ++i) {
    uint32_t value = 0;
    if (i == EMU_REG_MSP || i == EMU_REG_PSP) {
      t.regs[i] = emu_exc_read_banked(c->uc, UC_REGS[i]);
    } else if (uc_reg_read(c->uc, UC_REGS[i], &value) == UC_ERR_OK) {
      t.regs[i] = value;
    }
    c->synced[i] = t.regs[i];
  }
  t.regs[EMU_REG_SPECIAL] = read_special(c);
  c->synced_special = t.regs[EMU_REG_SPECIAL];
  t.exc.ipsr = t.regs[EMU_REG_XPSR] & 0x1FF;
}

void write_reg(emu_core *c, size_t index) REQUIRES(c->lock) {
  uint32_t value = c->target->regs[index];
  if (index == EMU_REG_MSP || index == EMU_REG_PSP) {
    emu_exc_write_banked(c->uc, UC_REGS[index], value);
  } else if (uc_reg_write(c->uc, UC_REGS[index], &value) != UC_ERR_OK) {
    WLOG("core: cannot set register %zu\n", index);
  }
}

void sync_in(emu_core *c) REQUIRES(c->lock) {
  const emu_target &t = *c->target;
  const bool full = c->full_sync || t.reset_count != c->reset_seen;
  if (full) {
    c->reset_seen = t.reset_count;
    c->full_sync = false;
  }
  const auto changed = [&](size_t i) {
    c->lock.assert_held();  // the analysis does not look into the caller of a lambda
    return full || t.regs[i] != c->synced[i];
  };
  // CONTROL before the stack pointers: its SPSEL picks the one that r13 is. After a system
  // reset the target's word holds the reset values (thread mode on the main stack, no masks),
  // or what the debugger wrote since.
  if (full || t.regs[EMU_REG_SPECIAL] != c->synced_special) {
    write_special(c, t.regs[EMU_REG_SPECIAL]);
  }
  // The banked stack pointers first, so that a changed r13 (the active one) wins.
  for (size_t i : {EMU_REG_XPSR, EMU_REG_MSP, EMU_REG_PSP}) {
    if (changed(i)) write_reg(c, i);
  }
  for (size_t i = 0; i < 16; ++i) {
    if (i != 13 && changed(i)) write_reg(c, i);
  }
  if (t.regs[13] != c->synced[13] || (full && t.regs[13] != t.regs[EMU_REG_MSP])) write_reg(c, 13);
  sync_out(c);
}

void sync_breakpoints(emu_core *c) REQUIRES(c->lock) {
  std::vector<uint32_t> wanted;
  c->target->fpb_breakpoints(wanted);
  if (wanted == c->bp_addresses) return;
  for (uc_hook h : c->bp_hooks) uc_hook_del(c->uc, h);
  c->bp_hooks.clear();
  for (uint32_t addr : wanted) {
    uc_hook h = 0;
    if (uc_hook_add(c->uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_breakpoint), c, addr,
                    addr) == UC_ERR_OK) {
      c->bp_hooks.push_back(h);
    }
  }
  c->bp_addresses = wanted;
  drop_code_cache(c);
}

void on_dwt_access(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  emu_target &t = *c->target;
  const bool write = type == UC_MEM_WRITE;
  if (c->trap.seen) return;
  if (emu_dwt_data_access(&t.dwt, static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                          write) &&
      (t.demcr & EMU_DEMCR_TRCENA) != 0) {
    c->dwt_hit = true;
  }
}

// Halts after the instruction that made the access, as the silicon may.
void take_dwt_hit(emu_core *c) REQUIRES(c->lock) {
  if (!c->dwt_hit) return;
  c->dwt_hit = false;
  c->target->core_halt(EMU_DFSR_DWTTRAP);
}

void on_dwt_code(uc_engine *uc, uint64_t, uint32_t, void *user) {
  auto *c = static_cast<emu_core *>(user);
  c->lock.assert_held();  // a hook: inside execute()
  if (!c->dwt_hit || c->trap.seen) return;
  take_dwt_hit(c);
  uc_emu_stop(uc);
}

// The access and instruction hooks exist only while the DWT watches: they slow the engine.
void sync_watchpoints(emu_core *c) REQUIRES(c->lock) {
  emu_dwt &dwt = c->target->dwt;
  if (dwt.generation == c->dwt_generation) return;
  c->dwt_generation = dwt.generation;
  const bool want = emu_dwt_watching(&dwt);
  if (want == (c->dwt_hooks[0] != 0)) return;
  for (uc_hook &h : c->dwt_hooks) {
    if (h != 0) (void)uc_hook_del(c->uc, h);
    h = 0;
  }
  if (want && (uc_hook_add(c->uc, &c->dwt_hooks[0], UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void *>(on_dwt_access), c, 1, 0) != UC_ERR_OK ||
               uc_hook_add(c->uc, &c->dwt_hooks[1], UC_HOOK_CODE,
                           reinterpret_cast<void *>(on_dwt_code), c, 1, 0) != UC_ERR_OK)) {
    WLOG("core: cannot watch data accesses\n");
  }
  drop_code_cache(c);
}

// Code hooks on the divides of the block `b` that have none yet.
void hook_divides(emu_core *c, const block_at &b) REQUIRES(c->lock) {
  for (uint32_t at = unhooked_divide(c, b.address, b.size, b.address); at != NO_ADDRESS;
       at = unhooked_divide(c, b.address, b.size, at + 4)) {
    uc_hook h = 0;
    if (uc_hook_add(c->uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_divide), c, at, at) !=
        UC_ERR_OK) {
      WLOG("core: cannot watch the divide at 0x%08x\n", at);
      return;
    }
    c->divide_hooks.emplace_back(at, h);
    (void)uc_ctl_remove_cache(c->uc, at, at + 4);
  }
}

// The hooks that CCR's traps need (ARMv6-M: alignment always), set before a run. The access
// hook slows every load and store down, the divide watch every block: they exist only while
// their trap applies.
void sync_traps(emu_core *c) REQUIRES(c->lock) {
  const emu_exc &x = c->target->exc;
  c->trap_ccr = trap_bits(x);
  const bool v6 = x.arch == 6;
  const bool unaligned = v6 || (x.ccr & EMU_CCR_UNALIGN_TRP) != 0;
  const bool divide = !v6 && (x.ccr & EMU_CCR_DIV_0_TRP) != 0;
  if (unaligned != (c->unaligned_hook != 0)) {
    if (c->unaligned_hook != 0) {
      (void)uc_hook_del(c->uc, c->unaligned_hook);
      c->unaligned_hook = 0;
    } else if (uc_hook_add(c->uc, &c->unaligned_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void *>(on_unaligned_access), c, 1, 0) != UC_ERR_OK) {
      c->unaligned_hook = 0;
      WLOG("core: cannot check the alignment of accesses\n");
    }
    drop_code_cache(c);
  }
  if (!divide) {
    for (const auto &[at, h] : c->divide_hooks) {
      (void)uc_hook_del(c->uc, h);
      (void)uc_ctl_remove_cache(c->uc, at, at + 4);
    }
    c->divide_hooks.clear();
  }
  if (divide != c->divide_watch) c->divides_seen.fill({});
  c->divide_watch = divide;
  const block_at b = std::exchange(c->divides_to_hook, block_at{});
  if (divide) hook_divides(c, b);
}

// After a run that a trap ended: the stores after it undone, the registers as the instruction
// found them, the PC at it (the engine leaves an access's at the start of its block) with its
// IT state, and the fault to be taken there.
void take_trap(emu_core *c) REQUIRES(c->lock) {
  trap_note &n = c->trap;
  for (auto o = n.undo.rbegin(); o != n.undo.rend(); ++o) {
    if (const uint8_t *bytes = mapped_code(c, o->address, o->size); bytes != nullptr) {
      memcpy(const_cast<uint8_t *>(bytes), o->bytes.data(), o->size);  // the target's buffer
      (void)uc_ctl_remove_cache(c->uc, o->address, o->address + o->size);
    }
  }
  uint32_t pc = n.pc;
  if (pc == 0) {
    const uint8_t *code = mapped_code(c, n.block, n.block_size);
    if (code != nullptr) pc = emu_fault_site({code, n.block_size}, n.block, n.regs, n.address);
    if (pc == 0) pc = n.block;
  }
  static constexpr int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  void *ptrs[std::size(ids)];
  for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &n.regs[i];
  (void)uc_reg_write_batch(c->uc, const_cast<int *>(ids), ptrs, static_cast<int>(std::size(ids)));
  uint32_t xpsr = emu_xpsr_with_it(n.xpsr, it_state_at(c, n, pc));
  (void)uc_reg_write(c->uc, UC_ARM_REG_XPSR, &xpsr);
  pc |= 1u;
  (void)uc_reg_write(c->uc, UC_ARM_REG_PC, &pc);
  c->exception = n.number;
  c->fault = {};
  if (n.number == EMU_EXCP_PPB_UNPRIVILEGED) c->fault = {true, UC_MEM_READ, n.address};  // BFAR
  c->dwt_hit = false;
  n.seen = false;
  n.undo.clear();
}

void invalidate_code(emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  apply_fixups(c);
  if (t.code_dirty_begin < t.code_dirty_end) {
    drop_flash_code(c, t.code_dirty_begin, t.code_dirty_end);
    if (c->divide_watch) c->divides_seen.fill({});  // to be looked at again for divides
    forget_counts(c, t.code_dirty_begin, t.code_dirty_end);
  }
  t.code_dirty_begin = NO_ADDRESS;
  t.code_dirty_end = 0;
  c->attention.fetch_and(static_cast<uint8_t>(~ATTN_CODE));
}

// The engine reports a data fault at the start of its block, with the registers as the
// faulting instruction found them: the block's code tells which instruction it was. 0 when
// the block is not in flash or SRAM, or has no access.
uint32_t fault_site(emu_core *c, uint32_t block, uint32_t size, uint32_t address)
    REQUIRES(c->lock) {
  const uint8_t *code = mapped_code(c, block, size);
  if (code == nullptr) return 0;
  static constexpr int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  emu_fault_regs regs{};
  void *ptrs[std::size(ids)];
  for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &regs[i];
  if (uc_reg_read_batch(c->uc, const_cast<int *>(ids), ptrs, static_cast<int>(std::size(ids))) !=
      UC_ERR_OK) {
    return 0;
  }
  return emu_fault_site({code, size}, block, regs, address);
}

// Before a run: the exceptions that are due are taken, and the clock and the mask watch set
// up for the run. True when the run is over before it starts: a step that ended in a
// handler's first instruction, a vector catch, lockup.
bool exceptions_before_run(emu_core *c, bool single) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  emu_exc &x = t.exc;
  x.dirty = false;
  bool entered = false;
  if (x.tbit_clear) {
    emu_exc_invstate(c->uc, t);
    entered = true;
  }
  // Entry raises the priority: at most one exception each of a few levels goes at once.
  const bool halted_before = t.halted;  // a step runs with the target halted
  for (int i = 0; i < 4 && !t.lockup && (t.halted == halted_before); ++i) {
    if (!emu_exc_take_pending(c->uc, t)) break;
    entered = true;
    if (single) break;
  }
  if (entered) sync_out(c);
  c->timed = emu_exc_clock_needed(x);
  c->next_event = emu_exc_next_event(x);
  c->masks_seen = emu_exc_read_masks(c->uc, t);
  c->mask_watch = x.pending.any() && emu_exc_masked_pending(x, c->masks_seen, emu_exc_maskints(t));
  update_attention(c);
  return entered && (single || t.halted || t.lockup);
}

// A run that ended after WFI with nothing pending: the core sleeps until the clock's next
// event, which comes at once.
void sleep_until_event(emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  emu_exc &x = t.exc;
  if (!c->timed || x.pending.any() || c->next_event == UINT64_MAX) return;
  const uint32_t at = t.regs[15] - 2;
  const uint8_t *code = mapped_code(c, at, 2);
  if (code == nullptr || (uint32_t{code[0]} | uint32_t{code[1]} << 8) != THUMB_WFI) return;
  x.icount = std::max(x.icount, c->next_event);
  emu_exc_run_events(x);
}

// Every translated block calls whichever block hook is in place when it runs, so the hook can
// change between runs: the one whose common path is the clock's, while the clock counts.
bool add_block_hook(emu_core *c, bool timed) REQUIRES(c->lock) {
  const auto fn = timed ? on_block_timed : on_block;
  uc_hook h = 0;
  if (uc_hook_add(c->uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(fn), c, 1, 0) != UC_ERR_OK) {
    return false;
  }
  c->block_hook = h;
  c->block_hook_timed = timed;
  return true;
}

void choose_block_hook(emu_core *c) REQUIRES(c->lock) {
  if (c->timed == c->block_hook_timed) return;
  // The new hook goes in before the old one goes, so that no block is ever translated
  // without a call to the hook (nothing could stop it).
  const uc_hook old = c->block_hook;
  if (!add_block_hook(c, c->timed)) return;  // the old one stays: slower, not wrong
  (void)uc_hook_del(c->uc, old);
}

void execute(emu_core *c, bool single) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  sync_in(c);
  invalidate_code(c);
  sync_breakpoints(c);
  sync_watchpoints(c);
  sync_traps(c);
  c->dwt_hit = false;
  const uint32_t resume_pc = t.regs[15];
  const bool from_halt = single || c->was_halted;
  if (exceptions_before_run(c, single)) {
    c->was_halted = t.halted;
    return;
  }
  uc_hook step_hook = 0;
  const uint32_t start = t.regs[15];
  if (single) {
    c->step_seen = 0;
    c->step_blocks = 0;
    // The block hook looks for divides only when running: a divide stepped gets its hook here.
    if (c->divide_watch) hook_divides(c, {start, 4});
    if (uc_hook_add(c->uc, &step_hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_step), c, 1, 0) !=
        UC_ERR_OK) {
      return;
    }
    (void)uc_ctl_remove_cache(c->uc, start, start + 4);
  }
  c->stepping = single;
  update_attention(c);
  choose_block_hook(c);
  c->slice_start = std::chrono::steady_clock::now();
  c->blocks = 0;
  c->slice_left = c->tick_left;
  if (c->was_halted) c->progress_time = c->slice_start;  // starving counts from the go
  // A breakpoint at the address the core was let go at lets it go once; at a handler just
  // entered it stops the core.
  c->skip_bp = from_halt && start == resume_pc ? start : NO_ADDRESS;
  c->was_halted = false;
  c->exception = 0;
  c->fault = {};
  c->icount = t.exc.icount;
  arm_fast_path(c);
  c->hook_stopped = false;
  c->trap.seen = false;
  uc_err err = uc_emu_start(c->uc, t.regs[15] | 1u, UINT64_MAX, 0, 0);
  if (!single && c->hook_stopped) {
    // Once any code hook is registered (the breakpoints' hooks), Unicorn 2.0.1 can report the
    // PC at the end of a block whose own block hook stopped the engine, although none of the
    // block ran: resuming there would skip the block (a store of the flash loader, for one).
    // Such a stop leaves the PC at the block's start.
    uint32_t pc = 0;
    (void)uc_reg_read(c->uc, UC_ARM_REG_PC, &pc);
    if (pc != c->hook.address) {
      uint32_t at = c->hook.address | 1u;
      (void)uc_reg_write(c->uc, UC_ARM_REG_PC, &at);
    }
  }
  if (single) {
    // The blocks translated with the step's hook go, so that running stays at full speed.
    (void)uc_hook_del(c->uc, step_hook);
    uint32_t pc = 0;
    (void)uc_reg_read(c->uc, UC_ARM_REG_PC, &pc);
    (void)uc_ctl_remove_cache(c->uc, start, start + 4);
    (void)uc_ctl_remove_cache(c->uc, pc, pc + 4);
    c->stepping = false;
    update_attention(c);
  }
  if (c->trap.seen) {
    take_trap(c);
    err = UC_ERR_OK;  // what came after the trap never happened
  }
  settle_fast_blocks(c);
  if (single && c->step_seen > 0 && c->timed) {
    // The step's instruction is a clock of SysTick's, as on the silicon, where the counter
    // stands still only while the core is halted; what it makes due is taken when the core
    // goes on (the debugger's C_MASKINTS holds off the interrupt during the next step).
    ++c->icount;
    t.exc.icount = c->icount;
    emu_exc_run_events(t.exc);
  }
  t.exc.icount = c->icount;
  apply_fixups(c);
  take_dwt_hit(c);  // the access was the last instruction that ran
  c->blocks_run += static_cast<uint64_t>(c->blocks + c->slice_left - c->tick_left);
  if (c->blocks + c->slice_left - c->tick_left > 1)
    c->progress_time = std::chrono::steady_clock::now();
  if (t.reset_count == c->reset_seen) {  // else the target holds the reset values
    if (err != UC_ERR_OK || c->exception != 0 || c->fault.seen) {
      emu_run_end end{err, c->exception, c->fault.seen, c->fault.type, c->fault.address};
      if (!single && (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED)) {
        end.access_pc = fault_site(c, c->hook.address, c->hook.size, c->fault.address);
      }
      emu_exc_run_ended(c->uc, t, end);
    }
    sync_out(c);
    if (err == UC_ERR_OK && c->exception == 0 && !c->fault.seen && !single) sleep_until_event(c);
  }
  // The next run starts from a halt (a breakpoint at its address lets it go once) when this
  // one ended halted, or when it was stopped before the instruction it was let go at; the
  // core thread need not have seen the halt in between.
  const bool unmoved = c->skip_bp != NO_ADDRESS && t.regs[15] == c->skip_bp;
  c->was_halted = t.halted || unmoved;
}

void core_main(emu_core *c) {
  // A spinning core must not slow down the adapter's answers: its thread yields the CPU to the
  // USB side (a lower share of the scheduler, not a lower speed on an idle machine).
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), CORE_NICE);
  const annotated_lock guard(c->lock);
  while (!c->quit) {
    c->attention.fetch_and(static_cast<uint8_t>(~ATTN_STOP));
    const emu_target &t = *c->target;
    if (!host_is_busy(c)) c->quantum_spent = false;
    if (c->pauses.load() > 0 || t.halted || t.idle || t.lockup) {
      if (t.halted) c->was_halted = true;
      c->waiting.store(true);
      c->lock.wait(c->wake);
      c->waiting.store(false);
      continue;
    }
    if (c->quantum_spent) {
      c->waiting.store(true);
      c->lock.wait_for(c->wake, HOST_BUSY_RECHECK);
      c->waiting.store(false);
      continue;
    }
    execute(c, false);
  }
}

uc_cpu_arm cpu_model(uint32_t cpuid) {
  switch ((cpuid >> 4) & 0xFFF) {
    case CORTEX_M0_PART:
    case CORTEX_M0PLUS_PART: return UC_CPU_ARM_CORTEX_M0;
    case CORTEX_M4_PART: return UC_CPU_ARM_CORTEX_M4;
    case CORTEX_M7_PART: return UC_CPU_ARM_CORTEX_M7;
    case CORTEX_M33_PART: return UC_CPU_ARM_CORTEX_M33;
    default: return UC_CPU_ARM_CORTEX_M3;
  }
}

bool check(uc_err err, const char *what) {
  if (err == UC_ERR_OK) return true;
  ELOG("core: %s: %s\n", what, uc_strerror(err));
  return false;
}

// Flash (read and execute; stores reach the write-protect hook) and SRAM from the target's
// buffers. Unicorn maps whole 1 KiB pages; the target's buffers are sized to match.
bool map_memories(emu_core *c) REQUIRES(c->lock) {
  emu_target &t = *c->target;
  if (c->mapped_flash != nullptr) (void)uc_mem_unmap(c->uc, EMU_FLASH_BASE, c->mapped_flash_size);
  if (c->mapped_sram != nullptr) (void)uc_mem_unmap(c->uc, EMU_SRAM_BASE, c->mapped_sram_size);
  if (c->mapped_alias_size != 0) (void)uc_mem_unmap(c->uc, 0, c->mapped_alias_size);
  c->mapped_flash = c->mapped_sram = nullptr;
  c->mapped_alias_size = 0;
  if (!t.flash.main.empty()) {
    if (!check(uc_mem_map_ptr(c->uc, EMU_FLASH_BASE, t.flash.main.size(),
                              UC_PROT_READ | UC_PROT_EXEC, t.flash.main.data()),
               "map flash")) {
      return false;
    }
    c->mapped_flash = t.flash.main.data();
    c->mapped_flash_size = t.flash.main.size();
    // The boot alias: the same bytes at 0, stores to it reaching the write-protect hook too.
    const size_t alias = std::min<size_t>(t.boot_alias, t.flash.main.size());
    if (alias != 0) {
      if (!check(uc_mem_map_ptr(c->uc, 0, alias, UC_PROT_READ | UC_PROT_EXEC, t.flash.main.data()),
                 "map the boot alias")) {
        return false;
      }
      c->mapped_alias_size = alias;
    }
  }
  if (!t.sram.empty()) {
    if (!check(uc_mem_map_ptr(c->uc, EMU_SRAM_BASE, t.sram.size(), UC_PROT_ALL, t.sram.data()),
               "map SRAM")) {
      return false;
    }
    c->mapped_sram = t.sram.data();
    c->mapped_sram_size = t.sram.size();
  }
  return true;
}

bool set_up(emu_core *c) REQUIRES(c->lock) {
  if (!check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &c->uc),
             "open")) {
    return false;
  }
  if (!check(uc_ctl_set_cpu_model(c->uc, cpu_model(c->target->config.cpuid)), "CPU model")) {
    return false;
  }
  for (size_t i = 0; i < WINDOWS.size(); ++i) {
    c->windows[i] = {c, WINDOWS[i].first, WINDOWS[i].second};
    if (!check(uc_mmio_map(c->uc, c->windows[i].base, c->windows[i].size, on_mmio_read,
                           &c->windows[i], on_mmio_write, &c->windows[i]),
               "map registers")) {
      return false;
    }
  }
  if (!map_memories(c)) return false;
  uc_hook h = 0;
  return check(add_block_hook(c, false) ? UC_ERR_OK : UC_ERR_HOOK, "block hook") &&
         check(
             uc_hook_add(c->uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), c, 1, 0),
             "interrupt hook") &&
         check(uc_hook_add(c->uc, &h, UC_HOOK_MEM_WRITE_PROT,
                           reinterpret_cast<void *>(on_write_prot), c, 1, 0),
               "flash store hook") &&
         check(uc_hook_add(c->uc, &h,
                           UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_READ_PROT | UC_HOOK_MEM_FETCH_PROT,
                           reinterpret_cast<void *>(on_invalid), c, 1, 0),
               "fault hook");
}

}  // namespace

emu_core *emu_core_create(emu_target *target) {
  auto *c = new emu_core;
  c->target = target;
  bool ready = false;
  {
    const annotated_lock guard(c->lock);  // no thread yet: for the analysis only
    ready = set_up(c);
  }
  if (!ready) {
    if (c->uc != nullptr) uc_close(c->uc);
    delete c;
    return nullptr;
  }
  c->thread = std::thread(core_main, c);
  return c;
}

void emu_core_destroy(emu_core *c) {
  if (c == nullptr) return;
  c->pauses.fetch_add(1);
  request_stop(c);
  {
    const annotated_lock guard(c->lock);
    c->quit = true;
  }
  c->wake.notify_all();
  c->thread.join();
  uc_close(c->uc);
  delete c;
}

// The lock stays held from here to the matching resume, across calls that the analysis cannot
// pair; the resume states it again with assert_held.
void emu_core_pause(emu_core *c) NO_THREAD_SAFETY_ANALYSIS {
  if (c->holder.load() == std::this_thread::get_id()) {
    ++c->depth;
    return;
  }
  c->pauses.fetch_add(1);
  request_stop(c);
  // A running core stops within microseconds, at its next block: waiting for it on the lock
  // would put this thread to sleep and make the command wait for the scheduler to wake it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  bool held = c->lock.try_lock();
  while (!held && std::chrono::steady_clock::now() < give_up) held = c->lock.try_lock();
  if (!held) c->lock.lock();
  c->holder.store(std::this_thread::get_id());
  c->depth = 1;
}

void emu_core_resume(emu_core *c) {
  c->lock.assert_held();  // by this thread, since its pause
  if (--c->depth > 0) return;
  emu_target &t = *c->target;
  if (t.step_requested) {
    t.step_requested = false;
    execute(c, true);
  }
  c->quantum_spent = false;  // a fresh quantum after each access
  c->holder.store(std::thread::id());
  c->pauses.fetch_sub(1);
  c->lock.unlock();
  c->wake.notify_one();
}

void emu_core_set_host_busy(emu_core *c, bool busy) {
  if (c == nullptr || host_is_busy(c) == busy) return;
  if (busy) {
    c->attention.fetch_or(ATTN_HOST_BUSY);
  } else {
    c->attention.fetch_and(static_cast<uint8_t>(~ATTN_HOST_BUSY));
  }
  // A waiting core goes on at once; a running one looks again soon. (The calling thread may
  // have paused the core and hold its lock: it cannot try to take the lock.)
  if (!busy && c->waiting.load()) c->wake.notify_one();
}

uint64_t emu_core_blocks_run(emu_core *c) {
  assert(c->holder.load() == std::this_thread::get_id());  // paused by this thread
  c->lock.assert_held();
  return c->blocks_run;
}

int32_t emu_core_rebind(emu_core *c) {
  assert(c->holder.load() == std::this_thread::get_id());  // paused by this thread
  c->lock.assert_held();
  c->full_sync = true;
  c->fixups.clear();
  c->divides_seen.fill({});  // the new memories' blocks are looked at again for divides
  return map_memories(c) ? 0 : -1;
}

// LeakSanitizer's suppressions for every program that runs the executing core: Unicorn 2.0.1
// keeps a block of its translation cache when a store rewrites code that it has translated (a
// breakpoint patched into RAM, a program copied there) and never frees it; the leak is the
// library's own. Defined here, in the file that every such program links. Where Unicorn is
// linked in, its frames are the program's own: the function that allocates the block names it.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libunicorn.so\nleak:tb_invalidate_phys_page_fast\n";
}
