// SPDX-License-Identifier: MIT
// The RTT port: a TCP listener on the loopback address whose one client gets the bytes of
// the target's up-buffer 0 and whose bytes go into down-buffer 0, moved by rtt.h while the
// core runs. Sockets are non-blocking; everything happens in rtt_port_service, which the GDB
// server calls at each of its polls.
#pragma once

#include <cstdint>
#include <string>

#include "gdb_server.h"
#include "rtt.h"

struct rtt_port {
  int listener = -1;
  int client = -1;
  gdb_server *server = nullptr;
  rtt_state rtt;
  std::string up;    // read from the target, not yet sent
  std::string down;  // from the client, not yet taken by the target
};

// Listens on 127.0.0.1:port (0 picks one, logged). -1 with the reason logged.
[[nodiscard]] int32_t rtt_port_open(rtt_port *p, uint16_t port, gdb_server *server);
void rtt_port_close(rtt_port *p);
// One round of moving bytes; true when any moved. Fits gdb_server::service.
bool rtt_port_service(void *port);
