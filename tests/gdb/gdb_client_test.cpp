// SPDX-License-Identifier: MIT
// gdb-multiarch in batch mode against corvek-gdbserver under corvek-emulate, on the counter
// firmware: load into flash, breakpoints in flash and RAM, stepping, registers, memory, an
// interrupted loop, the monitor's reset, and a second client after a detach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "server_process.h"

namespace {

constexpr const char *GDB_TIMEOUT_S = "60";
const std::string SET_PAGINATION = "set pagination off";
const std::string SET_CONFIRM = "set confirm off";

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A flash image for the emulator, removed at the end.
struct temp_image {
  std::string path;
  temp_image() {
    char name[] = "/tmp/corvek-gdb-flash-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    unlink(name);  // a missing image starts erased
  }
  ~temp_image() { unlink(path.c_str()); }
};

// One batch session on the firmware's symbols. GDB writes what the commands show to stdout,
// its notes and the monitor's output to stderr.
child_result run_gdb(int port, const std::vector<std::string> &commands,
                     const char *elf = FIRMWARE_ELF) {
  std::vector<std::string> args{GDB_TIMEOUT_S, GDB_MULTIARCH, "-batch", "-nx"};
  const std::string file = std::string("file ") + elf;
  const std::string remote = "target remote 127.0.0.1:" + std::to_string(port);
  for (const std::string *c : {&SET_PAGINATION, &SET_CONFIRM, &file, &remote}) {
    args.push_back("-ex");
    args.push_back(*c);
  }
  for (const std::string &c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  return run_program("/usr/bin/timeout", args);
}

// Expects each piece in the text, in this order.
void expect_in_order(const std::string &text, const std::vector<std::string> &pieces) {
  size_t at = 0;
  for (const std::string &piece : pieces) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos)
        << "missing after offset " << at << ": " << piece << "\n--- output ---\n"
        << text;
    at = found + piece.size();
  }
}

// The number that GDB printed for a value history entry ("$3 = 4"), or -1.
long printed(const std::string &out, const std::string &entry) {
  const size_t at = out.find(entry + " = ");
  return at == std::string::npos ? -1 : strtol(out.c_str() + at + entry.size() + 3, nullptr, 10);
}

// Ctrl-C while GDB waits in the `continue` that follows.
const std::string CTRL_C_SOON = std::string("source ") + CTRL_C_SCRIPT;

// An emulated chip whose flash holds the firmware from the start.
struct loaded_chip {
  temp_image image;
  std::unique_ptr<server_process> server;
  explicit loaded_chip(const std::vector<std::string> &server_args = {},
                       const char *bin = FIRMWARE_BIN) {
    write_file(image.path, read_file(bin));
    server = std::make_unique<server_process>(
        std::vector<std::string>{"--flash-timing", "instant", "--flash-image", image.path},
        server_args);
  }
};

TEST(gdb_client, BreakStepAndInspect) {
  loaded_chip chip;
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  // GDB keeps the registers it read before the reset; without the flush it would take the
  // stale PC for the one it resumes from.
  const std::vector<std::string> commands = {
      "monitor help",
      "monitor frobnicate",
      "monitor reset halt",
      "maintenance flush register-cache",
      "break tick",
      "continue",
      "print result",
      "print squares[7]",
      "finish",
      "step",
      "next",
      "info registers",
      "x/2xw 0x08000000",
      "delete 1",
      "break twice",
      "continue",
      "print doubled",
      "print counter",
      "detach",
  };
  const child_result r = run_gdb(chip.server->port(), commands);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out, {
                             "Breakpoint 1 at 0x",
                             "Breakpoint 1, tick (n=n@entry=1)",
                             "$1 = 140",
                             "$2 = 49",
                             "reset_handler () at",  // finish: back in the loop
                             "counter.c:40",
                             "twice (n=n@entry=1)",  // step: into the RAM function
                             "reset_handler () at",  // next: out of it, round the loop
                             "counter.c:38",
                             "sp             0x20004ff8",
                             "xpsr",
                             "msp",
                             "psp",
                             "<vectors>:\t0x20005000\t0x08000031",
                             "Breakpoint 2 at 0x20000000",
                             "Breakpoint 2, twice (n=n@entry=2)",
                             "[Inferior 1 (Remote target) detached]",
                         });
  // At twice(n), the loop's turn: counter holds n, doubled what twice(n - 1) left.
  EXPECT_EQ(printed(r.out, "$3"), 2 * (printed(r.out, "$4") - 1)) << r.out;
  EXPECT_NE(r.err.find("Target reset, core halted at the reset vector"), std::string::npos)
      << r.err;  // the monitor's output
  expect_in_order(r.err, {"Monitor commands:", "reset halt", "help",
                          "Unknown monitor command 'frobnicate'", "Monitor commands:"});
  EXPECT_EQ(r.err.find("Protocol error"), std::string::npos) << r.err;
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

TEST(gdb_client, InterruptResetAndSecondClient) {
  loaded_chip chip;
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  const std::vector<std::string> first_commands = {
      CTRL_C_SOON,
      "continue",
      "print counter > 1000",
      "monitor reset halt",
      "maintenance flush register-cache",
      "print $pc == reset_handler",
      "print/x $sp",
      "detach",
  };
  const child_result first = run_gdb(chip.server->port(), first_commands);
  EXPECT_EQ(first.exit_status, 0) << first.out << first.err;
  expect_in_order(first.out, {
                                 "Program received signal SIGINT",
                                 "$1 = 1",
                                 "$2 = 1",
                                 "$3 = 0x20005000",
                                 "[Inferior 1 (Remote target) detached]",
                             });
  // The detach let the core run; the second client finds it counting on.
  const child_result second =
      run_gdb(chip.server->port(), {"print result", "print counter > 1000", "detach"});
  EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
  expect_in_order(second.out, {"$1 = 140", "$2 = 1", "[Inferior 1 (Remote target) detached]"});
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// Connected under reset, the core waits on its reset vector: none of the firmware ran.
TEST(gdb_client, ConnectUnderReset) {
  loaded_chip chip({"--connect-under-reset"});
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  const child_result r =
      run_gdb(chip.server->port(), {"info symbol $pc", "print/x $sp", "print result", "detach"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out, {"reset_handler in section .text", "$1 = 0x20005000",
                          "[Inferior 1 (Remote target) detached]"});
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// Hardware watchpoints on the core's data watchpoint unit: a write, a read and an access,
// each stopping with the values; GDB's own single-stepping watchpoints still work.
TEST(gdb_client, Watchpoints) {
  loaded_chip chip({}, WATCH_BIN);
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  const std::vector<std::string> commands = {
      "watch counter",
      "continue",
      "continue",
      "delete",
      "set var source = 7",
      "rwatch source",
      "continue",
      "delete",
      "awatch total",
      "continue",
      "continue",
      "delete",
      "set can-use-hw-watchpoints 0",
      "watch counter",
      "continue",
      "detach",
  };
  const child_result r = run_gdb(chip.server->port(), commands, WATCH_ELF);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out, {
                             "Hardware watchpoint 1: counter",
                             "Old value = ",
                             "New value = ",
                             "Old value = ",
                             "New value = ",
                             "Hardware read watchpoint 2: source",
                             "Value = 7",
                             "Hardware access (read/write) watchpoint 3: total",
                             "Value = ",
                             "Old value = ",
                             "New value = ",
                             "Watchpoint 4: counter",
                             "Old value = ",
                             "New value = ",
                             "[Inferior 1 (Remote target) detached]",
                         });
  const long before = printed(r.out, "Old value");
  EXPECT_EQ(printed(r.out, "New value"), before + 1) << r.out;
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// A breakpoint in the SysTick handler of firmware that counts ticks: the backtrace goes
// through the exception frame into the waiting thread, and the special registers show.
TEST(gdb_client, BreakInSysTickHandlerAndBacktrace) {
  loaded_chip chip({}, SYSTICK_BIN);
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  const std::vector<std::string> commands = {
      "break SysTick_Handler",
      "continue",
      "bt",
      "print ticks",
      "print/x $xpsr & 0x1ff",
      "print/x $lr",
      "continue",
      "print ticks",
      "print $primask",
      "print $control",
      "set var $primask = 1",
      "print $primask",
      "detach",
  };
  const child_result r = run_gdb(chip.server->port(), commands, SYSTICK_ELF);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out, {
                             "Breakpoint 1 at 0x",
                             "Breakpoint 1, SysTick_Handler",
                             "#0  SysTick_Handler",
                             "<signal handler called>",
                             "wait_for_ticks",
                             "reset_handler",
                             "$2 = 0xf",
                             "$3 = 0xfffffff9",
                             "Breakpoint 1, SysTick_Handler",
                             "$5 = 0",
                             "$6 = 0",
                             "$7 = 1",
                             "[Inferior 1 (Remote target) detached]",
                         });
  EXPECT_EQ(printed(r.out, "$4"), printed(r.out, "$1") + 1) << r.out;
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// Semihosting: without a client the output goes to the server's standard output; with one,
// to GDB's console, and the exit code is reported.
TEST(gdb_client, SemihostingOutputAndExit) {
  loaded_chip chip({}, SEMIHOST_BIN);
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  for (int i = 0; i < 100 && chip.server->log().find("exited with code 3") == std::string::npos;
       ++i) {
    usleep(50 * 1000);
  }
  expect_in_order(chip.server->log(),
                  {"hello from the target\n", "second line\n", "!\n", "exited with code 3"});
  const child_result r =
      run_gdb(chip.server->port(),
              {"monitor reset halt", "maintenance flush register-cache", "continue"}, SEMIHOST_ELF);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out + r.err, {"hello from the target", "second line", "!"});
  EXPECT_NE((r.out + r.err).find("[Inferior 1 (Remote target) exited with code 03]"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// Firmware linked with Debian's newlib and its semihosting system calls, as users build it:
// printf and fprintf(stderr) reach GDB's console, stdin reads end of file (the server has no
// input), and exit() reports the code.
TEST(gdb_client, NewlibStdioOverSemihosting) {
#ifndef NEWLIB_BIN
  GTEST_SKIP() << "newlib for arm-none-eabi is not installed";
#else
  loaded_chip chip({}, NEWLIB_BIN);
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  const child_result r =
      run_gdb(chip.server->port(),
              {"monitor reset halt", "maintenance flush register-cache", "continue"}, NEWLIB_ELF);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  expect_in_order(r.out + r.err, {"hello from newlib, 2 + 3 = 5", "a line on standard error",
                                  "read: (end of input)"});
  EXPECT_NE((r.out + r.err).find("[Inferior 1 (Remote target) exited with code 05]"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
#endif
}

// RTT: the firmware's up-buffer reaches the port while the core runs, and what the port
// sends comes back through the down-buffer; with a GDB client too, while it lets the core run.
TEST(gdb_client, RttWhileRunning) {
  loaded_chip chip({"--rtt-port", "0"}, RTT_BIN);
  ASSERT_TRUE(chip.server->ok()) << chip.server->log();
  int rtt_port = 0;
  for (int i = 0; i < 100 && rtt_port == 0; ++i) {
    const std::string log = chip.server->log();
    const size_t at = log.find("RTT on 127.0.0.1:");
    if (at != std::string::npos) rtt_port = atoi(log.c_str() + at + 17);
    if (rtt_port == 0) usleep(20 * 1000);
  }
  ASSERT_GT(rtt_port, 0) << chip.server->log();
  const int fd = connect_local(rtt_port);
  ASSERT_GE(fd, 0);
  const std::string first = read_until(fd, "tick 3\n", 5000);
  EXPECT_NE(first.find("tick 1\ntick 2\ntick 3\n"), std::string::npos) << first;
  ASSERT_TRUE(send_text(fd, "hi"));
  const std::string echoed = read_until(fd, "echo: i\n", 5000);
  expect_in_order(echoed, {"echo: h\n", "echo: i\n"});
  // A GDB session that lets the core run a while: the lines go on meanwhile.
  const child_result r = run_gdb(chip.server->port(), {CTRL_C_SOON, "continue", "detach"}, RTT_ELF);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  ASSERT_TRUE(send_text(fd, "z"));
  const std::string later = read_until(fd, "echo: z\n", 5000);
  EXPECT_NE(later.find("echo: z\n"), std::string::npos) << later;
  close(fd);
  EXPECT_EQ(chip.server->stop(), 0) << chip.server->log();
}

// GDB's load programs the flash (pages on one chip, sectors on the other, half pages of a
// flash that erases to 0x00 on the third, double words and flash words on the newer
// families); the loaded firmware then runs from its reset vector.
TEST(gdb_client, LoadProgramsTheFlash) {
  const std::vector<std::string> chips[] = {
      {},
      {"--chip", "413", "--core", "m4"},
      {"--chip", "429", "--core", "m3", "--flash-kib", "128"},  // L1: the firmware's 20 KiB SRAM
      // Double words on the L4, G0, G4 and WB parts, flash words on the two kinds of H7.
      {"--chip", "415", "--core", "m4", "--flash-kib", "1024"},
      {"--chip", "467", "--core", "m0+", "--flash-kib", "512"},
      {"--chip", "468", "--core", "m4"},
      {"--chip", "495", "--core", "m4", "--flash-kib", "1024"},
      {"--chip", "450", "--core", "m7", "--flash-kib", "2048"},
      {"--chip", "480", "--core", "m7", "--flash-kib", "2048"},
  };
  for (const std::vector<std::string> &chip : chips) {
    const char erased = chip.size() > 1 && chip[1] == "429" ? '\0' : '\xff';
    SCOPED_TRACE(chip.empty() ? "default chip" : chip[1]);
    temp_image image;
    std::vector<std::string> emu_args = {"--flash-timing", "instant", "--flash-image", image.path};
    emu_args.insert(emu_args.end(), chip.begin(), chip.end());
    server_process server(emu_args, {});
    ASSERT_TRUE(server.ok()) << server.log();
    const std::vector<std::string> commands = {
        "load",
        "monitor reset halt",
        "maintenance flush register-cache",
        "info symbol $pc",
        "break tick",
        "continue",
        "print result",
        "detach",
    };
    const child_result r = run_gdb(server.port(), commands);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    expect_in_order(r.out, {
                               "Start address 0x08000030, load size 176",
                               "Transfer rate",
                               "reset_handler in section .text",
                               "Breakpoint 1, tick (n=n@entry=1)",
                               "$1 = 140",
                               "[Inferior 1 (Remote target) detached]",
                           });
    EXPECT_EQ(server.stop(), 0) << server.log();
    const std::string firmware = read_file(FIRMWARE_BIN);
    const std::string flash = read_file(image.path);
    ASSERT_GE(flash.size(), firmware.size());
    EXPECT_EQ(flash.substr(0, firmware.size()), firmware);
    EXPECT_EQ(flash.find_first_not_of(erased, firmware.size()), std::string::npos);
  }
}

// GDB writes a section that runs from SRAM before it programs the flash; programming on a
// page flash (through a loader in SRAM) leaves that section as GDB wrote it.
TEST(gdb_client, LoadKeepsTheSectionsInSram) {
  temp_image image;
  server_process server({"--flash-timing", "instant", "--flash-image", image.path}, {});
  ASSERT_TRUE(server.ok()) << server.log();
  const child_result r = run_gdb(server.port(), {std::string("file ") + RAM_SECTION_ELF, "load",
                                                 "compare-sections", "x/2wx 0x20000000", "detach"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("MIS-MATCHED"), std::string::npos) << r.out;
  expect_in_order(r.out, {"Section .text, range 0x8000000 -- ",
                          "Section .ramcode, range 0x20000000 -- 0x20000008: matched",
                          "0x20000000:\t0xdeadbeef\t0x12345678"});
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
