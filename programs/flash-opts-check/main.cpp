// SPDX-License-Identifier: MIT
// flash-opts-check: runs the built-in cases through the flash command-line parser.
// Arguments are ignored; the exit status is 0 only when every case matched and the report
// reached standard output.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "std_fds.h"

namespace {

constexpr int EXIT_FAILED = 1;

// A report that did not reach stdout (closed at start, a full disk, a reader gone with
// SIGPIPE ignored) is a failure, whatever the cases gave.
int finish_report(int status, bool stdout_was_closed) {
  if (stdout_was_closed) {
    fputs("flash-opts-check: cannot write the report: standard output is closed\n", stderr);
    return EXIT_FAILED;
  }
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "flash-opts-check: cannot write the report to standard output: %s\n",
            errno != 0 ? strerror(errno) : "write error");
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace

int main() {
  uint32_t opened = 0;
  if (corvek_guard_std_fds(&opened) != 0) return EXIT_FAILED;
  const int status = run_parser_cases(parser_cases);
  return finish_report(status, (opened & (1u << STDOUT_FILENO)) != 0);
}
