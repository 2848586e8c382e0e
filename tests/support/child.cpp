// SPDX-License-Identifier: MIT
#include "child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// Runs a callable in a forked child whose stdout and stderr lead into two pipes. Both entry points
// give run_forked a callable that ends the child itself. The parent gathers the output through
// drain before it calls waitpid, since a child blocked on a full pipe would never exit.
struct pipes {
  int out[2];
  int err[2];
};

void redirect_child(const pipes &p) {
  dup2(p.out[1], STDOUT_FILENO);
  dup2(p.err[1], STDERR_FILENO);
  for (int fd : {p.out[0], p.out[1], p.err[0], p.err[1]}) close(fd);
}

// Reads both pipes until the child closes them, so that neither can fill up and block it.
void drain(int out_fd, int err_fd, child_result *r) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string *, 2> sinks{&r->out, &r->err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
}

template <typename Child>
child_result run_forked(Child child) {
  child_result r;
  pipes p{};
  if (pipe(p.out) != 0 || pipe(p.err) != 0) return r;
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    redirect_child(p);
    // Must not return, or the child would go on into the parent's code below.
    child();
  }
  // While the parent holds a write end, read never reports end of file and drain would not finish.
  close(p.out[1]);
  close(p.err[1]);
  drain(p.out[0], p.err[0], &r);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  return r;
}

}  // namespace

child_result run_in_child(int (*fn)()) {
  return run_forked([fn] {
    const int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  });
}

child_result run_program(const std::string &path, const std::vector<std::string> &args) {
  return run_forked([&] {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; 127 is the shell's status for a command not found.
    _exit(127);
  });
}
