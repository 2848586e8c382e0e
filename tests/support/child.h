// SPDX-License-Identifier: MIT
// Runs code or a program in a child process and collects its stdout, stderr and exit status.
#pragma once

#include <string>
#include <vector>

struct child_result {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs fn in a forked child; the child exits with fn's return value (stdout flushed first).
child_result run_in_child(int (*fn)());

// Runs the program at `path` with `args` (without the program name).
child_result run_program(const std::string &path, const std::vector<std::string> &args);
