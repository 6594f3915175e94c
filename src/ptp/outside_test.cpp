// The test camera and our initiator checked by tools we did not write:
// Debian's gphoto2 as the initiator against the responder, and Wireshark's
// PTP-IP dissector (tshark) reading what our initiator sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "ptp/ptpip.h"
#include "ptp/testing/camera.h"
#include "ptp/testing/capture.h"
#include "ptp/testing/ptpip_responder.h"

namespace pelorin::ptp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command; its standard output, and the exit status in *rc.
std::string run(const std::string& cmd, int* rc = nullptr) {
  // popen connects only the command's standard output, which is why callers that want the tool's
  // messages append 2>&1. If popen fails the result is "" and *rc keeps its old value.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1, so a check for 0 fails
  // then too.
  if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Looks in /usr/bin alone and ignores PATH; a tool installed elsewhere counts as absent and its
// test is skipped.
bool have(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

// gphoto2's line for a property: "Name(0x5007):(readwrite) (type=0x4)
// Enumeration [280,400] value: f/5.6 (560)".
std::vector<std::string> expectedPieces(const PropDesc& d) {
  // The pieces are searched for one by one in the line, so their order and gphoto2's property name
  // don't matter. Type 4 gives "(type=0x4)".
  std::vector<std::string> v = {d.Writable ? "(readwrite)" : "(read only)", base::Sprintf("(type=%#x)", d.Type)};
  // A string has no numeric value: Current stays 0 for it, and going on would demand a "(0)" from
  // the line.
  if (d.Type == kTypeSTR) {
    v.push_back("'" + d.Str + "'");
    return v;
  }
  if (d.Form == 1) v.push_back(base::Sprintf("Range [%d - %d, step %d]", d.Min, d.Max, d.Step));
  if (d.Form == 2) {
    std::string e = "Enumeration [";
    for (size_t i = 0; i < d.Values.size(); i++) e += (i ? "," : "") + std::to_string(d.Values[i]);
    v.push_back(e + "]");
  }
  // Only the raw number is compared, such as (560); the readable text before it is gphoto2's own.
  v.push_back(base::Sprintf("(%d)", d.Current));
  return v;
}

// Expected values come from running our parsers over the responder's own dataset bytes, and
// gphoto2 reads the same datasets over TCP, so a difference in how either side understands them
// shows up as a missing piece of text.
TEST(Gphoto2, SummaryFilesAndDownloadAgreeWithOurParsers) {
  if (!have("gphoto2")) GTEST_SKIP() << "gphoto2 is not installed (scripts/install-deps.sh installs it)";
  ptptest::Responder r;
  ptptest::StandardProperties(r);
  std::vector<uint8_t> file(300000);
  // i * 7 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512, so
  // neighbouring 512-byte blocks differ and a swapped or repeated one fails the comparison.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  r.AddObject("IMG_0001.JPG", file);
  ptptest::PTPIPServer srv(r);
  const std::string cam = base::Sprintf("gphoto2 --camera \"PTP/IP Camera\" --port ptpip:127.0.0.1:%d:%d",
                                        srv.Port(), srv.Port());
  int rc = 0;
  std::string summary = run(cam + " --summary 2>&1", &rc);
  ASSERT_EQ(rc, 0) << summary;

  const DeviceInfo info = ParseDeviceInfo(r.DeviceInfoBytes());
  EXPECT_NE(summary.find("Manufacturer: " + info.Manufacturer + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Model: " + info.Model + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Version: " + info.DeviceVersion + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Serial Number: " + info.SerialNumber + "\n"), std::string::npos) << summary;
  // Fixes the count first, since the loop below would pass without checking anything on an empty
  // list.
  ASSERT_EQ(info.DeviceProps.size(), 5u);
  for (uint16_t code : info.DeviceProps) {
    PropDesc d;
    ParsePropDesc(ptptest::EncodePropDesc(*r.Property(code)), d);
    // Named properties read "Name(0x5007):", others "Property 0xd303:".
    std::string key = base::Sprintf("(0x%04x):", code);
    if (summary.find(key) == std::string::npos) key = base::Sprintf("Property 0x%04x:", code);
    const size_t at = summary.find(key);
    ASSERT_NE(at, std::string::npos) << key << "\n" << summary;
    // When the key is on the first line rfind gives npos, and npos + 1 wraps to 0, the start of
    // the text.
    const size_t bol = summary.rfind('\n', at) + 1;
    const std::string line = summary.substr(bol, summary.find('\n', at) - bol);
    for (const auto& piece : expectedPieces(d)) EXPECT_NE(line.find(piece), std::string::npos) << piece << " in " << line;
  }

  std::string list = run(cam + " --list-files 2>&1", &rc);
  ASSERT_EQ(rc, 0) << list;
  EXPECT_NE(list.find("#1     IMG_0001.JPG"), std::string::npos) << list;

  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / base::Sprintf("ptp-gphoto2-%d", getpid());
  fs::create_directories(dir);
  // gphoto2 saves under the camera's file name in the current directory, hence the cd.
  std::string got = run("cd " + dir.string() + " && " + cam + " --get-file 1 2>&1", &rc);
  ASSERT_EQ(rc, 0) << got;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before cmp reads it.
  std::ofstream(dir / "want.bin", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  run("cmp " + (dir / "IMG_0001.JPG").string() + " " + (dir / "want.bin").string(), &rc);
  EXPECT_EQ(rc, 0);
  fs::remove_all(dir);

  // gphoto2 asked only for the operations it needs, OpenSession with tid 0.
  bool sawOpen = false;
  // sawOpen is needed because an empty log would otherwise satisfy the transaction id check.
  for (const auto& q : r.Log()) {
    if (q.Op == kOpOpenSession) {
      sawOpen = true;
      EXPECT_EQ(q.TID, 0u);
    }
  }
  EXPECT_TRUE(sawOpen);
}

// Drives one short session through the real transport while tshark captures, then compares the
// dissected rows with what Session and the transport should have sent.
TEST(Tshark, DissectorReadsOurPackets) {
  ptptest::Responder r;
  ptptest::StandardProperties(r);
  ptptest::PTPIPServer srv(r);
  // Must start before the dial, or the init packets checked below would be missing.
  ptptest::TsharkCapture capture(srv.Port());
  if (!capture.Skip().empty()) GTEST_SKIP() << capture.Skip();
  {
    auto t = DialPTPIP(srv.Address(), "Pelorin AI");
    auto s = Session::NewSession(t);
    // The one operation here with a data-out phase; it produces the StartData and EndData packets
    // looked for later.
    s->SetPropValue(0x5007, kTypeUINT16, 400);
    ASSERT_TRUE(srv.Probe());
    // The event thread answers the probe on its own time, so this waits up to 200 x 10 ms, 2
    // seconds. Running out is not a failure here; the probe check on the capture decides.
    for (int i = 0; i < 200 && srv.ProbeResponses() < 1; i++) std::this_thread::sleep_for(10ms);
    s->Close();
  }
  std::string fields;
  const auto rows = capture.Stop(&fields);
  std::string guidHex;
  for (uint8_t b : HostGUID()) guidHex += base::Sprintf("%02x", b);
  bool init = false, probe = false, startData = false, endData = false;
  std::vector<std::string> ops;
  std::vector<std::string> tids;
  for (const auto& f : rows) {
    if (ptptest::IsPacketType(f[0], 1)) {
      init = f[1] == "Pelorin AI";
      std::string g = f[2];
      // With colons removed, the GUID compares equal to plain hex.
      std::erase(g, ':');
      EXPECT_EQ(g, guidHex);
    }
    if (ptptest::IsPacketType(f[0], 6)) {
      ops.push_back(f[3]);
      tids.push_back(f[4]);
    }
    if (ptptest::IsPacketType(f[0], 9)) startData = true;
    if (ptptest::IsPacketType(f[0], 12)) endData = true;
    if (ptptest::IsPacketType(f[0], 14)) probe = true;
  }
  EXPECT_TRUE(init) << fields;
  EXPECT_TRUE(startData) << fields;
  EXPECT_TRUE(endData) << fields;
  EXPECT_TRUE(probe) << fields;
  // NewSession sends OpenSession and then GetDeviceInfo, SetPropValue adds 0x1016, and Close ends
  // with CloseSession.
  const std::vector<std::string> wantOps = {"0x1002", "0x1001", "0x1016", "0x1003"};
  ASSERT_EQ(ops.size(), wantOps.size()) << fields;
  for (size_t i = 0; i < ops.size(); i++) {
    EXPECT_EQ(ops[i], wantOps[i]) << fields;
    // Base 0 accepts both decimal and 0x text. The transport counts up from 1, so the four
    // operations carry ids 1 to 4.
    EXPECT_EQ(std::stoul(tids[i], nullptr, 0), i + 1) << fields;
  }
}

}  // namespace
}  // namespace pelorin::ptp
