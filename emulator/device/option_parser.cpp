// SPDX-License-Identifier: MIT
// corvek-emulate's options. Each option is a row of a constant table with the function that
// applies its value; the target is built last from chip, core and flash size, then the
// single-register options and the target faults are laid over it.
#include "option_parser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chipid.h"
#include "flash_controller.h"

namespace {

// What the options collect before the target is built.
struct target_choice {
  // The defaults of a run without options: chip 0x410 with the m3 CPUID and 128 KiB. build_target
  // hands all three to emu_target_config_for_chip, so they need no "set" flag.
  uint32_t chip_id = 0x410;
  uint32_t cpuid = 0x411fc231;
  uint16_t flash_kib = 128;
  // Each flag tells "given" from "not given" for a value whose default depends on the chip or
  // core. Zero is a valid value for these words, so it can't stand for "not given".
  bool dp_id_set = false, device_id_set = false, field_set = false, option_set = false;
  bool mpu_set = false;
  uint32_t dp_id = 0, device_id = 0, option_word = 0, mpu_typer = 0;
  uint16_t field = 0;
  // Copied whole into the target by build_target; what no option touches keeps the defaults of
  // emu_flash_settings.
  emu_flash_settings flash;
  // Set by --serial even when its text is empty, so that finish_options doesn't put a numbered
  // serial in its place.
  bool serial_set = false;
};

// What the options of one adapter collect: before the first --adapter, those of every adapter.
struct adapter_slot {
  // In the base slot this also holds the pcap path, and in every slot the help and version flags
  // given while it was current.
  emu_options opts;  // its scenario and trace
  target_choice target;
  emu_target_config faults;
};

// The option functions write to `out`, `target` and `faults`: those of the adapter that the
// options apply to at that point (see opt_adapter).
struct parse_state {
  // Points into base.opts or into a slot of `scoped`. Map elements keep their address when others
  // are added, so a later --adapter doesn't invalidate it. A copied parse_state would still write
  // to the original's slot.
  emu_options *out;
  // Working copies, unlike `out`, which writes straight into the slot. keep_current has to store
  // target and faults before another slot is used, or they are lost.
  target_choice target;
  emu_target_config faults;  // only the fault members are used

  // Once it has left 0 it can't go back, since --adapter 0 is refused; from then on the base slot
  // no longer changes.
  int32_t current = 0;  // the adapter of --adapter K, 0 before the first
  adapter_slot base;    // the options before the first --adapter
  std::map<int32_t, adapter_slot> scoped;
  // Besides giving the count, a value other than 0 is an upper bound for each --adapter K, checked
  // in finish_options.
  int32_t adapters = 0;  // --adapters N; 0 when not given
};

// Largest --adapters count: each adapter has a bus of its own.
constexpr int32_t MAX_ADAPTERS = 32;

// A row ties the name typed after --core to the CPUID word stored for it. The message in opt_core
// and the help text spell the names out, so a new row means changing those as well.
struct core_entry {
  std::string_view name;
  uint32_t cpuid;
};

// A typical CPUID of each core.
constexpr auto CORES = std::to_array<core_entry>({
    {"m0", 0x410cc200},   // Cortex-M0 r0p0
    {"m0+", 0x410cc601},  // Cortex-M0+ r0p1
    {"m3", 0x411fc231},   // Cortex-M3 r1p1
    {"m4", 0x410fc241},   // Cortex-M4 r0p1
    {"m7", 0x411fc270},   // Cortex-M7 r1p0
    {"m33", 0x410fd214},  // Cortex-M33 r0p4
});

// The constant false result lets a caller report and fail in one statement: return complain(...).
// Both strings go through %s, so they must be NUL-terminated; callers holding a string_view make a
// std::string first.
bool complain(const char *what, const char *value) {
  fprintf(stderr, "corvek-emulate: %s: '%s'\n", what, value);
  return false;
}

// Accepts a number only if it fills the whole text and is at most max; *value is written on
// success alone. Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8, "10" is ten. It
// prints nothing, so the callers word the message.
bool read_number(const char *text, int base, uint64_t max, uint64_t *value) {
  // strtoull takes a minus sign and wraps the result, so "-1" would come back as the largest
  // 64-bit value instead of failing.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // strtoull sets errno on overflow but doesn't clear it on success, so a value left from an
  // earlier call would reject a good number.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(text, &end, base);
  // With no digits at all `end` stays at the start of the text, so "abc" fails the same test as
  // the trailing junk in "12abc".
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// Base 0, so words can be written in decimal or with 0x. On failure the message has been printed
// and *out keeps its old value.
bool read_u32(const char *text, uint32_t *out) {
  uint64_t v = 0;
  if (!read_number(text, 0, 0xFFFFFFFFu, &v)) return complain("not a 32-bit number", text);
  *out = static_cast<uint32_t>(v);
  return true;
}

// The caller picks the base: 16 for USB ids, 10 for --flash-kib, 0 for the raw flash-size field.
// With base 10, "0x80" is refused because the parse stops at the x.
bool read_u16(const char *text, int base, uint16_t *out) {
  uint64_t v = 0;
  if (!read_number(text, base, 0xFFFF, &v)) return complain("not a 16-bit number", text);
  *out = static_cast<uint16_t>(v);
  return true;
}

// Base 0 for version fields and a fault's status, 16 for command codes, endpoints and the other
// fault bytes, so "10" means 10 in the first case and 16 in the second.
bool read_u8(const char *text, int base, uint8_t *out) {
  uint64_t v = 0;
  if (!read_number(text, base, 0xFF, &v)) return complain("not an 8-bit number", text);
  *out = static_cast<uint8_t>(v);
  return true;
}

// The limit is the largest int32_t, so the cast can't turn negative. Zero is accepted.
bool read_count(const char *text, int32_t *out) {
  uint64_t v = 0;
  if (!read_number(text, 0, 0x7FFFFFFF, &v)) return complain("not a count", text);
  *out = static_cast<int32_t>(v);
  return true;
}

// VID:PID in hex.
bool read_ids(const char *text, uint16_t *vid, uint16_t *pid) {
  // The first colon splits the text. A second one would land in the PID part and fail there as a
  // non-number.
  const char *colon = strchr(text, ':');
  if (colon == nullptr) return complain("expected VID:PID", text);
  // read_u16 wants its number to end at the NUL, so the part before the colon needs a copy of its
  // own; the PID already ends with the argument. "0483:3744" gives 0x0483 and 0x3744.
  const std::string first(text, colon);
  return read_u16(first.c_str(), 16, vid) && read_u16(colon + 1, 16, pid);
}

// Target.
bool opt_chip(parse_state &st, const char *v) {
  // The id is hex with or without 0x and at most 12 bits: "413" means 0x413. Zero is refused on
  // its own account, as the chip list in emu_print_help also skips entries with id 0.
  uint64_t id = 0;
  if (!read_number(v, 16, 0xFFF, &id) || id == 0 ||
      find_chip_params(static_cast<uint32_t>(id)) == nullptr) {
    return complain("not a chip of the built-in table", v);
  }
  st.target.chip_id = static_cast<uint32_t>(id);
  return true;
}
bool opt_core(parse_state &st, const char *v) {
  // The names must match exactly, case included. --core and --cpuid write the same field, so
  // whichever comes last wins.
  for (const core_entry &core : CORES) {
    if (core.name == v) {
      st.target.cpuid = core.cpuid;
      return true;
    }
  }
  return complain("unknown core (m0, m0+, m3, m4, m7, m33)", v);
}
bool opt_cpuid(parse_state &st, const char *v) { return read_u32(v, &st.target.cpuid); }
bool opt_dp_id(parse_state &st, const char *v) {
  // The flag goes up before the value is read. That does no harm when the read fails, because a
  // false result ends the whole parse and no target is built. The other options with a flag rely
  // on the same thing.
  st.target.dp_id_set = true;
  return read_u32(v, &st.target.dp_id);
}
bool opt_device_id(parse_state &st, const char *v) {
  st.target.device_id_set = true;
  return read_u32(v, &st.target.device_id);
}
// Decimal only, unlike most numbers here. This size feeds the chip's configuration, while
// --flash-size-field replaces just the register value afterwards.
bool opt_flash_kib(parse_state &st, const char *v) { return read_u16(v, 10, &st.target.flash_kib); }
bool opt_flash_field(parse_state &st, const char *v) {
  st.target.field_set = true;
  return read_u16(v, 0, &st.target.field);
}
bool opt_option_word(parse_state &st, const char *v) {
  st.target.option_set = true;
  return read_u32(v, &st.target.option_word);
}
bool opt_flash_timing(parse_state &st, const char *v) {
  // emu_flash_parse_timing reports success as 0, the reverse of the bool functions here.
  if (emu_flash_parse_timing(v, &st.target.flash.time_scale) != 0) {
    return complain("expected instant, real or a scale factor such as 0.01", v);
  }
  return true;
}
bool opt_flash_corrupt(parse_state &st, const char *v) {
  // The separate flag leaves every address usable, 0 included.
  st.target.flash.corrupt = true;
  return read_u32(v, &st.target.flash.corrupt_address);
}
bool opt_mpu_typer(parse_state &st, const char *v) {
  st.target.mpu_set = true;
  return read_u32(v, &st.target.mpu_typer);
}
bool opt_memory(parse_state &st, const char *v) {
  const char *eq = strchr(v, '=');
  if (eq == nullptr) return complain("expected ADDR=WORD", v);
  // The address is copied out so that it ends at the '=', since read_u32 refuses trailing
  // characters.
  const std::string addr_text(v, eq);
  uint32_t addr = 0, word = 0;
  // Both halves are read before anything is stored, so a bad word leaves no entry behind. Giving
  // an address again replaces its word.
  if (!read_u32(addr_text.c_str(), &addr) || !read_u32(eq + 1, &word)) return false;
  st.out->scenario.memory[addr] = word;
  return true;
}
// ADDR=FILE
bool opt_load(parse_state &st, const char *v) {
  const char *eq = strchr(v, '=');
  // The first '=' ends the address and the rest is the path, which may itself contain '='.
  // "0x20000000=a=b.bin" loads a=b.bin.
  if (eq == nullptr || eq[1] == '\0') return complain("expected ADDR=FILE", v);
  const std::string addr_text(v, eq);
  emu_load load;
  if (!read_u32(addr_text.c_str(), &load.address)) return false;
  load.path = eq + 1;
  st.out->scenario.loads.push_back(std::move(load));
  return true;
}
// ADDR,SIZE=FILE
bool opt_dump(parse_state &st, const char *v) {
  const char *comma = strchr(v, ',');
  // The '=' is looked for after the comma, so ADDR and SIZE can't be mistaken for parts of the
  // file name, and the name may hold commas and '=' of its own. Without a comma, eq is null too
  // and the one test below covers both.
  const char *eq = comma != nullptr ? strchr(comma, '=') : nullptr;
  if (eq == nullptr || eq[1] == '\0') return complain("expected ADDR,SIZE=FILE", v);
  const std::string addr_text(v, comma);
  const std::string size_text(comma + 1, eq);
  emu_dump dump;
  if (!read_u32(addr_text.c_str(), &dump.address) || !read_u32(size_text.c_str(), &dump.size)) {
    return false;
  }
  // 0x10000000 is 268435456 bytes, exactly 256 MiB, and is still accepted; one byte more is not.
  if (dump.size > 0x10000000) return complain("a dump of at most 256 MiB", v);
  dump.path = eq + 1;
  st.out->scenario.dumps.push_back(std::move(dump));
  return true;
}
bool opt_flash_image(parse_state &st, const char *v) {
  // "--flash-image=" gets here with an empty value, which would look the same as the option not
  // being given.
  if (*v == '\0') return complain("empty file name", v);
  st.out->scenario.flash_image = v;
  return true;
}
bool opt_halted(parse_state &st, const char *) {
  st.out->scenario.target_halted = true;
  return true;
}
bool opt_unreadable(parse_state &st, const char *v) {
  uint32_t addr = 0;
  if (!read_u32(v, &addr)) return false;
  // Adds to the addresses given so far, including those an adapter took over from the base
  // options.
  st.faults.unreadable.insert(addr);
  return true;
}
bool opt_unwritable(parse_state &st, const char *v) {
  uint32_t addr = 0;
  if (!read_u32(v, &addr)) return false;
  st.faults.unwritable.insert(addr);
  return true;
}
// The assignment's value, true, doubles as the success result; the other plain switches written
// this way do the same.
bool opt_nrst(parse_state &st, const char *) { return st.faults.nrst_disconnected = true; }
bool opt_reset_stuck(parse_state &st, const char *) { return st.faults.reset_stuck = true; }
bool opt_no_vcatch(parse_state &st, const char *) { return st.faults.no_vcatch = true; }
// N@T: external interrupt N (0 to 495) pended once T instructions have executed.
bool opt_irq(parse_state &st, const char *v) {
  const char *at = strchr(v, '@');
  if (at == nullptr) return complain("expected N@T (interrupt @ instruction count)", v);
  // Only the part before '@' is copied, as the count already ends with the argument.
  const std::string number(v, static_cast<size_t>(at - v));
  uint64_t irq = 0, count = 0;
  if (!read_number(number.c_str(), 0, 495, &irq)) return complain("not an interrupt 0-495", v);
  if (!read_number(at + 1, 0, UINT64_MAX - 1, &count))
    return complain("not an instruction count", v);
  // The count comes first in the entry, the reverse of the option's text: "16@1000" is stored as
  // {1000, 16}. Entries stay in the order given and aren't sorted here.
  st.faults.irq_schedule.push_back({count, static_cast<uint32_t>(irq)});
  return true;
}
bool opt_systick_scale(parse_state &st, const char *v) {
  uint64_t scale = 0;
  // Zero is refused separately because read_number has no lower limit.
  if (!read_number(v, 0, 1000000, &scale) || scale == 0) {
    return complain("not a count of instructions 1-1000000", v);
  }
  st.faults.systick_scale = static_cast<uint32_t>(scale);
  return true;
}

// Adapter.
bool opt_mode(parse_state &st, const char *v) {
  // A name's position is the number stored in start_mode: dfu 0, mass 1, debug 2. Reordering the
  // list would change the mode each name selects.
  constexpr std::array<std::string_view, 3> names = {"dfu", "mass", "debug"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v) {
      st.out->scenario.start_mode = static_cast<int32_t>(i);
      return true;
    }
  }
  return complain("unknown mode (dfu, mass, debug)", v);
}
bool opt_serial(parse_state &st, const char *v) {
  st.out->scenario.serial = v;
  // The flag sits in the target choice, so it is saved and inherited with it: a serial given
  // before the first --adapter is kept for every adapter instead of the numbered ones.
  st.target.serial_set = true;
  return true;
}
bool opt_mode_unreadable(parse_state &st, const char *) {
  return st.out->scenario.mode_unreadable = true;
}
bool opt_adapter_version(parse_state &st, const char *v) {
  return read_u8(v, 0, &st.out->scenario.adapter_version);
}
bool opt_jtag_version(parse_state &st, const char *v) {
  return read_u8(v, 0, &st.out->scenario.jtag_version);
}
bool opt_swim_version(parse_state &st, const char *v) {
  return read_u8(v, 0, &st.out->scenario.swim_version);
}
bool opt_version_ids(parse_state &st, const char *v) {
  emu_scenario &s = st.out->scenario;
  // The text is parsed twice to fill both the ids before and those after the DFU exit. A later
  // --version-ids-before-dfu or --version-ids-after-dfu then changes one pair; given earlier, it
  // is overwritten here.
  return read_ids(v, &s.version_vid, &s.version_pid) &&
         read_ids(v, &s.version_vid_after_dfu, &s.version_pid_after_dfu);
}
bool opt_version_ids_after(parse_state &st, const char *v) {
  emu_scenario &s = st.out->scenario;
  return read_ids(v, &s.version_vid_after_dfu, &s.version_pid_after_dfu);
}
bool opt_version_ids_before(parse_state &st, const char *v) {
  emu_scenario &s = st.out->scenario;
  return read_ids(v, &s.version_vid, &s.version_pid);
}

// USB.
bool opt_no_device(parse_state &st, const char *) {
  st.out->scenario.device_present = false;
  return true;
}
bool opt_unconfigured(parse_state &st, const char *) {
  st.out->scenario.start_configuration = 0;
  return true;
}
bool opt_kernel_driver(parse_state &st, const char *v) {
  if (*v == '\0') return complain("empty driver name", v);
  st.out->scenario.kernel_driver = v;
  return true;
}
bool opt_detach_fails(parse_state &st, const char *) {
  return st.out->scenario.detach_fails = true;
}
bool opt_set_config_fails(parse_state &st, const char *) {
  return st.out->scenario.set_configuration_fails = true;
}
bool opt_claim_fails(parse_state &st, const char *) { return st.out->scenario.claim_fails = true; }
bool opt_config_unreadable(parse_state &st, const char *) {
  return st.out->scenario.configuration_unreadable = true;
}

// Wire faults and output.
bool opt_fault(parse_state &st, const char *v) {
  emu_fault fault;
  // emu_parse_fault has already printed its own message, so nothing is added here.
  if (emu_parse_fault(v, &fault) != 0) return false;
  // Faults add up in the order given; an adapter's own follow those it took over from the base
  // options.
  st.out->scenario.faults.push_back(fault);
  return true;
}
bool opt_trace(parse_state &st, const char *v) {
  st.out->trace_path = v;
  return true;
}
bool opt_pcap(parse_state &st, const char *v) {
  // finish_options takes the pcap path from the base slot, so one stored in an adapter's slot
  // would be dropped without a word.
  if (st.current != 0) return complain("--pcap records the whole bus: give it before --adapter", v);
  if (*v == '\0') return complain("empty file name", v);
  st.out->pcap_path = v;
  return true;
}

// Several adapters.
bool read_adapter_number(const char *v, int32_t *out) {
  // Used for the count of --adapters and the number of --adapter alike: decimal, 1 to 32. The
  // message and the help text spell the 32 out, so they have to change with MAX_ADAPTERS.
  uint64_t n = 0;
  if (!read_number(v, 10, MAX_ADAPTERS, &n) || n == 0) {
    return complain("expected an adapter count from 1 to 32", v);
  }
  *out = static_cast<int32_t>(n);
  return true;
}
bool opt_adapters(parse_state &st, const char *v) {
  // Given more than once before the first --adapter, the last count stands. It is compared with
  // the adapter numbers only at the end.
  if (st.current != 0) return complain("--adapters goes before the first --adapter", v);
  return read_adapter_number(v, &st.adapters);
}
// Keeps what the options said for the current adapter.
void keep_current(parse_state &st) {
  // The opts need no copying because st.out writes into this slot directly. For a number other
  // than 0 the slot already exists: opt_adapter made it before setting st.current.
  adapter_slot &slot = st.current == 0 ? st.base : st.scoped[st.current];
  slot.target = st.target;
  slot.faults = st.faults;
}
// The counterpart of keep_current: loads the working copies and points `out` at the slot. The slot
// must stay in place for as long as st.out is used.
void use_slot(parse_state &st, adapter_slot &slot) {
  st.out = &slot.opts;
  st.target = slot.target;
  st.faults = slot.faults;
}
// --adapter K: the options up to the next --adapter are adapter K's, laid over those given
// before the first --adapter.
bool opt_adapter(parse_state &st, const char *v) {
  int32_t number = 0;
  // Read first, so that a bad number leaves the current slot as it was.
  if (!read_adapter_number(v, &number)) return false;
  // This has to come before the copy of st.base below. At the first --adapter, the target and
  // fault options so far exist only in st, and the new slot would miss them.
  keep_current(st);
  // A new number starts as a copy of the base; one seen before goes on with its own slot. With
  // "--chip 413 --adapter 1 --core m0 --adapter 2 --core m4 --adapter 1 --halted", both get chip
  // 413, and adapter 1 ends as m0 and halted.
  if (st.scoped.find(number) == st.scoped.end()) st.scoped[number] = st.base;
  st.current = number;
  use_slot(st, st.scoped[number]);
  return true;
}
// Sets a flag and lets the parse go on, so a bad option after --help still fails. The flag lands
// in the current slot, and finish_options gathers it from all of them.
bool opt_help(parse_state &st, const char *) { return st.out->help = true; }
bool opt_version(parse_state &st, const char *) { return st.out->version = true; }

// apply gets a null value when takes_value is false, so such a function must not read it. It
// returns false to end the parse, once a message has been printed.
struct option_entry {
  std::string_view name;
  bool takes_value;
  bool (*apply)(parse_state &st, const char *value);
};

// The names stand without '='. emu_parse_options lets through words that begin with "--" and "-h"
// alone, so another short option would also need a change there. The help text is written
// separately.
constexpr auto OPTIONS = std::to_array<option_entry>({
    {"--chip", true, opt_chip},
    {"--core", true, opt_core},
    {"--cpuid", true, opt_cpuid},
    {"--dp-id", true, opt_dp_id},
    {"--device-id", true, opt_device_id},
    {"--flash-kib", true, opt_flash_kib},
    {"--flash-size-field", true, opt_flash_field},
    {"--option-word", true, opt_option_word},
    {"--mpu-typer", true, opt_mpu_typer},
    {"--flash-timing", true, opt_flash_timing},
    {"--flash-corrupt", true, opt_flash_corrupt},
    {"--memory", true, opt_memory},
    {"--load", true, opt_load},
    {"--dump", true, opt_dump},
    {"--flash-image", true, opt_flash_image},
    {"--halted", false, opt_halted},
    {"--unreadable", true, opt_unreadable},
    {"--unwritable", true, opt_unwritable},
    {"--nrst-disconnected", false, opt_nrst},
    {"--reset-stuck", false, opt_reset_stuck},
    {"--no-vcatch", false, opt_no_vcatch},
    {"--irq", true, opt_irq},
    {"--systick-scale", true, opt_systick_scale},
    {"--mode", true, opt_mode},
    {"--mode-unreadable", false, opt_mode_unreadable},
    {"--serial", true, opt_serial},
    {"--adapter-version", true, opt_adapter_version},
    {"--jtag-version", true, opt_jtag_version},
    {"--swim-version", true, opt_swim_version},
    {"--version-ids", true, opt_version_ids},
    {"--version-ids-before-dfu", true, opt_version_ids_before},
    {"--version-ids-after-dfu", true, opt_version_ids_after},
    {"--no-device", false, opt_no_device},
    {"--unconfigured", false, opt_unconfigured},
    {"--kernel-driver", true, opt_kernel_driver},
    {"--detach-fails", false, opt_detach_fails},
    {"--set-configuration-fails", false, opt_set_config_fails},
    {"--claim-fails", false, opt_claim_fails},
    {"--configuration-unreadable", false, opt_config_unreadable},
    {"--fault", true, opt_fault},
    {"--trace", true, opt_trace},
    {"--pcap", true, opt_pcap},
    {"--adapters", true, opt_adapters},
    {"--adapter", true, opt_adapter},
    {"--help", false, opt_help},
    {"-h", false, opt_help},
    {"--version", false, opt_version},
});

// Whole names only, no abbreviations: "--adapter" and "--adapters" stay distinct. The pointer
// refers to the constant table and remains valid; null means unknown.
const option_entry *find_option(std::string_view name) {
  for (const option_entry &entry : OPTIONS) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Works on st.target and st.faults and writes through st.out, so use_slot must have selected the
// adapter first. Running after the parse makes the order of options irrelevant: "--device-id W
// --chip 413" and the reverse give the same target.
void build_target(parse_state &st) {
  const target_choice &t = st.target;
  emu_target_config cfg = emu_target_config_for_chip(t.chip_id, t.cpuid, t.flash_kib);
  // These have to follow the call above, which fills the whole configuration and would otherwise
  // overwrite them.
  if (t.dp_id_set) cfg.dp_id = t.dp_id;
  if (t.device_id_set) cfg.device_id_word = t.device_id;
  if (t.field_set) cfg.flash_size_field = t.field;
  if (t.option_set) cfg.option_word = t.option_word;
  if (t.mpu_set) cfg.mpu_typer = t.mpu_typer;
  cfg.flash_settings = t.flash;
  // The faults are copied member by member because st.faults is a full target configuration whose
  // other members mean nothing. A new fault option needs its line here, or its value is lost.
  cfg.unreadable = st.faults.unreadable;
  cfg.unwritable = st.faults.unwritable;
  cfg.nrst_disconnected = st.faults.nrst_disconnected;
  cfg.reset_stuck = st.faults.reset_stuck;
  cfg.no_vcatch = st.faults.no_vcatch;
  cfg.irq_schedule = st.faults.irq_schedule;
  cfg.systick_scale = st.faults.systick_scale;
  st.out->scenario.target = cfg;
}

// What the keys of one fault said, beside the fault itself.
struct fault_keys {
  // Needed because the fault alone doesn't show it: the kind's row has already filled in a stage,
  // and cmd= and nth= store into the same member.
  bool stage = false;  // stage= given
  bool cmd = false;    // cmd= given
  bool op = false;     // op= or nth= given
};

// The index is cast to emu_stage here and in the functions below, so the order must be that of the
// enum.
constexpr std::array<std::string_view, 3> STAGE_NAMES = {"cbw", "data", "csw"};

// One KEY=VALUE of a fault.
bool fault_key(emu_fault &f, std::string_view key, const char *v, fault_keys *given) {
  // Stores one value in the fault and notes in *given which of the conflicting keys appeared.
  // Whether the keys fit together is left to check_fault, as they can come in any order. A key
  // given twice keeps its last value.
  if (key == "stage") {
    given->stage = true;
    for (size_t i = 0; i < STAGE_NAMES.size(); ++i) {
      if (STAGE_NAMES[i] == v) {
        f.stage = static_cast<emu_stage>(i);
        return true;
      }
    }
    return complain("unknown stage (cbw, data, csw)", v);
  }
  if (key == "cmd") {
    given->cmd = true;
    // Shares f.nth with nth=. Without an opcode it is the number of the CBW, with op= the number
    // among matching commands; check_fault refuses a mix of the two.
    return read_count(v, &f.nth);
  }
  if (key == "op") {
    given->op = true;
    // "f2.36" gives opcode 0xF2 and sub 0x36, while "f1" leaves sub at -1. Sub-command 0 is a real
    // value, so it can't mean "not given". A dot with nothing after it fails, since an empty text
    // is no number.
    const char *dot = strchr(v, '.');
    const std::string first = dot != nullptr ? std::string(v, dot) : std::string(v);
    uint8_t op = 0, sub = 0;
    if (!read_u8(first.c_str(), 16, &op) || (dot != nullptr && !read_u8(dot + 1, 16, &sub))) {
      return false;
    }
    f.opcode = op;
    f.sub = dot != nullptr ? sub : -1;
    return true;
  }
  if (key == "nth") {
    // Marks the op group even without op=, so that cmd= together with nth= is caught.
    given->op = true;
    return read_count(v, &f.nth);
  }
  // A transfer of 0 reads as "no transfer chosen" in check_fault.
  if (key == "transfer") return read_count(v, &f.transfer);
  if (key == "ep") {
    // Endpoint 0 stands for both directions, which is also what check_fault takes as no ep= given.
    if (strcmp(v, "any") == 0) return (f.endpoint = 0, true);
    uint8_t ep = 0;
    // The endpoint is hex: 0x81 is bulk-in, with the USB direction bit set, and 0x02 is bulk-out.
    if (!read_u8(v, 16, &ep) || (ep != 0x81 && ep != 0x02))
      return complain("endpoint is 81, 02 or any", v);
    f.endpoint = ep;
    return true;
  }
  // Two names for one member, so that a length fault can say len=. It replaces the default taken
  // from the kind's row.
  if (key == "count" || key == "len") return read_count(v, &f.count);
  // Unlike code= on the next line, which is hex, this follows the prefix: status=10 is ten,
  // code=10 is 16.
  if (key == "status") return read_u8(v, 0, &f.status);
  if (key == "code") return read_u8(v, 16, &f.response_code);
  if (key == "sense-byte2") {
    uint8_t byte = 0;
    if (!read_u8(v, 16, &byte)) return false;
    f.sense_byte2 = byte;
    return true;
  }
  if (key == "sense") {
    unsigned k = 0, a = 0, q = 0;
    char tail = 0;
    // The %c is there to catch trailing text: "3/11/0" converts three items and passes as 3, 0x11,
    // 0, while "3/11/0z" converts four and fails. The limits then make sure that the casts below
    // cut nothing off.
    if (sscanf(v, "%x/%x/%x%c", &k, &a, &q, &tail) != 3 || k > 0xF || a > 0xFF || q > 0xFF) {
      return complain("expected sense KEY/ASC/ASCQ in hex", v);
    }
    f.sense = {static_cast<uint8_t>(k), static_cast<uint8_t>(a), static_cast<uint8_t>(q)};
    return true;
  }
  return complain("unknown fault key", std::string(key).c_str());
}

// The kind's row sets the kind and its defaults.
bool fault_kind(std::string_view name, emu_fault &f) {
  // Has to run before the keys are read, because it sets the stage and count that stage= and
  // count= replace.
  for (const emu_fault_kind_info &info : EMU_FAULT_KINDS) {
    if (info.name == name) {
      f.kind = info.kind;
      f.stage = info.default_stage;
      f.count = info.default_count;
      return true;
    }
  }
  return complain("unknown fault", std::string(name).c_str());
}

// "cbw, data or csw" for a set of stages.
std::string stage_list(uint32_t stages) {
  std::string text;
  for (size_t i = 0; i < STAGE_NAMES.size(); ++i) {
    if ((stages & emu_stage_bit(static_cast<emu_stage>(i))) == 0) continue;
    // Shifting out the stages done so far shows whether another follows. For all three (7), "data"
    // sees 7 >> 2 = 1 and gets a comma, "csw" sees 7 >> 3 = 0 and gets "or". This counts on stage
    // i having bit i.
    if (!text.empty()) text += (stages >> (i + 1)) != 0 ? ", " : " or ";
    text += STAGE_NAMES[i];
  }
  return text;
}

// The kinds that may hit a chosen URB, "stall and no-answer".
std::string transfer_kinds() {
  std::string text;
  for (const emu_fault_kind_info &info : EMU_FAULT_KINDS) {
    // Read from the table, so the message in check_fault follows when another kind is allowed to
    // hit a transfer.
    if (!info.by_transfer) continue;
    if (!text.empty()) text += " and ";
    text += info.name;
  }
  return text;
}

// Checks what a single key can't know, so it runs after the last one. `text` is the whole fault as
// given and is used for the messages.
bool check_fault(const emu_fault &f, const fault_keys &given, const char *text) {
  const emu_fault_kind_info &info = emu_fault_info(f.kind);
  if (given.cmd && given.op) return complain("cmd= does not go with op= or nth=", text);
  // A kind that isn't marked by_transfer can only be aimed at a command.
  if (f.transfer > 0 && !info.by_transfer) {
    return complain(("transfer= only with " + transfer_kinds()).c_str(), text);
  }
  // ep=any stores 0 and so passes here without transfer=, with no effect on the check.
  if (f.transfer == 0 && f.endpoint != 0) return complain("ep= only with transfer=", text);
  // A kind's default stage is in f.stage already, so only given.stage shows that the user chose
  // one. Choosing a transfer takes the place of that choice.
  if (info.needs_stage && f.transfer == 0 && !given.stage)
    return complain("needs stage= or transfer=", text);
  // Catches a stage that was named correctly but that this kind can't hit.
  if ((info.stages & emu_stage_bit(f.stage)) == 0) {
    const std::string what = std::string(info.name) + " is for " + stage_list(info.stages);
    return complain(what.c_str(), text);
  }
  return true;
}

// What a kind's row says of its keys, e.g. "stage=cbw|data|csw needed, or transfer=; count=:
// stall attempts".
std::string fault_kind_summary(const emu_fault_kind_info &info) {
  // Collects the allowed stages joined with '|', as they would be typed; how they are introduced
  // depends on the three cases below.
  std::string stages;
  for (size_t i = 0; i < STAGE_NAMES.size(); ++i) {
    if ((info.stages & emu_stage_bit(static_cast<emu_stage>(i))) == 0) continue;
    stages += (stages.empty() ? "" : "|") + std::string(STAGE_NAMES[i]);
  }
  std::string text;
  if (info.needs_stage) {
    text = "stage=" + stages + " needed";
  } else if ((info.stages & (info.stages - 1)) == 0) {
    // One stage only: x & (x - 1) clears the lowest set bit, so 4 & 3 is 0 while 3 & 2 is not.
    // There is nothing to choose, hence no '='.
    text = "stage " + stages;
  } else {
    text = "stage=" + stages + ", default " +
           std::string(STAGE_NAMES[static_cast<size_t>(info.default_stage)]);
  }
  if (info.by_transfer) text += ", or transfer=";
  if (!info.count_meaning.empty()) text += "; count=: " + std::string(info.count_meaning);
  return text;
}

void print_fault_kinds(FILE *out) {
  for (const emu_fault_kind_info &info : EMU_FAULT_KINDS) {
    // Both leads are 10 characters wide and the name is padded to 15, which puts the help text at
    // column 25, the indent used by the %25s below. The three must change together.
    const std::string_view lead = &info == EMU_FAULT_KINDS.data() ? "    KIND  " : "          ";
    // The "%.*s" forms pass the length along because a string_view need not end in a NUL.
    fprintf(out, "%.*s%-15.*s", static_cast<int>(lead.size()), lead.data(),
            static_cast<int>(info.name.size()), info.name.data());
    std::string_view help = info.help;
    // Prints a help text of several lines with each further line indented to column 25. The last
    // piece, or a text without a newline, is left for the print after the loop.
    for (size_t nl = help.find('\n'); nl != std::string_view::npos; nl = help.find('\n')) {
      fprintf(out, "%.*s\n%25s", static_cast<int>(nl), help.data(), "");
      help.remove_prefix(nl + 1);
    }
    fprintf(out, "%.*s\n", static_cast<int>(help.size()), help.data());
    fprintf(out, "%25s(%s)\n", "", fault_kind_summary(info).c_str());
  }
}

}  // namespace

// Parses KIND[,KEY=VALUE...]. "stall,stage=csw,cmd=3,count=2" takes the defaults of stall, then
// sets the csw stage, nth 3 and count 2. Returns 0, or -1 after a message; *out is written only on
// success.
int32_t emu_parse_fault(const char *text, emu_fault *out) {
  emu_fault f;
  fault_keys given;
  std::string_view rest(text);
  const size_t comma = rest.find(',');
  // Without a comma, substr(0, npos) is the whole text, so a kind alone works.
  if (!fault_kind(rest.substr(0, comma), f)) return -1;
  // The npos case must be kept apart: npos + 1 wraps to 0, and substr(0) would hand the kind's
  // name back as if it were a key.
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(',');
    // A copy, since fault_key needs a NUL-terminated value. The key view and value pointer passed
    // on refer to it and are valid for this round of the loop.
    const std::string item(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t eq = item.find('=');
    // The one key without a value, so it is handled before the '=' is required.
    if (item == "sense-fails") {
      f.sense_fails = true;
      continue;
    }
    if (eq == std::string::npos) {
      // An empty item between two commas also ends here. A comma at the very end doesn't, as the
      // loop stops when nothing is left.
      complain("expected KEY=VALUE", item.c_str());
      return -1;
    }
    if (!fault_key(f, std::string_view(item).substr(0, eq), item.c_str() + eq + 1, &given)) {
      return -1;
    }
  }
  if (!check_fault(f, given, text)) return -1;
  *out = f;
  return 0;
}

namespace {

// The adapters' scenarios from the options collected, into *out.
int32_t finish_options(parse_state &st, emu_options *out) {
  // The target and faults of the adapter that was current last are still only in st; without this
  // the loop below would build from stale ones.
  keep_current(st);
  int32_t count = st.adapters;
  for (const auto &[number, slot] : st.scoped) {
    // Checked here rather than in opt_adapter, so the scoped numbers are compared with the final
    // count. Zero means that --adapters wasn't given, and there is nothing to exceed.
    if (st.adapters != 0 && number > st.adapters) {
      fprintf(stderr, "corvek-emulate: --adapter %d, but --adapters %d\n", number, st.adapters);
      return -1;
    }
    // With "--adapter 3" alone the count becomes 3, and adapters 1 and 2 are plain copies of the
    // base.
    count = std::max(count, number);
  }
  count = std::max(count, 1);
  // A trace path in the base slot would be inherited by every adapter, and they would all name the
  // same file. The test is on the base slot, so it also refuses when each adapter has a path of
  // its own.
  if (count > 1 && !st.base.opts.trace_path.empty()) {
    fputs(
        "corvek-emulate: with several adapters, --trace goes after --adapter K (one record "
        "each)\n",
        stderr);
    return -1;
  }
  std::vector<adapter_slot> adapters;
  for (int32_t number = 1; number <= count; ++number) {
    const auto scoped = st.scoped.find(number);
    // Copied, so that building the target leaves the collected slots alone.
    adapters.push_back(scoped != st.scoped.end() ? scoped->second : st.base);
    adapter_slot &slot = adapters.back();
    // push_back may have moved the earlier elements, so the reference and st.out are taken anew
    // each round, after it. build_target then writes into this element.
    use_slot(st, slot);
    build_target(st);
    // Told apart by default: CV1EMU000001, CV1EMU000002, ...
    if (!slot.target.serial_set) {
      char serial[24];
      snprintf(serial, sizeof serial, "CV1EMU%06d", number);
      slot.opts.scenario.serial = serial;
    }
  }
  // Adapter 1 fills the main members, so a run with one adapter leaves both vectors empty. The two
  // vectors grow together: index 0 of each belongs to adapter 2, with an empty path when it has no
  // trace.
  out->scenario = adapters[0].opts.scenario;
  out->trace_path = adapters[0].opts.trace_path;
  for (size_t i = 1; i < adapters.size(); ++i) {
    out->more_adapters.push_back(adapters[i].opts.scenario);
    out->more_traces.push_back(adapters[i].opts.trace_path);
  }
  // One bus gives one capture, hence the base slot alone.
  out->pcap_path = st.base.opts.pcap_path;
  out->help = st.base.opts.help;
  out->version = st.base.opts.version;
  // --help or --version counts wherever it was given, after an --adapter as well.
  for (const auto &[number, slot] : st.scoped) {
    out->help = out->help || slot.opts.help;
    out->version = out->version || slot.opts.version;
  }
  return 0;
}

}  // namespace

// Returns 0, or -1 after a message; *out then holds plain defaults, as finish_options writes to it
// only after its checks. The command isn't copied: command_index says where it begins in argv.
int32_t emu_parse_options(int argc, char *const argv[], emu_options *out) {
  *out = emu_options{};
  parse_state st{};
  // Must be set before the first option is applied, as the option functions write through it
  // without a check.
  st.out = &st.base.opts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      // Steps over the "--" so that i is the command itself, even one that begins with a dash.
      ++i;
      break;
    }
    // From here on the words belong to the command, including any that look like options of this
    // program.
    if (arg.substr(0, 2) != "--" && arg != "-h") break;  // the command begins
    // The first '=' splits name and value, and later ones stay in the value:
    // "--memory=0x20000000=1" passes "0x20000000=1". With no '=', substr(0, npos) is the whole
    // word.
    const size_t eq = arg.find('=');
    const option_entry *opt = find_option(arg.substr(0, eq));
    if (opt == nullptr) {
      complain("unknown option", argv[i]);
      return -1;
    }
    const char *value = nullptr;
    if (opt->takes_value) {
      if (eq != std::string_view::npos) {
        // May be empty, as in "--serial="; the functions that can't use an empty text refuse it
        // themselves.
        value = argv[i] + eq + 1;
      } else if (i + 1 < argc) {
        // The next word is the value whatever it looks like, so "--trace --halted" writes to a
        // file named --halted. Advancing i keeps the loop from reading it again as an option.
        value = argv[++i];
      } else {
        complain("option needs a value", argv[i]);
        return -1;
      }
    } else if (eq != std::string_view::npos) {
      complain("option takes no value", argv[i]);
      return -1;
    }
    if (!opt->apply(st, value)) return -1;
  }
  if (finish_options(st, out) != 0) return -1;
  // No word left gives -1, also when "--" was the last one.
  out->command_index = i < argc ? i : -1;
  return 0;
}

// Puts adapter 1 back in front of the others, so index i is adapter i + 1 and the list has at
// least one entry. The scenarios are copies.
std::vector<emu_scenario> emu_options_adapters(const emu_options &options) {
  std::vector<emu_scenario> all = {options.scenario};
  all.insert(all.end(), options.more_adapters.begin(), options.more_adapters.end());
  return all;
}

// Printed in pieces so that the fault kinds and the chip list come from their tables; the
// remaining text is fixed and has to be kept in step with OPTIONS, the defaults and the limits by
// hand.
void emu_print_help(FILE *out) {
  fputs(
      "usage: corvek-emulate [options] -- COMMAND [ARGS...]\n"
      "\n"
      "Runs COMMAND with an emulated v1 debug adapter (USB 0483:3744) that libusb in COMMAND\n"
      "finds on an otherwise empty bus, and returns COMMAND's exit status (128+signal when it\n"
      "was killed; 125 when the emulator could not start, 127 when COMMAND was not found).\n"
      "Without options the adapter is in mass-storage mode and the target a Cortex-M3\n"
      "(CPUID 0x411fc231) on chip 0x410 \"F1xx Medium-density\" with 128 KiB of flash.\n"
      "Numbers take 0x for hex unless said otherwise.\n"
      "\n"
      "Target:\n"
      "  --chip ID              chip of the built-in table (hex id, e.g. 410); sets the device id\n"
      "                         and the flash-size register address; pick the core with --core\n"
      "  --core CORE            m0, m0+, m3, m4, m7 or m33: a typical CPUID of that core\n"
      "  --cpuid WORD           CPUID register\n"
      "  --dp-id WORD           debug-port id the adapter reports (default 0x1ba01477)\n"
      "  --device-id WORD       whole device-id register word (low 12 bits: the chip id)\n"
      "  --flash-kib N          flash size in KiB (decimal), as the flash-size field\n"
      "  --flash-size-field N   raw 16-bit flash-size field\n"
      "  --option-word WORD     option word at 0x40022020 of chips without the page flash\n"
      "                         controller (flash types 1 and 2 answer it with WRPR)\n"
      "  --flash-timing T       erase and program times of the flash controller: real (the\n"
      "                         chips' typical times, the default), instant, or a scale\n"
      "                         factor such as 0.01\n"
      "  --flash-corrupt ADDR   the flash unit programmed over ADDR keeps one bit wrong, so\n"
      "                         that a verify fails\n"
      "                         Flash controllers are modelled for every flash type: F0/F1/F3\n"
      "                         and L4/G0/G4 at 0x40022000 (OPTR at 0x40022020 answers the\n"
      "                         option word), F2/F4/F7 and L1 at 0x40023C00, L0 at 0x40022000,\n"
      "                         WB/WL at 0x58004000, H7 at 0x52002000\n"
      "  --mpu-typer WORD       MPU_TYPER register\n"
      "  --memory ADDR=WORD     a target word preset at start (repeatable)\n"
      "  --halted               the core is halted at start\n"
      "Memories and the core (the core model follows the CPUID's part number; the M0+ runs on\n"
      "the M0 model, which also executes ARMv7-M instructions such as UDIV that a real M0\n"
      "faults on). The core takes exceptions: the NVIC (32 interrupts with 2 priority bits on\n"
      "the M0/M0+, 96 with 4 on the others), SysTick, SVCall, PendSV and faults run the\n"
      "firmware's handlers from the vector table; a fault halts the core only where a DEMCR\n"
      "vector catch asks for it, and one that cannot be taken locks the core up (S_LOCKUP).\n"
      "The core executes from flash at 0x08000000 and SRAM at 0x20000000, with\n"
      "the chip's sizes; the flash is also at 0 (the boot memory alias: reads, code and\n"
      "stores through the controller) on every family but the F7 and H7; after reset the\n"
      "core takes SP and PC from the vector table at 0x08000000, and a blank chip (erased\n"
      "reset vector) waits without executing:\n"
      "  --flash-image FILE     the flash contents: read at start (a missing file: erased\n"
      "                         flash), written back at exit, like a disk image\n"
      "  --load ADDR=FILE       FILE's bytes into memory at ADDR at start (repeatable)\n"
      "  --dump ADDR,SIZE=FILE  SIZE bytes of memory at ADDR into FILE at exit (repeatable)\n"
      "Target faults:\n"
      "  --unreadable ADDR      reads of this word fail (repeatable)\n"
      "  --unwritable ADDR      writes to this word fail (repeatable)\n"
      "  --nrst-disconnected    the adapter's reset never reaches the core\n"
      "  --reset-stuck          S_RESET_ST never clears\n"
      "  --no-vcatch            a reset never stops on the reset vector catch\n"
      "  --irq N@T              pend external interrupt N once T instructions have run\n"
      "                         (repeatable)\n"
      "  --systick-scale K      executed instructions per SysTick clock (default 1)\n"
      "Adapter:\n"
      "  --mode MODE            dfu, mass (default) or debug at start\n"
      "  --mode-unreadable      the current-mode command fails\n"
      "  --serial TEXT          USB serial-number string (default CV1EMU000001)\n"
      "  --adapter-version N    version reply fields (default 1, 13, 7)\n"
      "  --jtag-version N\n"
      "  --swim-version N\n"
      "  --version-ids VID:PID  ids in the version reply (hex; default 0483:3744)\n"
      "  --version-ids-before-dfu VID:PID, --version-ids-after-dfu VID:PID\n"
      "                         only before / from the DFU exit command (F3 07) on\n"
      "USB:\n"
      "  --no-device            no adapter on the bus\n"
      "  --unconfigured         the device starts in configuration 0\n"
      "  --kernel-driver NAME   a kernel driver (e.g. usb-storage) holds interface 0 until the\n"
      "                         host disconnects it; claiming fails with EBUSY until then\n"
      "  --detach-fails         disconnecting the kernel driver fails (EPERM)\n"
      "  --set-configuration-fails   set-configuration fails (EIO)\n"
      "  --claim-fails          claiming interface 0 fails (EIO)\n"
      "  --configuration-unreadable  sysfs holds no number for the active configuration\n"
      "Wire faults (repeatable):\n"
      "  --fault KIND[,KEY=VALUE...]\n",
      out);
  // Continues the "--fault KIND" line that ends the text above, so it has to stay between the two
  // blocks.
  print_fault_kinds(out);
  fputs(
      "    Which command (default: every one):\n"
      "      cmd=K              the K-th CBW (not with op= or nth=)\n"
      "      op=XX[.YY]         every command of class XX (and sub-command YY), hex;\n"
      "                         REQUEST SENSE is op=03\n"
      "      nth=N              with op=: only the N-th such command\n"
      "      stage=cbw|data|csw the stage hit (stall and no-answer need it)\n"
      "    Or which transfer (stall and no-answer only):\n"
      "      transfer=N         the N-th bulk URB, counted on ep=81, ep=02 or ep=any (default)\n"
      "    e.g. --fault stall,stage=csw,cmd=3,count=2   --fault csw-status,op=f2.36,status=2\n"
      "         --fault short,op=f1,len=4   --fault stall,transfer=5,ep=81,count=3\n"
      "Several adapters:\n"
      "  --adapters N           N adapters (1 to 32), adapter K alone on bus K as\n"
      "                         /dev/bus/usb/00K/001, each with its own target and record;\n"
      "                         their serial numbers are CV1EMU000001, CV1EMU000002, ...\n"
      "                         unless --serial sets one\n"
      "  --adapter K            the options after it, up to the next --adapter, are adapter\n"
      "                         K's; the options before the first --adapter are every\n"
      "                         adapter's, and adapter K's are laid over them. Without\n"
      "                         --adapters the highest K gives the count. e.g.\n"
      "                         --adapters 2 --flash-timing instant --adapter 1 --flash-image\n"
      "                         a.img --adapter 2 --chip 413 --flash-image b.img\n"
      "Output:\n"
      "  --trace FILE           write the wire record to FILE (with several adapters, give\n"
      "                         it after --adapter K: that adapter's), one line per event:\n"
      "      CBW <n> tag=<hex> len=<dec> flags=<hex> lun=<dec> cblen=<dec> cb=<cblen hex bytes>\n"
      "      BADCBW <n> size=<dec> raw=<hex bytes>      an invalid CBW (both pipes stall)\n"
      "      OUT <n> len=<dec> data=<hex bytes>         one data-out transfer\n"
      "      FAULT <n> <what>                           a fault the device applied\n"
      "      USB <n> <what>                             claim, set-configuration, clear-halt,\n"
      "                                                 driver disconnect, discard, ...\n"
      "    <n> is the number of the CBW the event belongs to (0 before the first).\n"
      "  --pcap FILE            write every USB transfer of the bus (bulk and control, all\n"
      "                         adapters) to FILE as a Linux usbmon capture (pcap link type\n"
      "                         220) that Wireshark and tshark decode as USB mass storage:\n"
      "                         a submit and a completion record per transfer\n"
      "  -h, --help             this text\n"
      "  --version              the program's version\n"
      "\n"
      "Under valgrind: corvek-emulate -- valgrind --suppressions=<share>/corvek/valgrind.supp\n"
      "COMMAND (the suppressions cover the preload library's false reports).\n",
      out);
  fputs("\nChips of the built-in table:", out);
  int column = 0;
  for (const chip_params &chip : builtin_chip_params) {
    // Entries without an id don't count as printed either, which keeps the rows full.
    if (chip.chip_id == 0) continue;
    // Sixteen ids to a row: columns 0, 16, 32 and so on begin a new line. That is why the heading
    // above ends without a newline.
    fprintf(out, "%s %03x", column % 16 == 0 ? "\n " : "", chip.chip_id);
    ++column;
  }
  fputs("\n", out);
}
