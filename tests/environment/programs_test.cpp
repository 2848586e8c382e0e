// SPDX-License-Identifier: MIT
// The programs started with closed standard descriptors or an output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  rlim_t fd_limit = 0;  // 0: as inherited
  std::string tmpdir;   // "": as inherited
};

setup output_to(out_to out) {
  setup how;
  how.out = out;
  return how;
}

setup all_std_fds_closed() {
  setup how = output_to(out_to::closed);
  how.close_stdin = how.close_stderr = true;
  return how;
}

setup with_tmpdir(const std::string &tmpdir, rlim_t fd_limit = 0) {
  setup how;
  how.tmpdir = tmpdir;
  how.fd_limit = fd_limit;
  return how;
}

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

struct started {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts argv with stdout and stderr in files (or as `how` says); SIGPIPE is ignored in the
// child, so that a write to a pipe without reader fails with EPIPE instead of killing it.
started start(const std::vector<std::string> &argv, const setup &how) {
  started st{-1, temp_path("out"), temp_path("err")};
  int broken[2] = {-1, -1};
  if (how.out == out_to::broken_pipe && pipe(broken) != 0) return st;
  if (broken[0] >= 0) close(broken[0]);  // the reader is gone before anything is written
  st.pid = fork();
  if (st.pid == 0) {
    signal(SIGPIPE, SIG_IGN);
    const int out = how.out == out_to::file
                        ? open(st.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                    : how.out == out_to::full_disk ? open("/dev/full", O_WRONLY)
                                                   : broken[1];
    const int err = open(st.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    if (how.fd_limit != 0) {
      const struct rlimit limit = {how.fd_limit, how.fd_limit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (!how.tmpdir.empty()) setenv("TMPDIR", how.tmpdir.c_str(), 1);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (broken[1] >= 0) close(broken[1]);
  return st;
}

outcome finish(const started &st) {
  outcome r;
  int status = 0;
  if (st.pid > 0 && waitpid(st.pid, &status, 0) == st.pid) {
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = read_file(st.out_path);
  r.err = read_file(st.err_path);
  unlink(st.out_path.c_str());
  unlink(st.err_path.c_str());
  return r;
}

outcome spawn(const std::vector<std::string> &argv, const setup &how) {
  return finish(start(argv, how));
}

constexpr const char *PARSER_MESSAGES =
    "*** Error: Expected args for this command: write <path> <addr>\n"
    "*** Error: Expected args for this command: write <path>\n"
    "*** Error: Invalid value for addr\n";

TEST(flash_opts_check_output, AReportThatCannotBeWrittenFails) {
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
    const outcome got = spawn({FLASH_OPTS_CHECK}, output_to(r.out));
    EXPECT_EQ(got.signal, 0) << r.message;
    EXPECT_EQ(got.exit_status, 1) << r.message;
    EXPECT_EQ(got.err, PARSER_MESSAGES + r.message);
  }
}

TEST(closed_std_fds, FlashOptsCheckReportsAsUsual) {
  setup how = all_std_fds_closed();
  how.out = out_to::file;
  const outcome got = spawn({FLASH_OPTS_CHECK}, how);
  EXPECT_EQ(got.exit_status, 0);
  EXPECT_EQ(got.out.substr(0, 11), "[OK] (-1) \n");
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 18);
  EXPECT_EQ(got.out.find("ERROR"), std::string::npos);
}

// The whole session, with the emulator's or the access test's own descriptors 0 to 2 closed,
// puts the same bytes on the wire as the golden session: the log went to /dev/null and into
// none of libusb's or umockdev's descriptors.
TEST(closed_std_fds, AccessTestSessionIsUnchanged) {
  const std::string golden = read_file(GOLDEN_TRACE);
  ASSERT_FALSE(golden.empty());
  const std::string trace = temp_path("trace");
  struct row {
    const char *name;
    std::vector<std::string> command;
    setup how;
  };
  const std::vector<row> rows = {
      {"emulator's closed", {CORVEK_ACCESS_TEST}, all_std_fds_closed()},
      {"access test's closed",
       {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-", CORVEK_ACCESS_TEST},
       {}},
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

// corvek-flash with its own descriptors 0 to 2 closed reads the flash into its file as usual.
TEST(closed_std_fds, FlashToolReadsAsUsual) {
  const std::string image = temp_path("image");
  const outcome got =
      spawn({CORVEK_EMULATE, "--memory", "0x08000000=0x20005000", "--", "/bin/sh", "-c",
             "exec \"$0\" read \"$1\" 0x08000000 0x100 <&- >&- 2>&-", CORVEK_FLASH, image},
            {});
  EXPECT_EQ(got.exit_status, 0) << got.err;
  const std::string bytes = read_file(image);
  ASSERT_EQ(bytes.size(), 0x100u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x50\x00\x20", 4));
  unlink(image.c_str());
}

// ---------------------------------------------------------------------------------------------
// corvek-emulate: a clean failure, and no testbed folder left behind
// ---------------------------------------------------------------------------------------------

// A temporary folder of the test's own, as the emulator's TMPDIR: what is left in it after a
// run is what the emulator left behind.
class private_tmpdir {
 public:
  private_tmpdir() {
    std::string pattern = temp_path("tmp") + "-XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~private_tmpdir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

size_t line_count(const std::string &text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(corvek_emulate_start, RefusesWithOneLineAndExit125) {
  private_tmpdir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct row {
    const char *name;
    setup how;
    const char *why;
  };
  const std::vector<row> rows = {
      {"file limit 12", with_tmpdir(tmp.path(), 12), "file descriptors free"},
      {"no temporary folder", with_tmpdir(tmp.path() + "/missing"),
       "Cannot create temporary directory"},
  };
  for (const row &r : rows) {
    const outcome got = spawn({CORVEK_EMULATE, "--", CORVEK_ACCESS_TEST}, r.how);
    EXPECT_EQ(got.signal, 0) << r.name;
    EXPECT_EQ(got.exit_status, 125) << r.name;
    EXPECT_EQ(line_count(got.err), 1u) << r.name << ":\n" << got.err;
    EXPECT_NE(got.err.find(r.why), std::string::npos) << r.name << ":\n" << got.err;
    EXPECT_TRUE(tmp.empty()) << r.name << ": testbed folder left behind";
  }
}

// The command's file `marker` appears once it runs; waits up to 10 s for it.
bool wait_for_file(const std::string &marker) {
  for (int i = 0; i < 1000; ++i) {
    if (access(marker.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

// The command sees TMPDIR as it was, also where the emulator keeps its testbed in a memory
// file system because TMPDIR was not set; with TMPDIR set, the testbed goes there.
TEST(corvek_emulate_end, CommandSeesTmpdirAsItWas) {
  const std::string script = "echo \"${TMPDIR-unset} $UMOCKDEV_DIR\"";
  const outcome unset = finish(
      start({"/usr/bin/env", "-u", "TMPDIR", CORVEK_EMULATE, "--", "/bin/sh", "-c", script}, {}));
  EXPECT_EQ(unset.exit_status, 0) << unset.err;
  EXPECT_EQ(unset.out.rfind("unset /", 0), 0u) << unset.out;
  private_tmpdir tmp;
  const outcome set =
      finish(start({CORVEK_EMULATE, "--", "/bin/sh", "-c", script}, with_tmpdir(tmp.path())));
  EXPECT_EQ(set.exit_status, 0) << set.err;
  EXPECT_EQ(set.out.rfind(tmp.path() + " " + tmp.path() + "/umockdev.", 0), 0u) << set.out;
}

TEST(corvek_emulate_end, RemovesItsTestbedWhateverEndsIt) {
  struct row {
    const char *name;
    std::string script;  // the command, run by sh with $0 the marker file
    int signal_to_emulator;
    int exit_status;
  };
  const std::vector<row> rows = {
      {"command exits", "touch \"$0\"; exit 3", 0, 3},
      {"command killed", "touch \"$0\"; kill -KILL $$", 0, 128 + SIGKILL},
      {"SIGTERM, passed on", "touch \"$0\"; exec sleep 10", SIGTERM, 128 + SIGTERM},
      {"SIGHUP, passed on", "touch \"$0\"; exec sleep 10", SIGHUP, 128 + SIGHUP},
      {"SIGINT, left to the terminal", "touch \"$0\"; sleep 0.3", SIGINT, 0},
  };
  for (const row &r : rows) {
    private_tmpdir tmp;
    const std::string marker = tmp.path() + "-running";
    unlink(marker.c_str());
    const started st =
        start({CORVEK_EMULATE, "--", "/bin/sh", "-c", r.script, marker}, with_tmpdir(tmp.path()));
    ASSERT_TRUE(wait_for_file(marker)) << r.name;
    if (r.signal_to_emulator != 0) kill(st.pid, r.signal_to_emulator);
    const outcome got = finish(st);
    unlink(marker.c_str());
    EXPECT_EQ(got.signal, 0) << r.name;
    EXPECT_EQ(got.exit_status, r.exit_status) << r.name << "\n" << got.err;
    EXPECT_TRUE(tmp.empty()) << r.name << ": testbed folder left behind";
  }
}

}  // namespace
