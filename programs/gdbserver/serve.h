// SPDX-License-Identifier: MIT
// One client connection of the GDB server: the socket loop around gdb_server_feed and
// gdb_server_poll.
#pragma once

#include <csignal>

#include "gdb_server.h"

// While the core runs its state is read at once and then, backing off, at least this often:
// a 0x03 from the client wakes the loop at once, so a halt is answered without waiting.
inline constexpr int GDB_RUN_POLL_MS = 10;

// What one client may hold the server for. A time of 0 means no limit.
struct gdb_serve_limits {
  int send_ms = 10000;         // a reply that the client takes none of for this long
  int half_packet_ms = 10000;  // a packet begun and not complete after this long
  int idle_ms = 0;             // nothing from the client while the core is halted
};
// The server's default idle time-out, in seconds.
inline constexpr int GDB_IDLE_TIMEOUT_DEFAULT_S = 900;

// Serves the client on the connected socket fd until it detaches, kills the session, drops,
// goes over one of the limits, or *stop becomes non-zero (within a fifth of a second, and a
// send that waits ends too). Breakpoints the client left in are taken out at the end; fd stays
// open. Clients that connect to `listener` meanwhile (-1: none) are answered with the reason
// ("E.a debugger is already connected", which GDB prints) to their first packet, or after two
// seconds, and closed, while this client goes on.
void gdb_serve_client(gdb_server *server, int fd, int listener, const volatile sig_atomic_t *stop,
                      const gdb_serve_limits &limits = {});
