// SPDX-License-Identifier: MIT
// Progress of the flash module's phases: a bar on a terminal, one plain line per phase
// elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>

#include "flashing.h"

struct progress_view {
  FILE *out;
  bool bar;  // redraw a bar in place (a terminal)
  const char *phase;
  uint64_t total;
  uint64_t done;
  uint64_t start_us;
  uint64_t drawn_us;  // time of the last redraw
};

// A view on `out`; bar when out is a terminal.
progress_view progress_on(FILE *out);

// The callbacks that the flash module calls, drawing on the view.
flash_progress progress_callbacks(progress_view *view);
