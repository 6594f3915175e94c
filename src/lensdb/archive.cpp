// The Lensfun database archive: a bzip2-compressed tar file of XML
// documents, read from memory with libarchive.
//
// Members are labels, never paths: only the last element of a member's name
// is kept, as the lenses' Source. Only regular files are read (no links,
// directories or devices), only names ending in ".xml" in any case, and only
// members of at most 16 MiB.
//
// The archive is downloaded, so its decompressed size is bounded too: past
// 256 MiB of decompressed bytes, counting the bytes of members that are
// skipped, the read stops with an error, whatever the members hold.
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/error.h"
#include "base/format.h"
#include "lensdb/lensdb.h"

namespace pelorin::lensdb {

namespace {

constexpr int64_t kMaxMember = 16 << 20;
constexpr int64_t kMaxTotal = int64_t{256} << 20;

struct archiveGuard {
  archive* a;
  ~archiveGuard() { archive_read_free(a); }
};

base::Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr ? s : "damaged archive");
}

// The last element of a member name: "a/b/c.xml/" gives "c.xml", "" gives ".".
std::string baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool endsWithXML(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view s = name.substr(name.size() - 4);
  return s[0] == '.' && (s[1] | 0x20) == 'x' && (s[2] | 0x20) == 'm' && (s[3] | 0x20) == 'l';
}

}  // namespace

DB ParseTarBz2(std::span<const uint8_t> data) {
  // Only bzip2 streams: libarchive would read an uncompressed tar as well.
  if (data.size() < 3 || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h') {
    throw base::Error("bzip2 data invalid: bad magic value");
  }
  archive* a = archive_read_new();
  if (a == nullptr) throw base::Error("out of memory");
  archiveGuard guard{a};
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) throw archiveError(a);

  auto checkTotal = [&] {
    if (archive_filter_bytes(a, 0) > kMaxTotal) throw base::Error("the lens database archive is too large");
  };

  DB db;
  bool parsed = false;
  std::string buf;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw archiveError(a);
    checkTotal();

    const char* path = archive_entry_pathname(e);
    const std::string_view name = path != nullptr ? path : "";
    const bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                         archive_entry_symlink(e) == nullptr && !name.ends_with("/");
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    if (regular && endsWithXML(name) && size >= 0 && size <= kMaxMember) {
      buf.resize(static_cast<size_t>(size));
      size_t got = 0;
      while (got < buf.size()) {
        const la_ssize_t n = archive_read_data(a, buf.data() + got, buf.size() - got);
        if (n < 0) throw archiveError(a);
        if (n == 0) break;
        got += static_cast<size_t>(n);
        checkTotal();
      }
      buf.resize(got);
      try {
        db.ParseXML(buf, baseName(name));
        parsed = true;
      } catch (const base::Error&) {
        // A damaged member costs only its own lenses.
      }
    }
    // The rest of the member (all of a skipped one) is decompressed block
    // by block, so that the total stays bounded while it is passed over.
    for (;;) {
      const void* block = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      const int rb = archive_read_data_block(a, &block, &n, &offset);
      if (rb == ARCHIVE_EOF) break;
      if (rb < ARCHIVE_WARN) throw archiveError(a);
      checkTotal();
    }
  }
  if (!parsed) throw base::Error("no lens files in the database archive");
  return db;
}

}  // namespace pelorin::lensdb
