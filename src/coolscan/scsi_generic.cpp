/*
 * Finds SCSI devices through sysfs and runs commands on them through the kernel's SCSI generic
 * driver. A listing is built from sysfs text alone and needs no device node, while opening,
 * commands and closing go through the SgSys seam, so a test can answer in the kernel's place. A
 * caller opens an id, runs commands on the handle it gets back and closes that handle in the end.
 * Failures of a command travel as one int: an errno value, or a host, driver or SCSI status tagged
 * in the upper half, which is turned into text on request.
 */
#include "coolscan/scsi_generic.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace pelorin::coolscan {

namespace {

// Result codes: errno values stay below 0x10000; the three status kinds
// sit above, the kind in the upper half.
constexpr int kHostCode = 0x10000;
constexpr int kDriverCode = 0x20000;
constexpr int kStatusCode = 0x30000;

// The driver byte in the low nibble of sg's driver_status (the high nibble
// holds suggestions); DRIVER_SENSE says sense data was fetched.
constexpr int kDriverMask = 0x0F;
constexpr int kDriverSense = 0x08;

// The field sizes of a listing, terminator included.
constexpr size_t kVendorField = 16;
constexpr size_t kProductField = 32;
constexpr size_t kInterconnectField = 48;

// sysfs attributes are at most a page; a listing needs far less.
constexpr size_t kAttrLimit = 256;

class RealSys : public SgSys {
 public:
  int Open(const std::string& path, int flags) override {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the exclusive claim even after Close.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    const int rc = ::ioctl(fd, request, arg);
    return rc < 0 ? -errno : rc;
  }
  void Close(int fd) override { ::close(fd); }
};

// The text of a sysfs attribute, at most kAttrLimit bytes, without its
// trailing newline; "" when it cannot be read.
std::string readAttr(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string s(kAttrLimit, '\0');
  size_t n = 0;
  // One read may return less than asked, so the loop runs until end of file, an error or a full
  // buffer. An interrupted read is tried again; another error keeps what has arrived so far.
  while (n < s.size()) {
    const ssize_t r = ::read(fd, s.data() + n, s.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  s.resize(n);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Leaves room for the terminator that size counts: with size 16, a text of 16 bytes or more is cut
// to 15. Padding spaces stay in.
std::string field(std::string s, size_t size) {
  if (s.size() >= size) s.resize(size - 1);
  return s;
}

// An empty text is refused, so a bare "sg" or "fw" without a number does not match.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A FireWire unit in a sysfs device path: "fwN" or "fwN.M".
bool firewireComponent(std::string_view c) {
  if (c.substr(0, 2) != "fw") return false;
  c.remove_prefix(2);
  const size_t dot = c.find('.');
  if (dot == std::string_view::npos) return allDigits(c);
  return allDigits(c.substr(0, dot)) && allDigits(c.substr(dot + 1));
}

// The class entry is a link into the device tree, so it must be resolved before its components
// show the bus. realpath allocates its result with malloc, hence the free deleter.
std::string interconnect(const std::string& devicePath) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(devicePath.c_str(), nullptr), &std::free);
  if (!real) return "SCSI";
  std::string_view p(real.get());
  // Takes one component at a time off the front: ".../fw1/fw1.0/host5" stops at "fw1". The last
  // component has no slash after it, and substr then yields the whole rest.
  while (!p.empty()) {
    const size_t slash = p.find('/');
    if (firewireComponent(p.substr(0, slash))) return "IEEE 1394";
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return "SCSI";
}

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return strerror_r(e, buf, sizeof buf);
}

struct StatusName {
  int value;
  const char* name;
  const char* meaning;
};

// Linux's host byte (DID_*) and driver byte (DRIVER_*) values.
constexpr StatusName kHost[] = {
    {0x01, "DID_NO_CONNECT", "no connection to the device"},
    {0x02, "DID_BUS_BUSY", "the bus stayed busy"},
    {0x03, "DID_TIME_OUT", "the command timed out"},
    {0x04, "DID_BAD_TARGET", "no such device on the bus"},
    {0x05, "DID_ABORT", "the command was aborted"},
    {0x06, "DID_PARITY", "parity error on the bus"},
    {0x07, "DID_ERROR", "the adapter failed"},
    {0x08, "DID_RESET", "the bus was reset"},
    {0x09, "DID_BAD_INTR", "unexpected interrupt"},
    {0x0a, "DID_PASSTHROUGH", "passed through"},
    {0x0b, "DID_SOFT_ERROR", "the adapter asks for a retry"},
    {0x0c, "DID_IMM_RETRY", "retry at once"},
    {0x0d, "DID_REQUEUE", "requeued"},
    {0x0e, "DID_TRANSPORT_DISRUPTED", "the link was disrupted"},
    {0x0f, "DID_TRANSPORT_FAILFAST", "the link failed"},
    {0x10, "DID_TARGET_FAILURE", "the device failed"},
    {0x11, "DID_NEXUS_FAILURE", "the device connection failed"},
    {0x12, "DID_ALLOC_FAILURE", "out of resources"},
    {0x13, "DID_MEDIUM_ERROR", "medium error"},
    {0x14, "DID_TRANSPORT_MARGINAL", "the link is marginal"},
};
// DRIVER_SENSE (0x08) has no row here because Exec reports it as a check condition before it looks
// at other driver values.
constexpr StatusName kDriver[] = {
    {0x01, "DRIVER_BUSY", "the driver is busy"},
    {0x02, "DRIVER_SOFT", "soft driver error"},
    {0x03, "DRIVER_MEDIA", "media error"},
    {0x04, "DRIVER_ERROR", "driver error"},
    {0x05, "DRIVER_INVALID", "invalid command"},
    {0x06, "DRIVER_TIMEOUT", "the command timed out"},
    {0x07, "DRIVER_HARD", "hard driver error"},
};
// SCSI statuses other than GOOD and CHECK CONDITION (SAM).
constexpr StatusName kStatus[] = {
    {0x04, "CONDITION MET", "condition met"},
    {0x08, "BUSY", "the device is busy"},
    {0x10, "INTERMEDIATE", "intermediate"},
    {0x14, "INTERMEDIATE-CONDITION MET", "intermediate, condition met"},
    {0x18, "RESERVATION CONFLICT", "another host has reserved the device"},
    {0x22, "COMMAND TERMINATED", "the command was terminated"},
    {0x28, "TASK SET FULL", "the device's queue is full"},
    {0x30, "ACA ACTIVE", "ACA active"},
    {0x40, "TASK ABORTED", "the command was aborted"},
};

// N is deduced from the array, so tables of different lengths share this lookup. Host value 0x03
// gives "the command timed out (host status DID_TIME_OUT)"; a value without a row, such as 0x2A,
// gives "host status 0x2a".
template <size_t N>
std::string statusText(const char* kind, const StatusName (&table)[N], int v) {
  for (const StatusName& s : table) {
    if (s.value == v) return base::Sprintf("%s (%s %s)", s.meaning, kind, s.name);
  }
  return base::Sprintf("%s %#02x", kind, v);
}

}  // namespace

SgSys& RealSgSys() {
  static RealSys sys;
  return sys;
}

// The low byte keeps the raw status and the upper half its kind: host status 3 becomes 0x10003,
// which Err takes apart again.
int hostStatusCode(int host) { return kHostCode | (host & 0xFF); }
int driverStatusCode(int driver) { return kDriverCode | (driver & 0xFF); }
int scsiStatusCode(int status) { return kStatusCode | (status & 0xFF); }

LinuxScsiGeneric::LinuxScsiGeneric(std::string sysRoot, std::string devRoot, SgSys& sys)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), sys_(sys) {}

// A sysfs folder that cannot be opened gives an empty list, not an error.
std::vector<ScsiNode> LinuxScsiGeneric::List(int max) {
  const std::string dir = sysRoot_ + "/class/scsi_generic";
  std::vector<uint64_t> ids;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      // Nineteen digits always fit in 64 bits, so strtoull cannot overflow on a name that passes.
      if (name.substr(0, 2) != "sg" || !allDigits(name.substr(2)) || name.size() > 2 + 19) continue;
      ids.push_back(std::strtoull(e->d_name + 2, nullptr, 10));
    }
    ::closedir(d);
  }
  // readdir returns entries in no set order, so the sort must come before the cut for the lowest
  // numbers to be the ones kept.
  std::sort(ids.begin(), ids.end());
  if (max < 0) max = 0;
  if (ids.size() > static_cast<size_t>(max)) ids.resize(static_cast<size_t>(max));

  std::vector<ScsiNode> out;
  for (uint64_t id : ids) {
    const std::string dev = base::Sprintf("%s/sg%d/device", dir, id);
    ScsiNode n;
    n.id = id;
    const std::string type(base::TrimSpace(readAttr(dev + "/type")));
    // Text that is missing, not a number or outside 32 bits leaves the type at -1.
    if (const auto t = base::Atoi(type); t && *t >= INT32_MIN && *t <= INT32_MAX) n.type = static_cast<int32_t>(*t);
    n.vendor = field(readAttr(dev + "/vendor"), kVendorField);
    n.product = field(readAttr(dev + "/model"), kProductField);
    n.interconnect = field(interconnect(dev), kInterconnectField);
    out.push_back(std::move(n));
  }
  return out;
}

ScsiGeneric::Handle LinuxScsiGeneric::Open(uint64_t id) {
  const std::string path = base::Sprintf("%s/sg%d", devRoot_, id);
  // With O_EXCL, O_NONBLOCK makes sg answer EBUSY at once when another program holds the device,
  // instead of waiting for it to let go.
  const int fd = sys_.Open(path, O_RDWR | O_EXCL | O_NONBLOCK);
  if (fd < 0) {
    const int e = -fd;
    if (e == ENOENT || e == ENODEV || e == ENXIO) throw base::Error("the scanner is no longer connected");
    const char* words = e == EBUSY ? "claim scanner (is another scanning program using it?)" : "open scanner";
    throw base::Errorf("%s: %s (0x%x)", words, errnoText(e), e);
  }
  // A node that opens but does not answer this request is not an sg device. It is closed before
  // the throw, since the caller gets no handle to close.
  int version = 0;
  if (sys_.Ioctl(fd, SG_GET_VERSION_NUM, &version) < 0) {
    sys_.Close(fd);
    throw base::Error("open scanner: no SCSITask interface");
  }
  return fd;
}

ScsiOutcome LinuxScsiGeneric::Exec(Handle h, std::span<const uint8_t> cdb, std::span<uint8_t> buf, ScsiDir dir,
                                   uint32_t timeoutMs) {
  ScsiOutcome o;
  // The header holds the CDB length in one byte and the data length in an unsigned int; larger
  // sizes would be cut by the casts below, so they are refused before anything is sent.
  if (cdb.empty() || cdb.size() > UCHAR_MAX || buf.size() > UINT_MAX) {
    o.result = EINVAL;
    return o;
  }
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.cmd_len = static_cast<unsigned char>(cdb.size());
  hdr.cmdp = const_cast<unsigned char*>(cdb.data());  // SG_IO only reads the CDB
  switch (dir) {
    case ScsiDir::Out: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
    case ScsiDir::In: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case ScsiDir::None: hdr.dxfer_direction = SG_DXFER_NONE; break;
  }
  if (dir != ScsiDir::None) {
    hdr.dxferp = buf.data();
    hdr.dxfer_len = static_cast<unsigned int>(buf.size());
  }
  hdr.sbp = o.sense.data();
  hdr.mx_sb_len = static_cast<unsigned char>(o.sense.size());
  hdr.timeout = timeoutMs;
  const int rc = sys_.Ioctl(static_cast<int>(h), SG_IO, &hdr);
  // Here the command has no outcome to report: count and status stay 0, and the sense buffer is
  // wiped of whatever it may hold.
  if (rc < 0) {
    o.result = -rc;
    o.sense.fill(0);
    return o;
  }
  // The driver reports what did not move; a count outside the buffer is
  // no count at all.
  const int64_t moved = static_cast<int64_t>(hdr.dxfer_len) - hdr.resid;
  // With 36 bytes asked and a residue of 6, 30 moved. A negative residue would give more than the
  // buffer and is held at its length; one larger than the buffer gives 0.
  o.count = static_cast<uint64_t>(std::clamp<int64_t>(moved, 0, hdr.dxfer_len));
  o.senseLen = std::min<size_t>(hdr.sb_len_wr, o.sense.size());
  std::fill(o.sense.begin() + static_cast<std::ptrdiff_t>(o.senseLen), o.sense.end(), 0);
  const int status = hdr.status & 0xFE;
  const int driver = hdr.driver_status & kDriverMask;
  // Sense data says most about a failure, so it is looked at first and wins over a host status set
  // at the same time. result stays 0 in this case, so a caller must check status as well.
  if (status == 0x02 || driver == kDriverSense) {
    o.status = 0x02;
  } else if (hdr.host_status != 0) {
    o.result = hostStatusCode(hdr.host_status);
  } else if (driver != 0) {
    o.result = driverStatusCode(driver);
  } else if (status != 0) {
    o.result = scsiStatusCode(status);
  }
  return o;
}

void LinuxScsiGeneric::Close(Handle h) { sys_.Close(static_cast<int>(h)); }

std::string LinuxScsiGeneric::Err(int result) {
  // An errno value has nothing in its upper half and so reaches the default case.
  switch (result & ~0xFFFF) {
    case kHostCode: return statusText("host status", kHost, result & 0xFF);
    case kDriverCode: return statusText("driver status", kDriver, result & 0xFF);
    case kStatusCode: return statusText("status", kStatus, result & 0xFF);
    default: return errnoText(result);
  }
}

int LinuxScsiGeneric::MaxTransfer(Handle h) {
  int bytes = 0;
  if (sys_.Ioctl(static_cast<int>(h), BLKSECTGET, &bytes) < 0) return 0;
  return std::max(bytes, 0);
}

ScsiGeneric& SystemScsiGeneric() {
  // The constructor's default argument calls RealSgSys first, so the system-call object is
  // complete before sg and is destroyed after it.
  static LinuxScsiGeneric sg;
  return sg;
}

}  // namespace pelorin::coolscan
