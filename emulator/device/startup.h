// SPDX-License-Identifier: MIT
// What keeps the emulator from dying half-way in a poor environment: a check that there are
// descriptors enough for a session, and a GLib log writer that turns umockdev's fatal errors
// (which would raise SIGTRAP) into one line, the removal of the testbed folder and exit 125.
#pragma once

#include <string>

// Descriptors a session needs free below the open-file limit: the testbed's socket, FIFO and
// node, GLib's event descriptors, one socket per client, and one per folder level while the
// testbed folder is removed.
inline constexpr int EMU_FDS_NEEDED = 16;
// And for each adapter beyond the first: its socket, FIFO, node and a client's socket.
inline constexpr int EMU_FDS_PER_ADAPTER = 4;

// Exit status of the emulator itself when it cannot go on.
inline constexpr int EMU_EXIT_FAILED = 125;

// True when the descriptors for a session of `adapters` adapters are free; otherwise false
// with the reason in *why.
[[nodiscard]] bool emu_fds_available(int adapters, std::string *why);

// Installs the log writer (once per process). Fatal GLib messages then end the process with
// EMU_EXIT_FAILED after removing the folder last given to emu_guard_testbed().
void emu_guard_glib_errors();

// The testbed folder to remove on a fatal error; "" when there is none.
void emu_guard_testbed(const std::string &root);

// The folder to make the testbed in when the user has not set TMPDIR: a memory file system
// that this user may write to ($XDG_RUNTIME_DIR, else /dev/shm), or "" when there is none and
// GLib's default applies. The testbed's forty-odd files and folders cost several milliseconds
// to make and to remove on a disk file system, and a few hundred microseconds in memory.
[[nodiscard]] std::string emu_testbed_parent();

// For a program, first thing in main while it has one thread (setenv is not safe beside
// threads that read the environment): when TMPDIR is not set and emu_testbed_parent names a
// folder, TMPDIR is set to it for this process, and commands are started without it.
void emu_prefer_memory_testbed();
// For a program, first thing in main while it has one thread: UMOCKDEV_DIR put into the
// environment (empty) unless it is there, so that the testbed's own setting of it later
// replaces a value in place instead of adding a variable (see startup.cpp).
void emu_reserve_testbed_variable();
// Whether emu_prefer_memory_testbed set TMPDIR, which commands must not see.
[[nodiscard]] bool emu_tmpdir_is_ours();

// Removes a folder and everything in it; true when it is gone.
bool emu_remove_tree(const std::string &root);
