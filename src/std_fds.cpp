// SPDX-License-Identifier: MIT
#include "std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int STD_FD_COUNT = 3;

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Puts /dev/null on `fd`. open() takes the lowest free number, which is `fd` itself when
// the lower ones are open; otherwise the descriptor is moved there.
int32_t open_null_on(int fd) {
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return -1;
  if (null_fd == fd) return 0;
  const int moved = dup2(null_fd, fd);
  close(null_fd);
  return moved == fd ? 0 : -1;
}

// Written with write(2): stdio's stderr may not be set up for a descriptor opened just now.
void report_failure(int failed_fd, int saved_errno) {
  if (!fd_is_open(STDERR_FILENO)) return;
  char text[160];
  const int n = snprintf(text, sizeof text, "cannot open /dev/null on descriptor %d: %s\n",
                         failed_fd, strerror(saved_errno));
  if (n > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(n));
}

}  // namespace

int32_t corvek_guard_std_fds(uint32_t *opened) {
  uint32_t mask = 0;
  for (int fd = 0; fd < STD_FD_COUNT; ++fd) {
    if (fd_is_open(fd)) continue;
    if (open_null_on(fd) != 0) {
      report_failure(fd, errno);
      return -1;
    }
    mask |= 1u << fd;
  }
  if (opened != nullptr) *opened = mask;
  return 0;
}
