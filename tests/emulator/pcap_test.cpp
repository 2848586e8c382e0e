// SPDX-License-Identifier: MIT
// corvek-emulate --pcap read by an independent dissector: Debian's tshark decodes the
// capture of an access-test session as USB mass storage, and what it finds (CBW signatures,
// tags and lengths, the data stages, CSW signatures, tags and statuses) must be what the
// emulator's own wire record says was on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

struct command {
  uint32_t tag = 0;
  uint32_t length = 0;
  bool data_in = false;
  unsigned csw_status = 0;  // as the record's faults set it
};

// The commands of a wire record: "CBW <n> tag=0x.. len=.. flags=0x.. ...", and the CSW status
// a "FAULT <n> csw: status S" gave command n.
std::vector<command> commands_of_record(const std::string &record) {
  std::vector<command> commands;
  for (const std::string &line : split(record, '\n')) {
    unsigned n = 0, tag = 0, length = 0, flags = 0, status = 0;
    if (sscanf(line.c_str(), "CBW %u tag=0x%x len=%u flags=0x%x", &n, &tag, &length, &flags) == 4) {
      commands.push_back({tag, length, (flags & 0x80) != 0, 0});
    } else if (sscanf(line.c_str(), "FAULT %u csw: status %u", &n, &status) == 2 && n >= 1 &&
               n <= commands.size()) {
      commands[n - 1].csw_status = status;
    }
  }
  return commands;
}

// What tshark decodes, per bulk record: 'S' or 'C', endpoint, bytes, CBW signature, tag and
// length, CSW signature and status.
struct decoded {
  std::string urb_type, endpoint;
  unsigned data_len = 0;
  std::string cbw_signature, tag, cbw_length, csw_signature, csw_status;
};

std::vector<decoded> decode(const std::string &pcap) {
  const child_result run = run_program(TSHARK, {"-r", pcap,
                                                "-Y", "usb.transfer_type == 0x03",
                                                "-T", "fields",
                                                "-E", "separator=,",
                                                "-e", "usb.urb_type",
                                                "-e", "usb.endpoint_address",
                                                "-e", "usb.data_len",
                                                "-e", "usbms.dCBWSignature",
                                                "-e", "usbms.dCBWTag",
                                                "-e", "usbms.dCBWDataTransferLength",
                                                "-e", "usbms.dCSWSignature",
                                                "-e", "usbms.dCSWStatus"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<decoded> records;
  for (const std::string &line : split(run.out, '\n')) {
    const std::vector<std::string> f = split(line, ',');
    if (f.size() != 8) continue;
    records.push_back(
        {f[0], f[1], static_cast<unsigned>(std::stoul("0" + f[2])), f[3], f[4], f[5], f[6], f[7]});
  }
  return records;
}

std::string hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Runs the access test under corvek-emulate with `options`, then holds tshark's reading of
// the capture against the record: each CBW in order, its data-in stage (of the length the
// CBW asked for, where no fault shortens it), and its CSW.
void check_session(const std::vector<std::string> &options, const std::string &name) {
  // The process id in the names: other trees' suites may run the same test at the same time.
  const std::string base = testing::TempDir() + "corvek-" + std::to_string(getpid()) + "-" + name;
  const std::string pcap = base + ".pcap", trace = base + ".trace";
  std::vector<std::string> args = {"--pcap", pcap, "--trace", trace};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", CORVEK_ACCESS_TEST});
  const child_result run = run_program(CORVEK_EMULATE, args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<command> commands = commands_of_record(read_file(trace));
  ASSERT_GT(commands.size(), 20u);
  const std::vector<decoded> records = decode(pcap);

  size_t next = 0;  // the command whose CBW comes next
  size_t cbws = 0, csws = 0, data_stages = 0;
  for (const decoded &r : records) {
    if (r.urb_type == "'S'" && !r.cbw_signature.empty()) {
      ASSERT_LT(next, commands.size());
      const command &c = commands[next++];
      EXPECT_EQ(r.cbw_signature, "0x43425355");
      EXPECT_EQ(r.endpoint, "0x02");
      EXPECT_EQ(r.data_len, 31u);
      EXPECT_EQ(r.tag, hex32(c.tag)) << "CBW " << next;
      EXPECT_EQ(r.cbw_length, std::to_string(c.length)) << "CBW " << next;
      ++cbws;
    } else if (r.urb_type == "'C'" && !r.csw_signature.empty()) {
      ASSERT_GT(next, 0u);
      const command &c = commands[next - 1];
      EXPECT_EQ(r.endpoint, "0x81");
      EXPECT_EQ(r.data_len, 13u);
      EXPECT_EQ(r.tag, hex32(c.tag)) << "CSW " << next;
      EXPECT_EQ(r.csw_status, hex32(c.csw_status).replace(2, 6, "")) << "CSW " << next;
      ++csws;
    } else if (r.urb_type == "'C'" && r.endpoint == "0x81" && r.data_len > 0) {
      ASSERT_GT(next, 0u);
      const command &c = commands[next - 1];
      EXPECT_TRUE(c.data_in) << "data-in stage of command " << next;
      EXPECT_EQ(r.data_len, c.length) << "data-in stage of command " << next;
      ++data_stages;
    }
  }
  EXPECT_EQ(cbws, commands.size());
  EXPECT_EQ(csws, commands.size());
  size_t with_data = 0;
  for (const command &c : commands) with_data += c.data_in && c.length > 0 ? 1 : 0;
  EXPECT_EQ(data_stages, with_data);
  std::remove(pcap.c_str());
  std::remove(trace.c_str());
}

TEST(pcap, TsharkReadsTheDefaultSessionAsTheRecordSays) { check_session({}, "pcap-default"); }

// A failed command (CSW status 1, then REQUEST SENSE) and a passed one with status 2: the
// statuses tshark reads are the ones the record's faults name.
TEST(pcap, TsharkReadsFailedStatuses) {
  check_session({"--fault", "csw-status,cmd=3,status=1", "--fault", "csw-status,cmd=9,status=2"},
                "pcap-failed");
}

}  // namespace
