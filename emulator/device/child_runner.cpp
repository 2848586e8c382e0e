// SPDX-License-Identifier: MIT
// The child runner: a command run as a child under umockdev's preload while this process
// serves the emulated adapter, and a program re-executed under the preload.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"
#include "logging.h"
#include "startup.h"

CORVEK_LOG_TAG("child_runner.cpp");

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
  return {active,
          active ? std::string(preload) : appended_list(preload, CORVEK_UMOCKDEV_PRELOAD, ':'),
          appended_list(getenv("ASAN_OPTIONS"), "verify_asan_link_order=0", ':')};
}

// The environment of a child under the preload.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) == 0 || strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;
    if (emu_tmpdir_is_ours() && strncmp(*e, "TMPDIR=", 7) == 0) continue;  // as it was
    env.emplace_back(*e);
  }
  const preload_environment preload = preload_environment_here();
  env.push_back("LD_PRELOAD=" + preload.ld_preload);
  env.push_back("ASAN_OPTIONS=" + preload.asan_options);
  return env;
}

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// What a shell says and returns when it cannot run a command. Async-signal-safe.
int32_t report_exec_failure(const char *name, int err) {
  const char *text = strerror(err);
  const char prefix[] = "corvek-emulate: cannot run ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!write(STDERR_FILENO, name, strlen(name));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, text, strlen(text));
  (void)!write(STDERR_FILENO, "\n", 1);
  return err == ENOENT ? 127 : 126;
}

[[noreturn]] void exec_child(char *const argv[], char *const envp[]) {
  for (int sig : HANDLED_SIGNALS) signal(sig, SIG_DFL);
  execvpe(argv[0], argv, envp);
  _exit(report_exec_failure(argv[0], errno));
}

// Starts the command with the handled signals at their defaults. posix_spawnp does not copy
// this process's page tables, as fork does (and a copy costs the running emulator a page fault
// for every page it writes afterwards). A file in no executable format takes execvpe's way,
// which hands it to /bin/sh. Returns the child's pid, or -1 with the exit status a shell gives
// for a command it cannot run in *failed (-1 when not even a child could be made).
pid_t start_child(char *const argv[], char *const envp[], int32_t *failed) {
  *failed = -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : HANDLED_SIGNALS) sigaddset(&defaults, sig);
  pid_t pid = -1;
  int err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  if (err == 0) return pid;
  if (err == ENOEXEC) {
    pid = fork();
    if (pid == 0) exec_child(argv, envp);
    if (pid < 0) ELOG("fork: %s\n", strerror(errno));
    return pid;
  }
  if (err == EAGAIN || err == ENOMEM) {
    ELOG("cannot start %s: %s\n", argv[0], strerror(err));
    return -1;
  }
  *failed = report_exec_failure(argv[0], err);
  return -1;
}

volatile sig_atomic_t running_child = -1;  // the child that SIGTERM and SIGHUP go to
volatile sig_atomic_t pending_signal = 0;  // a signal that came while no child ran

// While the command runs, SIGTERM and SIGHUP go on to it, and SIGINT and SIGQUIT are left to
// reach it from the terminal. Before and after, a signal ends the emulator once the testbed
// is gone.
void on_signal(int sig) {
  if (running_child > 0) {
    if (sig == SIGTERM || sig == SIGHUP) kill(running_child, sig);
    return;
  }
  pending_signal = sig;
}

// Dies of the signal that came while there was no command, now that nothing is left behind.
void end_by_pending_signal() {
  const int sig = pending_signal;
  if (sig == 0) return;
  signal(sig, SIG_DFL);
  raise(sig);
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
  std::vector<emu_record> records;
  const int32_t status = emu_run_bus({scenario}, argv, record != nullptr ? &records : nullptr);
  if (record != nullptr && !records.empty()) *record = std::move(records.front());
  return status;
}

int32_t emu_run_bus(const std::vector<emu_scenario> &adapters, char *const argv[],
                    std::vector<emu_record> *records, const std::string &pcap_path) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  if (!preload_environment_here().active && access(CORVEK_UMOCKDEV_PRELOAD, R_OK) != 0) {
    ELOG("cannot start the emulated adapter: umockdev's preload library %s: %s\n",
         CORVEK_UMOCKDEV_PRELOAD, strerror(errno));
    return -1;
  }
  struct sigaction handler = {}, old[4] = {};
  handler.sa_handler = on_signal;
  pending_signal = 0;
  for (size_t i = 0; i < 4; ++i) sigaction(HANDLED_SIGNALS[i], &handler, &old[i]);
  emu_session *s = emu_start_bus(adapters, pcap_path);
  int32_t status = -1;
  if (s != nullptr && pending_signal == 0) {
    // After the start: the testbed has put its folder into this process's environment.
    const std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = start_child(argv, envp.data(), &status);
    if (pid > 0) {
      running_child = pid;
      // A signal between the check above and here came while the command was starting (it
      // may have run for a while already): SIGTERM and SIGHUP are the command's too, and
      // SIGINT and SIGQUIT reached it from the terminal. Either way it is not the emulator's
      // to end by. From here on, signals go to on_signal's command branch.
      const int early = pending_signal;
      if (early == SIGTERM || early == SIGHUP) kill(pid, early);
      pending_signal = 0;
      status = wait_child(pid);
      running_child = -1;
    }
  }
  if (s != nullptr && records != nullptr) {
    records->clear();
    for (size_t i = 0; i < emu_adapter_count(s); ++i) records->push_back(emu_get_record_of(s, i));
  }
  if (s != nullptr && emu_save(s) != 0) status = -1;
  emu_stop(s);
  end_by_pending_signal();
  for (size_t i = 0; i < 4; ++i) sigaction(HANDLED_SIGNALS[i], &old[i], nullptr);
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
