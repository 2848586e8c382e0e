// SPDX-License-Identifier: MIT
// The flash tool's command line: a run of options, one command word ("write", "read", "erase",
// "reset") and that command's arguments, parsed into one flash_options record.
#pragma once

#include <cstddef>
#include <cstdint>

enum flash_command : int32_t {
  CMD_NONE = 0,
  CMD_WRITE = 1,
  CMD_READ = 2,
  CMD_ERASE = 3,
  CMD_RESET = 4,
};

enum flash_area : int32_t {
  AREA_MAIN = 0,
  AREA_SYSTEM = 1,
  AREA_OTP = 2,
  AREA_OPTION = 3,           // the option bytes
  AREA_OPTION_BOOT_ADD = 4,  // the option bytes' boot_add setting
  AREA_OPTCR = 5,            // option control register
  AREA_OPTCR1 = 6,           // option control register 1
};

enum flash_format : int32_t {
  FORMAT_BINARY = 0,  // a raw image
  FORMAT_IHEX = 1,    // Intel HEX
};

enum connect_mode : int32_t {
  CONNECT_HOT_PLUG = 0,
  CONNECT_UNDER_RESET = 2,
};

// Room for the serial-number text: at most FLASH_SERIAL_MAX characters and a zero byte.
inline constexpr size_t FLASH_SERIAL_SIZE = 25;
inline constexpr size_t FLASH_SERIAL_MAX = FLASH_SERIAL_SIZE - 1;

inline constexpr int32_t FLASH_LOG_LEVEL_DEFAULT = 50;
inline constexpr int32_t FLASH_LOG_LEVEL_DEBUG = 100;

struct flash_options {
  flash_command command;
  char serial[FLASH_SERIAL_SIZE];  // every byte after the text is zero
  const char *filename;            // points at one of the parsed words; not owned
  uint32_t addr;
  uint32_t size;
  int32_t reset;
  int32_t log_level;
  flash_format format;
  flash_area area;
  uint32_t val;
  uint32_t flash_size;
  int32_t opt;
  int32_t freq;  // kHz
  connect_mode connect;
};

// Parses the words that follow the program name into *opts (reset first). Returns 0 when the
// record is complete, -1 when the command line is refused (the record must then not be used).
// "--version" among the options prints the version on stdout and ends the process with 0.
// The words are never changed and must outlive every use of opts->filename.
[[nodiscard]] int32_t parse_flash_options(flash_options *opts, int argc, const char *const *argv);
