// Service access to a Coolscan's internals: RAM and buffer memory, the
// motor/scan parameter table, the LS-40's flash pages, GET PARAMETER
// replies, motor positions, inquiry pages, diagnostic pages, live window
// descriptors, and the decoding of the LS-40's flash operations log.
//
// Every command accepts the no-film state in its ready wait, so service
// reads work with no film loaded, and every model test comes before
// anything is sent.

#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "coolscan/commands.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// Thrown by the model tests before any command goes out, so a caller that catches it knows that
// the scanner was not touched. It is a sentinel, to be compared by identity.
const base::Error errNoService = base::Error::Sentinel("service commands aren't known for this scanner model");

namespace {

// Largest chunk of one memory READ/WRITE BUFFER.
constexpr uint32_t kChunk = 0x8000;

// The table is both the list of readable ranges and the limit for writes, so an entry added here
// also opens that range to WriteMemory. The vectors are function statics, which keeps the returned
// references valid for later callers. An empty list means that the model has no memory access.
const std::vector<region>& regionsOf(Model m) {
  static const std::vector<region> none;
  static const std::vector<region> ls40{{"ram", 0x400000, 0x20000},
                                        {"buffer-800000", 0x800000, 0x38000},
                                        {"buffer-c00000", 0xC00000, 0x8000},
                                        {"buffer-c08000", 0xC08000, 0x8000}};
  static const std::vector<region> ls50{
      {"ram", 0x400000, 0x20000}, {"buffer-800000", 0x800000, 0x38000}, {"buffer-c00000", 0xC00000, 0x8000}};
  static const std::vector<region> ls2000{{"ram", 0x400000, 0x8000},
                                          {"sram-600000", 0x600000, 0x8000},
                                          {"buffer-a00000", 0xA00000, 0x18000},
                                          {"buffer-b00000", 0xB00000, 0x8000},
                                          {"buffer-b80000", 0xB80000, 0x8000}};
  static const std::vector<region> ls5000{
      {"ram", 0x400000, 0x20000}, {"buffer-800000", 0x800000, 0x40000}, {"buffer-c00000", 0xC00000, 0x20000}};
  static const std::vector<region> ls8000{
      {"ram", 0x400000, 0x40000}, {"buffer-800000", 0x800000, 0x100000}, {"buffer-c00000", 0xC00000, 0x40000}};
  if (m == ModelLS40) return ls40;
  if (m == ModelLS50 || m == ModelLS4000) return ls50;
  if (m == ModelLS2000) return ls2000;
  if (m == ModelLS5000) return ls5000;
  if (m == ModelLS8000 || m == ModelLS9000) return ls8000;
  return none;
}

// The range [address, address + length) lies inside one region; in 64 bits
// so that no sum wraps.
bool inOneRegion(Model m, uint32_t address, uint64_t length) {
  // With address 0xFFFFFFF0 and length 0x20 the end is 0x100000010 and fails the test below. In 32
  // bits it would wrap to 0x10 and pass the upper limit. A range that spans two adjacent regions
  // is refused too, as on the LS-40 from 0xC07FF0 for 32 bytes, which would run from one buffer
  // into the next.
  const uint64_t end = uint64_t{address} + length;
  return std::any_of(regionsOf(m).begin(), regionsOf(m).end(), [&](const region& r) {
    return r.Start <= address && end <= uint64_t{r.Start} + r.Len;
  });
}

// The codes are those stored in the flash log. Codes 1 and 6 have no entry, and the decoder
// reports a code without an entry as "unknown".
const std::map<uint8_t, std::string>& adapterNames() {
  static const std::map<uint8_t, std::string> names{
      {0, "test"},         {2, "36-strip (SA-30)"}, {3, "6-strip"}, {4, "feeder (SF-200)"},
      {5, "APS (IA-20)"}, {7, "mount"},            {8, "none"},    {9, "6-strip (SA-21)"},
  };
  return names;
}

}  // namespace

// Gives callers the same table that ReadMemory and WriteMemory check against. The reference stays
// valid, and an empty list stands for a model without memory access.
const std::vector<region>& memoryRegions(Model m) { return regionsOf(m); }

std::vector<uint8_t> Scanner::readBuffer(const base::Context& ctx, uint8_t mode, uint8_t id, uint32_t offset,
                                         uint32_t length) {
  // The buffer is sized before the command because cmd fills a span and cannot grow it. Callers
  // must therefore know the length of the reply beforehand.
  std::vector<uint8_t> b(length);
  cmd(ctx, cdbReadBuffer(mode, id, offset, length), {}, b, statusNoFilm);
  return b;
}

// The whole range is checked first, so a bad range fails before the first chunk and not halfway
// through. A failing chunk discards what was read before it, and the error names the address of
// that chunk. Length 0 inside a region sends nothing and returns an empty vector.
std::vector<uint8_t> Scanner::ReadMemory(const base::Context& ctx, uint32_t address, uint32_t length) {
  if (regionsOf(Model).empty()) throw errNoService;
  if (!inOneRegion(Model, address, length)) {
    throw base::Errorf("address %#x+%#x is outside the readable memory", address, length);
  }
  std::vector<uint8_t> out;
  out.reserve(length);
  for (uint32_t done = 0; done < length;) {
    // The last chunk takes what is left: 0x8001 bytes from 0x400000 become 0x8000 there and 1 byte
    // at 0x408000. Since done is below length here, the subtraction cannot wrap.
    const uint32_t n = std::min(kChunk, length - done);
    const uint32_t at = address + done;
    try {
      const auto b = readBuffer(ctx, 0x02, 0x00, at, n);
      out.insert(out.end(), b.begin(), b.end());
    } catch (const base::Error& e) {
      throw base::Errorf("read memory %#x: %w", at, e);
    }
    done += n;
  }
  return out;
}

// Sends all chunks, then reads the whole range back and compares it, because a scanner can accept
// a write without keeping it. The write is not atomic: if a later chunk is refused, the earlier
// ones have already been sent and nothing restores the old bytes.
void Scanner::WriteMemory(const base::Context& ctx, uint32_t address, std::span<const uint8_t> data) {
  if (regionsOf(Model).empty()) throw errNoService;
  // The size is passed in 64 bits and must be checked before the cast below. Once it fits into a
  // region it is at most 0x100000, so the cast cannot cut it.
  if (!inOneRegion(Model, address, data.size())) {
    throw base::Errorf("address %#x+%#x is outside the writable memory (flash is never writable this way)", address,
                       data.size());
  }
  const auto length = static_cast<uint32_t>(data.size());
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(kChunk, length - done);
    const uint32_t at = address + done;
    try {
      cmd(ctx, cdbWriteBuffer(0x02, 0x00, at, n), data.subspan(done, n), {}, statusNoFilm);
    } catch (const base::Error& e) {
      throw base::Errorf("write memory %#x: %w", at, e);
    }
    done += n;
  }
  std::vector<uint8_t> back;
  try {
    // The read goes through the same region check and chunking as any other read. Its error
    // already names the failing chunk, and the wrapper adds the start of the write, which tells a
    // failed check from a failed write.
    back = ReadMemory(ctx, address, length);
  } catch (const base::Error& e) {
    throw base::Errorf("verify write %#x: %w", address, e);
  }
  // The form with four iterators also compares the lengths, so a read-back of another size counts
  // as a mismatch.
  if (!std::equal(back.begin(), back.end(), data.begin(), data.end())) {
    throw base::Errorf("the scanner did not store the write at %#x (address not writable through WRITE BUFFER)",
                       address);
  }
}

// The size of the table depends on the model and is not asked from the scanner: 514 bytes for the
// LS-40 family and 512 for the LS-2000. It is read as buffer 1, whereas memory reads use buffer 0.
std::vector<uint8_t> Scanner::MotorTable(const base::Context& ctx) {
  uint32_t n = 0;
  if (Model.ls40Family()) {
    n = 514;
  } else if (Model == ModelLS2000) {
    n = 512;
  } else {
    throw errNoService;
  }
  return readBuffer(ctx, 0x02, 0x01, 0, n);
}

// Fills the caller's dump page by page instead of returning it, so that pages read before a
// failure survive the exception. On a wrong model the dump is left as it was; otherwise it is
// cleared first, so that no page of an earlier call remains.
void Scanner::FlashPages(const base::Context& ctx, FlashDump& out) {
  if (Model != ModelLS40) throw errNoService;
  out = FlashDump{};
  // The log is collected in a local and handed over only when complete. If the third of its four
  // chunks fails, out.Log stays empty instead of holding a log cut short. The four chunks make 4 *
  // 0x8000 = 131072 bytes.
  std::vector<uint8_t> log;
  try {
    for (uint32_t off = 0; off < 4 * kChunk; off += kChunk) {
      const auto b = readBuffer(ctx, 0x05, 0x02, off, kChunk);
      log.insert(log.end(), b.begin(), b.end());
    }
  } catch (const base::Error& e) {
    throw base::Errorf("flash log: %w", e);
  }
  out.Log = std::move(log);
  try {
    out.Unit = readBuffer(ctx, 0x05, 0x03, 0, 0x7FFF);
  } catch (const base::Error& e) {
    throw base::Errorf("unit page: %w", e);
  }
  try {
    out.Cal = readBuffer(ctx, 0x05, 0x04, 0, 48);
  } catch (const base::Error& e) {
    throw base::Errorf("calibration page: %w", e);
  }
}

// The code is checked before sending, since a parameter that can only be set has no reply to wait
// for. Every reply is taken as 13 bytes, and the caller picks its value out by offset.
std::vector<uint8_t> Scanner::Param(const base::Context& ctx, uint8_t code) {
  if (!paramHasReply(code)) throw base::Errorf("parameter %02x has no reply", code);
  std::vector<uint8_t> r(13);
  cmd(ctx, cdbGetParameter(code), {}, r, statusNoFilm);
  return r;
}

Positions Scanner::ReadPositions(const base::Context& ctx) {
  if (!(Model.ls40Family() || Model == ModelLS2000)) throw errNoService;
  Positions p;
  // This read stands outside the best-effort helper, so its failure ends the call. A caller thus
  // never gets a result in which not even the scan motor was read.
  p.ScanMotor = base::BE16(Param(ctx, 0x40), 3);
  // The others are best effort: a refused one stays 0.
  auto opt = [&](uint8_t code, auto&& use) {
    try {
      use(Param(ctx, code));
    } catch (const base::Error&) {
    }
  };
  // The home position is signed while the motor position is not, so the 16 bits are reinterpreted:
  // 0xFFFF becomes -1 and not 65535.
  opt(0xC0, [&](const std::vector<uint8_t>& r) { p.ScanHome = static_cast<int16_t>(base::BE16(r, 3)); });
  opt(0x41, [&](const std::vector<uint8_t>& r) { p.Focus = base::BE16(r, 3); });
  opt(0x42, [&](const std::vector<uint8_t>& r) {
    // One word holds both values, with the frame in the upper 10 bits and the rest in the lower 6.
    // The value 0x0085 is 133 = 2 * 64 + 5, so it gives frame 2 and sub-position 5. It starts at
    // byte 2 of the reply, one byte earlier than the other 16-bit values.
    const uint16_t v = base::BE16(r, 2);
    p.Frame = v >> 6;
    p.FrameSub = v & 0x3F;
  });
  opt(0xB3, [&](const std::vector<uint8_t>& r) { p.HomeOffset = static_cast<int32_t>(base::BE32(r, 1)); });
  return p;
}

// Asks twice because the length is known only from the page itself. Byte 3 of the header counts
// the bytes after the header, so a value of 3 leads to a second request for 7 bytes. The result
// includes the 4 header bytes.
std::vector<uint8_t> Scanner::page(const base::Context& ctx, uint8_t code) {
  std::vector<uint8_t> head(4);
  cmd(ctx, cdbInquiryPage(code, 4), {}, head, statusNoFilm);
  // The allocation length byte carries the low 8 bits of n + 4.
  const size_t n = head[3] + 4u;
  std::vector<uint8_t> pg(n);
  cmd(ctx, cdbInquiryPage(code, static_cast<uint8_t>(n)), {}, pg, statusNoFilm);
  return pg;
}

// Only two pages are let through, each with a fixed data length, and any other code is refused
// before a command is sent. The returned bytes start with a 4-byte header: page FC gives 1 + 4 = 5
// bytes and page FB gives 52 + 4 = 56.
std::vector<uint8_t> Scanner::DiagPage(const base::Context& ctx, uint8_t pg) {
  if (Model != ModelLS40) throw errNoService;
  uint8_t len = 0;
  if (pg == 0xFB) {
    len = 52;
  } else if (pg == 0xFC) {
    len = 1;
  } else {
    throw base::Errorf("diagnostic page %02x isn't safe to request", pg);
  }
  const std::array<uint8_t, 4> sel{pg, 0, 0, len};
  // SEND DIAGNOSTIC selects the page and RECEIVE DIAGNOSTIC then fetches it. The second command
  // carries no page code, so the order matters and no other diagnostic command may come between
  // them.
  cmd(ctx, cdbSendDiagnostic(), sel, {}, statusNoFilm);
  std::vector<uint8_t> r(len + 4u);
  cmd(ctx, cdbReceiveDiagnostic(static_cast<uint8_t>(len + 4)), {}, r, statusNoFilm);
  return r;
}

// The reply is an 8-byte header followed by one descriptor, 58 or 61 bytes long depending on the
// model. Only the descriptor is returned, so offsets in the result count from its first byte.
std::vector<uint8_t> Scanner::LiveWindow(const base::Context& ctx, uint8_t id) {
  uint32_t a = 0;
  if (Model.ls40Family()) {
    a = 58;
  } else if (Model == ModelLS2000) {
    a = 61;
  } else {
    throw errNoService;
  }
  std::vector<uint8_t> r(a + 8);
  cmd(ctx, cdbGetWindow(id, a + 8, 0x40), {}, r, statusNoFilm);
  // Byte 7 of the header holds the descriptor length the scanner reports. A shorter descriptor
  // would leave the end of the result without data, so it is refused. A longer one passes and is
  // cut to the expected size.
  if (r[7] < a) throw base::Errorf("get window: descriptor %d bytes, expected %d", r[7], a);
  return {r.begin() + 8, r.end()};
}

// The keys are part of the exported format, so renaming a member must not change them. A record
// without a recorded error leaves out both error keys, while extra is written for every record, as
// base64.
const base::json::Record<LogRecord>& LogRecord::JSONRecord() {
  namespace json = base::json;
  static const json::Record<LogRecord> r("LogRecord", {
                                                          json::Field("seq", &LogRecord::Seq),
                                                          json::Field("scans", &LogRecord::Scans),
                                                          json::Field("b", &LogRecord::B),
                                                          json::Field("aps", &LogRecord::APS),
                                                          json::Field("d", &LogRecord::D),
                                                          json::Field("e", &LogRecord::E),
                                                          json::Field("adapter", &LogRecord::Adapter),
                                                          json::Field("error", &LogRecord::Error, json::OmitEmpty),
                                                          json::Field("errorMsg", &LogRecord::ErrorMsg,
                                                                      json::OmitEmpty),
                                                          json::Field("extra", &LogRecord::Extra),
                                                      });
  return r;
}

// These keys are capitalised, unlike those of LogRecord. A position that was refused appears as 0,
// because no field is marked to be omitted.
const base::json::Record<Positions>& Positions::JSONRecord() {
  namespace json = base::json;
  static const json::Record<Positions> r("Positions", {
                                                          json::Field("ScanMotor", &Positions::ScanMotor),
                                                          json::Field("ScanHome", &Positions::ScanHome),
                                                          json::Field("Focus", &Positions::Focus),
                                                          json::Field("Frame", &Positions::Frame),
                                                          json::Field("FrameSub", &Positions::FrameSub),
                                                          json::Field("HomeOffset", &Positions::HomeOffset),
                                                      });
  return r;
}

std::vector<LogRecord> DecodeFlashLog(std::span<const uint8_t> log) {
  // A slot is 32 bytes: 0xAA, Seq(3) Scans(3) B(3) APS(3) D(2) E(2), the
  // adapter code, the recorded error's key, ASC, ASCQ and FRU, 9 raw bytes,
  // 0x55. Erased flash (0xFF) and anything else unframed is skipped.
  std::vector<LogRecord> out;
  // The test adds to the offset instead of subtracting from the size, which would wrap for a log
  // under 32 bytes. A trailing partial slot is ignored.
  for (size_t off = 0; off + 32 <= log.size(); off += 32) {
    base::ByteReader r(log.subspan(off, 32), base::Endian::Big);
    if (r.U8At(0) != 0xAA || r.U8At(31) != 0x55) continue;
    // Skips the marker byte. From here each read moves the cursor, so the reads must stay in slot
    // order: the counters fill bytes 1 to 16, the adapter is byte 17, the sense bytes 18 to 21 and
    // the raw bytes 22 to 30.
    r.Seek(1);
    LogRecord rec;
    rec.Seq = static_cast<int>(r.U24());
    rec.Scans = static_cast<int>(r.U24());
    rec.B = static_cast<int>(r.U24());
    rec.APS = static_cast<int>(r.U24());
    rec.D = r.U16();
    rec.E = r.U16();
    const uint8_t adapter = r.U8();
    const auto it = adapterNames().find(adapter);
    rec.Adapter = it != adapterNames().end() ? it->second : "unknown";
    // Declarators in one declaration are evaluated from left to right, so the four bytes arrive in
    // order. The same reads as arguments of one function call would have no fixed order.
    const uint8_t key = r.U8(), asc = r.U8(), ascq = r.U8(), fru = r.U8();
    // Either byte is enough to count as an error; a slot with key 0 and ASC 0x60 keeps its error.
    // ASCQ or FRU alone does not count. The log has no info byte, so it is set to 0.
    if (key != 0 || asc != 0) {
      rec.Error = Sense{key, asc, ascq, 0, fru};
      rec.ErrorMsg = Describe(key, asc, ascq, 0, fru);
    }
    const auto extra = r.Bytes(9);
    rec.Extra.assign(extra.begin(), extra.end());
    out.push_back(std::move(rec));
  }
  // Slots need not lie in sequence order in the log. The sort is stable, so records with equal Seq
  // keep the order of their slots.
  std::stable_sort(out.begin(), out.end(), [](const LogRecord& a, const LogRecord& b) { return a.Seq < b.Seq; });
  return out;
}

}  // namespace pelorin::coolscan
