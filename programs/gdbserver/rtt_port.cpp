// SPDX-License-Identifier: MIT
#include "rtt_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging.h"

// Passes bytes between one loopback TCP client and the target's RTT buffers through two strings:
// down waits for the target, up waits for the socket. Each call of rtt_port_service accepts,
// receives and sends first, then turns to the target if rtt_due agrees. The sockets do not block,
// so whatever cannot move now stays in its string for a later call. rtt_port_open has to succeed
// before any of this happens.
CORVEK_LOG_TAG("rtt_port.cpp");

namespace {

// Per round at most this much moves each way, so that the GDB client is never kept waiting
// long.
constexpr size_t UP_ROUND = 0x4000;
constexpr size_t DOWN_ROUND = 0x1000;

// Both strings are emptied so that the next client does not get, or send on, bytes of this one.
// Without a client it does nothing.
void drop_client(rtt_port *p) {
  if (p->client < 0) return;
  close(p->client);
  p->client = -1;
  p->up.clear();
  p->down.clear();
  ILOG("RTT client gone\n");
}

void accept_clients(rtt_port *p) {
  for (;;) {
    // The loop ends when no connection is pending, which the non-blocking listener reports as an
    // error. Further clients are accepted and closed, so they do not sit in the backlog.
    const int fd = accept4(p->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (p->client >= 0) {
      close(fd);  // one client at a time
      WLOG("turned away a second RTT client\n");
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    p->client = fd;
    ILOG("RTT client connected\n");
  }
}

// Takes what the client sent; false when it went away.
bool receive(rtt_port *p) {
  char buf[DOWN_ROUND];
  // At most DOWN_ROUND bytes wait here: with 4000 held, recv asks for 96. When the target takes
  // nothing, the rest stays in the socket and TCP slows the client down.
  while (p->down.size() < DOWN_ROUND) {
    const ssize_t n = recv(p->client, buf, DOWN_ROUND - p->down.size(), 0);
    if (n > 0) {
      p->down.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false;
  }
  return true;
}

// False means that the connection failed. A full socket counts as success and leaves the unsent
// rest in up.
bool send_up(rtt_port *p) {
  while (!p->up.empty()) {
    const ssize_t n = send(p->client, p->up.data(), p->up.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p->up.erase(0, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

}  // namespace

int32_t rtt_port_open(rtt_port *p, uint16_t port, gdb_server *server) {
  p->server = server;
  p->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listener < 0) {
    ELOG("cannot create the RTT socket: %s\n", strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(p->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Loopback whatever --listen says, so that option does not expose this port to the network.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(p->listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(p->listener, 1) != 0 ||
      getsockname(p->listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ELOG("cannot listen for RTT on 127.0.0.1:%u: %s\n", port, strerror(errno));
    close(p->listener);
    p->listener = -1;
    return -1;
  }
  ILOG("RTT on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  return 0;
}

void rtt_port_close(rtt_port *p) {
  drop_client(p);
  if (p->listener >= 0) close(p->listener);
  p->listener = -1;
}

bool rtt_port_service(void *port) {
  auto *p = static_cast<rtt_port *>(port);
  if (p->listener < 0) return false;
  accept_clients(p);
  // Without a client the target's up-buffer is left alone: the firmware decides what a full
  // buffer means to it.
  if (p->client < 0) return false;
  if (!receive(p) || !send_up(p)) {
    drop_client(p);
    return false;
  }
  // Only access to the target is held back here; the socket work above is done on every call that
  // has a client.
  if (!rtt_due(&p->rtt)) return false;
  const semihost_memory mem = gdb_server_memory(p->server);
  bool moved = false;
  if (rtt_attach(&p->rtt, mem) == 0) {
    if (!p->down.empty()) {
      const int32_t taken = rtt_write_down(
          &p->rtt, mem, {reinterpret_cast<const uint8_t *>(p->down.data()), p->down.size()});
      if (taken > 0) {
        // The target may take fewer bytes than offered; the rest keeps its order for the next
        // round.
        p->down.erase(0, static_cast<size_t>(taken));
        moved = true;
      }
    }
    // New bytes are read only once the earlier ones are sent, so a slow client leaves data in the
    // target's buffer instead of making up grow.
    if (p->up.empty()) {
      (void)rtt_read_up(&p->rtt, mem, p->up, UP_ROUND);
      moved = moved || !p->up.empty();
      if (!send_up(p)) drop_client(p);
    }
  }
  // Also told of a look where rtt_attach failed, with moved false.
  rtt_looked(&p->rtt, moved);
  return moved;
}
