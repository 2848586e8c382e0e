// SPDX-License-Identifier: MIT
// The programs started with closed standard descriptors or an output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Where a child's descriptor 1 goes.
enum class out_to { file, closed, full_disk, broken_pipe };

struct setup {
  out_to out = out_to::file;
  bool close_stdin = false;
  bool close_stderr = false;
};

struct outcome {
  int exit_status = -1;  // -1 when killed
  int signal = 0;
  std::string out;
  std::string err;
};

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

std::string temp_path(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/corvek-env-" + name + "-" +
         std::to_string(getpid());
}

// Runs argv with stdout and stderr in files (or as `how` says); SIGPIPE is ignored in the
// child, so that a write to a pipe without reader fails with EPIPE instead of killing it.
outcome spawn(const std::vector<std::string> &argv, const setup &how) {
  const std::string out_path = temp_path("out"), err_path = temp_path("err");
  int broken[2] = {-1, -1};
  if (how.out == out_to::broken_pipe && pipe(broken) != 0) return {};
  if (broken[0] >= 0) close(broken[0]);  // the reader is gone before anything is written
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    signal(SIGPIPE, SIG_IGN);
    const int out = how.out == out_to::file        ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                    : how.out == out_to::full_disk ? open("/dev/full", O_WRONLY)
                                                   : broken[1];
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (how.out == out_to::closed) {
      close(STDOUT_FILENO);
    } else {
      dup2(out, STDOUT_FILENO);
    }
    dup2(err, STDERR_FILENO);
    if (how.close_stderr) close(STDERR_FILENO);
    if (how.close_stdin) close(STDIN_FILENO);
    for (int fd : {out, err}) {
      if (fd > STDERR_FILENO) close(fd);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (broken[1] >= 0) close(broken[1]);
  int status = 0;
  outcome r;
  if (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

constexpr const char *PARSER_MESSAGES =
    "*** Error: Expected args for this command: write <path> <addr>\n"
    "*** Error: Expected args for this command: write <path>\n"
    "*** Error: Invalid value for addr\n";

TEST(FlashOptsCheckOutput, AReportThatCannotBeWrittenFails) {
  struct row {
    out_to out;
    std::string message;
  };
  const std::vector<row> rows = {
      {out_to::closed, "flash-opts-check: cannot write the report: standard output is closed\n"},
      {out_to::full_disk,
       "flash-opts-check: cannot write the report to standard output: No space left on device\n"},
      {out_to::broken_pipe,
       "flash-opts-check: cannot write the report to standard output: Broken pipe\n"},
  };
  for (const row &r : rows) {
    const outcome got = spawn({FLASH_OPTS_CHECK}, {r.out});
    EXPECT_EQ(got.signal, 0) << r.message;
    EXPECT_EQ(got.exit_status, 1) << r.message;
    EXPECT_EQ(got.err, PARSER_MESSAGES + r.message);
  }
}

TEST(ClosedStdFds, FlashOptsCheckReportsAsUsual) {
  const outcome got = spawn({FLASH_OPTS_CHECK}, {out_to::file, true, true});
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out.substr(0, 11), "[OK] (-1) \n");
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 18);
  EXPECT_EQ(got.out.find("ERROR"), std::string::npos);
}

// The whole session, with the emulator's or the access test's own descriptors 0 to 2 closed,
// puts the same bytes on the wire as the golden session: the log went to /dev/null and into
// none of libusb's or umockdev's descriptors.
TEST(ClosedStdFds, AccessTestSessionIsUnchanged) {
  const std::string golden = read_file(GOLDEN_TRACE);
  ASSERT_FALSE(golden.empty());
  const std::string trace = temp_path("trace");
  struct row {
    const char *name;
    std::vector<std::string> command;
    setup how;
  };
  const std::vector<row> rows = {
      {"emulator's closed", {CORVEK_ACCESS_TEST}, {out_to::closed, true, true}},
      {"access test's closed",
       {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-", CORVEK_ACCESS_TEST},
       {out_to::file, false, false}},
  };
  for (const row &r : rows) {
    std::vector<std::string> argv = {CORVEK_EMULATE, "--trace", trace, "--"};
    argv.insert(argv.end(), r.command.begin(), r.command.end());
    const outcome got = spawn(argv, r.how);
    EXPECT_EQ(got.exit_status, 0) << r.name << "\n" << got.err;
    EXPECT_EQ(read_file(trace), golden) << r.name;
    unlink(trace.c_str());
  }
}

}  // namespace
