// SPDX-License-Identifier: MIT
// One client connection of the GDB server: the socket loop around gdb_server_feed and
// gdb_server_poll.
#pragma once

#include <csignal>

#include "gdb_server.h"

// While the core runs its state is read at once and then, backing off, at least this often:
// a 0x03 from the client wakes the loop at once, so a halt is answered without waiting.
inline constexpr int GDB_RUN_POLL_MS = 10;

// Serves the client on the connected socket fd until it detaches, kills the session or
// drops, or *stop becomes non-zero (a signal interrupts the wait). Breakpoints the client
// left in are taken out at the end; fd stays open. Clients that connect to `listener`
// meanwhile (-1: none) are turned away at once, so that they fail instead of hanging.
void gdb_serve_client(gdb_server *server, int fd, int listener, const volatile sig_atomic_t *stop);
