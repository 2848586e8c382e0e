// SPDX-License-Identifier: MIT
// Keeps the library's and the emulator's log lines out of a benchmark's timed region: stderr
// goes to /dev/null until the returned descriptor is put back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

inline int silence_stderr() {
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  return saved;
}

inline void restore_stderr(int saved) {
  fflush(stderr);
  if (saved < 0) return;
  dup2(saved, STDERR_FILENO);
  close(saved);
}
