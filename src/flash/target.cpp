// SPDX-License-Identifier: MIT
// What the flash families share: the controller's registers and the target's memory through
// the adapter's debug commands, the core's run control, and the SRAM loader that programs
// the flash while the host moves the next chunk.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "family.h"
#include "loaders.h"
#include "logging.h"
#include "timing.h"

CORVEK_LOG_TAG("target.cpp");

namespace {

// Memory moves in pieces of up to 60 KiB, a whole number of 4 KiB pages, and never more than
// the backend's transfer limits allow (corvek_limits).
constexpr uint32_t MEM_CHUNK = 0xF000;

// SRAM use while programming: the loader's code from the start of SRAM, then two buffers,
// each a header and up to LOADER_CHUNK_MAX bytes of image.
constexpr uint32_t LOADER_CODE_ROOM = 0xB0;
constexpr uint32_t LOADER_CHUNK_MAX = 0x4000;
constexpr uint32_t LOADER_CHUNK_MIN = 0x100;
constexpr uint32_t LOADER_WAIT_MS = 5000;  // for one buffer to be programmed
// Every debugger access makes the core pause for it, so the wait for the loader polls as
// little as it can. Until a buffer has been seen programmed, the polls back off from
// LOADER_POLL_FIRST_US, four times as long each time, until the buffer is due by its typical
// time of programming, and from then on poll from a sixteenth of that time, doubling up to an
// eighth of it (at least LOADER_POLL_MAX_US_LEAST, at most LOADER_POLL_MAX_US_MOST). Once a
// buffer has been seen programmed, the wait sleeps until the buffer is due by the pace seen so
// far and polls once, and only a buffer that is not done then is polled again, from a
// sixteenth of its expected time, doubling up to a quarter of its typical time (within the
// same bounds); buffers done when due one after another shrink the pace faster and faster
// (down to PACE_SHRINK_MOST a buffer), so that it soon follows a chip faster than its
// typical times. The core's state is looked at every few polls.
constexpr uint32_t LOADER_POLL_FIRST_US = 50;
constexpr uint32_t LOADER_POLL_MAX_US_LEAST = 2000;
constexpr uint32_t LOADER_POLL_MAX_US_MOST = 50000;
constexpr uint32_t LOADER_HALT_CHECK_POLLS = 4;

// The pauses of the controller's busy wait (flash_wait_idle).
constexpr double POLL_MIN_US = 100;
constexpr double POLL_MAX_US = 50000;
constexpr double POLL_UNKNOWN_MAX_US = 5000;
constexpr double ROUTINE_POLL_FIRST_US = LOADER_POLL_FIRST_US;

// An operation that was done at the first poll, at the time the pace foretold, may be done
// sooner next time: the pace shrinks by this factor, so that it follows a chip that speeds up
// and never drifts above the time the chip takes.
constexpr double PACE_SHRINK = 0.95;
constexpr double PACE_SHRINK_MOST = 0.5;  // the loader's pace, after buffers done when due
constexpr double PACE_GROWTH = 1.5;

// The CRC routine in SRAM: its code and parameters, up to CRC_RANGES_MAX ranges a run, then
// its table of 256 words. It reads the flash at about a byte per ten instructions; the wait for it
// polls from CRC_POLL_FIRST_US, doubling up to CRC_POLL_MAX_US, with a time-out that allows a slow
// clock.
constexpr uint32_t CRC_CODE_ROOM = 0x70;
constexpr uint32_t CRC_TABLE_SIZE = 256 * 4;
constexpr uint32_t CRC_RANGES_MAX = 16;
constexpr uint32_t CRC_POLL_FIRST_US = 200;
constexpr uint32_t CRC_POLL_MAX_US = 10000;
constexpr uint32_t CRC_WAIT_MS = 2000;      // and:
constexpr uint32_t CRC_BYTES_PER_MS = 100;  // a 4 MHz core at ten cycles a byte, halved

constexpr std::array<uint32_t, 256> CRC_TABLE = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr int32_t REG_R1 = 1;
constexpr int32_t REG_PC = 15;
constexpr int32_t REG_XPSR = CORVEK_REG_XPSR;

const corvek_backend_ops *ops_of(flash_target *t) { return t->sl->backend; }

// A word of a loader buffer's header in SRAM.
int32_t header_read(flash_target *t, uint32_t addr, uint32_t *value) {
  if (corvek_read_debug32(t->sl, addr, value) == 0) return 0;
  ELOG("cannot read the programming loader's buffer header at 0x%08x\n", addr);
  return -1;
}

int32_t header_write(flash_target *t, uint32_t addr, uint32_t value) {
  if (corvek_write_debug32(t->sl, addr, value) == 0) return 0;
  ELOG("cannot write the programming loader's buffer header at 0x%08x\n", addr);
  return -1;
}

using pace_clock = std::chrono::steady_clock;

// The pace after an operation that was not done when the pace said, or that had no pace yet
// (was 0): the pace it showed, but at most PACE_GROWTH times the one before, so that one
// operation seen late (the host's thread kept off its CPU) does not make the next waits
// sleep far past the chip.
double pace_after_miss(double was, double seen) {
  return was > 0 ? std::min(seen, PACE_GROWTH * was) : seen;
}

pace_clock::duration us_to_duration(double us) {
  return std::chrono::duration_cast<pace_clock::duration>(
      std::chrono::duration<double, std::micro>(us));
}

double duration_us(pace_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct loader_run {
  uint32_t header[2];
  uint32_t chunk;
  uint32_t next;         // the buffer to fill next
  uint32_t pending[2];   // bytes in each buffer, not yet confirmed programmed
  double pending_us[2];  // the typical time of the work in each buffer
  // When each buffer was handed over, when the loader is thought to have started on it, and
  // when it is (or was) expected to be programmed.
  pace_clock::time_point submitted[2];
  pace_clock::time_point start[2];
  pace_clock::time_point due[2];
  uint32_t page;        // with the loader's erase: the page size, else 0
  uint64_t erased_end;  // the end of the pages handed to the loader to erase
};

int32_t loader_stopped(flash_target *t, const loader_run &run) {
  for (uint32_t header : run.header) {
    std::array<uint8_t, LOADER_HEADER_SIZE> h{};
    if (flash_mem_read(t, header, h) != 0) return -1;
    const uint32_t result = read_le32(h.data(), 8);
    if (result == 0) continue;
    uint32_t at = 0;
    if (flash_core_read_reg(t, REG_R1, &at) != 0) return -1;
    if (read_le32(h.data(), 16) != 0) {
      ELOG("the erase of the page at 0x%08x failed: status register 0x%08x\n", at, result);
    } else {
      ELOG("programming failed at 0x%08x: status register 0x%08x\n", at, result);
    }
    return -1;
  }
  uint32_t pc = 0;
  (void)flash_core_read_reg(t, REG_PC, &pc);
  ELOG("the programming loader stopped at 0x%08x before its end\n", pc);
  return -1;
}

// When the buffer handed over last is expected to be programmed: the loader takes the
// buffers in turn, so it starts on this one when it is handed over or when the one before is
// done, whichever comes later, and takes the pace seen so far (the typical time before that).
void plan(flash_target *t, loader_run &run, uint32_t which) {
  const flash_pace &pace = t->pace;
  const double typical_us = run.pending_us[which];
  run.start[which] = std::max(run.submitted[which], run.due[which ^ 1]);
  run.due[which] = run.start[which] +
                   us_to_duration(pace.loader_seen ? pace.loader_scale * typical_us : typical_us);
}

// Waits until the loader has programmed the buffer and marked it empty. Once the pace is
// known, the wait sleeps until the buffer is due and polls once; a buffer that is done then
// makes the pace a little faster, one that is not is polled again, from a sixteenth of its
// expected time, and sets the pace from when it was seen done. The estimates chain from
// buffer to buffer, not from when the host happened to look, so that they do not drift later
// than the loader (which would leave it waiting for data).
int32_t wait_free(flash_target *t, loader_run &run, uint32_t which) {
  if (run.pending[which] == 0) return 0;  // never filled, or seen empty already
  flash_pace &pace = t->pace;
  const auto entered = pace_clock::now();
  const auto deadline = entered + std::chrono::milliseconds(LOADER_WAIT_MS);
  const double typical_us = run.pending_us[which];
  const bool known = pace.loader_seen && typical_us > 0;
  double pause_most =
      std::clamp(typical_us / 4, double{LOADER_POLL_MAX_US_LEAST}, double{LOADER_POLL_MAX_US_MOST});
  double pause_us = LOADER_POLL_FIRST_US;
  bool waited = false;
  if (known) {
    if (run.due[which] > entered) {
      std::this_thread::sleep_until(std::min(run.due[which], deadline));
      waited = true;
    }
    pause_us =
        std::clamp(pace.loader_scale * typical_us / 16, double{LOADER_POLL_FIRST_US}, pause_most);
  } else {
    // Not seen before: polls that back off steeply up to the typical time, then at most an
    // eighth of it apart. A chip that programs at once is seen at once; but polls while the
    // loader works each hold it up for as long as the command takes, and polls all through
    // the first buffer made the first pace (and the waits that follow it) later than the chip.
    pause_most = std::clamp(typical_us / 8, double{LOADER_POLL_MAX_US_LEAST},
                            double{LOADER_POLL_MAX_US_MOST});
  }
  pace_clock::time_point busy_at{};       // the last poll that saw the buffer full
  bool steep = !known && typical_us > 0;  // backing off steeply to the typical time
  for (uint32_t polls = 1;; ++polls) {
    const auto asked = pace_clock::now();
    uint32_t count = 0;
    if (header_read(t, run.header[which], &count) != 0) return -1;
    if (count == 0) {
      if (typical_us > 0 && (!known || polls > 1)) {
        // Done since the last poll that saw it full: halfway is the best guess.
        const auto seen = polls > 1 ? busy_at + (asked - busy_at) / 2 : asked;
        pace.loader_scale =
            pace_after_miss(known ? pace.loader_scale : 0,
                            std::max(0.0, duration_us(seen - run.start[which])) / typical_us);
        pace.loader_seen = true;
        run.due[which] = seen;
        pace.loader_shrink = PACE_SHRINK;
      } else if (typical_us > 0 && waited) {
        // Done when due: the chip may be faster than the pace, by how much is not seen. Each
        // buffer after it that is done when due shrinks the pace more than the one before.
        const double shrink = pace.loader_shrink > 0 ? pace.loader_shrink : PACE_SHRINK;
        pace.loader_scale *= shrink;
        pace.loader_shrink = std::max(PACE_SHRINK_MOST, shrink * PACE_SHRINK);
      }
      run.pending[which] = 0;
      run.pending_us[which] = 0;
      if (run.pending[which ^ 1] != 0) plan(t, run, which ^ 1);
      return 0;
    }
    busy_at = asked;
    const bool late = pace_clock::now() >= deadline;
    if (polls % LOADER_HALT_CHECK_POLLS == 0 || late) {
      bool halted = false;
      if (flash_core_halted(t, &halted) != 0) return -1;
      if (halted) return loader_stopped(t, run);
    }
    if (late) {
      ELOG("the programming loader did not take the buffer at 0x%08x within %u ms\n",
           run.header[which], LOADER_WAIT_MS);
      return -1;
    }
    auto wake = pace_clock::now() + us_to_duration(pause_us);
    if (steep && wake >= run.due[which]) {
      wake = std::max(run.due[which], pace_clock::now());
      steep = false;
      pause_us = std::clamp(typical_us / 16, double{LOADER_POLL_FIRST_US}, pause_most);
    } else {
      pause_us = steep ? 4 * pause_us : std::min(2 * pause_us, pause_most);
    }
    std::this_thread::sleep_until(std::min(wake, deadline));
  }
}

// The loader's buffer size for pieces of up to `largest` bytes: as large as half the SRAM
// after the code allows, at most LOADER_CHUNK_MAX, no larger than the pieces need. 0 when the
// SRAM is too small.
uint32_t loader_chunk(const flash_target *t, uint64_t largest) {
  const uint32_t room = t->sram_size > LOADER_CODE_ROOM ? t->sram_size - LOADER_CODE_ROOM : 0;
  const uint32_t fits = std::min(
      LOADER_CHUNK_MAX, (room / 2 - std::min(room / 2, LOADER_HEADER_SIZE)) & ~uint32_t{3});
  if (fits < LOADER_CHUNK_MIN || t->ops->loader == nullptr ||
      t->ops->loader->size() + LOADER_PARAMS_SIZE > LOADER_CODE_ROOM) {
    return 0;
  }
  const uint64_t need = (std::max<uint64_t>(largest, 1) + 3) & ~uint64_t{3};
  return static_cast<uint32_t>(std::min<uint64_t>(fits, need));
}

// Bytes of SRAM from its start that a loader run with this buffer size writes.
uint32_t loader_footprint(uint32_t chunk) {
  return LOADER_CODE_ROOM + 2 * (LOADER_HEADER_SIZE + chunk);
}

uint64_t largest_piece(std::span<const flash_segment> pieces) {
  uint64_t largest = 0;
  for (const flash_segment &p : pieces) largest = std::max<uint64_t>(largest, p.data.size());
  return largest;
}

int32_t loader_start(flash_target *t, uint32_t bank, uint64_t largest, loader_run &run) {
  const std::span<const uint8_t> code = *t->ops->loader;
  run.chunk = loader_chunk(t, largest);
  if (run.chunk == 0) {
    ELOG("%u bytes of SRAM are too few for the programming loader\n", t->sram_size);
    return -1;
  }
  run.header[0] = t->sram_base + LOADER_CODE_ROOM;
  run.header[1] = run.header[0] + LOADER_HEADER_SIZE + run.chunk;
  run.next = 0;
  run.pending[0] = run.pending[1] = 0;
  run.pending_us[0] = run.pending_us[1] = 0;

  // The second header (zeros) first; then the code, its parameters and the first header
  // (zeros) in one write, and the start. The buffers are filled as they are used.
  std::vector<uint8_t> image(LOADER_CODE_ROOM + LOADER_HEADER_SIZE, 0);
  std::copy(code.begin(), code.end(), image.begin());
  uint8_t *params = &image[code.size()];
  write_le32(params + LOADER_PARAM_BUFFER0, run.header[0]);
  write_le32(params + LOADER_PARAM_SR, t->ops->sr_address(t, bank));
  write_le32(params + LOADER_PARAM_BUFFER1, run.header[1]);
  write_le32(params + LOADER_PARAM_PAGE, run.page);
  if (flash_mem_write(t, run.header[1], std::array<uint8_t, LOADER_HEADER_SIZE>{}) != 0) return -1;
  return flash_routine_start(t, image);
}

// The pages that the loader erases before it programs [addr, addr + size): those the range
// touches beyond the ones handed to it before (the chunks come in address order). Sets
// [*start, *end) (empty: nothing) and the typical time of the erase.
int32_t pages_to_erase(flash_target *t, loader_run &run, uint32_t addr, size_t size,
                       uint32_t *start, uint32_t *end, double *erase_us) {
  *start = *end = 0;
  *erase_us = 0;
  if (run.page == 0 || size == 0) return 0;
  flash_unit first{};
  flash_unit last{};
  if (flash_unit_at(&t->geometry, addr, &first) != 0 ||
      flash_unit_at(&t->geometry, addr + static_cast<uint32_t>(size) - 1, &last) != 0 ||
      first.size != run.page || last.size != run.page) {
    ELOG("0x%08x + %zu bytes do not lie in pages of %u bytes\n", addr, size, run.page);
    return -1;
  }
  const uint64_t from = std::max<uint64_t>(first.address, run.erased_end);
  const uint64_t to = uint64_t{last.address} + last.size;
  if (from >= to) return 0;
  *start = static_cast<uint32_t>(from);
  *end = static_cast<uint32_t>(to);
  *erase_us = static_cast<double>((to - from) / run.page) * flash_unit_erase_us(t, first);
  run.erased_end = to;
  return 0;
}

// Hands one chunk to the loader: address and data first, the count last, so that the
// loader never sees a count before its data.
int32_t submit(flash_target *t, loader_run &run, uint32_t addr, std::span<const uint8_t> data) {
  const uint32_t which = run.next;
  if (wait_free(t, run, which) != 0) return -1;
  uint32_t erase_start = 0;
  uint32_t erase_end = 0;
  double erase_us = 0;
  if (pages_to_erase(t, run, addr, data.size(), &erase_start, &erase_end, &erase_us) != 0) {
    return -1;
  }
  constexpr size_t AFTER_COUNT = LOADER_HEADER_SIZE - 4;
  std::vector<uint8_t> buf(AFTER_COUNT + ((data.size() + 3) & ~size_t{3}), 0xFF);
  write_le32(&buf[0], addr);
  write_le32(&buf[4], 0);
  write_le32(&buf[8], erase_start);
  write_le32(&buf[12], erase_end);
  std::copy(data.begin(), data.end(), buf.begin() + AFTER_COUNT);
  if (flash_mem_write(t, run.header[which] + 4, buf) != 0 ||
      header_write(t, run.header[which], static_cast<uint32_t>(data.size())) != 0) {
    return -1;
  }
  run.pending[which] = static_cast<uint32_t>(data.size());
  run.submitted[which] = pace_clock::now();
  run.pending_us[which] =
      erase_us + (t->desc != nullptr && t->desc->program_unit != 0
                      ? static_cast<double>(data.size()) / t->desc->program_unit *
                            t->desc->times.program_unit_us
                      : 0);
  plan(t, run, which);
  run.next = which ^ 1;
  return 0;
}

int32_t loader_finish(flash_target *t, loader_run &run) {
  const uint32_t which = run.next;
  if (wait_free(t, run, which) != 0 || wait_free(t, run, which ^ 1) != 0) return -1;
  if (header_write(t, run.header[which], LOADER_COUNT_END) != 0) return -1;
  if (cortex_m_wait_halt(t->sl, CORTEX_M_HALT_TIMEOUT_MS) != 0) {
    ELOG("the programming loader did not stop within %u ms\n", CORTEX_M_HALT_TIMEOUT_MS);
    return -1;
  }
  uint32_t result = 0;
  if (header_read(t, run.header[which] + 8, &result) != 0) return -1;
  if (result != 0) return loader_stopped(t, run);
  t->routine_regs_back = true;  // the loader ended at the end mark
  return 0;
}

}  // namespace

int32_t flash_reg_read(flash_target *t, uint32_t addr, uint32_t *value) {
  if (corvek_read_debug32(t->sl, addr, value) != 0) {
    ELOG("cannot read the register at 0x%08x\n", addr);
    return -1;
  }
  return 0;
}

int32_t flash_reg_write(flash_target *t, uint32_t addr, uint32_t value) {
  if (corvek_write_debug32(t->sl, addr, value) != 0) {
    ELOG("cannot write 0x%08x to the register at 0x%08x\n", value, addr);
    return -1;
  }
  return 0;
}

namespace {

// The learnt pace of the controller's operations named `what`: its slot in t->pace (a new one
// for a name not seen before, with nothing learnt: -1), or null when every slot is taken.
double *pace_of(flash_target *t, const char *what) {
  flash_pace &pace = t->pace;
  for (int i = 0; i < flash_pace::KINDS; ++i) {
    if (pace.kind[i] == nullptr) {
      pace.kind[i] = what;
      pace.scale[i] = -1;
      return &pace.scale[i];
    }
    if (pace.kind[i] == what || strcmp(pace.kind[i], what) == 0) return &pace.scale[i];
  }
  return nullptr;
}

int32_t paced_wait(flash_target *t, uint32_t addr, uint32_t mask, uint32_t done,
                   uint32_t timeout_ms, const char *what, uint32_t *sr, double expected_us);

}  // namespace

int32_t flash_wait_idle(flash_target *t, uint32_t sr_addr, uint32_t busy, uint32_t timeout_ms,
                        const char *what, uint32_t *sr, double expected_us) {
  return paced_wait(t, sr_addr, busy, 0, timeout_ms, what, sr, expected_us);
}

int32_t flash_wait_halt(flash_target *t, uint32_t timeout_ms, const char *what,
                        double expected_us) {
  uint32_t dhcsr = 0;
  return paced_wait(t, CORTEX_M_DHCSR, CORTEX_M_DHCSR_S_HALT, CORTEX_M_DHCSR_S_HALT, timeout_ms,
                    what, &dhcsr, expected_us);
}

namespace {

// Polls the word at addr until its `mask` bits equal `done`, paced as flash_wait_idle says.
int32_t paced_wait(flash_target *t, uint32_t addr, uint32_t mask, uint32_t done,
                   uint32_t timeout_ms, const char *what, uint32_t *sr, double expected_us) {
  const auto start = pace_clock::now();
  const auto limit = start + std::chrono::milliseconds(timeout_ms);
  double *learnt = expected_us > 0 && what != nullptr ? pace_of(t, what) : nullptr;
  const bool known = learnt != nullptr && *learnt >= 0;
  // Not seen before: the first poll at once (a controller or a routine on the target that is
  // done already costs one round trip). A controller's wait then sleeps out the rest of the
  // typical time. A routine's wait backs off steeply to its typical time, as the loader's
  // first buffer does (four times as long each time), from a sixteenth of it: every poll of
  // its halt holds the core up for as long as the command takes, so it polls twice before
  // the typical time, and a chip much faster than its typical times is still seen soon.
  // After the typical time both poll from 0.1 ms, doubling up to an eighth of it, which finds
  // one a little late soon and one much later in few polls. Seen before: the first poll when
  // the pace says the operation ends (at once for one that was done at once), then polls the
  // same way from 0.1 ms: a pace guessed between two polls may be a little early.
  const double due_us = known ? *learnt * expected_us : 0;
  const auto typical = start + us_to_duration(known ? due_us : expected_us);
  const double step_us =
      expected_us > 0 ? std::clamp(expected_us / 8, POLL_MIN_US, POLL_MAX_US) : POLL_MIN_US;
  bool steep = done != 0 && !known && expected_us > 0;
  double pause_us = steep ? std::max(expected_us / 16, ROUTINE_POLL_FIRST_US) : POLL_MIN_US;
  if (due_us > 0) std::this_thread::sleep_until(std::min(typical, limit));
  pace_clock::time_point busy_at{};  // the last poll that saw the controller busy
  bool slept_out = false;            // and the wait after it slept out the typical time
  for (uint32_t polls = 1;; ++polls) {
    const auto asked = pace_clock::now();
    if (flash_reg_read(t, addr, sr) != 0) return -1;
    if ((*sr & mask) == done) {
      if (learnt != nullptr) {
        if (polls == 1 && !known) {
          *learnt = 0;  // done at once
        } else if (polls == 1) {
          *learnt *= PACE_SHRINK;
        } else {
          // Done since the last poll that saw it busy: halfway through a pause is the best
          // guess; after the sleep through the typical time, this poll's time.
          const auto seen = slept_out ? asked : busy_at + (asked - busy_at) / 2;
          *learnt = pace_after_miss(known ? *learnt : 0, duration_us(seen - start) / expected_us);
        }
      }
      return 0;
    }
    busy_at = asked;
    const auto now = pace_clock::now();
    if (now >= limit) {
      if (done == 0) {
        ELOG("%s: the flash controller is still busy after %u ms\n", what, timeout_ms);
      } else {
        ELOG("%s: the routine on the target did not end within %u ms\n", what, timeout_ms);
      }
      return -1;
    }
    auto wake = now + us_to_duration(pause_us);
    if (steep) {
      slept_out = wake >= typical;
      steep = !slept_out;
      pause_us = steep ? 4 * pause_us : POLL_MIN_US;
      if (slept_out) wake = std::max(typical, now);
    } else {
      slept_out = polls == 1 && !known && typical > wake;
      if (slept_out) wake = typical;
      pause_us = std::min(2 * pause_us, expected_us > 0 ? step_us : POLL_UNKNOWN_MAX_US);
    }
    std::this_thread::sleep_until(std::min(wake, limit));
  }
}

}  // namespace

double flash_unit_erase_us(const flash_target *t, const flash_unit &unit) {
  uint32_t smallest = UINT32_MAX;
  for (uint32_t i = 0; i < t->geometry.region_count; ++i) {
    smallest = std::min(smallest, t->geometry.regions[i].unit_size);
  }
  const double base = t->desc != nullptr ? t->desc->times.unit_erase_us : 0;
  if (smallest == UINT32_MAX || unit.size <= smallest) return base;
  return base * std::sqrt(static_cast<double>(unit.size) / smallest);
}

bool flash_erase_run_add(flash_target *t, const flash_unit &unit) {
  if (t->erase_runs != 0) {
    uint32_t *last = t->erase_run[t->erase_runs - 1];
    flash_unit before{};
    if (last[1] == unit.address && flash_unit_at(&t->geometry, last[0], &before) == 0 &&
        before.bank == unit.bank && before.size == unit.size) {
      last[1] = unit.address + unit.size;
      return true;
    }
    if (t->erase_runs == flash_target::ERASE_RUNS_MAX) return false;
  }
  t->erase_run[t->erase_runs][0] = unit.address;
  t->erase_run[t->erase_runs][1] = unit.address + unit.size;
  ++t->erase_runs;
  return true;
}

int32_t flash_erase_runs_by_host(flash_target *t,
                                 int32_t (*erase_one)(flash_target *, const flash_unit &)) {
  int32_t status = 0;
  for (uint32_t r = 0; r < t->erase_runs && status == 0; ++r) {
    for (uint32_t at = t->erase_run[r][0]; at < t->erase_run[r][1] && status == 0;) {
      flash_unit unit{};
      status = flash_unit_at(&t->geometry, at, &unit) == 0 ? erase_one(t, unit) : -1;
      at = unit.address + unit.size;
    }
  }
  return status;
}

int32_t flash_mem_read(flash_target *t, uint32_t addr, std::span<uint8_t> out) {
  const uint32_t chunk = std::min(MEM_CHUNK, corvek_limits(t->sl).read_mem32 & ~uint32_t{3});
  if (chunk == 0 && !out.empty()) {
    ELOG("the adapter's backend cannot read memory\n");
    return -1;
  }
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = uint64_t{addr} + done;
    const auto start = static_cast<uint32_t>(at & ~uint64_t{3});
    const uint32_t skip = static_cast<uint32_t>(at - start);
    const size_t want = std::min<size_t>(out.size() - done, chunk - skip);
    const uint32_t len = (skip + static_cast<uint32_t>(want) + 3) & ~uint32_t{3};
    if (corvek_read_mem32(t->sl, start, len) != 0) {
      ELOG("cannot read %u bytes at 0x%08x\n", len, start);
      return -1;
    }
    memcpy(out.data() + done, t->sl->data_buf + skip, want);
    done += want;
    if (t->progress != nullptr && t->progress->advance != nullptr && t->progress_reads) {
      t->progress->advance(t->progress->ctx, t->progress_base + done);
    }
  }
  return 0;
}

int32_t flash_mem_write(flash_target *t, uint32_t addr, std::span<const uint8_t> data) {
  const corvek_backend_ops *ops = ops_of(t);
  const uint32_t chunk = std::min(MEM_CHUNK, corvek_limits(t->sl).write_mem32 & ~uint32_t{3});
  if (ops == nullptr || ops->corvek_write_mem32 == nullptr || chunk == 0 || addr % 4 != 0 ||
      data.size() % 4 != 0) {
    ELOG("cannot write %zu bytes at 0x%08x\n", data.size(), addr);
    return -1;
  }
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min<size_t>(data.size() - done, chunk);
    memcpy(t->sl->data_buf, data.data() + done, n);
    const uint32_t at = addr + static_cast<uint32_t>(done);
    if (ops->corvek_write_mem32(t->sl, at, static_cast<uint32_t>(n)) != 0) {
      ELOG("cannot write %zu bytes at 0x%08x\n", n, at);
      return -1;
    }
    done += n;
  }
  return 0;
}

int32_t flash_core_halted(flash_target *t, bool *halted) {
  if (cortex_m_halted(t->sl, halted) != 0) {
    ELOG("cannot read the core's DHCSR\n");
    return -1;
  }
  return 0;
}

int32_t flash_core_halt(flash_target *t) {
  // Halted from outside (code that ran, a routine that did not end): its xPSR is not known,
  // and the next routine sets it.
  t->core_thumb = false;
  if (flash_reg_write(t, CORTEX_M_DHCSR, CORTEX_M_DHCSR_HALT) != 0) return -1;
  if (cortex_m_wait_halt(t->sl, CORTEX_M_HALT_TIMEOUT_MS) != 0) {
    ELOG("the core does not halt (try --connect-under-reset)\n");
    return -1;
  }
  return 0;
}

int32_t flash_core_run(flash_target *t) {
  const corvek_backend_ops *ops = ops_of(t);
  if (ops == nullptr || ops->corvek_run == nullptr || ops->corvek_run(t->sl) != 0) {
    ELOG("cannot start the core\n");
    return -1;
  }
  return 0;
}

int32_t flash_core_write_reg(flash_target *t, int32_t idx, uint32_t value) {
  const corvek_backend_ops *ops = ops_of(t);
  if (ops == nullptr || ops->corvek_write_reg == nullptr ||
      ops->corvek_write_reg(t->sl, value, idx) != 0) {
    ELOG("cannot write core register %d\n", idx);
    return -1;
  }
  return 0;
}

int32_t flash_core_read_reg(flash_target *t, int32_t idx, uint32_t *value) {
  const corvek_backend_ops *ops = ops_of(t);
  corvek_regs regs{};
  if (ops == nullptr || ops->corvek_read_reg == nullptr ||
      ops->corvek_read_reg(t->sl, idx, &regs) != 0 || idx < 0 || idx > 15) {
    ELOG("cannot read core register %d\n", idx);
    return -1;
  }
  *value = regs.r[idx];
  return 0;
}

int32_t flash_routine_start(flash_target *t, std::span<const uint8_t> image) {
  if (image.size() > t->sram_size || flash_mem_write(t, t->sram_base, image) != 0) {
    ELOG("cannot write a routine of %zu bytes into the SRAM at 0x%08x\n", image.size(),
         t->sram_base);
    return -1;
  }
  // The routines read their parameters from memory; the core needs only where to start, and
  // the Thumb state that a core running code always has, but a halt straight out of reset
  // may not.
  t->routine_regs_back = false;
  if (!t->core_thumb) {
    if (flash_core_write_reg(t, REG_XPSR, XPSR_THUMB) != 0) return -1;
    t->core_thumb = true;
  }
  if (flash_core_write_reg(t, REG_PC, t->sram_base) != 0) return -1;
  return flash_core_run(t);
}

int32_t flash_routine_run(flash_target *t, std::span<const uint8_t> image, uint32_t timeout_ms,
                          const char *what, double expected_us, uint32_t result_offset,
                          std::span<uint8_t> result) {
  if (flash_routine_start(t, image) != 0 ||
      flash_wait_halt(t, timeout_ms, what, expected_us) != 0 ||
      flash_mem_read(t, t->sram_base + result_offset, result) != 0) {
    (void)flash_core_halt(t);
    return -1;
  }
  return 0;
}

int32_t flash_loader_program(flash_target *t, uint32_t bank, std::span<const flash_segment> pieces,
                             uint64_t *done, bool erase) {
  *done = 0;
  loader_run run{};
  if (erase && !pieces.empty()) {
    flash_unit unit{};
    if (flash_unit_at(&t->geometry, pieces.front().addr, &unit) != 0) return -1;
    run.page = unit.size;
  }
  if (loader_start(t, bank, largest_piece(pieces), run) != 0) {
    (void)flash_core_halt(t);
    return -1;
  }
  const uint32_t unit = t->desc->program_unit;
  uint64_t submitted = 0;
  for (const flash_segment &piece : pieces) {
    for (size_t off = 0; off < piece.data.size();) {
      const size_t n = std::min<size_t>(piece.data.size() - off, run.chunk);
      const uint32_t at = piece.addr + static_cast<uint32_t>(off);
      if (at % unit != 0 || n % unit != 0) {
        ELOG("0x%zx bytes at 0x%08x are no whole %u-byte program units\n", n, at, unit);
        (void)flash_core_halt(t);
        return -1;
      }
      if (flash_stop_requested()) {
        // What the loader holds already is programmed to its end; nothing more goes in.
        ELOG("programming stopped on request before 0x%08x\n", at);
        if (loader_finish(t, run) != 0) (void)flash_core_halt(t);
        *done = submitted - run.pending[0] - run.pending[1];
        return -1;
      }
      if (submit(t, run, at, piece.data.subspan(off, n)) != 0) {
        (void)flash_core_halt(t);
        *done = submitted - run.pending[0] - run.pending[1];
        return -1;
      }
      submitted += n;
      off += n;
      *done = submitted - run.pending[0] - run.pending[1];
      if (t->progress != nullptr && t->progress->advance != nullptr) {
        t->progress->advance(t->progress->ctx, t->progress_base + *done);
      }
    }
  }
  if (loader_finish(t, run) != 0) {
    (void)flash_core_halt(t);
    *done = submitted - run.pending[0] - run.pending[1];
    return -1;
  }
  *done = submitted;
  return 0;
}

uint32_t flash_loader_sram_bytes(const flash_target *t, uint64_t largest) {
  const uint32_t chunk = loader_chunk(t, largest);
  return chunk != 0 ? loader_footprint(chunk) : 0;
}

int32_t flash_loader_save(flash_target *t, uint64_t largest, flash_loader_saved *saved) {
  return flash_sram_save(t, flash_loader_sram_bytes(t, largest), saved);
}

int32_t flash_sram_save(flash_target *t, uint32_t bytes, flash_loader_saved *saved) {
  t->routine_regs_back = false;
  saved->addr = t->sram_base;
  saved->sram.assign(std::min(bytes, t->sram_size), 0);
  const corvek_backend_ops *ops = ops_of(t);
  if (ops == nullptr || ops->corvek_read_all_regs == nullptr ||
      ops->corvek_read_all_regs(t->sl, &saved->regs) != 0) {
    ELOG("cannot read the core registers to keep them over programming\n");
    return -1;
  }
  // A routine may start with the xPSR as it is when it holds the Thumb bit.
  t->core_thumb = t->core_thumb || (saved->regs.xpsr & XPSR_THUMB) != 0;
  if (flash_mem_read(t, saved->addr, saved->sram) != 0) {
    ELOG("cannot read the SRAM at 0x%08x to keep it over programming\n", saved->addr);
    return -1;
  }
  return 0;
}

int32_t flash_sram_keep(flash_target *t, uint32_t bytes, flash_loader_saved *own,
                        bool *restore_own) {
  *restore_own = false;
  if (!t->keep_sram) return 0;
  if (t->erase_saved == nullptr) {
    if (flash_sram_save(t, bytes, own) != 0) return -1;
    *restore_own = true;
    return 0;
  }
  if (t->erase_saved_taken && t->erase_saved->sram.size() >= std::min(bytes, t->sram_size)) {
    return 0;
  }
  if (t->erase_saved_taken) {
    // A larger routine than the first: what the first overwrote goes back before the rest
    // is read.
    if (flash_loader_restore(t, *t->erase_saved) != 0) return -1;
    t->erase_saved_taken = false;
  }
  if (flash_sram_save(t, bytes, t->erase_saved) != 0) return -1;
  t->erase_saved_taken = true;
  return 0;
}

int32_t flash_loader_restore(flash_target *t, const flash_loader_saved &saved) {
  // The routines use only r0-r7 and move pc and xPSR; the rest they leave alone. One that
  // ended at its end has put r0-r6 back itself.
  constexpr int32_t LOADER_REGS[] = {0, 1, 2, 3, 4, 5, 6, 7, REG_PC};
  constexpr int32_t ROUTINE_KEEPS = 7;
  // A routine that ended at its end was seen halted there.
  bool halted = t->routine_regs_back;
  int32_t status = halted ? 0 : flash_core_halted(t, &halted);
  if (status == 0 && !halted) status = flash_core_halt(t);
  if (status == 0 && !saved.sram.empty()) status = flash_mem_write(t, saved.addr, saved.sram);
  for (const int32_t reg : LOADER_REGS) {
    if (t->routine_regs_back && reg < ROUTINE_KEEPS) continue;
    if (status == 0) status = flash_core_write_reg(t, reg, saved.regs.r[reg]);
  }
  if (status == 0) status = flash_core_write_reg(t, REG_XPSR, saved.regs.xpsr);
  t->core_thumb = status == 0 && (saved.regs.xpsr & XPSR_THUMB) != 0;
  if (status != 0) {
    ELOG(
        "%zu bytes of SRAM from 0x%08x and the core registers may be left as the programming "
        "loader left them\n",
        saved.sram.size(), saved.addr);
  }
  return status;
}

uint32_t flash_crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (const uint8_t b : bytes) crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t flash_target_crc32_sram_bytes(size_t ranges) {
  return CRC_CODE_ROOM + CRC_TABLE_SIZE +
         static_cast<uint32_t>(std::min<size_t>(ranges, CRC_RANGES_MAX)) * CRC32_RANGE_SIZE;
}

int32_t flash_target_crc32(flash_target *t, std::span<const flash_segment> ranges,
                           std::span<uint32_t> crcs) {
  const auto code = static_cast<uint32_t>(LOADER_CRC32.size());
  if (flash_target_crc32_sram_bytes(ranges.size()) > t->sram_size ||
      code + CRC32_PARAMS_SIZE > CRC_CODE_ROOM || crcs.size() < ranges.size()) {
    ELOG("%u bytes of SRAM are too few for the checksum routine\n", t->sram_size);
    return -1;
  }
  const uint32_t list = t->sram_base + CRC_CODE_ROOM;
  for (size_t first = 0; first < ranges.size(); first += CRC_RANGES_MAX) {
    const auto batch =
        ranges.subspan(first, std::min<size_t>(CRC_RANGES_MAX, ranges.size() - first));
    const auto list_size = static_cast<uint32_t>(batch.size() * CRC32_RANGE_SIZE);
    const uint32_t table = list + list_size;
    // Code, parameters, ranges and table in one write.
    std::vector<uint8_t> image(CRC_CODE_ROOM + list_size + CRC_TABLE_SIZE, 0);
    std::copy(LOADER_CRC32.begin(), LOADER_CRC32.end(), image.begin());
    write_le32(&image[code + CRC32_PARAM_LIST], list);
    write_le32(&image[code + CRC32_PARAM_COUNT], static_cast<uint32_t>(batch.size()));
    write_le32(&image[code + CRC32_PARAM_TABLE], table);
    uint64_t bytes = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      uint8_t *entry = &image[CRC_CODE_ROOM + i * CRC32_RANGE_SIZE];
      write_le32(entry, batch[i].addr);
      write_le32(entry + 4, static_cast<uint32_t>(batch[i].data.size()));
      bytes += batch[i].data.size();
    }
    for (size_t i = 0; i < CRC_TABLE.size(); ++i) {
      write_le32(&image[CRC_CODE_ROOM + list_size + 4 * i], CRC_TABLE[i]);
    }
    if (flash_routine_start(t, image) != 0) {
      (void)flash_core_halt(t);
      return -1;
    }
    const uint32_t wait_ms = CRC_WAIT_MS + static_cast<uint32_t>(bytes / CRC_BYTES_PER_MS);
    const uint32_t deadline = time_ms() + wait_ms;
    uint32_t pause_us = CRC_POLL_FIRST_US;
    for (;;) {
      delay_us(pause_us);
      bool halted = false;
      if (flash_core_halted(t, &halted) != 0) {
        (void)flash_core_halt(t);
        return -1;
      }
      if (halted) break;
      if (!time_ms_before(time_ms(), deadline)) {
        ELOG("the checksum routine did not end within %u ms\n", wait_ms);
        (void)flash_core_halt(t);
        return -1;
      }
      pause_us = std::min(2 * pause_us, CRC_POLL_MAX_US);
    }
    // The count of ranges left, which the routine sets to 0 at its end, and the ranges.
    const uint32_t from = code + CRC32_PARAM_COUNT;
    std::vector<uint8_t> out(CRC_CODE_ROOM - from + list_size);
    if (flash_mem_read(t, t->sram_base + from, out) != 0) return -1;
    if (read_le32(out.data(), 0) != 0) {
      uint32_t pc = 0;
      (void)flash_core_read_reg(t, REG_PC, &pc);
      ELOG("the checksum routine stopped at 0x%08x before its end\n", pc);
      return -1;
    }
    t->routine_regs_back = true;
    for (size_t i = 0; i < batch.size(); ++i) {
      crcs[first + i] = read_le32(out.data(), CRC_CODE_ROOM - from + i * CRC32_RANGE_SIZE + 4);
    }
  }
  return 0;
}
