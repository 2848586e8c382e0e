// SPDX-License-Identifier: MIT
// corvek-emulate as a program: options, the child under the preload, exit status, trace;
// and the parsing of its options into a scenario.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "option_parser.h"
#include "version.h"

namespace {

using args = std::vector<std::string>;

// corvek-emulate with these arguments, its stdout, stderr and exit status kept.
child_result emulate(const args &arguments) { return run_program(CORVEK_EMULATE, arguments); }

// OPTIONS -- COMMAND: the options as one text, split at blanks.
args with_command(const std::string &options, const args &command) {
  // Blanks are the one separator, so an option value with a blank in it cannot be passed this way.
  // Empty options leave just "--" and the command, which then runs against the default scenario.
  args all;
  std::istringstream words(options);
  for (std::string word; words >> word;) all.push_back(word);
  all.push_back("--");
  all.insert(all.end(), command.begin(), command.end());
  return all;
}

// Each row is one whole run: with_command builds the argument list and emulate runs it. Stdout and
// the exit status must match exactly; stderr is matched by a part of its text, as a message may go
// on after the words in the row.
TEST(corvek_emulate, RunsTheCommandAgainstTheScenario) {
  struct row {
    std::string options;
    args command;
    std::string out;
    std::string err;  // what stderr must contain; "" for nothing at all
    int status;
  };
  const std::string probe = USB_PROBE;
  // The statuses are the child's own (7), 128 plus the signal number when a signal ended it
  // (SIGTERM is 15, so 143), 127 when the command cannot be run and 2 when the options are
  // refused. The printed reply starts with three fields packed into a big-endian word: 0x1347 is 1
  // << 12 | 13 << 6 | 7, so --jtag-version 9 turns it into 0x1247, printed as 12 47. The two ids
  // after it come low byte first: 1234 is printed as 34 12.
  const std::vector<row> rows = {
      {"", {probe}, "13 47 83 04 44 37\n", "", 0},
      {"--version-ids 1234:5678 --jtag-version 9", {probe}, "12 47 34 12 78 56\n", "", 0},
      {"--fault short,op=f1,len=4", {probe}, "13 47 83 04\n", "", 0},
      {"--no-device", {probe}, "no device\n", "", 1},
      {"", {"true"}, "", "", 0},
      {"", {"sh", "-c", "exit 7"}, "", "", 7},
      {"", {"sh", "-c", "kill -TERM $$"}, "", "", 128 + 15},
      {"", {"/nonexistent/command"}, "", "corvek-emulate: cannot run /nonexistent/command: ", 127},
      {"--bogus", {"true"}, "", "corvek-emulate: unknown option: '--bogus'", 2},
      {"--fault stall,op=f1", {"true"}, "", "corvek-emulate: needs stage= or transfer=", 2},
      {"--fault short,op=f5,cmd=1", {"true"}, "", "cmd= does not go with op= or nth=", 2},
      {"--chip 999", {"true"}, "", "corvek-emulate: not a chip of the built-in table: '999'", 2},
  };
  for (const row &r : rows) {
    // The trace names the row in a failure message, since the checks below have the same source
    // lines for all rows.
    SCOPED_TRACE(r.options + " -- " + r.command[0]);
    const child_result got = emulate(with_command(r.options, r.command));
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.exit_status, r.status);
    // An empty err is a strict demand. A search for "" would succeed in any text, so this case
    // needs a comparison of its own, which also catches stray output.
    if (r.err.empty()) {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
    }
  }
}

// Help and version go to stdout with status 0, also when the options before them are valid.
TEST(corvek_emulate, HelpAndVersion) {
  // The last list shows that a valid option with its value is consumed first and that help still
  // wins, with no "--" and no command given.
  for (const args &help : {args{"-h"}, args{"--help"}, args{"--chip", "413", "--help"}}) {
    SCOPED_TRACE(help.back());
    const child_result got = emulate(help);
    // rfind with position 0 can match only at the very start, so the usage line must be the first
    // output.
    EXPECT_EQ(got.out.rfind("usage: corvek-emulate [options] -- COMMAND", 0), 0u);
    // The blank after the name matters: without it, "--version-ids" in the help text would satisfy
    // the search even if --version were not listed.
    EXPECT_NE(got.out.find("  --version "), std::string::npos);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
  }
  const child_result version = emulate({"--version"});
  EXPECT_EQ(version.out, "corvek-emulate " CORVEK_VERSION "\n");
  EXPECT_EQ(version.exit_status, 0);
}

// A temporary file of this process: other trees' suites may run the same test at once.
std::string unique_temp(const std::string &name) {
  // This only builds a path; the caller creates and removes the file. The same name gives the same
  // path throughout the process, so tests need names of their own, and several runs within one
  // test can share a file.
  return testing::TempDir() + "corvek-" + std::to_string(getpid()) + "-" + name;
}

// The expected record ties in with the probe's output: one claim, then one CBW that asks for 6
// bytes, the six that the probe prints. The number after USB is that of the last CBW before the
// event, hence 0 for the claim.
TEST(corvek_emulate, WritesTheTrace) {
  const std::string path = unique_temp("emulate-trace.txt");
  const child_result run = emulate({"--trace", path, "--", USB_PROBE});
  // A failed run stops the test here with its stderr shown, rather than going on to a confusing
  // comparison of trace texts.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(
      text.str(),
      "USB 0 claim if=0\n"
      "CBW 1 tag=0x00000001 len=6 flags=0x80 lun=0 cblen=10 cb=f1 00 00 00 00 00 00 00 00 00\n");
  std::remove(path.c_str());
}

// A client killed while it holds the interface, idle or in the middle of a command: the next
// program claims the adapter at once (it has no retries), and the record says why the claim
// went.
std::string read_text(const std::string &path);

TEST(corvek_emulate, KilledClientsClaimGoesWithIt) {
  const std::string probe = USB_PROBE;
  const std::string out = unique_temp("killed-probe.txt");
  // A std::string rather than the literal's pointer, because "killed-" + hold below needs a string
  // operand.
  for (const std::string hold : {"hold", "hold-mid"}) {
    SCOPED_TRACE(hold);
    const std::string trace = unique_temp("killed-" + hold + ".trace");
    // The first probe runs in the background with its output in a file, and the loop waits until
    // that file has content, the sign that the probe is holding. kill -9 gives it no chance to
    // release anything, and wait reaps it before the second probe starts. The rm comes first
    // because the file left by the previous pass would end the waiting loop at once. The script's
    // status is that of the second probe.
    const std::string script = "rm -f " + out + "; " + probe + " " + hold + " >" + out +
                               " & p=$!; while [ ! -s " + out +
                               " ]; do sleep 0.01; done; kill -9 $p; wait $p; " + probe;
    // timeout bounds the script's waiting loop: if the first probe never writes a line, the test
    // fails after 20 seconds instead of hanging.
    const child_result run = emulate({"--trace", trace, "--", "timeout", "20", "sh", "-c", script});
    // The first probe writes to its file, so this is the second probe's output alone: a complete
    // reply, with nothing left over from the command that was cut off.
    EXPECT_EQ(run.out, "13 47 83 04 44 37\n");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const std::string record = read_text(trace);
    // Both lines are in one search text, so nothing may come between the release and the new
    // claim. The 1 in each shows that the killed probe had sent one CBW, and that the next one
    // came only after the claim.
    EXPECT_NE(record.find("USB 1 release if=0 (its holder is gone)\nUSB 1 claim if=0\n"),
              std::string::npos)
        << record;
    std::remove(trace.c_str());
  }
  std::remove(out.c_str());
}

// A file that cannot be opened reads as an empty text, not as an error, so callers check a size or
// compare the contents before they index into the result. Binary mode keeps the bytes of an image
// as they are.
std::string read_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The stream is a temporary: it is closed, and its bytes written out, at the end of this
// statement, so a program started next reads the complete file. Earlier contents are replaced.
void write_text(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// --flash-image keeps the chip's flash across runs, as a disk image does: a missing file
// starts erased; what the core programs through the flash controller is in the file at exit
// and in flash at the next start. --load and --dump put memory in and take it out.
TEST(corvek_emulate, FlashImageRoundTrip) {
  // The three runs build on each other through the image: the first creates it erased, the second
  // loads a program that changes it, the third reads the change back. Their order must stay.
  const std::string image = unique_temp("flash.img"), programs = unique_temp("programs.bin");
  const std::string dump = unique_temp("dump.bin");
  // An image left at this path would be loaded as the chip's flash, and the check for erased
  // contents would fail.
  std::remove(image.c_str());
  // Erased at first: the image holds the chip's 128 KiB of 0xFF.
  child_result run = emulate({"--flash-image", image, "--", "true"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_text(image), std::string(128 * 1024, '\xFF'));

  // The test programs with the reset vector on the one that programs 0x1234 at 0x08010000.
  std::string code = read_text(CORVEK_TEST_PROGRAMS);
  // This guards the two writes below, as a file that could not be read gives an empty string. It
  // also makes sure that the code reaches past offset 0x500, where the new reset vector points.
  ASSERT_GT(code.size(), 0x540u);
  // The reset vector is the second word of the vector table, at offset 4, low byte first. Only its
  // lower half is set here, to 0x0501; the upper half must already be 0x0800. The lowest bit is
  // the Thumb bit, so execution starts at 0x08000500.
  code[4] = 0x01;
  code[5] = 0x05;  // 0x08000501
  write_text(programs, code);
  // The core runs only as long as the command does. The sleep gives it half a second to get
  // through the flash programming, which "instant" frees of emulated waiting times.
  run = emulate({"--flash-timing", "instant", "--flash-image", image, "--load",
                 "0x08000000=" + programs, "--", "sleep", "0.5"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string flash = read_text(image);
  ASSERT_EQ(flash.size(), 128u * 1024);
  EXPECT_EQ(flash.substr(0, code.size()), code);
  // 0x08010000 lies 0x10000 bytes into the flash. The program writes one halfword, 0x1234, stored
  // as 34 12; the two bytes after it are still erased.
  EXPECT_EQ(flash.substr(0x10000, 4), std::string("\x34\x12\xFF\xFF", 4));

  // Nothing is loaded this time, so the programmed halfword can come only from the image. The
  // image still holds the program and its reset vector: --halted keeps the core from running it,
  // so the dump of SRAM shows the memory as it is at the start, two zero bytes.
  run = emulate({"--flash-image", image, "--dump", "0x08010000,4=" + dump, "--dump",
                 "0x20000000,2=" + dump + "2", "--halted", "--", "true"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_text(dump), std::string("\x34\x12\xFF\xFF", 4));
  EXPECT_EQ(read_text(dump + "2"), std::string(2, '\0'));

  // Files that cannot be read or written end the emulator with a message.
  run = emulate({"--load", "0x20000000=" + unique_temp("missing.bin"), "--", "true"});
  // 125 is the emulator's own status for files and memory it cannot use, apart from the 2 for
  // refused options. The child, "true", would give 0. The second case has a readable file but an
  // address where nothing can be loaded; the third has a directory that does not exist.
  EXPECT_EQ(run.exit_status, 125);
  EXPECT_NE(run.err.find("missing.bin"), std::string::npos) << run.err;
  run = emulate({"--load", "0x30000000=" + programs, "--", "true"});
  EXPECT_EQ(run.exit_status, 125);
  run = emulate({"--dump", "0x20000000,4=" + unique_temp("no/such/dir"), "--", "true"});
  EXPECT_EQ(run.exit_status, 125);
  for (const std::string &path : {image, programs, dump, dump + "2"}) std::remove(path.c_str());
}

// Two corvek-flash processes at once, each on its own adapter picked by serial number, each
// adapter with its own chip and flash image: both images hold exactly what was written.
TEST(corvek_emulate, TwoFlashToolsProgramTwoAdaptersAtOnce) {
  const std::string a = unique_temp("two-a.img"), b = unique_temp("two-b.img");
  const std::string a_bin = unique_temp("two-a.bin"), b_bin = unique_temp("two-b.bin");
  // The sizes and the patterns differ, so data that reached the wrong adapter would show from the
  // first byte: a starts 1, 8, 15 and b starts 5, 18, 31. The cast keeps the low byte, and as 7
  // and 13 are odd, each pattern runs through all 256 values before it repeats.
  std::string a_bytes(24 * 1024, '\0'), b_bytes(40 * 1024, '\0');
  for (size_t i = 0; i < a_bytes.size(); ++i) a_bytes[i] = static_cast<char>(i * 7 + 1);
  for (size_t i = 0; i < b_bytes.size(); ++i) b_bytes[i] = static_cast<char>(i * 13 + 5);
  write_text(a_bin, a_bytes);
  write_text(b_bin, b_bytes);
  std::remove(a.c_str());
  std::remove(b.c_str());
  const std::string flash = CORVEK_FLASH;
  // The first tool runs in the background and the second in the foreground, so the two writes
  // overlap. A failure of the second ends the script with 5; otherwise wait hands on the status of
  // the first, so that neither failure is lost.
  const std::string script = flash + " --serial CV1EMU000001 write " + a_bin +
                             " 0x08000000 & p=$!; " + flash + " --serial CV1EMU000002 write " +
                             b_bin + " 0x08000000 || exit 5; wait $p";
  // --flash-timing stands before the first --adapter and so applies to both. Adapter 1 keeps the
  // default chip with 128 KiB, and adapter 2 gets chip 413 with 512 KiB. At 0.05 the flash
  // operations still take some time, a twentieth of the normal.
  const child_result run = emulate({"--adapters",
                                    "2",
                                    "--flash-timing",
                                    "0.05",
                                    "--adapter",
                                    "1",
                                    "--flash-image",
                                    a,
                                    "--adapter",
                                    "2",
                                    "--chip",
                                    "413",
                                    "--flash-kib",
                                    "512",
                                    "--flash-image",
                                    b,
                                    "--",
                                    "sh",
                                    "-c",
                                    script});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The two streams are joined because it does not matter here on which of them the tool reports
  // the chip.
  EXPECT_NE((run.out + run.err).find("device id 0x410"), std::string::npos) << run.err;
  EXPECT_NE((run.out + run.err).find("device id 0x413"), std::string::npos) << run.err;
  const std::string a_image = read_text(a), b_image = read_text(b);
  // The sizes come first: substr throws when its start lies past the end, as it would for an image
  // that is missing and so reads as empty.
  ASSERT_EQ(a_image.size(), 128u * 1024);
  ASSERT_EQ(b_image.size(), 512u * 1024);
  EXPECT_EQ(a_image.substr(0, a_bytes.size()), a_bytes);
  EXPECT_EQ(b_image.substr(0, b_bytes.size()), b_bytes);
  // The write must leave the rest of the flash alone: 128 - 24 = 104 KiB are still erased.
  EXPECT_EQ(a_image.substr(a_bytes.size()), std::string(a_image.size() - a_bytes.size(), '\xFF'));
  for (const std::string &path : {a, b, a_bin, b_bin}) std::remove(path.c_str());
}

#ifdef CORVEK_VALGRIND
// The preload's false reports are covered by the suppression file.
TEST(corvek_emulate, ChildRunsCleanUnderValgrind) {
  // Here valgrind is the emulator's child and the probe runs inside it. An error it finds would
  // turn the status into 9, and with -q it prints nothing when there is none, so an empty stderr
  // is part of the check.
  const child_result got =
      emulate({"--", CORVEK_VALGRIND, "-q", "--error-exitcode=9",
               std::string("--suppressions=") + CORVEK_VALGRIND_SUPP, USB_PROBE});
  EXPECT_EQ(got.out, "13 47 83 04 44 37\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_status, 0);
}
#endif

TEST(emulate_options, TargetFromChipCoreAndFlash) {
  // Seventeen arguments, with "--" at index 14, so the command starts at index 15. The list has
  // both ways of giving a value: as the next argument and after "=".
  const char *argv[] = {"corvek-emulate",
                        "--chip",
                        "440",
                        "--core",
                        "m0",
                        "--flash-kib",
                        "32",
                        "--option-word=0x12",
                        "--unreadable",
                        "0x20000000",
                        "--mode",
                        "dfu",
                        "--kernel-driver",
                        "usb-storage",
                        "--",
                        "prog",
                        "arg"};
  emu_options options;
  ASSERT_EQ(emu_parse_options(17, const_cast<char **>(argv), &options), 0);
  const emu_target_config &t = options.scenario.target;
  EXPECT_EQ(t.cpuid, 0x410cc200u);
  // The low 12 bits hold the id that --chip names; the bits above them are left out of the
  // comparison.
  EXPECT_EQ(t.device_id_word & 0xFFF, 0x440u);
  EXPECT_EQ(t.flash_size_reg, 0x1ffff7ccu);
  EXPECT_EQ(t.flash_size_field, 32);
  EXPECT_EQ(t.option_word, 0x12u);
  EXPECT_EQ(t.unreadable.count(0x20000000), 1u);
  EXPECT_EQ(options.scenario.start_mode, EMU_MODE_DFU);
  EXPECT_EQ(options.scenario.kernel_driver, "usb-storage");
  EXPECT_EQ(options.command_index, 15);

  const char *defaults[] = {"corvek-emulate", "--", "true"};
  // The same object is parsed into again on purpose: what the first call set, such as the CPUID
  // and the 32 KiB, must give way to the defaults. 0x0080 is 128, the default flash size in KiB.
  ASSERT_EQ(emu_parse_options(3, const_cast<char **>(defaults), &options), 0);
  EXPECT_EQ(options.scenario.target.cpuid, 0x411fc231u);
  EXPECT_EQ(options.scenario.target.device_id_word & 0xFFF, 0x410u);
  EXPECT_EQ(options.scenario.target.flash_size_reg, 0x1ffff7e0u);
  EXPECT_EQ(options.scenario.target.flash_size_field, 0x0080);
}

// --adapter K scopes the options after it to adapter K, over those before the first
// --adapter; serial numbers count up unless given; --trace is one adapter's, --pcap the bus's.
TEST(emulate_options, SeveralAdapters) {
  std::vector<const char *> argv = {
      "corvek-emulate", "--adapters", "3",      "--chip",  "413",      "--fault", "csw-tag,cmd=1",
      "--adapter",      "2",          "--chip", "410",     "--serial", "MINE",    "--flash-image",
      "b.img",          "--adapter",  "3",      "--trace", "t3",       "--",      "prog"};
  emu_options options;
  ASSERT_EQ(
      emu_parse_options(static_cast<int>(argv.size()), const_cast<char **>(argv.data()), &options),
      0);
  // The list has adapter K at index K - 1. Adapter 3 takes chip 413 from the shared options, while
  // adapter 2 replaces it with 410. A given serial still uses up its number, so the third adapter
  // is 000003 and not 000002.
  const std::vector<emu_scenario> all = emu_options_adapters(options);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target.device_id_word & 0xFFF, 0x413u);
  EXPECT_EQ(all[1].target.device_id_word & 0xFFF, 0x410u);
  EXPECT_EQ(all[2].target.device_id_word & 0xFFF, 0x413u);
  EXPECT_EQ(all[0].serial, "CV1EMU000001");
  EXPECT_EQ(all[1].serial, "MINE");
  EXPECT_EQ(all[2].serial, "CV1EMU000003");
  EXPECT_EQ(all[0].flash_image, "");
  EXPECT_EQ(all[1].flash_image, "b.img");
  // The fault stands before the first --adapter, so each adapter gets its own copy of it,
  // including the two that have options of their own.
  for (const emu_scenario &s : all) EXPECT_EQ(s.faults.size(), 1u);
  EXPECT_EQ(options.trace_path, "");
  // more_traces starts at adapter 2, whose entry is empty as it has no trace; "t3" belongs to
  // adapter 3. Adapter 1 has its path in trace_path.
  EXPECT_EQ(options.more_traces, (std::vector<std::string>{"", "t3"}));
  EXPECT_EQ(options.pcap_path, "");
  EXPECT_EQ(argv[static_cast<size_t>(options.command_index)], std::string("prog"));

  // Without --adapters the highest --adapter counts; one adapter keeps today's serial.
  const char *implied[] = {"corvek-emulate", "--adapter", "2", "--halted", "--", "true"};
  ASSERT_EQ(emu_parse_options(6, const_cast<char **>(implied), &options), 0);
  // more_adapters leaves out adapter 1, which is options.scenario itself. One entry therefore
  // means two adapters, and --halted reaches only the second.
  ASSERT_EQ(options.more_adapters.size(), 1u);
  EXPECT_FALSE(options.scenario.target_halted);
  EXPECT_TRUE(options.more_adapters[0].target_halted);
  EXPECT_EQ(options.scenario.serial, EMU_DEFAULT_SERIAL);

  struct bad {
    std::vector<const char *> args;
    std::string err;
  };
  const std::vector<bad> refused = {
      {{"--adapters", "0"}, "expected an adapter count from 1 to 32: '0'"},
      {{"--adapters", "33"}, "expected an adapter count from 1 to 32: '33'"},
      {{"--adapters", "2", "--adapter", "3"}, "--adapter 3, but --adapters 2"},
      {{"--adapter", "2", "--adapters", "2"}, "--adapters goes before the first --adapter"},
      {{"--adapters", "2", "--trace", "t"}, "--trace goes after --adapter K"},
      {{"--adapter", "1", "--pcap", "p"}, "--pcap records the whole bus"},
  };
  for (const bad &b : refused) {
    std::vector<const char *> args = {"corvek-emulate"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.insert(args.end(), {"--", "true"});
    SCOPED_TRACE(b.err);
    // The parser prints its message on this process's stderr. Each capture must be taken back
    // before the next begins, as googletest allows one at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(emu_parse_options(static_cast<int>(args.size()), const_cast<char **>(args.data()),
                                &options),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(b.err), std::string::npos);
  }
}

TEST(emulate_options, FlashTimingAndWeakCell) {
  const char *argv[] = {
      "corvek-emulate", "--flash-timing", "0.25", "--flash-corrupt", "0x08000102", "--", "prog"};
  emu_options options;
  ASSERT_EQ(emu_parse_options(7, const_cast<char **>(argv), &options), 0);
  const emu_flash_settings &f = options.scenario.target.flash_settings;
  // An exact comparison works here because 0.25 is a power of two and has no rounding error as a
  // double.
  EXPECT_EQ(f.time_scale, 0.25);
  EXPECT_TRUE(f.corrupt);
  EXPECT_EQ(f.corrupt_address, 0x08000102u);

  const char *defaults[] = {"corvek-emulate", "--", "true"};
  ASSERT_EQ(emu_parse_options(3, const_cast<char **>(defaults), &options), 0);
  EXPECT_EQ(options.scenario.target.flash_settings.time_scale, 1.0);
  EXPECT_FALSE(options.scenario.target.flash_settings.corrupt);

  // "-1" and "inf" are numbers to the usual conversion functions, so the parser needs a range
  // check as well as a syntax check.
  for (const char *bad : {"fast", "-1", "", "inf"}) {
    const char *refused[] = {"corvek-emulate", "--flash-timing", bad, "--", "true"};
    EXPECT_EQ(emu_parse_options(5, const_cast<char **>(refused), &options), -1) << bad;
  }
}

// Interrupts at instruction counts and the SysTick clock.
TEST(emulate_options, InterruptScheduleAndSysTickScale) {
  const char *argv[] = {"corvek-emulate",  "--irq", "3@1000", "--irq", "0x10@0x20",
                        "--systick-scale", "8",     "--",     "prog"};
  emu_options options;
  ASSERT_EQ(emu_parse_options(9, const_cast<char **>(argv), &options), 0);
  const emu_target_config &t = options.scenario.target;
  // The entries keep the order of the command line: the one for count 32 stays behind the one for
  // count 1000. Both halves of an entry may be hexadecimal, so 0x10@0x20 is interrupt 16 at count
  // 32.
  ASSERT_EQ(t.irq_schedule.size(), 2u);
  EXPECT_EQ(t.irq_schedule[0].irq, 3u);
  EXPECT_EQ(t.irq_schedule[0].at, 1000u);
  EXPECT_EQ(t.irq_schedule[1].irq, 16u);
  EXPECT_EQ(t.irq_schedule[1].at, 32u);
  EXPECT_EQ(t.systick_scale, 8u);
  // The list covers a missing "@", a number past the last interrupt, an empty half on either side,
  // a count that is not a number, and a negative number, which must not wrap round to a large one.
  for (const char *bad : {"3", "496@1", "@5", "1@", "1@x", "-1@2"}) {
    const char *refused[] = {"corvek-emulate", "--irq", bad, "--", "true"};
    EXPECT_EQ(emu_parse_options(5, const_cast<char **>(refused), &options), -1) << bad;
  }
  for (const char *bad : {"0", "1000001", "fast"}) {
    const char *refused[] = {"corvek-emulate", "--systick-scale", bad, "--", "true"};
    EXPECT_EQ(emu_parse_options(5, const_cast<char **>(refused), &options), -1) << bad;
  }
}

// Each row of the fault table makes a usable kind: its bare name (with a stage where it needs
// one) parses to the row's kind, default stage and count.
TEST(emulate_options, EveryFaultKindParsesWithItsDefaults) {
  // The loop runs over the table itself, so a kind added there is tested without a change here.
  for (const emu_fault_kind_info &info : EMU_FAULT_KINDS) {
    const std::string text = std::string(info.name) + (info.needs_stage ? ",stage=csw" : "");
    SCOPED_TRACE(text);
    emu_fault f;
    ASSERT_EQ(emu_parse_fault(text.c_str(), &f), 0);
    EXPECT_EQ(f.kind, info.kind);
    EXPECT_EQ(f.count, info.default_count);
    // For a kind that needs a stage the text above names csw, so f.stage then says nothing about
    // the table's default.
    if (!info.needs_stage) {
      EXPECT_EQ(f.stage, info.default_stage);
    }
  }
}

TEST(emulate_options, FaultTexts) {
  // -1 in opcode and sub means that the text names none, since 0 is a possible byte value; nth,
  // transfer and endpoint use 0 for that.
  struct row {
    const char *text;
    emu_fault_kind kind;
    emu_stage stage;
    int32_t opcode, sub, nth, transfer, endpoint, count;
  };
  // cmd=3 and nth=2 both land in nth; what tells them apart is the opcode, which is -1 with cmd.
  // Opcodes and endpoints are read as hexadecimal without a prefix, so op=f2.36 gives 0xF2 and
  // 0x36, and ep=81 gives 0x81. For a short stage, count holds the length from len=, not a number
  // of repeats.
  const std::vector<row> rows = {
      {"stall,stage=csw,cmd=3,count=2", EMU_FAULT_STALL, EMU_STAGE_CSW, -1, -1, 3, 0, 0, 2},
      {"no-answer,stage=data,op=f2.36,nth=2", EMU_FAULT_NO_ANSWER, EMU_STAGE_DATA, 0xF2, 0x36, 2, 0,
       0, 1},
      {"stall,transfer=5,ep=81,count=3", EMU_FAULT_STALL, EMU_STAGE_CSW, -1, -1, 0, 5, 0x81, 3},
      {"short,op=f1,len=4", EMU_FAULT_SHORT, EMU_STAGE_DATA, 0xF1, -1, 0, 0, 0, 4},
      {"short,stage=csw,cmd=1,len=12", EMU_FAULT_SHORT, EMU_STAGE_CSW, -1, -1, 1, 0, 0, 12},
      {"csw-tag,op=03", EMU_FAULT_CSW_TAG, EMU_STAGE_CSW, 0x03, -1, 0, 0, 0, 1},
      {"overflow,op=f2.07", EMU_FAULT_OVERFLOW, EMU_STAGE_DATA, 0xF2, 0x07, 0, 0, 0, 1},
  };
  for (const row &r : rows) {
    emu_fault f;
    ASSERT_EQ(emu_parse_fault(r.text, &f), 0) << r.text;
    EXPECT_EQ(f.kind, r.kind) << r.text;
    EXPECT_EQ(f.stage, r.stage) << r.text;
    EXPECT_EQ(f.opcode, r.opcode) << r.text;
    EXPECT_EQ(f.sub, r.sub) << r.text;
    EXPECT_EQ(f.nth, r.nth) << r.text;
    EXPECT_EQ(f.transfer, r.transfer) << r.text;
    EXPECT_EQ(f.endpoint, r.endpoint) << r.text;
    EXPECT_EQ(f.count, r.count) << r.text;
  }

  emu_fault f;
  // The sense bytes and the response code are hexadecimal too: 24 is 0x24 and 72 is 0x72.
  // sense-fails is a bare word without a value, and the status is 1 although the text gives none.
  ASSERT_EQ(emu_parse_fault("csw-status,cmd=2,sense=5/24/1,code=72,sense-fails", &f), 0);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.sense.key, 5);
  EXPECT_EQ(f.sense.asc, 0x24);
  EXPECT_EQ(f.sense.ascq, 1);
  EXPECT_EQ(f.response_code, 0x72);
  EXPECT_TRUE(f.sense_fails);

  // Refused are a missing or unknown stage, a stage or transfer= that the kind does not take, ep=
  // without transfer=, an unknown kind and a key without its value. cmd= is refused beside op= or
  // nth=, whichever comes first in the text.
  for (const char *bad :
       {"stall", "stall,stage=usb", "short,stage=cbw", "csw-tag,stage=data", "short,transfer=2",
        "overflow,stage=csw", "stall,stage=csw,ep=81", "burn,cmd=1", "stall,stage=csw,cmd",
        "short,op=f5,len=4,cmd=1", "short,cmd=1,op=f5", "stall,stage=cbw,cmd=2,nth=1"}) {
    EXPECT_EQ(emu_parse_fault(bad, &f), -1) << bad;
  }
}

}  // namespace
