// SPDX-License-Identifier: MIT
// corvek-gdbserver under corvek-emulate as a background process for the end-to-end tests:
// started on a free port, its log kept in a file, stopped with SIGTERM, every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class server_process {
 public:
  // Starts `corvek-emulate EMU_ARGS -- corvek-gdbserver --port 0 SERVER_ARGS` and waits
  // for the server to listen. ok() tells whether it came up.
  server_process(const std::vector<std::string> &emu_args,
                 const std::vector<std::string> &server_args);
  ~server_process();
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool alive() const;
  // The log so far.
  [[nodiscard]] std::string log() const;
  // SIGTERM, then the exit status of corvek-emulate (-1 when it had to be killed).
  int stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_local(int port);
// Sends all of text; false when the connection broke.
bool send_text(int fd, const std::string &text);
// Reads until `until` appears in what came (or the time runs out); returns what came.
std::string read_until(int fd, const std::string &until, int timeout_ms);
