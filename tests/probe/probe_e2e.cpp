// SPDX-License-Identifier: MIT
// corvek-probe end to end under corvek-emulate, and the connection errors that every program
// words alike: no adapter, a wrong serial, an adapter that another program holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using words = std::vector<std::string>;

const std::string PROBE = CORVEK_PROBE;

child_result emulated(const words &emulator_args, const words &command) {
  words args = emulator_args;
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return run_program(CORVEK_EMULATE, args);
}

// A shell script run under the emulator: several programs on one emulated bus.
child_result emulated_script(const words &emulator_args, const std::string &script) {
  return emulated(emulator_args, {"/bin/sh", "-c", script});
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(probe, HelpVersionAndUsageErrors) {
  const child_result help = run_program(PROBE, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(has(help.out, "Usage: corvek-probe")) << help.out;
  const child_result version = run_program(PROBE, {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(has(version.out, "corvek-probe ")) << version.out;
  for (const words &args : {words{"--bogus"}, words{"--serial"}, words{"extra"}}) {
    const child_result r = run_program(PROBE, args);
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_TRUE(has(r.err, "Usage: corvek-probe")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(probe, ListsTheAdapterInTextAndJson) {
  const child_result text = emulated({"--serial", "CV1PROBE1", "--mode", "debug"}, {PROBE});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out,
            "PATH  SERIAL     FIRMWARE   MODE     STATE\n"
            "1:1   CV1PROBE1  V1J13S7    debug    free\n");

  const child_result json = emulated({"--serial", "CV1PROBE1"}, {PROBE, "--json"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"adapters\": [{\"backend\": \"v1\", \"path\": \"1:1\", \"serial\": \"CV1PROBE1\", "
            "\"firmware\": {\"adapter\": 1, \"jtag\": 13, \"swim\": 7}, \"mode\": \"mass\", "
            "\"state\": \"free\", \"claimed\": false}]}\n");
}

// Three adapters on the bus: each listed in the order of its bus, --serial picks the one whose
// target --target describes, and without --serial --target names the choice.
TEST(probe, ThreeAdapters) {
  const words three = {"--adapters", "3", "--adapter", "2",   "--serial", "SECOND", "--halted",
                       "--adapter",  "3", "--chip",    "413", "--core",   "m4"};
  const child_result text = emulated(three, {PROBE});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out,
            "PATH  SERIAL        FIRMWARE   MODE     STATE\n"
            "1:1   CV1EMU000001  V1J13S7    mass     free\n"
            "2:1   SECOND        V1J13S7    mass     free\n"
            "3:1   CV1EMU000003  V1J13S7    mass     free\n");

  const child_result json = emulated(three, {PROBE, "--json"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  size_t at = 0;
  for (const char *serial : {"CV1EMU000001", "SECOND", "CV1EMU000003"}) {
    at = json.out.find(std::string("\"serial\": \"") + serial + "\"", at);
    EXPECT_NE(at, std::string::npos) << serial << " in order in " << json.out;
  }

  const child_result second = emulated(three, {PROBE, "--target", "--serial", "SECOND"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_TRUE(has(second.out, "chip        0x410 F1xx")) << second.out;
  EXPECT_TRUE(has(second.out, "state       halted")) << second.out;
  const child_result third =
      emulated(three, {PROBE, "--target", "--json", "--serial", "CV1EMU000003"});
  EXPECT_TRUE(has(third.out, "\"core\": \"Cortex-M4\"}, \"state\": \"running\"")) << third.out;

  const child_result unchosen = emulated(three, {PROBE, "--target"});
  EXPECT_EQ(unchosen.exit_status, 2);
  EXPECT_TRUE(has(unchosen.err,
                  "3 adapters are attached (CV1EMU000001, SECOND, CV1EMU000003): "
                  "choose one with --serial"))
      << unchosen.err;
}

// The serial string is the device's to choose: it reaches the JSON escaped.
TEST(probe, DeviceTextIsEscapedInJson) {
  const child_result r = emulated({"--serial", "A\"B\\C"}, {PROBE, "--json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\"serial\": \"A\\\"B\\\\C\"")) << r.out;
}

// --target reads the core's state without changing it: a running core is reported running,
// a halted one halted, and a second probe still finds it halted.
TEST(probe, TargetOfARunningAndAHaltedCore) {
  const child_result running = emulated({}, {PROBE, "--target"});
  EXPECT_EQ(running.exit_status, 0) << running.err;
  EXPECT_TRUE(has(running.out,
                  "debug port  0x1ba01477\n"
                  "chip        0x410 F1xx Medium-density (F0/F1/F3 family)\n"
                  "flash       128 KiB\n"
                  "sram        20 KiB\n"
                  "core        Cortex-M3 r1p1 (CPUID 0x411fc231)\n"
                  "state       running\n"))
      << running.out;

  const child_result halted = emulated({"--halted", "--chip", "413", "--core", "m4"},
                                       {PROBE, "--target", "--json", "--serial", "CV1EMU000001"});
  EXPECT_EQ(halted.exit_status, 0) << halted.err;
  EXPECT_TRUE(has(halted.out,
                  "\"target\": {\"dp_id\": 463475831, \"chip\": {\"id\": 1043, \"name\": "
                  "\"F4x5/F4x7\", \"family\": \"F2/F4/F7\"}, \"flash_kib\": 128, \"sram_kib\": "
                  "192, \"cpuid\": {\"word\": 1091551809, \"implementer\": 65, \"part\": 3108, "
                  "\"variant\": 0, \"revision\": 1, \"core\": \"Cortex-M4\"}, \"state\": "
                  "\"halted\"}}\n"))
      << halted.out;

  // Run it twice on one halted core: the first probe must not have let it run.
  const child_result twice = emulated_script(
      {"--halted"}, PROBE + " --target >/dev/null && " + PROBE + " --target --json");
  EXPECT_TRUE(has(twice.out, "\"state\": \"halted\"")) << twice.out;
}

// Each connection error as each program says it: one text for all of them.
TEST(probe, ConnectionErrorsAreWordedAlikeInEveryProgram) {
  // Each program with its options; the serial option is put in at @.
  const std::string flash = std::string(CORVEK_FLASH) + "@ read /dev/null 0x08000000 4";
  const std::string gdbserver = std::string(CORVEK_GDBSERVER) + "@ --port 0";
  const std::string probe = PROBE + "@ --target";
  const auto with = [](std::string program, const std::string &option) {
    return program.replace(program.find('@'), 1, option);
  };
  struct error_case {
    const char *name;
    words emulator;
    std::string serial_option;  // added to each program's command line
    std::string message;
  };
  const error_case cases[] = {
      {"no_adapter", {"--no-device"}, "", "no v1 adapter found: none is attached"},
      {"wrong_serial",
       {"--serial", "CV1HERE"},
       " --serial CV1ELSEWHERE",
       "no v1 adapter with serial number CV1ELSEWHERE; attached: CV1HERE"},
  };
  for (const error_case &c : cases) {
    for (const std::string &program : {flash, gdbserver, probe}) {
      SCOPED_TRACE(std::string(c.name) + ": " + program);
      const child_result r = emulated_script(c.emulator, with(program, c.serial_option));
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
  }

  // A GDB server holds the adapter: the list says so, and each program names the holder.
  const std::string hold = with(gdbserver, "") + " 2>/tmp/corvek-probe-hold.$$ & holder=$!; " +
                           "for i in $(seq 200); do grep -q listening /tmp/corvek-probe-hold.$$ "
                           "&& break; sleep 0.05; done; ";
  const std::string release = "; kill $holder; wait $holder; rm -f /tmp/corvek-probe-hold.$$";
  const child_result listed = emulated_script({}, hold + PROBE + release);
  EXPECT_TRUE(has(listed.out, "claimed by another program")) << listed.out << listed.err;
  for (const std::string &program : {flash, probe}) {
    SCOPED_TRACE(program);
    const child_result r =
        emulated_script({}, hold + with(program, "") + "; echo status $?" + release);
    EXPECT_TRUE(has(r.out, "status 1")) << r.out;
    EXPECT_TRUE(has(r.err, "the v1 adapter CV1EMU000001 at 1:1 is in use by another program"))
        << r.err;
  }
}

}  // namespace
