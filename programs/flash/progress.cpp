// SPDX-License-Identifier: MIT
// Phase progress: "program [#######.............]  36.0/128.0 KiB  210 KiB/s  0:01 left" redrawn
// in place at most every 100 ms on a terminal; "program: 131072 bytes in 0.62 s, 206 KiB/s"
// as one line elsewhere.
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Turns the begin, advance and end callbacks of a phase into output, with a progress_view passed
// as ctx carrying the state from one to the next. on_begin has to come first, since it sets the
// phase, total and start time that the others read. On a terminal the callbacks redraw one line
// through draw; elsewhere nothing is printed until on_end writes its line.
constexpr uint64_t REDRAW_US = 100000;
constexpr int BAR_WIDTH = 24;

uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

double kib(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0; }

double rate_kib_s(uint64_t bytes, uint64_t us) {
  return us == 0 ? 0.0 : kib(bytes) * 1e6 / static_cast<double>(us);
}

void draw(progress_view *v) {
  const uint64_t elapsed = now_us() - v->start_us;
  // At least 1, so that a phase of zero bytes does not divide by zero below.
  const uint64_t total = std::max<uint64_t>(v->total, 1);
  // done is capped at total, so filled stays within BAR_WIDTH. With 36 of 128 KiB done, 36 * 24 /
  // 128 is 6.75, which gives 6 marks.
  const int filled = static_cast<int>(std::min<uint64_t>(v->done, total) * BAR_WIDTH / total);
  char bar[BAR_WIDTH + 1];
  for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
  bar[BAR_WIDTH] = '\0';
  const double rate = rate_kib_s(v->done, elapsed);
  // done at or past total is taken first, as the unsigned subtraction would wrap. The floor of
  // 1e-9 covers a rate of 0, which rate_kib_s gives when no time has passed.
  const uint64_t left_s =
      v->done == 0 || v->done >= v->total
          ? 0
          : static_cast<uint64_t>(kib(v->total - v->done) / std::max(rate, 1e-9));
  fprintf(v->out, "\r%-7s [%s] %7.1f/%.1f KiB %7.1f KiB/s %3llu:%02llu left", v->phase, bar,
          kib(v->done), kib(v->total), rate, static_cast<unsigned long long>(left_s / 60),
          static_cast<unsigned long long>(left_s % 60));
  fflush(v->out);
  v->drawn_us = now_us();
}

void on_begin(void *ctx, const char *phase, uint64_t total) {
  auto *v = static_cast<progress_view *>(ctx);
  v->phase = phase;
  v->total = total;
  v->done = 0;
  v->start_us = v->drawn_us = now_us();
  if (v->bar) draw(v);
}

void on_advance(void *ctx, uint64_t done) {
  auto *v = static_cast<progress_view *>(ctx);
  v->done = done;
  if (v->bar && now_us() - v->drawn_us >= REDRAW_US) draw(v);
}

void on_end(void *ctx, int32_t status) {
  auto *v = static_cast<progress_view *>(ctx);
  if (v->bar) {
    // Drawn whatever the time since the last redraw, because on_advance may have skipped the final
    // bytes.
    draw(v);
    fputs(status == 0 ? "\n" : "  failed\n", v->out);
    return;
  }
  const uint64_t elapsed = now_us() - v->start_us;
  if (status == 0) {
    fprintf(v->out, "%s: %llu bytes in %.2f s, %.1f KiB/s\n", v->phase,
            static_cast<unsigned long long>(v->total), static_cast<double>(elapsed) / 1e6,
            rate_kib_s(v->total, elapsed));
  } else {
    fprintf(v->out, "%s: failed after %llu of %llu bytes\n", v->phase,
            static_cast<unsigned long long>(v->done), static_cast<unsigned long long>(v->total));
  }
}

}  // namespace

progress_view progress_on(FILE *out) {
  progress_view v{};
  v.out = out;
  v.bar = isatty(fileno(out)) != 0;
  v.phase = "";
  return v;
}

flash_progress progress_callbacks(progress_view *view) {
  // The callbacks cast this pointer back to progress_view, so the view must outlive the phases
  // that report to it.
  return {on_begin, on_advance, on_end, view};
}
