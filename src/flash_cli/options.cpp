// SPDX-License-Identifier: MIT
// The flash tool's command-line parser.
#include "options.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "numbers.h"

namespace {

// Write "*** Error: ..." to stderr and return -1.
int32_t report_invalid_value(const char *what);
int32_t report_expected_args(const char *usage);

constexpr const char *VERSION = "1.7.0";

// ---- option phase ----

enum value_form {
  VALUE_NONE,    // a flag: the word alone
  VALUE_ANY,     // "--name VALUE" or "--name=VALUE"
  VALUE_EQUALS,  // only "--name=VALUE"
};

using option_fn = int32_t (*)(flash_options *opts, const char *value);

struct option_row {
  std::string_view name;
  value_form form;
  option_fn apply;
};

int32_t opt_version(flash_options *, const char *) {
  std::printf("v%s\n", VERSION);
  std::fflush(stdout);
  std::exit(0);
}

int32_t opt_debug(flash_options *opts, const char *) {
  opts->log_level = FLASH_LOG_LEVEL_DEBUG;
  return 0;
}

int32_t opt_opt(flash_options *opts, const char *) {
  opts->opt = 1;
  return 0;
}

int32_t opt_reset(flash_options *opts, const char *) {
  opts->reset = 1;
  return 0;
}

// A serial longer than the field is refused rather than cut short.
int32_t opt_serial(flash_options *opts, const char *value) {
  const size_t len = std::strlen(value);
  if (len > FLASH_SERIAL_MAX) return -1;
  std::memset(opts->serial, 0, sizeof opts->serial);
  std::memcpy(opts->serial, value, len);
  return 0;
}

struct area_name {
  std::string_view name;
  flash_area area;
};

constexpr std::array<area_name, 7> AREA_NAMES{{
    {"main", AREA_MAIN},
    {"system", AREA_SYSTEM},
    {"otp", AREA_OTP},
    {"option", AREA_OPTION},
    {"option_boot_add", AREA_OPTION_BOOT_ADD},
    {"optcr", AREA_OPTCR},
    {"optcr1", AREA_OPTCR1},
}};

int32_t opt_area(flash_options *opts, const char *value) {
  for (const area_name &a : AREA_NAMES) {
    if (a.name == value) {
      opts->area = a.area;
      return 0;
    }
  }
  return -1;
}

int32_t opt_freq(flash_options *opts, const char *value) {
  opts->freq = parse_freq(value);
  return opts->freq < 0 ? -1 : 0;
}

int32_t opt_format(flash_options *opts, const char *value) {
  const std::string_view v(value);
  if (v == "binary") {
    opts->format = FORMAT_BINARY;
  } else if (v == "ihex") {
    opts->format = FORMAT_IHEX;
  } else {
    return report_invalid_value("format");
  }
  return 0;
}

int32_t opt_flash(flash_options *opts, const char *value) {
  if (parse_uint32(value, &opts->flash_size) != 0) return report_invalid_value("--flash");
  return 0;
}

int32_t opt_connect_under_reset(flash_options *opts, const char *) {
  opts->connect = CONNECT_UNDER_RESET;
  return 0;
}

int32_t opt_hot_plug(flash_options *opts, const char *) {
  opts->connect = CONNECT_HOT_PLUG;
  return 0;
}

// Tested in this order; the first row that matches a word applies.
constexpr std::array<option_row, 11> OPTION_ROWS{{
    {"--version", VALUE_NONE, opt_version},
    {"--debug", VALUE_NONE, opt_debug},
    {"--opt", VALUE_NONE, opt_opt},
    {"--reset", VALUE_NONE, opt_reset},
    {"--serial", VALUE_ANY, opt_serial},
    {"--area", VALUE_ANY, opt_area},
    {"--freq", VALUE_ANY, opt_freq},
    {"--format", VALUE_ANY, opt_format},
    {"--flash", VALUE_EQUALS, opt_flash},
    {"--connect-under-reset", VALUE_NONE, opt_connect_under_reset},
    {"--hot-plug", VALUE_NONE, opt_hot_plug},
}};

// The value of "--name=VALUE", or null when the word is not of that form.
const char *equals_value(std::string_view word, std::string_view name) {
  if (word.size() <= name.size() || !word.starts_with(name) || word[name.size()] != '=') {
    return nullptr;
  }
  return word.data() + name.size() + 1;
}

enum match : int32_t {
  MATCH_NONE = 0,  // the word is no option
  MATCH_WORD = 1,  // the option took the word alone
  MATCH_PAIR = 2,  // the option also took the next word as its value
  MATCH_REFUSED = -1,
};

match apply_row(const option_row &row, flash_options *opts, int argc, const char *const *argv,
                int i) {
  const std::string_view word(argv[i]);
  if (row.form != VALUE_EQUALS && word == row.name) {
    if (row.form == VALUE_NONE) return row.apply(opts, nullptr) == 0 ? MATCH_WORD : MATCH_REFUSED;
    if (i + 1 >= argc) return MATCH_REFUSED;  // the value is missing
    return row.apply(opts, argv[i + 1]) == 0 ? MATCH_PAIR : MATCH_REFUSED;
  }
  if (row.form == VALUE_NONE) return MATCH_NONE;
  const char *value = equals_value(word, row.name);
  if (value == nullptr) return MATCH_NONE;
  return row.apply(opts, value) == 0 ? MATCH_WORD : MATCH_REFUSED;
}

// Applies the options from the first word on; returns the index of the first word that is no
// option (argc when the words run out), or -1 when an option is refused.
int parse_option_words(flash_options *opts, int argc, const char *const *argv) {
  int i = 0;
  while (i < argc) {
    match m = MATCH_NONE;
    for (const option_row &row : OPTION_ROWS) {
      m = apply_row(row, opts, argc, argv, i);
      if (m != MATCH_NONE) break;
    }
    if (m == MATCH_REFUSED) return -1;
    if (m == MATCH_NONE) return i;
    i += m;
  }
  return i;
}

// ---- command phase ----

flash_command command_of(std::string_view word) {
  if (word == "erase") return CMD_ERASE;
  if (word == "read") return CMD_READ;
  if (word == "write") return CMD_WRITE;
  if (word == "reset") return CMD_RESET;
  return CMD_NONE;
}

// Takes the command words from argv[i] on; returns the index of the first argument, or -1 for
// a second command word.
int parse_command_words(flash_options *opts, int argc, const char *const *argv, int i) {
  for (; i < argc; ++i) {
    const flash_command cmd = command_of(argv[i]);
    if (cmd == CMD_NONE) break;
    if (opts->command != CMD_NONE) return -1;
    opts->command = cmd;
  }
  return i;
}

// ---- argument phase ----

// One argument of a command: the path (field null) or a number stored in `field`.
struct arg_slot {
  uint32_t flash_options::*field;
  const char *name;  // reported when the number is refused
};

constexpr arg_slot ARG_PATH{nullptr, nullptr};
constexpr arg_slot ARG_ADDR{&flash_options::addr, "addr"};
constexpr arg_slot ARG_SIZE{&flash_options::size, "size"};
constexpr arg_slot ARG_VAL{&flash_options::val, "val"};

// A command that takes exactly `count` arguments.
struct arg_layout {
  int count;
  const char *usage;
  std::array<arg_slot, 3> slots;
};

constexpr arg_layout READ_MAIN{3, "read <path> <addr> <size>", {ARG_PATH, ARG_ADDR, ARG_SIZE}};
constexpr arg_layout READ_BOOT_ADD{0, "option bytes boot_add read", {}};
constexpr arg_layout READ_OPTCR{0, "option control register read", {}};
constexpr arg_layout READ_OPTCR1{0, "option control register 1 read", {}};
constexpr arg_layout WRITE_OPTION{1, "option byte write <value>", {ARG_VAL}};
constexpr arg_layout WRITE_BOOT_ADD{1, "option bytes boot_add write <value>", {ARG_VAL}};
constexpr arg_layout WRITE_OPTCR{1, "option control register write <value>", {ARG_VAL}};
constexpr arg_layout WRITE_OPTCR1{1, "option control register 1 write <value>", {ARG_VAL}};
constexpr arg_layout WRITE_BINARY{2, "write <path> <addr>", {ARG_PATH, ARG_ADDR}};
constexpr arg_layout WRITE_IHEX{1, "write <path>", {ARG_PATH}};

int32_t store_arg(flash_options *opts, const arg_slot &slot, const char *arg) {
  if (slot.field == nullptr) {
    opts->filename = arg;
    return 0;
  }
  if (parse_uint32(arg, &(opts->*slot.field)) != 0) return report_invalid_value(slot.name);
  return 0;
}

int32_t parse_layout(flash_options *opts, const arg_layout &layout, int argc,
                     const char *const *args) {
  if (argc != layout.count) return report_expected_args(layout.usage);
  for (int i = 0; i < argc; ++i) {
    if (store_arg(opts, layout.slots[static_cast<size_t>(i)], args[i]) != 0) return -1;
  }
  return 0;
}

// Option bytes read: [path] [size].
int32_t parse_read_option(flash_options *opts, int argc, const char *const *args) {
  if (argc > 2) return report_expected_args("option bytes read: [path] [size]");
  if (argc >= 1) opts->filename = args[0];
  if (argc == 2 && parse_uint32(args[1], &opts->size) != 0) {
    return report_invalid_value("option bytes read: invalid size");
  }
  return 0;
}

int32_t parse_read_args(flash_options *opts, int argc, const char *const *args) {
  switch (opts->area) {
    case AREA_MAIN:
    case AREA_SYSTEM: return parse_layout(opts, READ_MAIN, argc, args);
    case AREA_OTP: return report_invalid_value("TODO: otp not implemented yet");
    case AREA_OPTION: return parse_read_option(opts, argc, args);
    case AREA_OPTION_BOOT_ADD: return parse_layout(opts, READ_BOOT_ADD, argc, args);
    case AREA_OPTCR: return parse_layout(opts, READ_OPTCR, argc, args);
    case AREA_OPTCR1: return parse_layout(opts, READ_OPTCR1, argc, args);
  }
  return -1;
}

int32_t parse_write_args(flash_options *opts, int argc, const char *const *args) {
  switch (opts->area) {
    case AREA_OPTION: return parse_layout(opts, WRITE_OPTION, argc, args);
    case AREA_OPTION_BOOT_ADD: return parse_layout(opts, WRITE_BOOT_ADD, argc, args);
    case AREA_OPTCR: return parse_layout(opts, WRITE_OPTCR, argc, args);
    case AREA_OPTCR1: return parse_layout(opts, WRITE_OPTCR1, argc, args);
    case AREA_MAIN:
    case AREA_SYSTEM:
    case AREA_OTP: break;
  }
  const arg_layout &layout = opts->format == FORMAT_IHEX ? WRITE_IHEX : WRITE_BINARY;
  return parse_layout(opts, layout, argc, args);
}

int32_t parse_arguments(flash_options *opts, int argc, const char *const *args) {
  switch (opts->command) {
    case CMD_NONE: return -1;
    case CMD_ERASE: return argc == 0 ? 0 : -1;
    case CMD_RESET: return 0;
    case CMD_READ: return parse_read_args(opts, argc, args);
    case CMD_WRITE: return parse_write_args(opts, argc, args);
  }
  return -1;
}

void reset_options(flash_options *opts) {
  *opts = flash_options{};
  opts->log_level = FLASH_LOG_LEVEL_DEFAULT;
}

int32_t report_invalid_value(const char *what) {
  std::fprintf(stderr, "*** Error: Invalid value for %s\n", what);
  return -1;
}

int32_t report_expected_args(const char *usage) {
  std::fprintf(stderr, "*** Error: Expected args for this command: %s\n", usage);
  return -1;
}

}  // namespace

int32_t parse_flash_options(flash_options *opts, int argc, const char *const *argv) {
  reset_options(opts);
  if (argc <= 0 || argv == nullptr) return -1;
  const int first_command = parse_option_words(opts, argc, argv);
  if (first_command < 0) return -1;
  const int first_arg = parse_command_words(opts, argc, argv, first_command);
  if (first_arg < 0) return -1;
  return parse_arguments(opts, argc - first_arg, argv + first_arg);
}
