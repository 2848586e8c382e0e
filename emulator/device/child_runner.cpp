// SPDX-License-Identifier: MIT
// The child runner: a command run as a child under umockdev's preload while this process
// serves the emulated adapter, and a program re-executed under the preload.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"
#include "logging.h"

extern char **environ;

namespace {

constexpr const char *PRELOAD_NAME = "libumockdev-preload.so";

std::string appended_list(const char *old_value, const char *item, char separator) {
  std::string value = old_value != nullptr ? old_value : "";
  if (!value.empty()) value += separator;
  return value + item;
}

// LD_PRELOAD and ASAN_OPTIONS for a process under umockdev's preload: the preload appended
// to LD_PRELOAD unless it is there already, and ASan's link-order check off (the preload
// comes after a sanitizer runtime, which ASan otherwise refuses).
struct preload_environment {
  bool active;  // this process already runs under the preload
  std::string ld_preload;
  std::string asan_options;
};

preload_environment preload_environment_here() {
  const char *preload = getenv("LD_PRELOAD");
  const bool active = preload != nullptr && strstr(preload, PRELOAD_NAME) != nullptr;
  return {active, active ? std::string(preload) : appended_list(preload, CORVEK_UMOCKDEV_PRELOAD, ':'),
          appended_list(getenv("ASAN_OPTIONS"), "verify_asan_link_order=0", ':')};
}

// The environment of a child under the preload.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) == 0 || strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;
    env.emplace_back(*e);
  }
  const preload_environment preload = preload_environment_here();
  env.push_back("LD_PRELOAD=" + preload.ld_preload);
  env.push_back("ASAN_OPTIONS=" + preload.asan_options);
  return env;
}

[[noreturn]] void exec_child(char *const argv[], char *const envp[]) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  execvpe(argv[0], argv, envp);
  const int err = errno;
  const char *text = strerror(err);
  const char prefix[] = "corvek-emulate: cannot run ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!write(STDERR_FILENO, argv[0], strlen(argv[0]));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, text, strlen(text));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(err == ENOENT ? 127 : 126);
}

volatile sig_atomic_t running_child = -1;  // the child that SIGTERM and SIGHUP go to

void forward_signal(int sig) {
  if (running_child > 0) kill(running_child, sig);
}

int32_t wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ELOG("waitpid: %s\n", strerror(errno));
      return -1;
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int32_t emu_run(const emu_scenario &scenario, char *const argv[], emu_record *record) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  emu_session *s = emu_start(scenario);
  if (s == nullptr) return -1;
  const std::vector<std::string> env = child_environment();
  std::vector<char *> envp;
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  struct sigaction ignore = {}, forward = {}, old[4] = {};
  ignore.sa_handler = SIG_IGN;
  forward.sa_handler = forward_signal;
  sigaction(SIGINT, &ignore, &old[0]);
  sigaction(SIGQUIT, &ignore, &old[1]);
  sigaction(SIGTERM, &forward, &old[2]);
  sigaction(SIGHUP, &forward, &old[3]);
  const pid_t pid = fork();
  if (pid == 0) exec_child(argv, envp.data());
  int32_t status = -1;
  if (pid < 0) {
    ELOG("fork: %s\n", strerror(errno));
  } else {
    running_child = pid;
    status = wait_child(pid);
    running_child = -1;
  }
  sigaction(SIGINT, &old[0], nullptr);
  sigaction(SIGQUIT, &old[1], nullptr);
  sigaction(SIGTERM, &old[2], nullptr);
  sigaction(SIGHUP, &old[3], nullptr);
  if (record != nullptr) *record = emu_get_record(s);
  emu_stop(s);
  return status;
}

void emu_reexec_with_preload(char *const argv[]) {
  const preload_environment preload = preload_environment_here();
  if (preload.active) return;
  setenv("LD_PRELOAD", preload.ld_preload.c_str(), 1);
  setenv("ASAN_OPTIONS", preload.asan_options.c_str(), 1);
  execv("/proc/self/exe", argv);
  ELOG("cannot re-execute with %s: %s\n", CORVEK_UMOCKDEV_PRELOAD, strerror(errno));
}
