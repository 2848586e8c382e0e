// SPDX-License-Identifier: MIT
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Runs the server as a child process and gives the tests a small TCP client to talk to it. The
// constructor forks, sends the child's output to a temporary log and polls that log for the
// listening line, which is where the port comes from. The destructor stops a child that is still
// held and then removes the log. The client functions share no state with the class; the caller
// owns the descriptor that connect_local returns.
constexpr int START_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr const char *LISTENING = "listening on 127.0.0.1:";

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

server_process::server_process(const std::vector<std::string> &emu_args,
                               const std::vector<std::string> &server_args) {
  char path[] = "/tmp/corvek-gdbserver-log-XXXXXX";
  const int log_fd = mkstemp(path);
  if (log_fd < 0) return;
  log_path_ = path;
  std::vector<std::string> args = {CORVEK_EMULATE};
  args.insert(args.end(), emu_args.begin(), emu_args.end());
  args.insert(args.end(), {"--", CORVEK_GDBSERVER, "--port", "0"});
  args.insert(args.end(), server_args.begin(), server_args.end());

  pid_ = fork();
  if (pid_ == 0) {
#ifdef LSAN_SUPPRESSIONS
    setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS, 1);
#endif
    dup2(log_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(log_fd, STDOUT_FILENO);  // semihosting output without a client
    std::vector<char *> argv;
    // The pointers lead into args, whose strings must not change before execv.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    _exit(127);
  }
  close(log_fd);
  if (pid_ < 0) return;
  for (int waited = 0; waited < START_TIMEOUT_MS && alive(); waited += 10) {
    const std::string text = log();
    const size_t at = text.find(LISTENING);
    // Without the newline the port may be only half written, 54 of 54321 for instance.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = atoi(text.c_str() + at + strlen(LISTENING));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

server_process::~server_process() {
  if (pid_ > 0) stop();
  if (!log_path_.empty()) unlink(log_path_.c_str());
}

bool server_process::alive() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string server_process::log() const { return read_file(log_path_); }

int server_process::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < STOP_TIMEOUT_MS; waited += 10) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; it also reaps the child.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string &text) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test. A partial send counts as failure too.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// May return more than was asked for: bytes received after until are included and will not come
// again on the next call.
std::string read_until(int fd, const std::string &until, int timeout_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is fixed at entry, so a slow trickle of bytes cannot stretch the wait.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}
