/*
 * Drives a scanner over a pipe in the ESC/I command set and converts its fixed-layout blocks to
 * and from records. The command methods send through write and collect answers through readFull,
 * so partial transfers are handled in those two places. A refusal surfaces as errNAK, wrapped with
 * the command's name on the way up. The parse functions never touch the pipe.
 */
#include "epson/esci.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::epson {

const base::Error errNAK = base::Error::Sentinel("scanner refused the command (NAK)");

namespace {

const base::Error errShortWrite = base::Error::Sentinel("short write");

char prefixLetter(uint8_t prefix) { return prefix == ESC ? 'E' : 'F'; }

}  // namespace

// The push order fixes the offsets that parseScanParams reads: six integers fill bytes 0 to 23,
// ColorMode lands at 24, the zero at 27 keeps Lines at 28, and Gamma ends at 29. Later bytes stay
// zero unless set by index.
std::array<uint8_t, 64> scanParams::bytes() const {
  std::string b;
  b.reserve(64);
  for (uint32_t v : {ResMain, ResSub, X, Y, W, H}) base::PutLE32(b, v);
  b.push_back(static_cast<char>(ColorMode));
  b.push_back(static_cast<char>(Bits));
  b.push_back(static_cast<char>(Option));
  b.push_back(0);
  b.push_back(static_cast<char>(Lines));
  b.push_back(static_cast<char>(Gamma));
  std::array<uint8_t, 64> out{};
  std::copy(b.begin(), b.end(), out.begin());
  // These two bytes have no field in scanParams, so parsing a block drops them.
  out[32] = 0x01;
  out[33] = 0x80;
  out[37] = FilmType;
  return out;
}

scanParams parseScanParams(std::span<const uint8_t> block) {
  base::ByteReader r(block, base::Endian::Little);
  scanParams p;
  p.ResMain = r.U32At(0);
  p.ResSub = r.U32At(4);
  p.X = r.U32At(8);
  p.Y = r.U32At(12);
  p.W = r.U32At(16);
  p.H = r.U32At(20);
  p.ColorMode = r.U8At(24);
  p.Bits = r.U8At(25);
  p.Option = r.U8At(26);
  p.Lines = r.U8At(28);
  p.Gamma = r.U8At(29);
  p.FilmType = r.U8At(37);
  (void)r.U8At(63);  // the block is 64 bytes
  return p;
}

identityResult parseExtIdentity(std::span<const uint8_t> block) {
  identityResult res;
  // 62 is the end of the name field (46 + 16). Fields beyond it check the size themselves.
  if (block.size() < 62) {
    res.err = base::Errorf("extended identity: %d bytes", block.size());
    return res;
  }
  base::ByteReader r(block, base::Endian::Little);
  identity& id = res.id;
  id.Level = std::string(r.Text(2));
  id.Optical = r.U32At(4);
  id.ResMin = r.U32At(8);
  id.ResMax = r.U32At(12);
  id.MaxWidth = r.U32At(16);
  id.FlatW = r.U32At(20);
  id.FlatH = r.U32At(24);
  id.TPUW = r.U32At(36);
  id.TPUH = r.U32At(40);
  id.HasIR = (r.U8At(44) & 0x02) != 0;
  id.Has16Bit = block.size() >= 68 && r.U8At(67) >= 0x10;
  auto name = r.BytesAt(46, 16);
  // Padding may be spaces or NULs; a name of padding alone gives an empty Model.
  size_t n = name.size();
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
  id.Model.assign(reinterpret_cast<const char*>(name.data()), n);
  // The guide size ends at byte 76 and is taken only for these model prefixes; for others it stays
  // 0 even if the bytes are there.
  if (block.size() >= 76) {
    for (const char* g : {"GT-X800", "GT-X900", "GT-X970", "GT-X980"}) {
      if (id.Model.starts_with(g)) {
        id.GuideW = r.U32At(68);
        id.GuideH = r.U32At(72);
        break;
      }
    }
  }
  id.HasTPU = id.TPUW > 0 || id.GuideW > 0;
  // Tested last so that the record is already filled when this error goes back with it.
  if (id.Optical == 0 || id.ResMax == 0) res.err = base::Error("extended identity: no resolution");
  return res;
}

// The order ranks the causes: a unit fault is named before the general error bit, so Main 0x80
// with Unit 0x02 reports the open lid.
std::optional<base::Error> fsStatus::err() const {
  if (Unit & 0x01) return base::Error("the transparency unit's lamp failed");
  if (Unit & 0x02) return base::Error("the transparency unit (the lid) is open");
  if (Unit & 0x20) return base::Errorf("transparency unit error (status %#02x)", Unit);
  if (Main & 0x80) return base::Errorf("scanner error (status %#02x)", Main);
  return std::nullopt;
}

void esci::write(std::span<const uint8_t> b) {
  while (!b.empty()) {
    coolscan::PipeResult r = p->Write(b);
    // Clamping keeps a negative or oversized count from moving the span past its end.
    size_t n = static_cast<size_t>(std::clamp<int64_t>(r.count, 0, static_cast<int64_t>(b.size())));
    if (r.err) throw *r.err;
    // Without this a pipe that accepts nothing would keep the loop running forever.
    if (n == 0) throw errShortWrite;
    b = b.subspan(n);
  }
}

// An empty buffer returns without calling Read, which lets a reply with no data succeed.
void esci::readFull(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    coolscan::PipeResult r = p->Read(buf);
    size_t n = static_cast<size_t>(std::clamp<int64_t>(r.count, 0, static_cast<int64_t>(buf.size())));
    if (r.err) throw *r.err;
    if (n == 0) throw base::ErrUnexpectedEOF;
    buf = buf.subspan(n);
  }
}

void esci::readAck() {
  uint8_t b[1];
  readFull(b);
  if (b[0] == ACK) return;
  if (b[0] == NAK) throw errNAK;
  throw base::Errorf("expected ACK, got %#02x", b[0]);
}

void esci::logf(const std::string& line) const {
  if (log) log(line);
}

// The two try blocks let the message tell which half failed, "Ee: ..." or "Ee parameters: ...". An
// empty but present params still waits for the second ACK; only nullopt skips it, and the log line
// too.
void esci::set(uint8_t prefix, char letter, std::optional<std::span<const uint8_t>> params) {
  char pl = prefixLetter(prefix);
  try {
    const uint8_t cmd[2] = {prefix, static_cast<uint8_t>(letter)};
    write(cmd);
    readAck();
  } catch (const base::Error& e) {
    throw base::Errorf("%c%c: %w", pl, letter, e);
  }
  if (!params) return;
  try {
    write(*params);
    readAck();
  } catch (const base::Error& e) {
    throw base::Errorf("%c%c parameters: %w", pl, letter, e);
  }
  logf(base::Sprintf("%c%c % x: ok", pl, letter, std::vector<uint8_t>(params->begin(), params->end())));
}

framedReply esci::request(char letter) {
  const uint8_t cmd[2] = {ESC, static_cast<uint8_t>(letter)};
  write(cmd);
  uint8_t head[4];
  readFull(head);
  if (head[0] == NAK) throw base::Errorf("ESC %c: %w", letter, errNAK);
  if (head[0] != STX) throw base::Errorf("ESC %c: reply starts %#02x, not STX", letter, head[0]);
  framedReply out;
  out.status = head[1];
  // The length is 16 bits, so the scanner can ask for at most 65535 bytes here.
  out.data.resize(base::LE16(head, 2));
  readFull(out.data);
  return out;
}

std::vector<uint8_t> esci::fsRequest(char letter, size_t n) {
  const uint8_t cmd[2] = {FS, static_cast<uint8_t>(letter)};
  write(cmd);
  // With n = 0 there must still be room for the first reply byte; the resize below drops it again.
  std::vector<uint8_t> block(std::max<size_t>(n, 1));
  readFull(std::span(block).first(1));
  if (block[0] == NAK) throw base::Errorf("FS %c: %w", letter, errNAK);
  readFull(std::span(block).subspan(1));
  block.resize(n);
  return block;
}

fsStatus esci::scannerStatus() {
  std::vector<uint8_t> b;
  try {
    b = fsRequest('F', 16);
  } catch (const base::Error& e) {
    throw base::Errorf("status: %w", e);
  }
  // fsRequest returns exactly 16 bytes or throws, so index 9 is in range.
  return fsStatus{b[0], b[1], b[2], b[3], b[9]};
}

double esci::focusNow() {
  framedReply r = request('q');
  // The second data byte counts tenths of a millimetre from 64: 0x59 is 89, giving 2.5, and 0
  // would give -6.4.
  if (r.status < 0x40 && r.data.size() >= 2 && r.data[0] == 0) return (static_cast<int>(r.data[1]) - 64) / 10.0;
  throw base::Errorf("focus position: status %#02x, % x", r.status, r.data);
}

}  // namespace pelorin::epson
