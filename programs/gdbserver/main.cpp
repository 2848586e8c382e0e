// SPDX-License-Identifier: MIT
// corvek-gdbserver: serves one GDB client at a time over TCP, debugging the core behind the
// v1 adapter. The protocol lives in src/gdb; this file wires the socket, the adapter and the
// signals together.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends.h"
#include "corvek.h"
#include "corvek_target.h"
#include "gdb_server.h"
#include "logging.h"
#include "rtt_port.h"
#include "serve.h"
#include "std_fds.h"
#include "version.h"

// Parses the command line, opens the TCP listener and then the adapter, and builds the GDB
// server's state in main, where it lives until serve returns. serve takes clients one after
// another and, when semihosting or RTT is attached to the server, also looks after the core
// between clients. The listener comes before the adapter, so a port that is already taken ends the
// program before the target is touched. Signals only set stop_requested, which serve tests on each
// round and passes to gdb_serve_client, so a stop still runs the clean-up at the end of main.
CORVEK_LOG_TAG("main.cpp");

namespace {

constexpr int EXIT_USAGE = 2;
constexpr uint16_t DEFAULT_PORT = 3740;
constexpr const char *DEFAULT_ADDRESS = "127.0.0.1";

// This type may be written by a signal handler while the normal flow reads it. The handler does
// nothing more, since logging or closing there could interrupt the same work half done.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

struct options {
  uint16_t port = DEFAULT_PORT;
  std::string address = DEFAULT_ADDRESS;
  std::string serial;
  bool connect_under_reset = false;
  bool debug = false;
  bool semihosting = true;
  std::string semihosting_files;
  int32_t rtt_port = -1;  // -1: no RTT
  // 0 stands for no address given; parse_options refuses 0 as an argument, so the two cannot be
  // confused.
  uint32_t rtt_address = 0;
  int idle_timeout_s = GDB_IDLE_TIMEOUT_DEFAULT_S;
};

void print_usage(FILE *out) {
  fputs(
      "Usage: corvek-gdbserver [--port N] [--listen ADDR] [--serial S]\n"
      "                        [--connect-under-reset] [--no-semihosting]\n"
      "                        [--semihosting-files DIR] [--rtt-port N]\n"
      "                        [--rtt-address ADDR] [--idle-timeout S] [--debug]\n",
      out);
}

void print_help() {
  print_usage(stdout);
  printf(
      "\n"
      "Serves the GDB remote protocol for the Cortex-M core behind a v1 adapter, one\n"
      "client at a time; after a client detaches or drops, the next one may connect.\n"
      "\n"
      "  -p, --port N              TCP port (default %u; 0 picks a free one)\n"
      "  -l, --listen ADDR         IPv4 address to listen on (default %s);\n"
      "                            any other address opens the target to that network\n"
      "  -s, --serial S            use the adapter with this USB serial number\n"
      "      --connect-under-reset halt the core at its reset vector while connecting\n"
      "      --no-semihosting      let BKPT 0xAB halt the core like any breakpoint\n"
      "      --semihosting-files DIR\n"
      "                            let semihosting open host files, beneath DIR only\n"
      "      --rtt-port N          move RTT up-buffer 0 and down-buffer 0 to and from a\n"
      "                            client on 127.0.0.1:N (0 picks a free port)\n"
      "      --rtt-address ADDR    the RTT control block is at ADDR (default: search SRAM)\n"
      "      --idle-timeout S      drop a client that sends nothing for S seconds while the\n"
      "                            core is halted, so that another may connect (default\n"
      "                            %d; 0: never)\n"
      "  -d, --debug               log every adapter command\n"
      "  -h, --help                show this help and exit\n"
      "  -V, --version             show the version and exit\n"
      "\n"
      "Monitor commands: reset, reset halt, halt, help.\n",
      DEFAULT_PORT, DEFAULT_ADDRESS, GDB_IDLE_TIMEOUT_DEFAULT_S);
}

// 0 parsed, 1 done (help, version), -1 usage error.
int parse_options(int argc, char **argv, options *o) {
  // Numbering from 256 keeps the long-only options clear of the character codes that getopt_long
  // returns for the short ones.
  enum {
    OPT_CONNECT_UNDER_RESET = 256,
    OPT_NO_SEMIHOSTING,
    OPT_SEMIHOSTING_FILES,
    OPT_RTT_PORT,
    OPT_RTT_ADDRESS,
    OPT_IDLE_TIMEOUT
  };
  static const option LONG_OPTIONS[] = {
      {"port", required_argument, nullptr, 'p'},
      {"listen", required_argument, nullptr, 'l'},
      {"serial", required_argument, nullptr, 's'},
      {"connect-under-reset", no_argument, nullptr, OPT_CONNECT_UNDER_RESET},
      {"no-semihosting", no_argument, nullptr, OPT_NO_SEMIHOSTING},
      {"semihosting-files", required_argument, nullptr, OPT_SEMIHOSTING_FILES},
      {"idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
      {"rtt-port", required_argument, nullptr, OPT_RTT_PORT},
      {"rtt-address", required_argument, nullptr, OPT_RTT_ADDRESS},
      {"debug", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    // The leading ':' makes a missing argument come back as ':' instead of '?', so that it gets
    // its own message. With opterr at 0, getopt_long prints nothing itself.
    const int c = getopt_long(argc, argv, ":p:l:s:dhV", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p': {
        char *end = nullptr;
        errno = 0;
        const unsigned long port = strtoul(optarg, &end, 10);
        // strtoul accepts a minus sign and wraps the result: with a 64-bit long,
        // "-18446744073709551615" would come out as port 1, hence the test for '-'. An empty
        // argument also leaves *end at '\0', so it needs a test of its own.
        if (errno != 0 || *optarg == '\0' || *end != '\0' || port > 65535 || *optarg == '-') {
          fprintf(stderr, "corvek-gdbserver: bad port '%s' (0 to 65535)\n", optarg);
          return -1;
        }
        o->port = static_cast<uint16_t>(port);
        break;
      }
      case 'l': o->address = optarg; break;
      case 's': o->serial = optarg; break;
      case OPT_CONNECT_UNDER_RESET: o->connect_under_reset = true; break;
      case OPT_NO_SEMIHOSTING: o->semihosting = false; break;
      case OPT_SEMIHOSTING_FILES: o->semihosting_files = optarg; break;
      case OPT_IDLE_TIMEOUT: {
        char *end = nullptr;
        errno = 0;
        const unsigned long seconds = strtoul(optarg, &end, 10);
        // The upper bound also keeps the later conversion to milliseconds within an int: 86400 *
        // 1000 is 86400000.
        if (errno != 0 || *optarg == '\0' || *end != '\0' || *optarg == '-' || seconds > 86400) {
          fprintf(stderr, "corvek-gdbserver: bad idle time-out '%s' (0 to 86400 seconds)\n",
                  optarg);
          return -1;
        }
        o->idle_timeout_s = static_cast<int>(seconds);
        break;
      }
      case OPT_RTT_PORT: {
        char *end = nullptr;
        errno = 0;
        const unsigned long port = strtoul(optarg, &end, 10);
        if (errno != 0 || *optarg == '\0' || *end != '\0' || port > 65535 || *optarg == '-') {
          fprintf(stderr, "corvek-gdbserver: bad RTT port '%s' (0 to 65535)\n", optarg);
          return -1;
        }
        o->rtt_port = static_cast<int32_t>(port);
        break;
      }
      case OPT_RTT_ADDRESS: {
        char *end = nullptr;
        errno = 0;
        // Base 0 takes the prefix into account: 0x20000000 is read as hex, plain digits as decimal
        // and a leading 0 as octal.
        const unsigned long long addr = strtoull(optarg, &end, 0);
        if (errno != 0 || *optarg == '\0' || *end != '\0' || addr == 0 || addr > 0xFFFFFFFFull ||
            *optarg == '-') {
          fprintf(stderr, "corvek-gdbserver: bad RTT address '%s'\n", optarg);
          return -1;
        }
        o->rtt_address = static_cast<uint32_t>(addr);
        break;
      }
      case 'd': o->debug = true; break;
      case 'h': print_help(); return 1;
      case 'V': printf("corvek-gdbserver %s\n", CORVEK_VERSION); return 1;
      case ':':
        // For a missing argument getopt_long has already stepped past the option, so the word
        // before optind is the one to name.
        fprintf(stderr, "corvek-gdbserver: option '%s' needs an argument\n", argv[optind - 1]);
        return -1;
      default:
        fprintf(stderr, "corvek-gdbserver: unknown option '%s'\n", argv[optind - 1]);
        return -1;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "corvek-gdbserver: unexpected argument '%s'\n", argv[optind]);
    return -1;
  }
  in_addr probe{};
  // Only the verdict is used here. open_listener converts the same string again without a check,
  // relying on this one. Host names such as "localhost" are refused, as inet_pton takes dotted
  // numbers only.
  if (inet_pton(AF_INET, o->address.c_str(), &probe) != 1) {
    fprintf(stderr, "corvek-gdbserver: bad listen address '%s' (an IPv4 address)\n",
            o->address.c_str());
    return -1;
  }
  return 0;
}

// sa_flags stays 0, without SA_RESTART, so a stop signal interrupts a waiting poll with EINTR and
// serve gets to test its flag. SIGPIPE is ignored because its default action would kill the
// process on a write to a closed connection, leaving the adapter unreleased.
void install_signals() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Returns the listening socket, or -1 with the reason logged.
int open_listener(const options &o, uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ELOG("cannot create a socket: %s\n", strerror(errno));
    return -1;
  }
  const int on = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the address really bound, which is how port 0 turns into the
  // number that the kernel picked. The chain stops at the first failure, so errno in the message
  // belongs to that call.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ELOG("cannot listen on %s:%u: %s\n", o.address.c_str(), o.port, strerror(errno));
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Connect under reset, with the fault vector catches that the server reports as stops.
void halt_under_reset(corvek *sl) {
  constexpr uint32_t catches = CORTEX_M_DEMCR_VC_HARDERR | CORTEX_M_DEMCR_VC_BUSERR;
  // A failure is only a warning: the adapter stays open and the session goes on.
  if (cortex_m_connect_under_reset(sl, catches) != 0) {
    WLOG("the core did not halt on its reset vector\n");
  }
}

corvek *open_adapter(const options &o) {
  const int32_t verbose = o.debug ? 99 : LOG_INFO;
  // Under reset, the reset line is held before SWD mode is entered (halt_under_reset).
  const corvek_open_request request{
      o.serial.c_str(), verbose,
      o.connect_under_reset ? CORVEK_CONNECT_ADAPTER : CORVEK_CONNECT_ATTACH};
  corvek_open_failure why{};
  corvek *sl = corvek_open(&request, &why);
  if (sl == nullptr) {
    ELOG("%s\n", corvek_open_failure_text(why).c_str());
    return nullptr;
  }
  // Must come before the device parameters are loaded: in this mode the adapter was opened without
  // attaching to the target, and this call makes the connection.
  if (o.connect_under_reset) halt_under_reset(sl);
  // An unknown chip does not end the program; it is served without a flash map.
  if (corvek_load_device_params(sl) != 0) WLOG("the chip is not known: no flash map\n");
  return sl;
}

// Without a client the core may still make semihosting calls: it is looked at soon after
// each call, then less and less often while nothing happens.
constexpr int BACKGROUND_MIN_MS = 1;
constexpr int BACKGROUND_MAX_MS = 100;

// Returns 0 after a stop request and 1 when poll fails for another reason than a signal. main uses
// the result as the exit status.
int serve(int listener, gdb_server *server, const gdb_serve_limits &limits) {
  int wait_ms = BACKGROUND_MIN_MS;
  while (stop_requested == 0) {
    pollfd p{listener, POLLIN, 0};
    // With neither semihosting nor RTT there is nothing to do for the core between clients, so the
    // loop only waits for a connection.
    const bool background = server->semihost != nullptr || server->service != nullptr;
    // Bounded, so that a stop signal just before the wait still ends the server soon.
    const int ready = poll(&p, 1, background ? wait_ms : 200);
    if (ready == 0 && !background) continue;
    if (ready == 0) {
      const bool active = gdb_server_background(server);
      // Quiet rounds double the wait: 1, 2, 4 and so on to 64, then 100 rather than 128. One
      // active round brings it back to 1 ms.
      wait_ms = active ? BACKGROUND_MIN_MS : std::min(wait_ms * 2, BACKGROUND_MAX_MS);
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      ELOG("waiting for a client failed: %s\n", strerror(errno));
      return 1;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    // A failed accept costs only this connection attempt; the loop goes back to waiting.
    if (fd < 0) continue;
    const int on = 1;
    // The protocol is a run of short requests and replies, and Nagle's algorithm could hold a
    // small packet back until the previous one is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char who[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
    ILOG("client %s:%u connected\n", who, ntohs(peer.sin_port));
    // Blocks until this client is gone or a stop is requested. It gets the listener too, so that
    // others who connect meanwhile can be told that the server is busy.
    gdb_serve_client(server, fd, listener, &stop_requested, limits);
    close(fd);
    ILOG("client %s:%u gone; waiting for the next one\n", who, ntohs(peer.sin_port));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Has to come before any descriptor is opened: if one of 0 to 2 were closed, a new socket could
  // take its number and receive the log text.
  if (corvek_guard_std_fds() != 0) return 1;
  options o;
  const int parsed = parse_options(argc, argv, &o);
  if (parsed > 0) return 0;
  if (parsed < 0) {
    print_usage(stderr);
    return EXIT_USAGE;
  }
  // Installed before the adapter is opened, so that an interrupt during the opening is remembered
  // in the flag and serve returns at once instead of the process dying with the adapter in use.
  install_signals();
  log_init(o.debug ? LOG_DEBUG : LOG_INFO);

  uint16_t port = 0;
  const int listener = open_listener(o, &port);
  if (listener < 0) return 1;
  corvek *sl = open_adapter(o);
  if (sl == nullptr) {
    ELOG("no usable adapter: nothing to serve\n");
    close(listener);
    return 1;
  }

  // The target, regions, semihosting and RTT objects are handed on by address, so they are locals
  // of main and outlast the call to serve.
  gdb_corvek_target target;
  target.sl = sl;
  gdb_region regions[GDB_MAX_REGIONS];
  const size_t region_count = gdb_corvek_regions(sl, regions);
  gdb_server server;
  gdb_server_init(&server, &gdb_corvek_ops, &target, {regions, region_count});
  semihost_state semihost;
  // Runs even with --no-semihosting, so semihost_release at the end has a set-up state in either
  // case. The option only decides whether the server gets the pointer.
  if (semihost_init(&semihost, o.semihosting_files.c_str()) != 0) {
    close(listener);
    corvek_release(sl);
    return 1;
  }
  if (o.semihosting) server.semihost = &semihost;
  rtt_port rtt;
  if (o.rtt_port >= 0) {
    // On failure rtt_port_open leaves no listener of its own behind, so only what was acquired
    // earlier is released here.
    if (rtt_port_open(&rtt, static_cast<uint16_t>(o.rtt_port), &server) != 0) {
      semihost_release(&semihost);
      close(listener);
      corvek_release(sl);
      return 1;
    }
    rtt_init(&rtt.rtt, o.rtt_address, sl->sram_base, sl->sram_size);
    // The two belong together: service_ctx is what rtt_port_service casts back to rtt_port.
    server.service = rtt_port_service;
    server.service_ctx = &rtt;
  }

  ILOG("listening on %s:%u\n", o.address.c_str(), port);
  if (o.address.rfind("127.", 0) != 0) {
    WLOG("%s is reachable from other machines: whoever connects controls the target\n",
         o.address.c_str());
  }
  gdb_serve_limits limits;
  // 0 stays 0, which gdb_serve_client reads as no limit.
  limits.idle_ms = o.idle_timeout_s * 1000;
  const int status = serve(listener, &server, limits);
  // Does nothing when RTT was not asked for, as both descriptors are still -1. The adapter is
  // released last, after everything that was set up on top of it.
  rtt_port_close(&rtt);
  semihost_release(&semihost);
  close(listener);
  corvek_release(sl);
  return status;
}
