// SPDX-License-Identifier: MIT
// The descriptor guard in a child process whose descriptors 0 to 2 are closed in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "std_fds.h"

namespace {

std::string fd_target(int fd) {
  char link[64];
  char target[PATH_MAX] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Child: closes the descriptors in `closed` (bit n for fd n), runs the guard and checks what
// a test cannot see from outside. Exit code: 0 when all holds, else the number of the check
// that failed.
int guarded_child(uint32_t closed) {
  for (int fd = 0; fd < 3; ++fd) {
    if ((closed & (1u << fd)) != 0) close(fd);
  }
  uint32_t opened = 0xFFFFFFFF;
  if (corvek_guard_std_fds(&opened) != 0) return 1;
  if (opened != closed) return 2;
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) return 3;
    if ((closed & (1u << fd)) != 0 && fd_target(fd) != "/dev/null") return 4;
  }
  // libusb's first descriptor (its event descriptor) must land above the standard ones.
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 5;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd_target(fd).find("eventfd") != std::string::npos) return 6;
  }
  libusb_exit(ctx);
  const int next = open("/dev/null", O_RDONLY);
  if (next < 3) return 7;
  // The guard leaves open descriptors alone and, run again, opens nothing.
  if (corvek_guard_std_fds(&opened) != 0 || opened != 0) return 8;
  return 0;
}

TEST(std_fds_guard, OpensDevNullOnEveryClosedStandardDescriptor) {
  for (uint32_t closed = 0; closed < 8; ++closed) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(guarded_child(closed));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed mask " << closed;
  }
}

}  // namespace
