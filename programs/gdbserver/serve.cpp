// SPDX-License-Identifier: MIT
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "logging.h"
#include "rsp.h"

CORVEK_LOG_TAG("serve.cpp");

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t READ_SIZE = 4096;
constexpr size_t FEED_SLICE = 64;
// No wait lasts longer than this, so that a stop signal that comes just before a wait ends
// the loop soon all the same.
constexpr int LONGEST_WAIT_MS = 200;
// A turned-away client is answered when it sends its first packet, or after this long.
constexpr int TURN_AWAY_MS = 2000;
constexpr size_t TURN_AWAY_MAX = 4;
constexpr const char *BUSY_REPLY = "E.a debugger is already connected";

int ms_left(clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, LONGEST_WAIT_MS));
}

// Sends all of out on the non-blocking socket within limit_ms. A client that takes none of
// it for that long, or a stop request, ends the send with false.
bool send_all(int fd, const std::string &out, int limit_ms, const volatile sig_atomic_t *stop) {
  size_t done = 0;
  auto deadline = clock_type::now() + milliseconds(limit_ms);
  while (done < out.size()) {
    const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = clock_type::now() + milliseconds(limit_ms);  // it reads: more time
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (*stop != 0) return false;
    if (clock_type::now() >= deadline) {
      WLOG("the client took none of a reply for %d ms: dropped\n", limit_ms);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    (void)poll(&p, 1, ms_left(deadline));
  }
  return true;
}

// Feeds what came in slices, sending the replies after each: a read full of short requests
// for long replies (memory reads) then holds at most a few replies at a time.
bool feed(gdb_server *server, int fd, std::span<const uint8_t> in, std::string &out,
          const gdb_serve_limits &limits, const volatile sig_atomic_t *stop) {
  for (size_t at = 0; at < in.size(); at += FEED_SLICE) {
    gdb_server_feed(server, in.subspan(at, std::min(FEED_SLICE, in.size() - at)), out);
    if (!out.empty() && !send_all(fd, out, limits.send_ms, stop)) return false;
    out.clear();
  }
  return true;
}

// A client that connected while another is served: told why, in the reply to its first
// packet (GDB prints it as a failure reply), then closed once it has hung up (or its time
// is up), so that the reply is not lost to a reset.
struct turned_away {
  int fd;
  clock_type::time_point deadline;
  std::string got;  // what it sent, up to its first packet
  bool answered = false;
};

void answer(turned_away &w) {
  std::string reply = "+";
  rsp_frame(BUSY_REPLY, reply);
  (void)send(w.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)shutdown(w.fd, SHUT_WR);
  w.answered = true;
  w.deadline = clock_type::now() + milliseconds(TURN_AWAY_MS);
}

// Takes what the turned-away client sent; true when it is done with (answered and gone, or
// out of time).
bool turned_away_done(turned_away &w, bool readable) {
  if (readable) {
    char buf[256];
    const ssize_t n = recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return true;
    }
    if (n > 0 && !w.answered && w.got.size() < 4096) w.got.append(buf, static_cast<size_t>(n));
  }
  const size_t hash =
      w.got.find('#', w.got.find('$') == std::string::npos ? w.got.size() : w.got.find('$'));
  if (!w.answered && hash != std::string::npos && w.got.size() >= hash + 3) answer(w);
  if (clock_type::now() < w.deadline) return false;
  if (w.answered) return true;
  answer(w);
  return false;
}

void turn_away(int listener, std::vector<turned_away> &waiting) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  WLOG("turned away a second client: a debugger is already connected\n");
  if (waiting.size() == TURN_AWAY_MAX) {
    close(fd);
    return;
  }
  waiting.push_back({fd, clock_type::now() + milliseconds(TURN_AWAY_MS), {}, false});
}

}  // namespace

void gdb_serve_client(gdb_server *server, int fd, int listener, const volatile sig_atomic_t *stop,
                      const gdb_serve_limits &limits) {
  if (gdb_server_connect(server) != 0) WLOG("the core did not halt for the new client\n");
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[READ_SIZE];
  std::string out;
  std::vector<turned_away> waiting;
  auto last_heard = clock_type::now();
  clock_type::time_point packet_begun{};
  bool in_packet = false;
  // While the core runs it is looked at straight away, then less and less often up to
  // GDB_RUN_POLL_MS, so that a halt soon after a continue or step is seen within a round trip.
  int run_wait = 0;
  bool was_running = false;
  while (*stop == 0 && !server->closed) {
    const auto now = clock_type::now();
    const bool running = gdb_server_running(server);
    if (running && !was_running) run_wait = 0;
    was_running = running;
    if (running) last_heard = now;  // the client waits for the stop: not idle
    if (limits.idle_ms > 0 && now - last_heard >= milliseconds(limits.idle_ms)) {
      WLOG("the client sent nothing for %d s: dropped\n", limits.idle_ms / 1000);
      break;
    }
    if (in_packet && limits.half_packet_ms > 0 &&
        now - packet_begun >= milliseconds(limits.half_packet_ms)) {
      WLOG("the client left a packet unfinished for %d ms: dropped\n", limits.half_packet_ms);
      break;
    }
    std::vector<pollfd> p = {{fd, POLLIN | POLLRDHUP, 0}};
    if (listener >= 0) p.push_back({listener, POLLIN, 0});
    for (const turned_away &w : waiting) p.push_back({w.fd, POLLIN, 0});
    const int timeout = running ? run_wait : LONGEST_WAIT_MS;
    const int ready = poll(p.data(), p.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The turned-away clients: answered once they speak or their time is up.
    for (size_t i = waiting.size(); i-- > 0;) {
      if (!turned_away_done(waiting[i], p[(listener >= 0 ? 2 : 1) + i].revents != 0)) continue;
      close(waiting[i].fd);
      waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
    }
    // A client that has hung up already leaves the next one waiting for its turn.
    const bool leaving = (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (listener >= 0 && (p[1].revents & POLLIN) != 0 && !leaving) turn_away(listener, waiting);
    out.clear();
    if (p[0].revents != 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;  // the client went away, maybe in the middle of a packet
      last_heard = clock_type::now();
      if (!feed(server, fd, {reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(n)}, out, limits,
                stop)) {
        break;
      }
      const bool now_in_packet = server->decoder.state != rsp_decoder::IDLE;
      if (now_in_packet && !in_packet) packet_begun = last_heard;
      in_packet = now_in_packet;
    } else {
      gdb_server_poll(server, out);  // does nothing unless the core runs
      const bool busy = !out.empty() || server->serviced;
      run_wait = busy ? 0 : std::min(std::max(1, run_wait * 2), GDB_RUN_POLL_MS);
    }
    if (!out.empty() && !send_all(fd, out, limits.send_ms, stop)) break;
  }
  for (turned_away &w : waiting) {
    if (!w.answered) answer(w);
    close(w.fd);
  }
  gdb_server_disconnect(server);
}
