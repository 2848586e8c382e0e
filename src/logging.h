// SPDX-License-Identifier: MIT
// Leveled, time-stamped logger writing to the standard error stream.
#pragma once

#include <cstdint>

inline constexpr int32_t LOG_ERROR = 20;
inline constexpr int32_t LOG_WARN = 30;
inline constexpr int32_t LOG_INFO = 50;
inline constexpr int32_t LOG_DEBUG = 90;

// Sets the process-wide maximum level (90 at program start). Always returns 0.
int32_t log_init(int32_t level);

// True when a message at this level passes the maximum level; lets a caller skip building
// the text of a line that would be dropped.
[[nodiscard]] bool log_enabled(int32_t level);

// Writes "<local time stamp> <level> <tag>: <message>" to stderr when level is at most the
// maximum level, as one write to the stream. Returns 1 when the line was written, 0 when the
// level filtered it out.
int32_t log_message(int32_t level, const char *file, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// libusb-1.0 log level for a logger level: 20->1, 30->2, 50->3, 90->4, anything else 2.
int32_t log_to_usb_level(int32_t level);

// The tag a source file's log lines carry. Every file that logs names its tag once, at
// namespace scope, before its first log call:
//   CORVEK_LOG_TAG("flashing.cpp");
// The tags began as the files' base names. They are names of their own now and stay as they
// are when a file is renamed or split, since the fixed access-test log and users' scripts
// read them.
#define CORVEK_LOG_TAG(tag) [[maybe_unused]] static constexpr const char *corvek_log_tag = (tag)

// Logs with the calling file's tag.
#define CORVEK_LOG(level, ...) log_message((level), corvek_log_tag, __VA_ARGS__)
#define DLOG(...) CORVEK_LOG(LOG_DEBUG, __VA_ARGS__)
#define ILOG(...) CORVEK_LOG(LOG_INFO, __VA_ARGS__)
#define WLOG(...) CORVEK_LOG(LOG_WARN, __VA_ARGS__)
#define ELOG(...) CORVEK_LOG(LOG_ERROR, __VA_ARGS__)
