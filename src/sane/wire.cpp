/*
 * Converts SANE words, strings, option descriptors and values to and from bytes through Conn's two
 * buffers. Reads drain rbuf_, which Fill reloads from the stream; writes gather in wbuf_ and leave
 * once it holds 4096 bytes or Flush is called, so a request must be flushed before its reply is
 * awaited. Stream errors are kept in err_ rather than thrown on, so the descriptor and value
 * functions run through a series of fields and check Err() before they use a count or keep an
 * element.
 */
#include "sane/wire.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace pelorin::sane {

namespace {

std::string StatusText(uint32_t code) {
  static constexpr std::array<const char*, 12> kTexts = {
      "good",          "operation not supported", "cancelled",          "device busy",
      "invalid argument", "end of file",          "document feeder jammed", "out of documents",
      "scanner cover open", "I/O error",          "out of memory",      "access denied"};
  if (code < kTexts.size()) return std::string("SANE: ") + kTexts[code];
  return base::Sprintf("SANE status %d", code);
}

}  // namespace

Status::Status(uint32_t code) : Error(StatusText(code)), code_(code) {}

// Copies as a Status, since a plain base::Error copy would lose the code that StatusOf looks for.
std::shared_ptr<const base::Error> Status::Clone() const { return std::make_shared<Status>(*this); }

std::optional<uint32_t> StatusOf(const base::Error& err) {
  if (auto* s = base::As<Status>(err)) return s->Code();
  return std::nullopt;
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw base::Error("sane: MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The signed cast comes first so that words with the top bit set turn negative: 0xffff8000 is
// -32768, giving -0.5.
double Fixed(uint32_t w) { return static_cast<double>(static_cast<int32_t>(w)) / 65536.0; }

uint32_t ToFixed(double v) {
  double x = std::trunc(v * 65536.0);
  // NaN fails both comparisons below and would reach the integer cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  // The limits are tested before the cast because an out-of-range conversion is undefined: 40000.0
  // scales to 2621440000 and becomes 0x7fffffff.
  if (x >= 2147483647.0) return 0x7fffffff;
  if (x <= -2147483648.0) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}

std::string Value::Text() const {
  if (Str) return *Str;
  if (!IsWords) return "<nil>";
  std::string out = "[";
  for (size_t i = 0; i < Words.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(Words[i]);
  }
  return out + "]";
}

void Conn::Fail(const base::Error& err) {
  if (!err_) err_ = err;
}

// Overwrites rbuf_ from its start, so call it only when rpos_ has reached rlen_. A plain end of
// stream is recorded as ErrEOF; callers in the middle of an item turn that into ErrUnexpectedEOF.
bool Conn::Fill() {
  if (err_) return false;
  try {
    size_t n = s_->Read(rbuf_, sizeof rbuf_);
    if (n == 0) {
      Fail(base::ErrEOF);
      return false;
    }
    rpos_ = 0;
    rlen_ = n;
    return true;
  } catch (const base::Error& e) {
    Fail(e);
    return false;
  }
}

uint32_t Conn::Word() {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) {
    // Checked for each byte because a word can straddle two stream reads. If the stream ends
    // before the first byte, ErrEOF stays, so a close between words can be told from a truncated
    // word.
    if (rpos_ == rlen_ && !Fill()) {
      // End of stream inside a word is an unexpected end.
      if (i > 0 && err_ && base::Is(*err_, base::ErrEOF)) err_ = base::ErrUnexpectedEOF;
      return 0;
    }
    b[i] = rbuf_[rpos_++];
  }
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool Conn::Bytes(std::string& out, size_t n) {
  while (n > 0) {
    if (err_) return false;
    if (rpos_ == rlen_) {
      // Large reads bypass the buffer.
      if (n >= sizeof rbuf_) {
        size_t old = out.size();
        // Grows out by at most 1 MiB per read, so a large n alone does not cause a large
        // allocation.
        size_t want = std::min<size_t>(n, 1 << 20);
        out.resize(old + want);
        size_t got = 0;
        try {
          got = s_->Read(out.data() + old, want);
        } catch (const base::Error& e) {
          out.resize(old);
          Fail(e);
          return false;
        }
        // A short read is normal: keep what arrived and loop for the rest.
        out.resize(old + got);
        if (got == 0) {
          Fail(base::ErrUnexpectedEOF);
          return false;
        }
        n -= got;
        continue;
      }
      if (!Fill()) {
        // Bytes are still owed here, so even a clean end of stream is unexpected.
        if (err_ && base::Is(*err_, base::ErrEOF)) err_ = base::ErrUnexpectedEOF;
        return false;
      }
    }
    size_t take = std::min(n, rlen_ - rpos_);
    out.append(reinterpret_cast<const char*>(rbuf_ + rpos_), take);
    rpos_ += take;
    n -= take;
  }
  return !err_;
}

std::string Conn::String() {
  uint32_t n = Word();
  if (err_ || n == 0) return {};
  if (n > kMaxUnits) {
    Fail(base::Error("SANE: string too long"));
    return {};
  }
  std::string s;
  if (!Bytes(s, n)) return {};
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

void Conn::PutWord(uint32_t w) {
  if (err_) return;
  char b[4] = {static_cast<char>(w >> 24), static_cast<char>(w >> 16), static_cast<char>(w >> 8),
               static_cast<char>(w)};
  PutBytes(b, 4);
}

void Conn::PutString(std::string_view s) {
  // The length counts the terminating zero: "abc" is sent as 4, then four bytes.
  PutWord(static_cast<uint32_t>(s.size() + 1));
  PutBytes(s.data(), s.size());
  PutBytes("", 1);
}

void Conn::PutBytes(const void* p, size_t n) {
  if (err_) return;
  wbuf_.append(static_cast<const char*>(p), n);
  if (wbuf_.size() >= 4096) Flush();
}

const base::Error* Conn::Flush() {
  if (!err_ && !wbuf_.empty()) {
    try {
      s_->Write(wbuf_.data(), wbuf_.size());
    } catch (const base::Error& e) {
      Fail(e);
    }
  }
  // Cleared after a failure too, so stale bytes cannot go out once the error is cleared.
  wbuf_.clear();
  return Err();
}

// The reads must follow the wire order of the fields. Index is not on the wire and keeps its
// default.
Option rOption(Conn& c) {
  Option o;
  o.Name = c.String();
  o.Title = c.String();
  o.Desc = c.String();
  o.Type = c.Word();
  o.Unit = c.Word();
  o.Size = c.Word();
  o.Cap = c.Word();
  o.ConstraintType = c.Word();
  if (c.Err()) return o;
  switch (o.ConstraintType) {
    case kConstraintRange:
      // Word also returns 0 on failure, which Pointer reports as a present value, hence the extra
      // error check.
      if (c.Pointer() && !c.Err()) {
        sane::Range r;
        r.Min = c.Word();
        r.Max = c.Word();
        r.Quant = c.Word();
        if (!c.Err()) o.Range = r;
      }
      break;
    case kConstraintWordList: {
      uint32_t n = c.Word();
      if (c.Err()) break;
      if (n > kMaxUnits) {
        c.Fail(base::Error("SANE: word list too long"));
        break;
      }
      for (uint32_t i = 0; i < n && !c.Err(); ++i) {
        uint32_t w = c.Word();
        // The first entry is the list's own length and is skipped: count 4 with 3, 75, 150, 300
        // yields 75, 150, 300.
        if (i > 0 && !c.Err()) o.Words.push_back(w);
      }
      break;
    }
    case kConstraintStringList: {
      uint32_t n = c.Word();
      if (c.Err()) break;
      if (n > kMaxUnits) {
        c.Fail(base::Error("SANE: string list too long"));
        break;
      }
      for (uint32_t i = 0; i < n && !c.Err(); ++i) {
        std::string s = c.String();
        if (!s.empty() && !c.Err()) o.Strings.push_back(std::move(s));
      }
      break;
    }
    default:
      break;
  }
  return o;
}

void wOption(Conn& c, const Option& o) {
  c.PutString(o.Name);
  c.PutString(o.Title);
  c.PutString(o.Desc);
  c.PutWord(o.Type);
  c.PutWord(o.Unit);
  c.PutWord(o.Size);
  c.PutWord(o.Cap);
  c.PutWord(o.ConstraintType);
  switch (o.ConstraintType) {
    case kConstraintRange: {
      // A missing range is sent as zeros, because the pointer word announces three words.
      sane::Range r = o.Range.value_or(sane::Range{});
      c.PutWord(0);
      c.PutWord(r.Min);
      c.PutWord(r.Max);
      c.PutWord(r.Quant);
      break;
    }
    case kConstraintWordList:
      // The count includes the length word that follows, so two entries are sent as 3, 2, then
      // both values.
      c.PutWord(static_cast<uint32_t>(o.Words.size() + 1));
      c.PutWord(static_cast<uint32_t>(o.Words.size()));
      for (uint32_t w : o.Words) c.PutWord(w);
      break;
    case kConstraintStringList:
      // The extra one counts the closing null string, which rOption drops as empty.
      c.PutWord(static_cast<uint32_t>(o.Strings.size() + 1));
      for (const auto& s : o.Strings) c.PutString(s);
      c.PutNullString();
      break;
    default:
      break;
  }
}

void wValue(Conn& c, uint32_t type, uint32_t size, const Value& v) {
  switch (type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFixed: {
      uint32_t n = size / 4;
      c.PutWord(n);
      // Exactly n words go out whatever v holds: missing ones become 0 and surplus ones are
      // ignored.
      for (uint32_t i = 0; i < n && !c.Err(); ++i) c.PutWord(i < v.Words.size() ? v.Words[i] : 0);
      break;
    }
    case kTypeString: {
      c.PutWord(size);
      std::string s = v.Str.value_or("");
      // The field is always size bytes, zero-padded or cut with its last byte zeroed: for size 4,
      // "ab" gets two zeros and "abcdef" becomes "abc" and a zero.
      std::string out(size, '\0');
      std::memcpy(out.data(), s.data(), std::min<size_t>(s.size(), size));
      if (s.size() >= size && size > 0) out[size - 1] = '\0';
      c.PutBytes(out.data(), out.size());
      break;
    }
    default:
      c.PutWord(0);
  }
}

Value rValue(Conn& c, uint32_t type) {
  Value v;
  switch (type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFixed: {
      v.IsWords = true;
      uint32_t n = c.Word();
      if (c.Err()) break;
      if (n > kMaxUnits) {
        c.Fail(base::Error("SANE: value too long"));
        break;
      }
      for (uint32_t i = 0; i < n && !c.Err(); ++i) {
        uint32_t w = c.Word();
        if (!c.Err()) v.Words.push_back(w);
      }
      break;
    }
    case kTypeString: {
      uint32_t n = c.Word();
      if (c.Err()) break;
      if (n > kMaxUnits) {
        c.Fail(base::Error("SANE: value too long"));
        break;
      }
      std::string s;
      if (!c.Bytes(s, n)) break;
      // The text ends at the first zero, which removes all padding, whereas Conn::String drops
      // just one trailing zero.
      size_t z = s.find('\0');
      if (z != std::string::npos) s.resize(z);
      v.Str = std::move(s);
      break;
    }
    default:
      // Consumes the count word that wValue writes for these types, keeping the stream aligned for
      // the next read.
      c.Word();
  }
  return v;
}

}  // namespace pelorin::sane
