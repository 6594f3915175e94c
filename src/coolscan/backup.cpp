// Service backups: collecting, the zip file (written here over zlib's raw
// Deflate, no modification times so that two backups of an unchanged
// scanner differ only in "taken"; read back with libarchive within caps),
// and restoring.
#include "coolscan/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <numeric>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "coolscan/commands.h"

namespace pelorin::coolscan {

// Restore throws this for ModelLS50 and ModelLS4000, which TakeBackup accepts but whose arrays are
// not written back.
const base::Error errCalUnverified =
    base::Error::Sentinel("changing the calibration isn't verified for this scanner model (readout and backup only)");

const std::string_view kBackupReadme =
    "Nikon Coolscan state backup, taken by Pelorin AI before changing anything.\n"
    "\n"
    "data/84-flatfield-*.bin  per-pixel flat-field gain words (signed 16-bit BE; gain = (4095+v)/4095)\n"
    "data/85-black-*.bin      per-pixel black level words (signed 16-bit BE)\n"
    "data/8x-*.bin            calibration white level, exposures, status, frame table (payloads)\n"
    "window/*.bin             live window descriptors (analog DA/gain values)\n"
    "param/e1-xx.bin          GET PARAMETER replies (positions, flash calibration offset, timers)\n"
    "buffer/motor-table.bin   motor/scan parameter table\n"
    "memory/*.bin             every RAM/buffer range the firmware lets a host read\n"
    "flash/*                  LS-40: operations log (and decoded), unit page, calibration page\n"
    "inquiry/*.bin            vendor inquiry pages\n"
    "\n"
    "Pelorin AI's Scanner -> Service -> Restore puts the flat-field and black\n"
    "arrays back. Everything a write can change is recomputed by the scanner\n"
    "itself when it is reset or the film is reloaded, and nothing Pelorin AI\n"
    "writes reaches the scanner's flash.\n";

namespace {

// Both tables are indexed by the channel number that Shading and Black take; the ids go to the
// window and data reads instead. The names become part of the item names, which Restore builds
// again from this table, so renaming one would make it miss the arrays in existing backups.
constexpr const char* kChannelNames[4] = {"red", "green", "blue", "ir"};
constexpr uint8_t kChannelIds[4] = {chRed, chGreen, chBlue, chInfrared};

// GET PARAMETER codes a backup reads, by model.
std::vector<uint8_t> backupParams(Model m) {
  // Each code gives its item its name, so 0x46 is stored as param/e1-46.bin. This list is the
  // longer one below without 0x46, 0x47, 0x91, 0xB4 and 0xD6.
  if (m == ModelLS2000) return {0x40, 0x41, 0x42, 0x43, 0x81, 0xB3, 0xC0, 0xC1, 0xD2};
  return {0x40, 0x41, 0x42, 0x43, 0x46, 0x47, 0x81, 0x91, 0xB3, 0xB4, 0xC0, 0xC1, 0xD2, 0xD6};
}

bool backupModel(Model m) { return m == ModelLS40 || m == ModelLS50 || m == ModelLS2000 || m == ModelLS4000; }

// The manifest: the backup's fields and the size of every item.
struct manifest {
  std::string Model, Product, Firmware, Serial, Transport;
  base::Time Taken;
  int Pixels = 0;
  std::string Reason;
  std::map<std::string, std::string> Errors;
  std::map<std::string, int64_t> Files;
  static const base::json::Record<manifest>& JSONRecord() {
    namespace json = base::json;
    static const json::Record<manifest> r("manifest", {
                                                          json::Field("model", &manifest::Model),
                                                          json::Field("product", &manifest::Product),
                                                          json::Field("firmware", &manifest::Firmware),
                                                          json::Field("serial", &manifest::Serial, json::OmitEmpty),
                                                          json::Field("transport", &manifest::Transport),
                                                          json::Field("taken", &manifest::Taken),
                                                          json::Field("pixels", &manifest::Pixels),
                                                          json::Field("reason", &manifest::Reason),
                                                          json::Field("errors", &manifest::Errors, json::OmitEmpty),
                                                          json::Field("files", &manifest::Files),
                                                      });
    return r;
  }
};

// Caps for reading a zip from outside: the largest real item is 229,376
// bytes.
constexpr int kMaxMembers = 512;
// 1 << 20 is 1,048,576 bytes, more than four times the largest real item. The cap on the whole
// archive is sixteen times that and counts unpacked bytes, not the size of the zip.
constexpr int64_t kMaxMember = 1 << 20;
constexpr int64_t kMaxZip = 16 << 20;

base::Error notABackup(const std::string& why) {
  return base::Error("not a Pelorin AI scanner backup" + (why.empty() ? "" : " (" + why + ")"));
}

base::Error archiveError(archive* a, const char* fallback) {
  // libarchive returns null when it has recorded no message, hence the fallback.
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr ? s : fallback);
}

// A minimal zip writer: Deflate members with no modification time (the DOS
// stamp is the format's floor, 1980-01-01 00:00) and no extra fields, so the
// same items give the same bytes on every run. Little-endian headers:
// a local header before each member's data, then the central directory and
// its end record. Sizes stay far below the 4 GiB that would need Zip64.
class zipWriter {
 public:
  explicit zipWriter(const ByteSink& write) : write_(write) {}

  // The data is compressed in memory first, so its checksum and both sizes are known when the
  // local header is written. The header can therefore go out complete with flags 0, and the sink
  // only ever has to append.
  void member(const std::string& name, std::span<const uint8_t> data) {
    const std::vector<uint8_t> packed = deflateRaw(data);
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // The headers hold sizes in 32 bits and the name length in 16. 0xFFFFFFFF is the Zip64 marker,
    // so the largest size allowed is one below it.
    if (data.size() > 0xFFFFFFFEu || packed.size() > 0xFFFFFFFEu || name.size() > 0xFFFF) {
      throw base::Error("zip: member too large");
    }
    // The offset has to be noted before put advances it, because the central directory points at
    // the start of the local header. That header takes 30 bytes plus the name: manifest.json,
    // first at offset 0, has its data at 43, and the next member starts at 43 plus the packed
    // size.
    entry e{name, crc, static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(data.size()), offset_};
    std::vector<uint8_t> h;
    le32(h, 0x04034B50);
    common(h, e);
    le16(h, 0);  // extra field length
    h.insert(h.end(), name.begin(), name.end());
    put(h);
    put(packed);
    entries_.push_back(std::move(e));
  }

  void finish() {
    // Taken before the directory is written, since the end record must give the place where the
    // directory begins. finish therefore comes once, after the last member; without it a reader
    // finds no directory.
    const uint32_t start = offset_;
    std::vector<uint8_t> cd;
    for (const entry& e : entries_) {
      le32(cd, 0x02014B50);
      le16(cd, 20);  // made by: version 2.0
      common(cd, e);
      le16(cd, 0);  // extra field length
      le16(cd, 0);  // comment length
      le16(cd, 0);  // disk number
      le16(cd, 0);  // internal attributes
      le32(cd, 0);  // external attributes
      le32(cd, e.offset);
      cd.insert(cd.end(), e.name.begin(), e.name.end());
    }
    put(cd);
    std::vector<uint8_t> end;
    le32(end, 0x06054B50);
    le16(end, 0);
    le16(end, 0);
    // The count appears twice, for this disk and for the whole archive; with a single disk the two
    // are equal.
    le16(end, static_cast<uint16_t>(entries_.size()));
    le16(end, static_cast<uint16_t>(entries_.size()));
    le32(end, static_cast<uint32_t>(cd.size()));
    le32(end, start);
    le16(end, 0);  // comment length
    put(end);
  }

 private:
  struct entry {
    std::string name;
    uint32_t crc, packed, size, offset;
  };
  static void le16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void le32(std::vector<uint8_t>& b, uint32_t v) {
    // Low half first, so the signature 0x04034B50 comes out as the bytes 50 4B 03 04.
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
  }
  // The fields the local header and the central directory share, from
  // "version needed" to the name length.
  static void common(std::vector<uint8_t>& b, const entry& e) {
    le16(b, 20);      // version needed: 2.0 (Deflate)
    le16(b, 0);       // flags
    le16(b, 8);       // method: Deflate
    le16(b, 0);       // time 00:00:00
    // A DOS date keeps the years since 1980 above bit 8, the month in bits 5 to 8 and the day in
    // bits 0 to 4: 0 years, 1 << 5 for January and 1 for the day make 0x21.
    le16(b, 0x0021);  // date 1980-01-01
    le32(b, e.crc);
    le32(b, e.packed);
    le32(b, e.size);
    le16(b, static_cast<uint32_t>(e.name.size()));
  }
  static std::vector<uint8_t> deflateRaw(std::span<const uint8_t> data) {
    z_stream z{};
    // Negative window bits ask zlib for a bare Deflate stream without its own header and checksum.
    // Zip members need that form, as the checksum is kept in the zip headers.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw base::Error("zip: deflate init failed");
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH has room to complete,
    // and any result other than Z_STREAM_END is a failure rather than a request for more output
    // space.
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Called before the result is tested, so zlib's state is also released when the next line
    // throws.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw base::Error("zip: deflate failed");
    return out;
  }
  void put(const std::vector<uint8_t>& b) {
    // The sum is formed in 64 bits so that it cannot wrap, and tested before the write so that
    // offset_ still fits the 32-bit header fields. Earlier pieces have already reached the sink
    // when this throws.
    if (offset_ + uint64_t{b.size()} > 0xFFFFFFFEu) throw base::Error("zip: archive too large");
    write_(b);
    offset_ += static_cast<uint32_t>(b.size());
  }

  // Held by reference, so the sink must outlive the writer.
  const ByteSink& write_;
  std::vector<entry> entries_;
  uint32_t offset_ = 0;
};

}  // namespace

const base::json::Record<Backup>& Backup::JSONRecord() {
  namespace json = base::json;
  static const json::Record<Backup> r("Backup", {
                                                    json::Field("model", &Backup::Model),
                                                    json::Field("product", &Backup::Product),
                                                    json::Field("firmware", &Backup::Firmware),
                                                    json::Field("serial", &Backup::Serial, json::OmitEmpty),
                                                    json::Field("transport", &Backup::Transport),
                                                    json::Field("taken", &Backup::Taken),
                                                    json::Field("pixels", &Backup::Pixels),
                                                    json::Field("reason", &Backup::Reason),
                                                    json::Field("errors", &Backup::Errors, json::OmitEmpty),
                                                });
  return r;
}

std::vector<uint8_t> backupFrameTable(Scanner& s, const base::Context& ctx) {
  // The first read fetches only the six bytes that hold the length, big-endian in bytes 2 to 5;
  // the second asks for the whole table at the size worked out from it.
  std::vector<uint8_t> head(6);
  s.dataCmd(ctx, cdbRead(dtFrameTable, 0, 6, 0), {}, head);
  const uint32_t a = base::BE32(head, 2);
  // Two readings of the length: a − 8 a multiple of 8 (a + 2 bytes in all),
  // or the table's own length 8·slots + 4 for 2..40 slots (a + 6 bytes).
  uint32_t n = 0;
  // The remainder by 8 keeps the two readings apart, 0 here and 4 below. A value of 48 gives 50
  // bytes, while 20, the table length for two slots, gives 26.
  if (a >= 8 && (a - 8) % 8 == 0 && a <= 324) {
    n = a + 2;
  } else if (a % 8 == 4 && a >= 8 * 2 + 4 && a <= 8 * 40 + 4) {
    n = a + 6;
  } else {
    // An unknown length is refused rather than passed on to the second read. TakeBackup makes this
    // call through item, so the message ends up in Errors and the backup goes on.
    throw base::Errorf("frame table: unexpected header % x", head);
  }
  std::vector<uint8_t> r(n);
  s.dataCmd(ctx, cdbRead(dtFrameTable, 0, n, 0), {}, r);
  return r;
}

Backup TakeBackup(Scanner& s, const base::Context& ctx, bool full, const std::string& reason,
                  const std::function<void(const std::string&)>& progress) {
  if (!backupModel(s.Model)) throw errNoService;
  auto say = [&](const std::string& t) {
    if (progress) progress(t);
  };
  Backup b;
  b.Model = s.Model.String();
  b.Product = s.Product;
  b.Firmware = s.Revision;
  b.Serial = s.Serial;
  b.Transport = s.Transport();
  b.Taken = base::Time::Now();
  b.Reason = reason;
  s.ready(ctx, statusNoFilm);
  say("calibration arrays");
  // The pixel count sizes every calibration read below and is stored for Restore to compare, so a
  // failure here ends the backup instead of being recorded.
  try {
    b.Pixels = s.ShadingPixels(ctx);
  } catch (const base::Error& e) {
    throw base::Errorf("backup: %w", e);
  }
  // An optional item: a failure is recorded, an empty reply not stored.
  auto item = [&](const std::string& name, const std::function<std::vector<uint8_t>()>& read) {
    try {
      std::vector<uint8_t> v = read();
      // An empty reply leaves no trace in either Items or Errors. The catch below takes only
      // base::Error; other exceptions end the backup.
      if (!v.empty()) b.Items[name] = std::move(v);
    } catch (const base::Error& e) {
      b.Errors[name] = e.Text();
    }
  };
  const int channels = s.Model.calChannels();
  for (int c = 0; c < channels; ++c) {
    const std::string ch = kChannelNames[c];
    const uint8_t id = kChannelIds[c];
    // Unlike the reads made through item, the flat-field and black arrays are required: Restore
    // needs both for each channel and refuses a backup without them.
    try {
      b.Items["data/84-flatfield-" + ch + ".bin"] = wordBytes(s.Shading(ctx, c, b.Pixels));
    } catch (const base::Error& e) {
      throw base::Errorf("backup flat-field %s: %w", ch, e);
    }
    try {
      b.Items["data/85-black-" + ch + ".bin"] = wordBytes(s.Black(ctx, c, b.Pixels));
    } catch (const base::Error& e) {
      throw base::Errorf("backup black %s: %w", ch, e);
    }
    item("window/" + ch + ".bin", [&] { return s.LiveWindow(ctx, id); });
    item("data/81-white-" + ch + ".bin", [&] { return s.readData(ctx, dtWhiteLevel, id, 2); });
    item("data/8c-exposure-" + ch + ".bin", [&] { return s.readData(ctx, dtExposure, id, 4); });
  }
  item("data/8a-gainfactors.bin", [&] { return s.readData(ctx, dtGain, 0, 8); });
  if (s.Model != ModelLS50 && s.Model != ModelLS4000) {
    item("data/87-status.bin", [&] { return s.readData(ctx, dtStatus, 0, 18); });
  }
  if (s.Model == ModelLS40) item("data/8f-frames.bin", [&] { return backupFrameTable(s, ctx); });

  say("parameters");
  item("buffer/motor-table.bin", [&] { return s.MotorTable(ctx); });
  for (const uint8_t code : backupParams(s.Model)) {
    item(base::Sprintf("param/e1-%02x.bin", code), [&] { return s.Param(ctx, code); });
  }
  if (s.Model == ModelLS40) {
    for (const uint8_t pg : {uint8_t{0xFB}, uint8_t{0xFC}}) {
      item(base::Sprintf("diag/page-%02x.bin", pg), [&] { return s.DiagPage(ctx, pg); });
    }
  }

  say("inquiry pages");
  // Kept outside the lambda because the loop below walks the same reply. If the read fails it
  // stays empty and the loop does nothing.
  std::vector<uint8_t> pages;
  item("inquiry/page-00.bin", [&] {
    pages = s.page(ctx, 0x00);
    return pages;
  });
  // The page codes follow the four-byte header of SCSI's list of supported pages. Code 0 is that
  // list itself, stored just above, and skipping it also keeps the erase below from discarding it.
  for (size_t i = 4; i < pages.size(); ++i) {
    const uint8_t code = pages[i];
    if (code == 0) continue;
    const std::string name = base::Sprintf("inquiry/page-%02x.bin", code);
    b.Items.erase(name);  // a repeated code replaces the earlier item
    b.Errors.erase(name);
    item(name, [&] { return s.page(ctx, code); });
  }

  if (full) {
    for (const region& r : memoryRegions(s.Model)) {
      say("memory " + r.Name);
      // Six padded hex digits make the names sort by address; a region starting at 0xA00000 is
      // named memory/a00000- followed by its own name.
      item(base::Sprintf("memory/%06x-%s.bin", r.Start, r.Name), [&] { return s.ReadMemory(ctx, r.Start, r.Len); });
    }
    if (s.Model == ModelLS40) {
      say("flash pages");
      FlashDump d;
      try {
        // d is filled in place and looked at after the catch, so parts read before a failure are
        // kept alongside the recorded error.
        s.FlashPages(ctx, d);
      } catch (const base::Error& e) {
        b.Errors["flash"] = e.Text();
      }
      if (!d.Log.empty()) b.Items["flash/60000-log.bin"] = d.Log;
      if (!d.Unit.empty()) b.Items["flash/8001-unit.bin"] = d.Unit;
      if (!d.Cal.empty()) b.Items["flash/6010-calibration.bin"] = d.Cal;
      if (!d.Log.empty()) {
        try {
          // Derived from the raw log, which is already stored above, so a failure here loses only
          // the readable form.
          const std::string js = base::json::MarshalIndent1(DecodeFlashLog(d.Log));
          b.Items["flash/log-decoded.json"] = std::vector<uint8_t>(js.begin(), js.end());
        } catch (const base::Error&) {
          // left out when it cannot be encoded
        }
      }
    }
  }
  return b;
}

void Backup::WriteZip(const ByteSink& write) const {
  manifest m;
  m.Model = Model;
  m.Product = Product;
  m.Firmware = Firmware;
  m.Serial = Serial;
  m.Transport = Transport;
  m.Taken = Taken;
  m.Pixels = Pixels;
  m.Reason = Reason;
  m.Errors = Errors;
  // The manifest is written first, so the sizes are gathered from Items before any member goes
  // out. They are the unpacked sizes.
  for (const auto& [name, bytes] : Items) m.Files[name] = static_cast<int64_t>(bytes.size());
  const std::string mf = base::json::MarshalIndent1(m);

  zipWriter z(write);
  // ReadBackup recognises this member and the readme by exactly these names and files every other
  // member under Items, so no item may use either name.
  z.member("manifest.json", std::span(reinterpret_cast<const uint8_t*>(mf.data()), mf.size()));
  z.member("readme.txt", std::span(reinterpret_cast<const uint8_t*>(kBackupReadme.data()), kBackupReadme.size()));
  for (const auto& [name, bytes] : Items) z.member(name, bytes);
  z.finish();
}

std::string Backup::Summary() const {
  // The total starts from a 64-bit zero so that the sum is carried in 64 bits. Dividing by 1024
  // rounds down, so 2,047 bytes are shown as 1 KB.
  const int64_t total = std::accumulate(Items.begin(), Items.end(), int64_t{0},
                                        [](int64_t t, const auto& kv) { return t + static_cast<int64_t>(kv.second.size()); });
  std::string s = Serial.empty() ? base::Sprintf("%s fw %s, %d items, %d KB", Model, Firmware, Items.size(), total / 1024)
                                 : base::Sprintf("%s sn %s fw %s, %d items, %d KB", Model, Serial, Firmware,
                                                 Items.size(), total / 1024);
  if (!Errors.empty()) {
    s += ", unreadable: ";
    bool first = true;
    for (const auto& [name, _] : Errors) {  // std::map: sorted
      if (!first) s += ", ";
      s += name;
      first = false;
    }
  }
  return s;
}

Backup ReadBackup(std::span<const uint8_t> zip) {
  archive* a = archive_read_new();
  if (a == nullptr) throw base::Error("zip: out of memory");
  // Frees the handle on every way out, including the throws below. archiveError reads its message
  // while the exception is being built, before unwinding reaches this destructor.
  struct guard {
    archive* a;
    ~guard() { archive_read_free(a); }
  } g{a};
  archive_read_support_format_zip(a);
  // libarchive reads straight from the caller's buffer, so zip has to stay valid until the loop
  // has finished.
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) throw archiveError(a, "zip: cannot open");
  Backup b;
  bool haveManifest = false;
  int members = 0;
  int64_t total = 0;
  std::vector<uint8_t> buf;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw archiveError(a, "zip: damaged archive");
    if (++members > kMaxMembers) throw notABackup("more than 512 members");
    const char* p = archive_entry_pathname(e);
    const std::string name = p != nullptr ? p : "";
    // A declared size over the cap is refused before any unpacking. Zip entries may come without
    // one, in which case only the counting loop applies.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kMaxMember) {
      throw notABackup(base::Sprintf("member %q is larger than 1 MiB", name));
    }
    // Read in pieces, counting what actually arrives: the header's size
    // is not trusted.
    buf.clear();
    uint8_t piece[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, piece, sizeof piece);
      if (n < 0) throw archiveError(a, "zip: read failed");
      if (n == 0) break;
      // Tested before the append, so buf never grows past 1 MiB however far a small member
      // expands.
      if (static_cast<int64_t>(buf.size()) + n > kMaxMember) {
        throw notABackup(base::Sprintf("member %q is larger than 1 MiB", name));
      }
      // Runs across all members, manifest and readme included. Sixteen members of exactly 1 MiB
      // still pass; one more byte does not.
      total += n;
      if (total > kMaxZip) throw notABackup("more than 16 MiB in all");
      buf.insert(buf.end(), piece, piece + n);
    }
    if (name == "manifest.json") {
      try {
        // Decodes straight into the Backup through its JSONRecord, whose keys are those of
        // manifest apart from "files"; the items come from the members themselves.
        base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), b);
      } catch (const base::Error& err) {
        throw base::Errorf("backup manifest: %w", err);
      }
      haveManifest = true;
    } else if (name != "readme.txt") {
      // The name serves only as a key here, never as a path, and a repeated name replaces the
      // earlier bytes.
      b.Items[name] = buf;
    }
  }
  // Model and pixel count are what Restore compares and sizes the arrays by, so a manifest without
  // them is turned away here.
  if (!haveManifest || b.Model.empty() || b.Pixels == 0) throw notABackup("");
  return b;
}

void Restore(Scanner& s, const base::Context& ctx, const Backup& b) {
  if (s.Model != ModelLS40 && s.Model != ModelLS2000) throw errCalUnverified;
  const std::string model = s.Model.String();
  // Model and firmware must match exactly, so a backup taken before a firmware change is refused.
  if (b.Model != model || b.Firmware != s.Revision) {
    throw base::Errorf("backup is from %s fw %s, this scanner is %s fw %s", b.Model, b.Firmware, model, s.Revision);
  }
  // Serials are compared only when both are known, since either side may lack one.
  if (!b.Serial.empty() && !s.Serial.empty() && b.Serial != s.Serial) {
    throw base::Errorf("backup is from serial %s, this scanner is %s", b.Serial, s.Serial);
  }
  const int pixels = s.ShadingPixels(ctx);
  if (pixels != b.Pixels) throw base::Errorf("backup has %d calibrated pixels, the scanner %d", b.Pixels, pixels);
  // Two bytes per calibration word: 4,000 pixels need 8,000 bytes in each array.
  const size_t want = 2 * static_cast<size_t>(pixels);
  for (int c = 0; c < s.Model.calChannels(); ++c) {
    const std::string ch = kChannelNames[c];
    const auto flat = b.Items.find("data/84-flatfield-" + ch + ".bin");
    const auto black = b.Items.find("data/85-black-" + ch + ".bin");
    // Both arrays of a channel must be present and of full length before either is sent.
    if (flat == b.Items.end() || black == b.Items.end() || flat->second.size() != want || black->second.size() != want) {
      throw base::Errorf("backup lacks the %s calibration arrays", ch);
    }
    s.SetShading(ctx, c, words(flat->second));
    s.SetBlack(ctx, c, words(black->second));
  }
  s.customCal = true;
}

}  // namespace pelorin::coolscan
