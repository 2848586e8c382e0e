// Runs a program as a child process and collects what it writes and how it ends.
#pragma once

#include <string>
#include <vector>

struct child_run {
  int exit_status = -1;  // -1 when the child did not exit normally (or could not start)
  std::string out;
  std::string err;
};

// argv[0] is the program's path; no PATH look-up.
child_run run_child(const std::vector<std::string> &argv);
