// SPDX-License-Identifier: MIT
// corvek-flash: writes, reads and erases the flash of the chip behind a v1 adapter, reads and
// writes its option bytes, and resets it. The command line is the flash option parser's; the
// work is the flash module's. Files are read and checked before the target is touched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "chipid.h"
#include "command_line.h"
#include "corvek.h"
#include "elf_file.h"
#include "files.h"
#include "flashing.h"
#include "ihex.h"
#include "interrupt.h"
#include "logging.h"
#include "memory_map.h"
#include "options.h"
#include "progress.h"
#include "std_fds.h"

namespace {

// main returns EXIT_USAGE for a command line that take_tool_words or the parser refuses. What
// check_request refuses, and what fails later in run, gives EXIT_FAILED. An interrupted change
// returns 128 plus the signal's number instead. USAGE lists these three values for the user, so
// the text and the constants must change together.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The library logs warnings and errors; --debug shows everything.
constexpr int32_t QUIET_LOG_LEVEL = LOG_WARN;

constexpr const char *USAGE =
    "Usage: corvek-flash [options] COMMAND [arguments]\n"
    "\n"
    "Commands:\n"
    "  write FILE ADDR               write a binary image at ADDR, then verify it\n"
    "  write FILE                    write an ELF file (each loadable segment at its load\n"
    "                                address) or an Intel HEX file, then verify it\n"
    "  --format ihex write FILE      write an Intel HEX image, then verify it\n"
    "  --format binary write FILE ADDR   write any file as a raw image, even an ELF or HEX one\n"
    "  verify FILE [ADDR]            compare a binary image at ADDR, or an ELF or Intel HEX\n"
    "                                file, with the chip's memory; nothing is erased or written\n"
    "  read FILE ADDR SIZE           read memory into FILE (binary, or --format ihex): any\n"
    "                                range inside one area of the chip's memory map: the\n"
    "                                flash, the SRAM, the system memory and the option bytes\n"
    "                                as the chip table gives them, the peripheral space\n"
    "                                0x40000000-0x5fffffff and the core's system area\n"
    "                                0xe0000000-0xffffffff\n"
    "  erase                         mass-erase the whole flash, every bank\n"
    "  erase ADDR SIZE               erase the pages or sectors of ADDR..ADDR+SIZE-1, which\n"
    "                                must begin and end on their boundaries\n"
    "  reset                         reset the target and let it run\n"
    "  --area option read [FILE] [SIZE]   read the option bytes (printed without FILE)\n"
    "  --area option write VALUE     write the option bytes (F0/F1/F3): VALUE's bytes,\n"
    "                                lowest first, are RDP, USER, DATA0, DATA1\n"
    "  --area optcr|optcr1 read      print an option control register (F2/F4/F7; optcr is\n"
    "                                OPTR on L4/G0/G4/WB/WL, OPTSR on H7)\n"
    "  --area optcr|optcr1 write VALUE   write an option control register (as read)\n"
    "\n"
    "The tool takes some words itself before its option parser reads the command line:\n"
    "-h and --help anywhere, the command word verify, the range of erase ADDR SIZE, a\n"
    "write or verify of a lone FILE that is an ELF or Intel HEX file (read as --format ihex\n"
    "would be, then as what the file is), and --verify=read. An ELF or HEX file given with\n"
    "an ADDR and no --format is refused: it is not a raw image.\n"
    "\n"
    "A write verifies what it programmed. Where the chip is programmed through a loader in\n"
    "its SRAM (F0/F1/F3), the target computes the CRC-32 of the written ranges and the tool\n"
    "compares it with its own; a range that differs is read back to name its first wrong\n"
    "byte. Elsewhere the flash is read back.\n"
    "\n"
    "Options:\n"
    "  --area AREA          main (default), system (read only), option, optcr, optcr1\n"
    "  --format FORMAT      binary (the default for FILE ADDR) or ihex\n"
    "  --flash=SIZE         flash size in bytes (k and M suffixes), instead of the chip's\n"
    "  --verify=read        verify a write by reading all of it back, also where the\n"
    "                       target could compute its checksum\n"
    "  --opt                skip erasing blank units that the image leaves all erased (0xFF;\n"
    "                       0x00 on L0/L1), and skip programming runs of the erased value\n"
    "  --reset              reset and run the target when the command is done\n"
    "  --serial SERIAL      use the adapter with this USB serial number\n"
    "  --connect-under-reset  hold the target in reset while connecting and halting\n"
    "  --hot-plug           connect to a running target (the default)\n"
    "  --freq FREQ          ignored: the v1 adapter's SWD clock is fixed\n"
    "  --debug              show the library's debug log\n"
    "  --version            print the version\n"
    "  -h, --help           print this help\n"
    "\n"
    "Exit status: 0 done (verify: equal), 1 the operation failed (verify: differs),\n"
    "2 usage error.\n";

// Goes to stderr after a usage error that printed no message of its own; the full USAGE goes to
// stdout, and only when help is asked for.
constexpr const char *SHORT_USAGE =
    "Usage: corvek-flash [options] {write FILE [ADDR] | verify FILE [ADDR] | read FILE ADDR SIZE "
    "|\n"
    "                               erase [ADDR SIZE] | reset}\n"
    "Try 'corvek-flash --help' for more.\n";

// The attribute makes the compiler check the arguments against the format string. Callers end
// their messages with a newline themselves, as say adds only the prefix.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("corvek-flash: ", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Matches the exact words at any position, so the value of another option counts too: "--serial
// -h" prints the help.
bool wants_help(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Runs the parser with its messages captured, so that a refusal without a message of its own
// can be followed by the short usage. The messages are passed on unchanged.
int32_t parse_command_line(flash_options *opts, const std::vector<const char *> &args,
                           bool *silent) {
  const int argc = static_cast<int>(args.size());
  // Text still buffered from before would otherwise be flushed into the pipe and be taken for the
  // parser's own, which would make *silent false.
  fflush(stderr);
  int pipe_fds[2];
  const int saved = dup(STDERR_FILENO);
  // Without a pipe the parser runs uncaptured and *silent is false, so the caller adds no short
  // usage: nobody can tell whether the parser printed something. If dup worked and pipe did not,
  // the saved descriptor is closed here.
  if (saved < 0 || pipe(pipe_fds) != 0) {
    if (saved >= 0) close(saved);
    *silent = false;
    return parse_flash_options(opts, argc, args.data());
  }
  dup2(pipe_fds[1], STDERR_FILENO);
  // Descriptor 2 is now the only write end. Putting the saved stderr back over it closes that one
  // too, and this lets the read loop below see the end of the data; a second write end left open
  // would make it wait forever.
  close(pipe_fds[1]);
  const int32_t status = parse_flash_options(opts, argc, args.data());
  // Pushes what the parser wrote into the pipe while descriptor 2 still points there. After the
  // dup2 below it would go to the real stderr and be missed.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // The write end is closed now: the read ends at the end of what the parser wrote, which is a
  // few lines and fits the pipe.
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  fputs(text.c_str(), stderr);
  *silent = text.empty();
  return status;
}

// What the command line asks for: the parser's record and the words the tool took itself.
struct request {
  flash_options o;
  tool_words words;
};

// Commands and areas that are refused before the adapter is opened.
int32_t check_request(const request &rq) {
  const flash_options &o = rq.o;
  if (rq.words.verify && o.area != AREA_MAIN) {
    say("verify compares an image with the memory its addresses name: it takes no --area\n");
    return -1;
  }
  if (rq.words.verify_read && (o.command != CMD_WRITE || rq.words.verify || o.area != AREA_MAIN)) {
    say("--verify=read is how a write of flash verifies: it goes with write only\n");
    return -1;
  }
  if (rq.words.erase_range && o.area != AREA_MAIN) {
    say("erase ADDR SIZE erases flash: it takes no --area\n");
    return -1;
  }
  if (rq.words.erase_range && rq.words.erase_size == 0) {
    say("nothing to erase: the size is 0\n");
    return -1;
  }
  if (o.command == CMD_WRITE && (o.area == AREA_SYSTEM || o.area == AREA_OTP)) {
    say("cannot write the %s area: it is %s\n", o.area == AREA_SYSTEM ? "system" : "otp",
        o.area == AREA_SYSTEM ? "the chip's read-only boot memory" : "not supported");
    return -1;
  }
  if (o.area == AREA_OPTION_BOOT_ADD && (o.command == CMD_READ || o.command == CMD_WRITE)) {
    say("the option_boot_add area is not supported\n");
    return -1;
  }
  // Read-protection level 2 can never be undone: refused before any family is asked.
  const bool level2 = (o.area == AREA_OPTION && static_cast<uint8_t>(o.val) == 0xCC) ||
                      (o.area == AREA_OPTCR && static_cast<uint8_t>(o.val >> 8) == 0xCC);
  // Each area keeps the level in a byte of its own: the lowest for option, bits 8 to 15 for optcr.
  // For example, an optcr value of 0x0fffccec shifted right by 8 ends in 0xcc and is refused.
  // Reads of these areas pass, since only a write carries a value.
  if (o.command == CMD_WRITE && level2) {
    say("0x%08x sets read protection level 2, which can never be undone: refused\n", o.val);
    return -1;
  }
  // A size of 0 is refused for memory only. For the option area it is valid and means all option
  // bytes, as do_read_option fills it in.
  if (o.command == CMD_READ && (o.area == AREA_MAIN || o.area == AREA_SYSTEM) && o.size == 0) {
    say("nothing to read: the size is 0\n");
    return -1;
  }
  return 0;
}

// An image read and checked before the target is touched.
struct image_file {
  std::vector<uint8_t> raw;
  file_kind kind;  // how the bytes are read: raw, Intel HEX or ELF
  ihex_image hex;
  // Runs parallel to segments when the file is an ELF: entry i of one belongs to entry i of the
  // other, and check_image needs this to name the right segment.
  std::vector<elf_segment> elf;
  std::vector<flash_segment> segments;
};

// Which reading the file gets: an explicit --format is followed (a HEX read of an ELF file is
// refused); without one, an ELF or HEX file given with an address is refused, and a file
// given alone is read as what it is.
int32_t choose_reading(const request &rq, image_file *img) {
  const flash_options &o = rq.o;
  const char *verb = rq.words.verify ? "verify" : "write";
  const file_kind found = file_kind_of(img->raw);
  // The command line to suggest in the messages below, with the file given alone so that it is
  // read as what it is.
  const std::string as_is = suggest_command(rq.words, std::string(verb) + " " + o.filename);
  if (rq.words.format_given) {
    if (o.format == FORMAT_IHEX && found == FILE_ELF) {
      say("%s is an ELF file, not Intel HEX: %s it with '%s'\n", o.filename, verb, as_is.c_str());
      return -1;
    }
    // An explicit format wins over the file's first bytes. With binary, even an ELF file is taken
    // as raw bytes; with ihex, a file that does not look like HEX still goes to ihex_read, whose
    // error then names the trouble.
    img->kind = o.format == FORMAT_IHEX ? FILE_IHEX : FILE_RAW;
    return 0;
  }
  if (rq.words.address_given) {
    // Raw bytes of an ELF or HEX file would put headers or text in the flash, so "write fw.elf
    // 0x08000000" is refused with both ways out: drop the address, or ask for binary.
    if (found != FILE_RAW) {
      say("%s is %s, not a raw image: %s it with '%s', or give --format binary to %s its "
          "bytes as they are\n",
          o.filename, file_kind_name(found), verb, as_is.c_str(), verb);
      return -1;
    }
    img->kind = FILE_RAW;
    return 0;
  }
  if (found == FILE_RAW) {  // it changed since it was first looked at
    say("%s is a raw image: give its address: '%s ADDR'\n", o.filename, as_is.c_str());
    return -1;
  }
  img->kind = found;
  return 0;
}

// Turns the raw bytes into segments according to kind, which choose_reading must have set. The
// range matters for Intel HEX only; raw and ELF images are held against the chip later, in
// check_image.
int32_t load_image(const request &rq, const ihex_range &range, image_file *img) {
  const flash_options &o = rq.o;
  // A HEX write comes through here twice, first without a range and then with the flash's. Without
  // the clear, the second pass would add each segment again.
  img->segments.clear();
  if (img->kind == FILE_RAW) {
    if (img->raw.empty()) {
      say("%s is empty: nothing to %s\n", o.filename, rq.words.verify ? "compare" : "write");
      return -1;
    }
    img->segments = {{o.addr, img->raw}};
    return 0;
  }
  if (img->kind == FILE_ELF) {
    std::string error;
    if (elf_read(img->raw, &img->elf, &error) != 0) {
      say("%s %s\n", o.filename, error.c_str());
      return -1;
    }
    for (const elf_segment &seg : img->elf) img->segments.push_back({seg.paddr, seg.data});
    return 0;
  }
  ihex_error error{};
  if (ihex_read(img->raw, range, &img->hex, &error) != 0) {
    if (error.line != 0) {
      say("%s:%zu: %s\n", o.filename, error.line, error.message);
    } else {
      say("%s: %s\n", o.filename, error.message);
    }
    return -1;
  }
  for (const ihex_segment &seg : img->hex.segments) img->segments.push_back({seg.addr, seg.data});
  // A HEX file can parse well and still carry no data bytes. It is refused here, because do_write
  // takes the first and last segment for its report and needs at least one.
  if (img->segments.empty()) {
    say("%s holds no data: nothing to %s\n", o.filename, rq.words.verify ? "compare" : "write");
    return -1;
  }
  return 0;
}

// The image against the chip's areas, before the core is halted: a write must lie in the
// flash, a verify in the memory map.
int32_t check_image(const request &rq, const flash_target &t, const std::vector<memory_area> &map,
                    image_file *img) {
  const char *file = rq.o.filename;
  // Only a HEX write takes this way. A HEX verify goes through the loop below, since it may
  // compare with memory outside the flash.
  if (img->kind == FILE_IHEX && !rq.words.verify) {
    // Read again against the flash: data outside it is refused naming its line.
    return load_image(rq, {t.flash_base, t.flash_size}, img);
  }
  // An empty fault text means that the segment fits. The first one that does not ends the check,
  // before anything is erased or programmed.
  for (size_t i = 0; i < img->segments.size(); ++i) {
    const flash_segment &seg = img->segments[i];
    const std::string fault =
        rq.words.verify ? memory_range_fault(map, seg.addr, seg.data.size())
        : flash_range_inside(seg.addr, seg.data.size(), t.flash_base, t.flash_size)
            ? std::string()
            : flash_range_outside(seg.addr, seg.data.size(), "flash", t.flash_base, t.flash_size);
    if (fault.empty()) continue;
    if (img->kind == FILE_ELF) {
      say("%s: segment %u: %s\n", file, img->elf[i].index, fault.c_str());
    } else if (img->kind == FILE_IHEX) {
      say("%s: data at %s\n", file, fault.c_str());
    } else {
      say("%s\n", fault.c_str());
    }
    return -1;
  }
  return 0;
}

// A range erase must begin and end on erase-unit boundaries; a misaligned end is refused
// naming the boundaries around it.
int32_t check_erase_range(const flash_target &t, uint32_t addr, uint32_t size) {
  if (!flash_range_inside(addr, size, t.flash_base, t.flash_size)) {
    say("%s\n", flash_range_outside(addr, size, "flash", t.flash_base, t.flash_size).c_str());
    return -1;
  }
  if (t.ops == nullptr) return 0;  // the erase itself names the family it cannot erase
  // Computed in 64 bits, so that a range reaching the top of the address space does not wrap to 0.
  const uint64_t end = uint64_t{addr} + size;
  const struct {
    uint64_t at;
    uint32_t probe;  // an address of the unit that holds the boundary
    const char *which;
  } ends[] = {{addr, addr, "start"}, {end, static_cast<uint32_t>(end - 1), "end"}};
  for (const auto &e : ends) {
    flash_unit unit{};
    if (flash_unit_at(&t.geometry, e.probe, &unit) != 0) return -1;
    const uint64_t unit_end = uint64_t{unit.address} + unit.size;
    if (e.at == unit.address || e.at == unit_end) continue;
    say("erase 0x%08x + %u bytes refused: its %s 0x%08llx lies inside the erase unit "
        "0x%08x-0x%08llx; the nearest boundaries are 0x%08x and 0x%08llx\n",
        addr, size, e.which, static_cast<unsigned long long>(e.at), unit.address,
        static_cast<unsigned long long>(unit_end - 1), unit.address,
        static_cast<unsigned long long>(unit_end));
    return -1;
  }
  return 0;
}

// Everything that can be told from the chip's description, before its core is halted.
int32_t check_against_chip(const request &rq, const flash_target &t, image_file *img) {
  const flash_options &o = rq.o;
  const std::vector<memory_area> map = memory_map_of(t);
  if (o.command == CMD_WRITE && (o.area == AREA_MAIN || o.area == AREA_OTP)) {
    return check_image(rq, t, map, img);
  }
  if (o.command == CMD_ERASE && rq.words.erase_range) {
    return check_erase_range(t, rq.words.erase_addr, rq.words.erase_size);
  }
  // A system read must stay within the boot ROM range, while a main read may lie in any single
  // area of the memory map.
  if (o.command == CMD_READ && o.area == AREA_SYSTEM &&
      !flash_range_inside(o.addr, o.size, t.bootrom_base, t.bootrom_size)) {
    say("%s\n", flash_range_outside(o.addr, o.size, "system memory", t.bootrom_base, t.bootrom_size)
                    .c_str());
    return -1;
  }
  if (o.command == CMD_READ && o.area == AREA_MAIN) {
    const std::string fault = memory_range_fault(map, o.addr, o.size);
    if (!fault.empty()) {
      say("%s\n", fault.c_str());
      return -1;
    }
  }
  // Option commands that the family cannot do are refused here, before the core is halted.
  const bool optcr = o.area == AREA_OPTCR || o.area == AREA_OPTCR1;
  if (optcr && (o.command == CMD_READ || o.command == CMD_WRITE) &&
      !flash_has_optcr(&t, o.command == CMD_WRITE)) {
    say("the %s family has no option control register: nothing was done\n", t.family);
    return -1;
  }
  if (o.area == AREA_OPTION && o.command == CMD_WRITE && !flash_can_write_options(&t)) {
    say("writing the option bytes is not supported on the %s family: nothing was done\n", t.family);
    return -1;
  }
  // A size of 0 passes and reads all of them; a smaller one reads only the first bytes.
  if (o.command == CMD_READ && o.area == AREA_OPTION && o.size > t.option_size) {
    say("the option bytes at 0x%08x are %u bytes, not %u\n", t.option_base, t.option_size, o.size);
    return -1;
  }
  return 0;
}

// Holds the reset line, arms the reset vector catch and the halt, and lets go: the core comes
// out of reset halted on its reset vector, before any of its code ran.
int32_t connect_under_reset(corvek *sl) {
  if (cortex_m_connect_under_reset(sl, 0) == 0) return 0;
  say("the core did not halt out of reset\n");
  return -1;
}

// Returns an open adapter with the chip identified, which the caller must give back with
// corvek_release. On failure the message is out, the handle is released already and the result is
// nullptr.
corvek *connect(const flash_options &o) {
  // A level below debug is replaced by the quiet one, so that a normal run shows the library's
  // warnings and errors only.
  const int32_t level = o.log_level >= FLASH_LOG_LEVEL_DEBUG ? o.log_level : QUIET_LOG_LEVEL;
  // The adapter in SWD mode, without a halt: connecting under reset halts below.
  const corvek_open_request request{o.serial, level, CORVEK_CONNECT_ATTACH};
  corvek_open_failure why{};
  corvek *sl = corvek_open(&request, &why);
  if (sl == nullptr) {
    say("%s\n", corvek_open_failure_text(why).c_str());
    return nullptr;
  }
  int32_t status = 0;
  // The reset connection comes first, so that a core whose firmware would get in the way is halted
  // before the chip is identified. If it fails, the identification is skipped and both failures
  // share the exit below.
  if (o.connect == CONNECT_UNDER_RESET) status = connect_under_reset(sl);
  if (status == 0) status = corvek_load_device_params(sl);
  if (status != 0) {
    say("cannot identify the target chip\n");
    corvek_release(sl);
    return nullptr;
  }
  return sl;
}

// Converts to Intel HEX if asked and commits. The caller must have opened the output; addr becomes
// the address in the HEX records and has no part in a binary file.
int32_t write_output(const flash_options &o, output_file *out, uint32_t addr,
                     std::span<const uint8_t> bytes) {
  if (o.format == FORMAT_IHEX) {
    const std::string text = ihex_write(addr, bytes);
    return output_commit(out, {reinterpret_cast<const uint8_t *>(text.data()), text.size()});
  }
  return output_commit(out, bytes);
}

int32_t do_read_memory(flash_target *t, const flash_options &o, output_file *out) {
  std::vector<uint8_t> bytes(o.size);
  // The whole range is read into memory before the output is touched, so a read that fails halfway
  // writes nothing to the destination.
  if (flash_read(t, o.addr, bytes) != 0) return -1;
  if (write_output(o, out, o.addr, bytes) != 0) return -1;
  say("read %u bytes at 0x%08x into %s\n", o.size, o.addr, o.filename);
  return 0;
}

int32_t do_read_option(flash_target *t, const flash_options &o, output_file *out) {
  // Without a SIZE, all option bytes of the chip are read.
  const uint32_t size = o.size != 0 ? o.size : t->option_size;
  std::vector<uint8_t> bytes(size);
  if (flash_option_read(t, bytes) != 0) return -1;
  if (o.filename != nullptr) return write_output(o, out, t->option_base, bytes);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = 0;
    // Builds a word from up to four bytes, lowest address in the lowest bits: aa 55 ff 00 prints
    // as 0x00ff55aa. If the size is no multiple of 4, the missing upper bytes of the last word
    // stay 0.
    for (size_t b = 0; b < 4 && i + b < bytes.size(); ++b) word |= uint32_t{bytes[i + b]} << 8 * b;
    printf("0x%08zx: 0x%08x\n", t->option_base + i, word);
  }
  return 0;
}

int32_t do_read(flash_target *t, const flash_options &o, output_file *out) {
  switch (o.area) {
    case AREA_MAIN:
    case AREA_SYSTEM: return do_read_memory(t, o, out);
    case AREA_OPTION: return do_read_option(t, o, out);
    case AREA_OPTCR:
    case AREA_OPTCR1: {
      uint32_t val = 0;
      // The flash module numbers the two registers: 0 is optcr, 1 is optcr1. do_write uses the
      // same numbers.
      if (flash_optcr_read(t, o.area == AREA_OPTCR ? 0 : 1, &val) != 0) return -1;
      printf("0x%08x\n", val);
      return 0;
    }
    default: return -1;
  }
}

// Option areas take their value from the command line and return at once; img is used only for an
// image write.
int32_t do_write(flash_target *t, const flash_options &o, const image_file &img, bool verify_read) {
  switch (o.area) {
    case AREA_OPTION: return flash_option_write(t, o.val);
    case AREA_OPTCR:
    case AREA_OPTCR1: return flash_optcr_write(t, o.area == AREA_OPTCR ? 0 : 1, o.val);
    default: break;
  }
  const flash_write_options options{o.opt != 0, true, verify_read};
  if (flash_write(t, img.segments, options) != 0) return -1;
  uint64_t total = 0;
  for (const flash_segment &seg : img.segments) total += seg.data.size();
  // The count adds up the segments, but the range runs from the start of the first to the last
  // byte of the last, gaps included. So 0x100 bytes at 0x08000000 and 0x100 at 0x08001000 give 512
  // bytes at 0x08000000-0x080010ff.
  say("wrote and verified %llu bytes at 0x%08x-0x%08llx\n", static_cast<unsigned long long>(total),
      img.segments.front().addr,
      static_cast<unsigned long long>(uint64_t{img.segments.back().addr} +
                                      img.segments.back().data.size() - 1));
  return 0;
}

// Reads every segment back and compares; the first difference and the count are reported.
int32_t do_verify(flash_target *t, const flash_options &o, const image_file &img) {
  uint64_t total = 0;
  uint64_t differ = 0;
  uint32_t first = 0;
  uint8_t want = 0;
  uint8_t got = 0;
  std::vector<uint8_t> buf;
  for (const flash_segment &seg : img.segments) {
    buf.resize(seg.data.size());
    if (flash_read(t, seg.addr, buf) != 0) return -1;
    for (size_t i = 0; i < buf.size(); ++i) {
      if (buf[i] == seg.data[i]) continue;
      // Only the first difference sets the address and the two bytes; later ones just raise the
      // count. First means first in segment order.
      if (differ++ == 0) {
        first = seg.addr + static_cast<uint32_t>(i);
        want = seg.data[i];
        got = buf[i];
      }
    }
    total += seg.data.size();
  }
  if (differ == 0) {
    say("%s: %llu bytes compared equal\n", o.filename, static_cast<unsigned long long>(total));
    return 0;
  }
  say("%s differs first at 0x%08x: expected 0x%02x, read 0x%02x; %llu of %llu bytes differ\n",
      o.filename, first, want, got, static_cast<unsigned long long>(differ),
      static_cast<unsigned long long>(total));
  // A difference counts as a failure, so that the exit status is 1 and scripts can test it.
  return -1;
}

// Without a range the whole flash goes. A range has passed check_erase_range by now, so its ends
// are not checked again here.
int32_t do_erase(flash_target *t, const request &rq) {
  if (!rq.words.erase_range) {
    if (flash_mass_erase(t) != 0) return -1;
    say("erased the whole flash\n");
    return 0;
  }
  const uint32_t addr = rq.words.erase_addr;
  const uint32_t size = rq.words.erase_size;
  if (flash_erase_range(t, addr, size) != 0) return -1;
  say("erased 0x%08x-0x%08llx\n", addr, static_cast<unsigned long long>(uint64_t{addr} + size - 1));
  return 0;
}

// The range that an interrupted write or erase may have left part-programmed, noted for the
// next run.
void leave_interrupt_note(const request &rq, const flash_target &t, const image_file &img) {
  // These start values form an empty range. An option write has no segments and leaves them so,
  // and then no note is written.
  uint64_t first = UINT64_MAX, end = 0;
  if (rq.o.command == CMD_ERASE) {
    // A size of 0 stands for a mass erase here, because a range of size 0 was refused at the
    // start; the note then covers the whole flash.
    first = rq.words.erase_size != 0 ? rq.words.erase_addr : t.flash_base;
    end = rq.words.erase_size != 0 ? uint64_t{rq.words.erase_addr} + rq.words.erase_size
                                   : uint64_t{t.flash_base} + t.flash_size;
  } else {
    for (const flash_segment &seg : img.segments) {
      first = std::min<uint64_t>(first, seg.addr);
      // Segments are merged into one span with their gaps: 0x400 bytes at 0x08000000 and 0x10 at
      // 0x08001000 give an end of 0x08001010, noted as 0x08000000-0x0800100f.
      end = std::max<uint64_t>(end, seg.addr + seg.data.size());
    }
  }
  if (end > first) {
    interrupt_leave_note(t.chip_id, static_cast<unsigned>(first), static_cast<unsigned>(end - 1));
  }
}

const char *command_name(const request &rq) {
  if (rq.words.verify) return "verify";
  // Indexed by the parser's command value, so the order here must follow that enumeration. Verify
  // has no value of its own and is told by its flag above.
  const char *names[] = {"command", "write", "read", "erase", "reset"};
  return names[rq.o.command];
}

// Carries out one request and returns the exit status. The order matters: the request, the image
// and the output are checked first, then the adapter is opened, the chip described and compared
// with the request, and only then attached and changed. From the connection on, each way out
// discards the output and releases the adapter.
int run(const request &rq) {
  const flash_options &o = rq.o;
  if (check_request(rq) != 0) return EXIT_FAILED;
  if (o.freq != 0) say("--freq ignored: the v1 adapter's SWD clock is fixed\n");

  image_file img{};
  const bool image_command = o.command == CMD_WRITE && (o.area == AREA_MAIN || o.area == AREA_OTP);
  if (image_command && (read_whole_file(o.filename, &img.raw) != 0 ||
                        choose_reading(rq, &img) != 0 || load_image(rq, {}, &img) != 0)) {
    return EXIT_FAILED;
  }
  // No output is open yet, and fd -1 says so. The paths below discard it without asking whether
  // output_open ran.
  output_file out{{}, {}, -1, false};
  const bool reads_file = o.command == CMD_READ && o.filename != nullptr;
  if (reads_file) {
    if (output_open(&out, o.filename) != 0) return EXIT_FAILED;
    // The handlers of interrupt_install are in place already and are kept; they remove the
    // temporary file as well.
    output_guard_signals();
  }
  const bool changes_target =
      (o.command == CMD_WRITE && !rq.words.verify) || o.command == CMD_ERASE;

  corvek *sl = connect(o);
  if (sl == nullptr) {
    output_discard(&out);
    return EXIT_FAILED;
  }
  // Both must live as long as t uses them: progress is made from the view, and t keeps a pointer
  // to progress.
  progress_view view = progress_on(stderr);
  const flash_progress progress = progress_callbacks(&view);
  flash_target t{};
  int32_t status = 0;
  if (o.command == CMD_RESET) {
    // A plain reset needs only the handle. The chip is neither described nor attached, so t.ops
    // stays null and flash_reset_run below does all the work.
    t.sl = sl;
  } else {
    // Described first and checked against what the chip has while its core still runs; only
    // then halted.
    status = flash_describe(&t, sl, o.flash_size);
    if (status == 0) {
      say("%s (device id 0x%03x, %s family): %u KiB flash, %u KiB SRAM\n",
          find_chip_params(t.chip_id)->description, t.chip_id, t.family, t.flash_size / 1024,
          t.sram_size / 1024);
      if (check_against_chip(rq, t, &img) != 0) {
        output_discard(&out);
        corvek_release(sl);
        return EXIT_FAILED;
      }
      status = flash_attach(&t, sl, o.flash_size);
    }
    t.progress = &progress;
    // The target's SRAM is left as it was: saving and restoring what the loader takes costs
    // some tens of milliseconds against seconds of programming.
    t.keep_sram = true;
  }
  if (status == 0 && changes_target) {
    const std::string note = interrupt_find_note(t.chip_id);
    if (!note.empty()) {
      say("an earlier run was interrupted while changing %s: that flash may be part-programmed\n",
          note.c_str());
    }
    // From here to interrupt_end_change a first signal no longer ends the process, because a kill
    // in between could leave the flash controller unlocked and the SRAM overwritten. A read or a
    // verify never gets here, so it can be ended at any time.
    interrupt_begin_change();
  }
  if (status == 0) {
    switch (o.command) {
      case CMD_WRITE:
        status = rq.words.verify && image_command ? do_verify(&t, o, img)
                                                  : do_write(&t, o, img, rq.words.verify_read);
        break;
      case CMD_READ: status = do_read(&t, o, &out); break;
      case CMD_ERASE: status = do_erase(&t, rq); break;
      default: break;
    }
  }
  interrupt_end_change();
  // Nonzero only if the signal came during the change; at other times the handler ends the process
  // before this line is reached.
  const int sig = interrupt_signal();
  // The note goes only after a change that succeeded without a signal. A failed change keeps an
  // older note, as the flash may still be part-programmed.
  if (changes_target && t.ops != nullptr && status == 0 && sig == 0) interrupt_remove_note();
  if (sig != 0) {
    // A change that finished in spite of the signal has status 0 and needs no note; the message
    // below tells the two cases apart.
    if (changes_target && status != 0) leave_interrupt_note(rq, t, img);
    output_discard(&out);
    corvek_release(sl);
    say("%s interrupted by signal %d (%s)%s\n", command_name(rq), sig, strsignal(sig),
        status == 0 ? " after it completed" : "; the controller is locked again");
    return interrupt_exit_status(sig);
  }
  // Comes after the signal check, so an interrupted change is never followed by a reset that would
  // start part-programmed code. A failed command does not reset the target either.
  if (status == 0 && (o.command == CMD_RESET || o.reset != 0)) {
    status = flash_reset_run(&t);
    if (status == 0) say("reset the target; it runs\n");
  }
  output_discard(&out);
  corvek_release(sl);
  if (status != 0) {
    say("%s failed\n", command_name(rq));
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char **argv) {
  // Runs before anything else opens a descriptor; parse_command_line later relies on descriptor 2
  // being stderr.
  if (corvek_guard_std_fds() != 0) return EXIT_FAILED;
  interrupt_install();
  // Tested before the command line is parsed, so help is printed even if the rest is wrong. The
  // flush shows whether the text got out: on a full disk the status is 1.
  if (wants_help(argc, argv)) {
    fputs(USAGE, stdout);
    return fflush(stdout) == 0 ? EXIT_DONE : EXIT_FAILED;
  }
  request rq{};
  // Must come before the parser, which is then given words.parser_args instead of argv.
  if (take_tool_words(argc, argv, &rq.words) != 0) {
    fputs(SHORT_USAGE, stderr);
    return EXIT_USAGE;
  }
  bool silent = false;
  if (parse_command_line(&rq.o, rq.words.parser_args, &silent) != 0) {
    if (silent) fputs(SHORT_USAGE, stderr);
    // A lone file without address or format may have been refused for its content. peek_file_kind
    // prints nothing, so a file that opens but needs an address and one that cannot be read get
    // their messages here.
    if (rq.words.file != nullptr && !rq.words.address_given && !rq.words.format_given) {
      file_kind kind = FILE_RAW;
      if (peek_file_kind(rq.words.file, &kind) == 0) {
        say("%s is neither an ELF nor an Intel HEX file: a raw image needs the address to %s "
            "it at\n",
            rq.words.file, rq.words.verify ? "compare" : "write");
      } else {
        say("cannot read %s as a regular file\n", rq.words.file);
      }
    }
    return EXIT_USAGE;
  }
  return run(rq);
}
