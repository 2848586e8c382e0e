// SPDX-License-Identifier: MIT
// The built-in command lines of flash-opts-check and the records they must give.
#include "check.h"

namespace {

// The base of the other expected records: all fields are zero or null except the log level, so a
// field that a case does not set must leave the parser at zero if it is compared.
constexpr flash_options reset_record() {
  flash_options o{};
  o.log_level = FLASH_LOG_LEVEL_DEFAULT;
  return o;
}

constexpr flash_options erase_record(const char *serial = "") {
  flash_options o = reset_record();
  o.command = CMD_ERASE;
  // Stops after FLASH_SERIAL_MAX characters. The rest of the array stays zero, which matters
  // because records_match compares the whole array, not just the text.
  for (size_t i = 0; serial[i] != '\0' && i < FLASH_SERIAL_MAX; ++i) o.serial[i] = serial[i];
  return o;
}

// "--debug --reset" followed by a command on test.bin.
constexpr flash_options debug_reset(flash_command cmd, uint32_t size = 0, int32_t freq = 0) {
  flash_options o = reset_record();
  o.command = cmd;
  o.filename = "test.bin";
  o.addr = 0x80000000;
  o.size = size;
  o.reset = 1;
  o.log_level = FLASH_LOG_LEVEL_DEBUG;
  // Counted in thousands: "5k" must give 5, while a size of "1k" must give 1024.
  o.freq = freq;
  return o;
}

// addr and size stay 0, since a HEX write names no address; the same command line with 0x80000000
// added must be refused.
constexpr flash_options debug_reset_ihex() {
  flash_options o = reset_record();
  o.command = CMD_WRITE;
  o.filename = "test.hex";
  o.reset = 1;
  o.log_level = FLASH_LOG_LEVEL_DEBUG;
  o.format = FORMAT_IHEX;
  return o;
}

// Stands in the cases that expect -1, where check_case compares only the result, so its contents
// do not matter.
constexpr flash_options REFUSED{};
constexpr const char *SERIAL = "ABCEFF544851717867216044";

constexpr auto CASES = std::to_array<parser_case>({
    {"", -1, REFUSED},
    {"--debug --reset read test.bin 0x80000000 0x1000", 0, debug_reset(CMD_READ, 0x1000)},
    {"--debug --reset write test.bin 0x80000000", 0, debug_reset(CMD_WRITE)},
    {"--debug --freq 5k --reset write test.bin 0x80000000", 0, debug_reset(CMD_WRITE, 0, 5)},
    {"--debug --freq 15k --reset write test.bin 0x80000000", 0, debug_reset(CMD_WRITE, 0, 15)},
    {"--debug --freq=5k --reset write test.bin 0x80000000", 0, debug_reset(CMD_WRITE, 0, 5)},
    {"--debug --reset read test.bin 0x80000000 1000", 0, debug_reset(CMD_READ, 1000)},
    {"--debug --reset read test.bin 0x80000000 1k", 0, debug_reset(CMD_READ, 1024)},
    {"--debug --reset read test.bin 0x80000000 1M", 0, debug_reset(CMD_READ, 1048576)},
    {"--debug --reset write test.bin 0x80000000", 0, debug_reset(CMD_WRITE)},
    {"erase", 0, erase_record()},
    {"--debug --reset --format=ihex write test.hex", 0, debug_reset_ihex()},
    {"--debug --reset --format=binary write test.hex", -1, REFUSED},
    {"--debug --reset --format=ihex write test.hex 0x80000000", -1, REFUSED},
    {"--debug --reset write test.hex sometext", -1, REFUSED},
    {"--serial ABCEFF544851717867216044 erase sometext", -1, REFUSED},
    {"--serial ABCEFF544851717867216044 erase", 0, erase_record(SERIAL)},
    {"--serial=ABCEFF544851717867216044 erase", 0, erase_record(SERIAL)},
});

}  // namespace

// The span only points into CASES, which lives as long as the program. The extern declaration in
// check.h gives this const object external linkage.
const std::span<const parser_case> parser_cases = CASES;
