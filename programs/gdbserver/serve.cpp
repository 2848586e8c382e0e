// SPDX-License-Identifier: MIT
#include "serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "logging.h"

CORVEK_LOG_TAG("serve.cpp");

namespace {

constexpr size_t READ_SIZE = 4096;
constexpr size_t FEED_SLICE = 64;

bool send_all(int fd, const std::string &out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Feeds what came in slices, sending the replies after each: a read full of short requests
// for long replies (memory reads) then holds at most a few replies at a time.
bool feed(gdb_server *server, int fd, std::span<const uint8_t> in, std::string &out) {
  for (size_t at = 0; at < in.size(); at += FEED_SLICE) {
    gdb_server_feed(server, in.subspan(at, std::min(FEED_SLICE, in.size() - at)), out);
    if (!out.empty() && !send_all(fd, out)) return false;
    out.clear();
  }
  return true;
}

void turn_away(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  close(fd);
  WLOG("turned away a second client: one client at a time\n");
}

}  // namespace

void gdb_serve_client(gdb_server *server, int fd, int listener, const volatile sig_atomic_t *stop) {
  if (gdb_server_connect(server) != 0) WLOG("the core did not halt for the new client\n");
  char buf[READ_SIZE];
  std::string out;
  // While the core runs it is looked at straight away, then less and less often up to
  // GDB_RUN_POLL_MS, so that a halt soon after a continue or step is seen within a round trip.
  int run_wait = 0;
  bool was_running = false;
  while (*stop == 0 && !server->closed) {
    pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {listener, POLLIN, 0}};
    if (gdb_server_running(server) && !was_running) run_wait = 0;
    was_running = gdb_server_running(server);
    const int timeout = was_running ? run_wait : -1;
    const int ready = poll(p, listener >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A client that has hung up already leaves the next one waiting for its turn.
    const bool leaving = (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if ((p[1].revents & POLLIN) != 0 && !leaving) turn_away(listener);
    out.clear();
    if (p[0].revents != 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the client went away, maybe in the middle of a packet
      if (!feed(server, fd, {reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(n)}, out)) {
        break;
      }
    } else {
      gdb_server_poll(server, out);  // does nothing unless the core runs
      const bool busy = !out.empty() || server->serviced;
      run_wait = busy ? 0 : std::min(std::max(1, run_wait * 2), GDB_RUN_POLL_MS);
    }
    if (!out.empty() && !send_all(fd, out)) break;
  }
  gdb_server_disconnect(server);
}
