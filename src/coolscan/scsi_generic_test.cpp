/*
 * Checks the SCSI generic layer from sysfs text up to the scanner device built on it. Most tests
 * build a sysfs tree in a temporary folder, let a fake answer the system calls, and then go
 * through openSCSITask or scsitaskList, so they cover both the header handed to the kernel and the
 * error text a user reads. The fake records opens, commands and closes, which the tests inspect
 * afterwards. Two tests use the real system calls instead: one on plain files and folders, the
 * other on a scsi_debug device, and that one skips itself when it finds none.
 */
#include "coolscan/scsi_generic.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "coolscan/commands.h"
#include "coolscan/scsitask.h"

namespace pelorin::coolscan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The system calls of the SG layer, answered by the test.
class FakeSys : public SgSys {
 public:
  // Holds positive errno values; Open negates them, as the SgSys contract asks.
  std::map<std::string, int> openErrno;  // by path
  std::vector<std::pair<std::string, int>> opens;
  bool noVersion = false;
  int blkSectGet = 65536;  // < 0: the call fails with that errno
  // Handles SG_IO: fills the header; answers 0 or -errno.
  std::function<int(sg_io_hdr_t&)> sgio = [](sg_io_hdr_t&) { return 0; };
  std::vector<sg_io_hdr_t> headers;
  std::vector<Bytes> cdbs;
  std::vector<int> closed;

  // Failed opens are recorded too. The first successful open returns 41, then the numbers rise
  // with each recorded call.
  int Open(const std::string& path, int flags) override {
    opens.emplace_back(path, flags);
    const auto it = openErrno.find(path);
    if (it != openErrno.end()) return -it->second;
    return 40 + static_cast<int>(opens.size());
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    if (request == SG_GET_VERSION_NUM) {
      if (noVersion) return -ENOTTY;
      *static_cast<int*>(arg) = 30536;
      return 0;
    }
    if (request == BLKSECTGET) {
      if (blkSectGet < 0) return blkSectGet;
      *static_cast<int*>(arg) = blkSectGet;
      return 0;
    }
    if (request == SG_IO) {
      auto& h = *static_cast<sg_io_hdr_t*>(arg);
      // The CDB is copied during the call because cmdp points into memory the caller owns and may
      // free afterwards.
      cdbs.emplace_back(h.cmdp, h.cmdp + h.cmd_len);
      const int rc = sgio(h);
      // Stored after the answer, so the copy shows residue and statuses as well. Its pointers
      // belong to the finished call; the tests read only the plain fields.
      headers.push_back(h);
      return rc;
    }
    return -ENOTTY;
  }
  void Close(int fd) override { closed.push_back(fd); }
};

// A sysfs tree in a temporary folder: class/scsi_generic/sgN/device links
// into devices/..., as the kernel lays it out.
struct Sysfs {
  testutil::TempDir dir;
  FakeSys sys;
  // Declared last because it takes its paths from dir and keeps a reference to sys; both must
  // exist before it and outlive it.
  LinuxScsiGeneric sg{dir.path(), dir / "dev", sys};

  // Attributes left null are absent.
  void add(uint64_t n, const char* type, const char* vendor, const char* model, bool firewire = false) {
    // The FireWire path has the components fw1 and fw1.0 that the interconnect check looks for;
    // the other path has none.
    const std::string unit = firewire ? "devices/pci0000:00/0000:00:1e.0/0000:05:00.0/fw1/fw1.0/host5"
                                      : "devices/pci0000:00/0000:00:1f.2/ata3/host2";
    const std::string dev = dir / base::Sprintf("%s/target2:0:0/2:0:0:%d", unit, n);
    fs::create_directories(dev);
    if (type != nullptr) testutil::writeFile(dev + "/type", type);
    if (vendor != nullptr) testutil::writeFile(dev + "/vendor", vendor);
    if (model != nullptr) testutil::writeFile(dev + "/model", model);
    const std::string cls = dir / base::Sprintf("class/scsi_generic/sg%d", n);
    fs::create_directories(cls);
    // The link matters: the class path itself names no bus, so only resolving it leads to the fw
    // components.
    fs::create_directory_symlink(dev, cls + "/device");
  }
};

// Only base::Error is caught; another exception escapes and fails the test. "(no error)" keeps a
// missing throw from passing as an empty message.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ScsiGeneric, ListFromSysfs) {
  Sysfs t;
  // Added before sg2 on purpose: sorted as text, "sg10" would come ahead of "sg2".
  t.add(10, "6\n", "NIKON   \n", "LS-5000 ED      \n");
  t.add(2, "6\n", "Nikon\n", "LS-4000 ED\n", true);
  t.add(3, "5\n", "NIKON   \n", "LS-5000 ED      \n");   // type 5: not a scanner
  t.add(4, "6\n", "NIKON   \n", "COOLSCAN\n");           // not LS-
  t.add(5, "6\n", "EPSON   \n", "LS-5000 ED\n");         // another vendor
  t.add(6, nullptr, "NIKON", "LS-50 ED");                // no type
  t.add(7, "", "", "");                                  // empty texts
  t.add(8, "6", "NIKON", std::string(300, 'x').c_str()); // over-long
  // No number follows "sg", so this entry must not be counted among the eight.
  testutil::writeFile(t.dir / "class/scsi_generic/sgx", "");
  const std::vector<ScsiNode> nodes = t.sg.List(32);
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(nodes[0].id, 2u);  // numeric order
  EXPECT_EQ(nodes[0].interconnect, "IEEE 1394");
  EXPECT_EQ(nodes[1].interconnect, "SCSI");
  EXPECT_EQ(nodes.back().id, 10u);
  // Sorted, the ids are 2, 3, 4, 5, 6, 7, 8, 10, so index 4 is sg6 without a type file, index 5 is
  // sg7 with empty texts and index 6 is sg8 with the 300-byte model, cut to 31.
  EXPECT_EQ(nodes[4].type, -1);
  EXPECT_EQ(nodes[5].type, -1);
  EXPECT_EQ(nodes[5].vendor, "");
  EXPECT_EQ(nodes[6].product.size(), 31u);
  // Of the eight nodes only two pass the type, vendor and model checks. Both "Nikon" and the
  // padded "NIKON   " are accepted, and the padding is gone from the description.
  EXPECT_EQ(scsitaskList(t.sg), (std::vector<Found>{
                                    {"scsitask:2", "scsitask", "FireWire (LS-4000 ED)"},
                                    {"scsitask:10", "scsitask", "SCSI (LS-5000 ED)"},
                                }));
}

// Only the first 32 devices are examined.
TEST(ScsiGeneric, ThirtyThreeNodes) {
  Sysfs t;
  for (int n = 0; n < 32; ++n) t.add(static_cast<uint64_t>(n), "0\n", "ATA\n", "DISK\n");
  t.add(32, "6\n", "NIKON\n", "LS-5000 ED\n");
  // Shows that the tree really holds all 33 nodes, so the empty result below comes from the limit
  // and not from a missing scanner.
  EXPECT_EQ(t.sg.List(64).size(), 33u);
  EXPECT_TRUE(scsitaskList(t.sg).empty());
}

TEST(ScsiGeneric, NoSysfs) {
  FakeSys sys;
  LinuxScsiGeneric sg("/nonexistent-sysfs", "/nonexistent-dev", sys);
  EXPECT_TRUE(sg.List(32).empty());
}

TEST(ScsiGeneric, OpenPaths) {
  Sysfs t;
  const std::string dev = t.dir / "dev";
  auto open = [&](const std::string& path) {
    // Cleared on each call, so the returned list holds only the open made by this path.
    t.sys.opens.clear();
    auto d = openSCSITask(t.sg, {path, "scsitask", "SCSI (LS-5000 ED)"});
    EXPECT_EQ(d->Transport(), "SCSI (LS-5000 ED)");
    return t.sys.opens;
  };
  // The flags match exactly because O_CLOEXEC is added in the real system-call class, below the
  // seam.
  EXPECT_EQ(open("scsitask:12"), (std::vector<std::pair<std::string, int>>{{dev + "/sg12", O_RDWR | O_EXCL | O_NONBLOCK}}));
  EXPECT_EQ(open("7").at(0).first, dev + "/sg7");
  // strtoull alone would take a sign or a leading space, so these show that the path parser is
  // stricter. The last number is 2 to the 64th, one more than an id can hold.
  for (const char* bad : {"scsitask:", "scsitask:1x", "scsitask:-1", "scsitask:+1", "scsitask: 1", "usb:04b0:4001@1",
                          "scsitask:18446744073709551616"}) {
    EXPECT_EQ(errorOf([&] { openSCSITask(t.sg, {bad, "scsitask", ""}); }), base::Sprintf("bad scanner path %q", bad));
  }
}

TEST(ScsiGeneric, OpenFailures) {
  struct Case {
    int err;
    std::string want;
  };
  const std::vector<Case> cases{
      {ENOENT, "the scanner is no longer connected"},
      {ENODEV, "the scanner is no longer connected"},
      {ENXIO, "the scanner is no longer connected"},
      {EBUSY, base::Sprintf("claim scanner (is another scanning program using it?): %s (0x10)", std::strerror(EBUSY))},
      {EACCES, base::Sprintf("open scanner: %s (0xd)", std::strerror(EACCES))},
  };
  for (const Case& c : cases) {
    Sysfs t;
    t.sys.openErrno[t.dir / "dev/sg3"] = c.err;
    EXPECT_EQ(errorOf([&] { openSCSITask(t.sg, {"scsitask:3", "scsitask", ""}); }), c.want);
    // A failed open yields no descriptor, so nothing may be closed.
    EXPECT_TRUE(t.sys.closed.empty());
  }
  Sysfs t;
  t.sys.noVersion = true;
  EXPECT_EQ(errorOf([&] { openSCSITask(t.sg, {"scsitask:3", "scsitask", ""}); }), "open scanner: no SCSITask interface");
  // Here the open succeeded and only the version request failed, so the descriptor must be given
  // back exactly once.
  EXPECT_EQ(t.sys.closed.size(), 1u);
}

// The real system calls on nodes that are not sg devices.
TEST(ScsiGeneric, RealSystemCalls) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "sg3", "not a device");
  fs::create_directory(dir / "sg4");
  LinuxScsiGeneric sg(dir / "sys", dir.path());
  // A regular file opens without trouble and fails only at the version request.
  EXPECT_EQ(errorOf([&] { sg.Open(3); }), "open scanner: no SCSITask interface");
  // A folder cannot be opened for writing: the open itself fails with EISDIR, which is 21, or
  // 0x15. There is no sg5 at all, so the next line meets ENOENT.
  EXPECT_EQ(errorOf([&] { sg.Open(4); }), base::Sprintf("open scanner: %s (0x15)", std::strerror(EISDIR)));
  EXPECT_EQ(errorOf([&] { sg.Open(5); }), "the scanner is no longer connected");
  EXPECT_EQ(sg.Err(EIO), std::strerror(EIO));
}

// Members are destroyed in reverse order, so the device goes before the layer and the fake system
// calls it uses.
struct Opened {
  Sysfs t;
  std::unique_ptr<Device> dev = openSCSITask(t.sg, {"scsitask:0", "scsitask", "FireWire (LS-4000 ED)"});
};

TEST(ScsiGeneric, ExecHeader) {
  Opened o;
  Bytes data(36);
  o.t.sys.sgio = [](sg_io_hdr_t& h) {
    h.resid = 6;
    return 0;
  };
  ExecResult r = o.dev->Exec(cdbInquiry(), {}, data);
  EXPECT_FALSE(r.err);
  // 36 bytes asked less a residue of 6.
  EXPECT_EQ(r.count, 30);
  Bytes out(20, 1);
  o.t.sys.sgio = [](sg_io_hdr_t& h) {
    h.resid = 0;
    return 0;
  };
  r = o.dev->Exec(cdbSetWindow(20, 0x80), out, {});
  EXPECT_EQ(r.count, 20);  // data-out: the bytes sent
  // The answer set for the previous command is still in place; with no data phase the length is 0,
  // and so is the count.
  r = o.dev->Exec(cdbTestUnitReady(), {}, {});
  EXPECT_EQ(r.count, 0);
  ASSERT_EQ(o.t.sys.headers.size(), 3u);
  const int dirs[] = {SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV, SG_DXFER_NONE};
  const unsigned lens[] = {36, 20, 0};
  for (size_t i = 0; i < 3; ++i) {
    const sg_io_hdr_t& h = o.t.sys.headers[i];
    EXPECT_EQ(h.interface_id, 'S');
    EXPECT_EQ(h.dxfer_direction, dirs[i]);
    EXPECT_EQ(h.dxfer_len, lens[i]);
    // The whole 32-byte sense array is offered, which leaves room for a FRU code in byte 18. The
    // timeout is in milliseconds and comes from the device layer, since this layer passes on what
    // it is given.
    EXPECT_EQ(h.mx_sb_len, 32);
    EXPECT_EQ(h.timeout, 120000u);
  }
  EXPECT_EQ(o.t.sys.cdbs[0], cdbInquiry());
  EXPECT_EQ(o.t.sys.cdbs[1], cdbSetWindow(20, 0x80));
}

// How the kernel's answer becomes a count, a sense or an error.
TEST(ScsiGeneric, ExecOutcomes) {
  struct Case {
    const char* name;
    std::function<int(sg_io_hdr_t&)> answer;
    int count;
    Sense sense;
    std::string err;  // "" for none
  };
  // Builds an answer from sense bytes in hex and the three statuses. written overrides the
  // reported sense length, and 0 means the number of bytes given. The residue equals the full
  // length, so these cases expect a count of 0.
  auto withSense = [](std::string bytes, int status, int driver, int host, size_t written = 0) {
    return [=](sg_io_hdr_t& h) {
      Bytes b;
      for (std::string_view f : base::Fields(bytes)) b.push_back(static_cast<uint8_t>(std::stoi(std::string(f), nullptr, 16)));
      // The driver fills the whole buffer; only sb_len_wr bytes are valid.
      std::memset(h.sbp, 0x77, h.mx_sb_len);
      if (!b.empty()) std::memcpy(h.sbp, b.data(), b.size());
      h.sb_len_wr = static_cast<unsigned char>(written != 0 ? written : b.size());
      h.status = static_cast<unsigned char>(status);
      h.driver_status = static_cast<unsigned short>(driver);
      h.host_status = static_cast<unsigned short>(host);
      h.resid = static_cast<int>(h.dxfer_len);
      return 0;
    };
  };
  // Fixed format (70) has the sense key in byte 2 and its code in byte 12, descriptor format (72)
  // in bytes 1 and 2. In the "not written" case byte 18 is in the buffer, but only 18 bytes are
  // reported valid, so the FRU must read 0. The last three cases use the 512-byte buffer: 512 -
  // 100 gives 412, 512 + 5 is held at 512, and 512 - 4096 is held at 0.
  const std::vector<Case> cases{
      {"no film, fixed format", withSense("70 00 02 00 00 00 00 0A 00 00 00 00 3A 00 00 00 00 00", 2, 0, 0), 0,
       Sense{2, 0x3A, 0, 0, 0}, ""},
      {"FRU from byte 18", withSense("70 00 04 00 00 00 00 0B 00 00 00 00 53 00 00 00 00 00 92", 2, 0, 0), 0,
       Sense{4, 0x53, 0, 0, 0x92}, ""},
      {"FRU byte not written", withSense("70 00 04 00 00 00 00 0B 00 00 00 00 53 00 00 00 00 00 92", 2, 0, 0, 18), 0,
       Sense{4, 0x53, 0, 0, 0}, ""},
      {"descriptor format", withSense("72 02 3A 00 00 00 00 00", 2, 0, 0), 0, Sense{2, 0x3A, 0, 0, 0}, ""},
      {"sense reported by the driver", withSense("72 02 3A 00", 0, 0x08, 0), 0, Sense{2, 0x3A, 0, 0, 0}, ""},
      {"check condition wins over host status", withSense("70 00 06 00 00 00 00 0A 00 00 00 00 29 00", 2, 0, 7), 0,
       Sense{6, 0x29, 0, 0, 0}, ""},
      {"check condition without sense", withSense("", 2, 0, 0), 0, Sense{}, "scsi: check condition without sense data"},
      {"ioctl failure", [](sg_io_hdr_t&) { return -EIO; }, 0, Sense{}, base::Sprintf("scsi: %s", std::strerror(EIO))},
      {"host status", withSense("", 0, 0, 0x03), 0, Sense{}, "scsi: the command timed out (host status DID_TIME_OUT)"},
      {"unknown host status", withSense("", 0, 0, 0x2A), 0, Sense{}, "scsi: host status 0x2a"},
      {"driver status", withSense("", 0, 0x06, 0), 0, Sense{}, "scsi: the command timed out (driver status DRIVER_TIMEOUT)"},
      {"busy", withSense("", 0x08, 0, 0), 0, Sense{}, "scsi: the device is busy (status BUSY)"},
      {"reservation conflict", withSense("", 0x18, 0, 0), 0, Sense{},
       "scsi: another host has reserved the device (status RESERVATION CONFLICT)"},
      {"partial read", [](sg_io_hdr_t& h) { h.resid = 100; return 0; }, 412, Sense{}, ""},
      {"negative residue", [](sg_io_hdr_t& h) { h.resid = -5; return 0; }, 512, Sense{}, ""},
      {"residue past the buffer", [](sg_io_hdr_t& h) { h.resid = 4096; return 0; }, 0, Sense{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case, so no state carries over from the one before.
    Opened o;
    o.t.sys.sgio = c.answer;
    Bytes buf(512);
    const ExecResult r = o.dev->Exec(cdbRead(dtImage, 0, 512, 0), {}, buf);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.sense, c.sense);
    EXPECT_EQ(r.err ? r.err->Text() : "", c.err);
  }
}

TEST(ScsiGeneric, CloseAndMaxTransfer) {
  Opened o;
  auto* m = dynamic_cast<maxTransferDevice*>(o.dev.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MaxTransfer(), 65536);
  o.dev->Close();
  // Closing twice must reach the system call once, or a descriptor number reused in the meantime
  // would be closed by mistake.
  o.dev->Close();
  EXPECT_EQ(o.t.sys.closed.size(), 1u);
  const ExecResult r = o.dev->Exec(cdbTestUnitReady(), {}, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "scanner closed");
  // The closed device refuses the command itself; no SG_IO is issued on the old descriptor.
  EXPECT_TRUE(o.t.sys.headers.empty());
  // Destroying a device that is already closed must not close it a second time.
  o.dev.reset();
  EXPECT_EQ(o.t.sys.closed.size(), 1u);

  Sysfs t;
  // An adapter that does not answer the request is reported as 0, meaning the limit is unknown.
  t.sys.blkSectGet = -ENOTTY;
  auto d = openSCSITask(t.sg, {"scsitask:0", "scsitask", ""});
  EXPECT_EQ(dynamic_cast<maxTransferDevice*>(d.get())->MaxTransfer(), 0);
}

// On a machine with the kernel's scsi_debug module loaded, the real SG_IO
// path answers INQUIRY as sg3-utils' sg_inq sees it. Elsewhere (no sg
// devices, as in containers) it says "skipped".
TEST(ScsiGeneric, RealScsiDebug) {
  for (const ScsiNode& n : SystemScsiGeneric().List(32)) {
    // sysfs keeps the padding of the model text, hence the trim.
    if (base::TrimSpace(n.product) != "scsi_debug") continue;
    std::unique_ptr<Device> dev;
    try {
      dev = openSCSITask(SystemScsiGeneric(), {base::Sprintf("scsitask:%d", n.id), "scsitask", "SCSI (scsi_debug)"});
    } catch (const base::Error& e) {
      // A device that is there but cannot be opened, for lack of permission for instance, skips
      // the test instead of failing it.
      GTEST_SKIP() << "skipped: " << e.what();
    }
    Bytes inq(36);
    const ExecResult r = dev->Exec(cdbInquiry(), {}, inq);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.sense, Sense{});
    // INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31, both
    // padded with spaces.
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "Linux   ");
    EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 32), "scsi_debug      ");
    EXPECT_GT(dynamic_cast<maxTransferDevice*>(dev.get())->MaxTransfer(), 0);
    return;
  }
  GTEST_SKIP() << "skipped: no scsi_debug device";
}

}  // namespace
}  // namespace pelorin::coolscan
