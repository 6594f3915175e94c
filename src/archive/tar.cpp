// The pax tar writer of roll archives (POSIX.1-2001 "pax" interchange
// format over 512-byte ustar headers).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/rollarchive.h"
#include <fmt/format.h>

#include "base/error.h"

namespace pelorin::archive {
namespace {

constexpr size_t kBlock = 512;
// The largest size the 11 octal digits of the ustar size field hold.
constexpr int64_t kMaxOctal11 = (int64_t{1} << 33) - 1;

// Writes value as width-1 octal digits and a NUL into the field.
void octal(char* field, size_t width, int64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

// One pax record "<len> <key>=<value>\n", where len counts the whole record
// including its own digits.
std::string paxRecord(const std::string& key, const std::string& value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  size_t n = body + 1;
  while (std::to_string(n).size() + body != n) n = std::to_string(n).size() + body;
  return std::to_string(n) + " " + key + "=" + value + "\n";
}

// A ustar header block: regular file (or pax header, flag 'x'), mode 0644,
// uid/gid 0, empty owner and group names.
std::string header(const std::string& name, int64_t size, int64_t mtime, char flag) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(&b[100], 8, 0644);
  octal(&b[108], 8, 0);
  octal(&b[116], 8, 0);
  octal(&b[124], 12, size <= kMaxOctal11 ? size : 0);
  octal(&b[136], 12, mtime);
  b[156] = flag;
  std::memcpy(&b[257], "ustar\0" "00", 8);
  // The checksum: the byte sum with the checksum field taken as spaces,
  // written as six octal digits, a NUL and a space.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::string digits = fmt::format("{:06o}", sum);
  std::memcpy(&b[148], digits.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

}  // namespace

TarWriter::TarWriter(int fd, const base::Time& mtime) : fd_(fd), mtime_(mtime) {}

void TarWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("write", "archive", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
}

void TarWriter::pad() {
  size_t rest = static_cast<size_t>(written_ % kBlock);
  if (rest != 0) write(std::string(kBlock - rest, '\0'));
}

void TarWriter::Header(const std::string& name, int64_t size) {
  if (left_ != 0) throw base::Error("tar: member written short");
  pad();
  // Pax records, sorted by key: the fraction of the time, a name that the
  // ustar field cannot hold, a size beyond its 11 octal digits.
  std::vector<std::pair<std::string, std::string>> recs;
  if (mtime_.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", mtime_.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    recs.emplace_back("mtime", std::to_string(mtime_.Unix()) + "." + frac);
  }
  bool fits = name.size() <= 100 && ascii(name);
  if (!fits) recs.emplace_back("path", name);
  if (size > kMaxOctal11) recs.emplace_back("size", std::to_string(size));
  std::string ustarName = name;
  if (!fits) {
    // An ASCII stand-in for readers without pax support.
    for (char& c : ustarName) {
      if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    if (ustarName.size() > 100) ustarName.resize(100);
  }
  if (!recs.empty()) {
    std::string body;
    for (const auto& [k, v] : recs) body += paxRecord(k, v);
    std::string base = ustarName.substr(ustarName.rfind('/') + 1);
    std::string paxName = "PaxHeaders.0/" + base;
    if (paxName.size() > 100) paxName.resize(100);
    write(header(paxName, static_cast<int64_t>(body.size()), mtime_.Unix(), 'x'));
    write(body);
    pad();
  }
  write(header(ustarName, size, mtime_.Unix(), '0'));
  left_ = size;
}

void TarWriter::Data(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > left_) throw base::Error("tar: member written long");
  write(bytes);
  left_ -= static_cast<int64_t>(bytes.size());
}

void TarWriter::Close() {
  if (left_ != 0) throw base::Error("tar: member written short");
  pad();
  write(std::string(2 * kBlock, '\0'));
}

}  // namespace pelorin::archive
