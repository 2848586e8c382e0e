// SPDX-License-Identifier: MIT
// corvek-probe: lists the attached adapters and, with --target, what is behind one of them,
// without halting or resetting its core.
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "chipid.h"
#include "corvek.h"
#include "flash_family.h"
#include "logging.h"
#include "std_fds.h"
#include "version.h"

namespace {

// Lists debug adapters and, on request, attaches to the target of one and reports its chip, memory
// sizes and core state. main turns the command line into an options value and hands it to run,
// which lists, sorts and filters the adapters, then prints them or passes them to probe_target.
// There one adapter is opened, read into a target_info and released before the result is printed.
// Results go to stdout as a table or as one JSON document and errors go to stderr, so a script can
// read one without the other. What run returns becomes the exit status.
constexpr int EXIT_FOUND = 0;
constexpr int EXIT_NONE = 1;
constexpr int EXIT_USAGE = 2;

// Status bits of the Arm Debug Halting Control and Status Register. read_target tests them on a
// single read, so they describe the same moment.
constexpr uint32_t DHCSR_S_HALT = 1u << 17;
constexpr uint32_t DHCSR_S_SLEEP = 1u << 18;
constexpr uint32_t DHCSR_S_LOCKUP = 1u << 19;
constexpr uint32_t ARM_IMPLEMENTER = 0x41;

// An empty serial means that none was asked for; parse_options keeps that unambiguous by refusing
// an empty argument.
struct options {
  bool target = false;
  bool json = false;
  bool debug = false;
  std::string serial;
};

void print_usage(FILE *out) {
  fputs("Usage: corvek-probe [--target] [--serial SERIAL] [--json] [--debug]\n", out);
}

void print_help() {
  print_usage(stdout);
  fputs(
      "\n"
      "Lists every attached v1 adapter, one line each: its USB bus and port path, serial\n"
      "number, firmware version, mode, and whether another program holds it.\n"
      "\n"
      "  -t, --target          also describe the target of one adapter (the one --serial\n"
      "                        names, or the only one attached): debug-port id, chip,\n"
      "                        flash and SRAM size, core, and whether the core is halted,\n"
      "                        running or locked up; the core is neither halted nor reset\n"
      "  -s, --serial SERIAL   the adapter for --target (alone: list only that adapter)\n"
      "  -j, --json            one JSON document on stdout instead of the text\n"
      "  -d, --debug           log every adapter command\n"
      "  -h, --help            show this help and exit\n"
      "  -V, --version         show the version and exit\n"
      "\n"
      "Exit status: 0 at least one adapter found (and, with --target, its target read),\n"
      "1 none found or the target could not be read, 2 usage error.\n",
      stdout);
}

// The caller supplies the newline. The attribute lets the compiler check arguments against the
// format; it sits on a separate declaration because GCC does not accept it in this position on a
// definition.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("corvek-probe: ", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
}

// 0 parsed, 1 done (help, version), -1 usage error.
int parse_options(int argc, char **argv, options *o) {
  static const option LONG_OPTIONS[] = {
      {"target", no_argument, nullptr, 't'},
      {"serial", required_argument, nullptr, 's'},
      {"json", no_argument, nullptr, 'j'},
      {"debug", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Silences getopt's own messages, so that errors come out through say with the program's prefix.
  opterr = 0;
  for (;;) {
    // The leading ':' makes getopt_long return ':' for a missing argument instead of '?', which is
    // how the two messages below are told apart.
    const int c = getopt_long(argc, argv, ":ts:jdhV", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    switch (c) {
      case 't': o->target = true; break;
      case 's':
        // Without this check, --serial "" would look the same as no --serial at all, and the whole
        // list would be shown.
        if (*optarg == '\0') {
          say("--serial needs a serial number\n");
          return -1;
        }
        o->serial = optarg;
        break;
      case 'j': o->json = true; break;
      case 'd': o->debug = true; break;
      // Help and version end the parsing at once: words after them are not looked at, so a later
      // mistake goes unreported.
      case 'h': print_help(); return 1;
      case 'V': printf("corvek-probe %s\n", CORVEK_VERSION); return 1;
      case ':': say("option '%s' needs an argument\n", argv[optind - 1]); return -1;
      default: say("unknown option '%s'\n", argv[optind - 1]); return -1;
    }
  }
  if (optind < argc) {
    say("unexpected argument '%s'\n", argv[optind]);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// What is shown

const char *mode_name(const corvek_adapter_entry &a) {
  // The mode field counts only when the adapter answered; otherwise it is reported as unknown
  // whatever it holds.
  if (!a.answered) return "unknown";
  switch (a.mode) {
    case DEV_DFU_MODE: return "dfu";
    case DEV_MASS_MODE: return "mass";
    case DEV_DEBUG_MODE: return "debug";
    default: return "unknown";
  }
}

// The fixed words for the JSON output, which scripts may compare against. state_text has the
// wording for people, so that text can change without touching these keys.
const char *state_key(corvek_adapter_state state) {
  switch (state) {
    case CORVEK_ADAPTER_FREE: return "free";
    case CORVEK_ADAPTER_CLAIMED: return "claimed";
    case CORVEK_ADAPTER_ACCESS_DENIED: return "no-permission";
    case CORVEK_ADAPTER_STORAGE_DRIVER: return "usb-storage";
    default: return "not-answering";
  }
}

const char *state_text(corvek_adapter_state state) {
  switch (state) {
    case CORVEK_ADAPTER_FREE: return "free";
    case CORVEK_ADAPTER_CLAIMED: return "claimed by another program";
    case CORVEK_ADAPTER_ACCESS_DENIED: return "no permission (install the udev rule)";
    case CORVEK_ADAPTER_STORAGE_DRIVER: return "held by usb-storage (install the quirk)";
    default: return "not answering";
  }
}

// Joins the three version numbers: adapter 2, jtag 37 and swim 7 give "V2J37S7". An adapter that
// did not answer has no version to show and gets "-".
std::string firmware(const corvek_adapter_entry &a) {
  if (!a.answered) return "-";
  char text[48];
  snprintf(text, sizeof text, "V%uJ%uS%u", a.version.adapter_version, a.version.jtag_version,
           a.version.swim_version);
  return text;
}

std::string shown_serial(const corvek_adapter_entry &a) {
  return a.serial[0] != '\0' ? a.serial : "-";
}

// A JSON string: quotes, backslashes and control characters escaped; the device's text is
// outside input and may hold anything.
std::string json_string(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p != '\0'; ++p) {
    // The cast matters where char is signed: byte 0xE9 would otherwise be negative, and would be
    // widened to ffffffe9 when printed in hex.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An adapter without an answer keeps the same keys, with firmware as null, so a reader need not
// test whether the key is there. "claimed" is true for the claimed state alone; the other states
// that block use show up in "state".
std::string json_adapter(const corvek_adapter_entry &a) {
  char head[160];
  std::string out = "{\"backend\": " + json_string(a.backend) +
                    ", \"path\": " + json_string(a.path) + ", \"serial\": " + json_string(a.serial);
  if (a.answered) {
    snprintf(head, sizeof head, ", \"firmware\": {\"adapter\": %u, \"jtag\": %u, \"swim\": %u}",
             a.version.adapter_version, a.version.jtag_version, a.version.swim_version);
    out += head;
  } else {
    out += ", \"firmware\": null";
  }
  out += std::string(", \"mode\": ") + json_string(mode_name(a)) +
         ", \"state\": " + json_string(state_key(a.state)) +
         ", \"claimed\": " + (a.state == CORVEK_ADAPTER_CLAIMED ? "true" : "false") + "}";
  return out;
}

void print_table(const std::vector<corvek_adapter_entry> &list) {
  // Both widths start at the length of their heading and grow to the longest entry, so the columns
  // line up even when every value is short. The serial is measured as shown_serial prints it, with
  // "-" for an empty one.
  size_t path_width = 4;  // "PATH"
  size_t serial_width = 6;
  for (const corvek_adapter_entry &a : list) {
    path_width = std::max(path_width, strlen(a.path));
    serial_width = std::max(serial_width, shown_serial(a).size());
  }
  // The '*' width of printf takes an int, and passing a size_t there would be undefined.
  const int pw = static_cast<int>(path_width);
  const int sw = static_cast<int>(serial_width);
  printf("%-*s  %-*s  %-9s  %-7s  %s\n", pw, "PATH", sw, "SERIAL", "FIRMWARE", "MODE", "STATE");
  for (const corvek_adapter_entry &a : list) {
    printf("%-*s  %-*s  %-9s  %-7s  %s\n", pw, a.path, sw, shown_serial(a).c_str(),
           firmware(a).c_str(), mode_name(a), state_text(a.state));
  }
}

// ---------------------------------------------------------------------------------------------
// The target

struct target_info {
  uint32_t dp_id = 0;
  // cpuid_word and cpuid hold a reading only when this is true; the printers check it first.
  bool cpuid_read = false;
  uint32_t cpuid_word = 0;
  cortex_cpuid cpuid{};
  // True only when the parameters loaded and the chip id was found in the table. The names and
  // sizes below are printed only then, while chip_id is shown in the text output either way.
  bool chip_known = false;
  uint32_t chip_id = 0;
  const char *chip_name = "unknown";
  const char *family = "unknown";
  uint32_t flash_kib = 0;
  uint32_t sram_kib = 0;
  const char *state = "unknown";
};

// Part numbers are assigned by each implementer, so they are compared only after the implementer
// is known to be Arm.
const char *core_name(const cortex_cpuid &c) {
  if (c.implementer != ARM_IMPLEMENTER) return "unknown core";
  switch (c.part) {
    case CORTEX_M0_PART: return "Cortex-M0";
    case CORTEX_M0PLUS_PART: return "Cortex-M0+";
    case CORTEX_M3_PART: return "Cortex-M3";
    case CORTEX_M4_PART: return "Cortex-M4";
    case CORTEX_M7_PART: return "Cortex-M7";
    case CORTEX_M33_PART: return "Cortex-M33";
    default: return "unknown Arm core";
  }
}

// Reads what the target tells about itself; nothing here halts, resets or writes the core.
// Returns 0, or -1 when the debug port does not answer.
int32_t read_target(corvek *sl, target_info *t) {
  // This is the one read whose failure ends the function. The later ones just leave their defaults
  // in *t, so a partly readable target is still reported.
  if (corvek_core_id(sl) != 0) return -1;
  t->dp_id = sl->core_id;
  uint32_t word = 0;
  if (corvek_read_debug32(sl, CORTEX_M_CPUID, &word) == 0) {
    t->cpuid_read = true;
    t->cpuid_word = word;
    // Splits the CPUID word into its fields: 0x410FC241 gives implementer 0x41, variant 0, part
    // 0xC24 and revision 1, which prints as r0p1. Bits 16 to 19 are not kept.
    t->cpuid.implementer = static_cast<uint16_t>(word >> 24);
    t->cpuid.variant = static_cast<uint16_t>((word >> 20) & 0x0F);
    t->cpuid.part = static_cast<uint16_t>((word >> 4) & 0xFFF);
    t->cpuid.revision = static_cast<uint8_t>(word & 0x0F);
  }
  uint32_t dhcsr = 0;
  if (corvek_read_debug32(sl, CORTEX_M_DHCSR, &dhcsr) == 0) {
    // More than one of these bits can be set, so the order decides: lockup wins over halted, and
    // halted over sleeping. A failed read leaves the state "unknown".
    if ((dhcsr & DHCSR_S_LOCKUP) != 0) {
      t->state = "locked up";
    } else if ((dhcsr & DHCSR_S_HALT) != 0) {
      t->state = "halted";
    } else if ((dhcsr & DHCSR_S_SLEEP) != 0) {
      t->state = "running (sleeping)";
    } else {
      t->state = "running";
    }
  }
  if (corvek_load_device_params(sl) == 0) {
    const chip_params *params = find_chip_params(sl->chip_id);
    // The parameters can load for a chip that has no entry here; it then counts as unknown and its
    // sizes are not printed.
    t->chip_known = params != nullptr;
    t->chip_id = sl->chip_id;
    if (params != nullptr) t->chip_name = params->description;
    t->family = flash_family_for(static_cast<int32_t>(sl->flash_type))->name;
    // Whole KiB, rounded down: 131072 bytes become 128.
    t->flash_kib = sl->flash_size / 1024;
    t->sram_kib = sl->sram_size / 1024;
  } else {
    t->chip_id = sl->chip_id;
  }
  return 0;
}

void print_target(const target_info &t) {
  printf("debug port  0x%08x\n", t.dp_id);
  if (t.chip_known) {
    printf("chip        0x%03x %s (%s family)\n", t.chip_id, t.chip_name, t.family);
    printf("flash       %u KiB\n", t.flash_kib);
    printf("sram        %u KiB\n", t.sram_kib);
  } else {
    printf("chip        unknown (0x%03x)\n", t.chip_id);
  }
  if (t.cpuid_read) {
    printf("core        %s r%up%u (CPUID 0x%08x)\n", core_name(t.cpuid), t.cpuid.variant,
           t.cpuid.revision, t.cpuid_word);
  } else {
    printf("core        unknown (CPUID unreadable)\n");
  }
  printf("state       %s\n", t.state);
}

// Builds the object piece by piece. Numbers are written in decimal because JSON has no hexadecimal
// form, so a debug port id shown as 0x2ba01477 in the text output is 731911287 here. Strings go
// through json_string, and a part that could not be read becomes null instead of being left out.
std::string json_target(const target_info &t) {
  char text[512];
  std::string out;
  snprintf(text, sizeof text, "{\"dp_id\": %u", t.dp_id);
  out += text;
  if (t.chip_known) {
    snprintf(text, sizeof text, ", \"chip\": {\"id\": %u, \"name\": ", t.chip_id);
    out += text + json_string(t.chip_name) + ", \"family\": " + json_string(t.family) + "}";
    snprintf(text, sizeof text, ", \"flash_kib\": %u, \"sram_kib\": %u", t.flash_kib, t.sram_kib);
    out += text;
  } else {
    out += ", \"chip\": null, \"flash_kib\": null, \"sram_kib\": null";
  }
  if (t.cpuid_read) {
    snprintf(text, sizeof text,
             ", \"cpuid\": {\"word\": %u, \"implementer\": %u, \"part\": %u, \"variant\": %u, "
             "\"revision\": %u, \"core\": ",
             t.cpuid_word, t.cpuid.implementer, t.cpuid.part, t.cpuid.variant, t.cpuid.revision);
    out += text + json_string(core_name(t.cpuid)) + "}";
  } else {
    out += ", \"cpuid\": null";
  }
  return out + ", \"state\": " + json_string(t.state) + "}";
}

// An empty target leaves out the "target" key, which is how a plain list and a failed target read
// are written.
void print_json(const std::vector<corvek_adapter_entry> &list, const std::string &target) {
  std::string out = "{\"adapters\": [";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += json_adapter(list[i]);
  }
  out += "]";
  if (!target.empty()) out += ", \"target\": " + target;
  printf("%s}\n", out.c_str());
}

int probe_target(const options &o, int32_t verbose, std::vector<corvek_adapter_entry> *list) {
  // With several adapters and no serial the choice would be arbitrary, so this is a usage error.
  // It is reported on stderr alone, with no JSON document.
  if (o.serial.empty() && list->size() > 1) {
    std::string serials;
    for (const corvek_adapter_entry &a : *list) {
      serials += (serials.empty() ? "" : ", ") + shown_serial(a);
    }
    say("%zu adapters are attached (%s): choose one with --serial\n", list->size(),
        serials.c_str());
    return EXIT_USAGE;
  }
  // The request only points into o.serial, so o has to stay alive and unchanged until the open
  // returns. Attaching goes with the promise in the help text that the core is neither halted nor
  // reset.
  const corvek_open_request request{o.serial.c_str(), verbose, CORVEK_CONNECT_ATTACH};
  corvek_open_failure why{};
  corvek *sl = corvek_open(&request, &why);
  if (sl == nullptr) {
    // The adapters were found even though this step failed, so JSON readers still get the list;
    // the exit status tells them that the target is missing.
    if (o.json) print_json(*list, "");
    say("%s\n", corvek_open_failure_text(why).c_str());
    return EXIT_NONE;
  }
  target_info t;
  const int32_t status = read_target(sl, &t);
  // Released before the status is looked at, so both outcomes give the adapter back. chip_name and
  // family in t are borrowed pointers that are printed after this, so their text must not belong
  // to the handle.
  corvek_release(sl);
  if (status != 0) {
    if (o.json) print_json(*list, "");
    say("the target behind the adapter does not answer: is it powered and wired for SWD?\n");
    return EXIT_NONE;
  }
  if (o.json) {
    print_json(*list, json_target(t));
  } else {
    print_table(*list);
    print_target(t);
  }
  return EXIT_FOUND;
}

// Orders paths as numbers where they hold digits: "2-1" before "10-1", "1-4.2" before "1-4.10".
bool path_before(const corvek_adapter_entry &a, const corvek_adapter_entry &b) {
  const char *p = a.path;
  const char *q = b.path;
  while (*p != '\0' && *q != '\0') {
    // Numbers are compared only when both sides stand at a digit. For "2-1" and "10-1" that
    // compares 2 with 10, where a character comparison would put '1' before '2'.
    if (isdigit(static_cast<unsigned char>(*p)) != 0 &&
        isdigit(static_cast<unsigned char>(*q)) != 0) {
      char *p_end = nullptr;
      char *q_end = nullptr;
      const unsigned long x = strtoul(p, &p_end, 10);
      const unsigned long y = strtoul(q, &q_end, 10);
      if (x != y) return x < y;
      // Equal numbers: both pointers skip all their digits, which may differ in count when there
      // are leading zeros.
      p = p_end;
      q = q_end;
    } else {
      if (*p != *q) return *p < *q;
      ++p;
      ++q;
    }
  }
  // At least one path has ended here. The shorter one goes first, so "1-1" precedes "1-1.2"; equal
  // paths fall back to the serial, which keeps the order repeatable.
  if (*p != *q) return *p == '\0';
  return strcmp(a.serial, b.serial) < 0;
}

int run(const options &o) {
  const int32_t verbose = o.debug ? 99 : 0;
  // Logging is set up before the first adapter call, so that --debug covers the listing too.
  log_init(verbose);
  std::vector<corvek_adapter_entry> list;
  if (corvek_list_adapters(verbose, &list) != 0) {
    say("cannot look for adapters: the USB library did not start\n");
    return EXIT_NONE;
  }
  std::sort(list.begin(), list.end(), path_before);
  if (!o.serial.empty()) {
    std::vector<corvek_adapter_entry> picked;
    for (const corvek_adapter_entry &a : list) {
      if (o.serial == a.serial) picked.push_back(a);
    }
    // The serial must match exactly. When others are attached they are named to help the user, and
    // the JSON list is empty because nothing matched. When nothing is attached at all, the check
    // for an empty list below gives the message.
    if (picked.empty() && !list.empty()) {
      std::string serials;
      for (const corvek_adapter_entry &a : list) {
        serials += (serials.empty() ? "" : ", ") + shown_serial(a);
      }
      if (o.json) print_json(picked, "");
      say("no v1 adapter with serial number %s; attached: %s\n", o.serial.c_str(), serials.c_str());
      return EXIT_NONE;
    }
    list = picked;
  }
  if (list.empty()) {
    if (o.json) print_json(list, "");
    // No open was tried, so a failure is filled in by hand to get the same wording that
    // corvek_open would lead to.
    corvek_open_failure none{};
    none.error = CORVEK_OPEN_NO_ADAPTER;
    say("%s\n", corvek_open_failure_text(none).c_str());
    return EXIT_NONE;
  }
  if (o.target) return probe_target(o, verbose, &list);
  if (o.json) {
    print_json(list, "");
  } else {
    print_table(list);
  }
  return EXIT_FOUND;
}

}  // namespace

int main(int argc, char **argv) {
  // Comes first, before anything is printed or opened; if it fails the program stops without a
  // message.
  if (corvek_guard_std_fds() != 0) return EXIT_NONE;
  options o;
  const int parsed = parse_options(argc, argv, &o);
  // stdout is buffered, so a write error such as a full disk may only show at the flush. Checking
  // it keeps a lost help or version text from counting as success.
  if (parsed > 0) return fflush(stdout) == 0 ? EXIT_FOUND : EXIT_NONE;
  if (parsed < 0) {
    print_usage(stderr);
    return EXIT_USAGE;
  }
  return run(o);
}
