/*
 * Runs ESC/I-2 commands and decodes the token streams they return. The queries go through cmd,
 * which takes the lock first when it is not held, checks the reply header and reads the data;
 * parseTokens then splits that data. The locked flag links the calls: lock sets it and "FIN "
 * clears it, so the command after a "FIN " locks again.
 */
#include "epson/esci2.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::epson {

namespace {

std::string asText(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string_view trimRight(std::string_view s, std::string_view cut) {
  size_t e = s.find_last_not_of(cut);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace

// Empty text gives 0, not none. Overflow is not checked, so callers must keep the text short;
// those here pass three or seven digits.
std::optional<size_t> hexNumber(std::string_view s) {
  size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<size_t>(d);
  }
  return v;
}


// The outer loop takes a "#" and its code, the inner one takes values up to the next "#". Values
// are skipped by length, so a "#" inside an h or x value does not end the token.
tokensResult parseTokens(std::span<const uint8_t> b) {
  tokensResult res;
  base::ByteReader r(b);
  // Where a value is at fault, the caller pushes the current token first, so the values read
  // before the defect survive.
  auto fail = [&](base::Error e) {
    res.err = std::move(e);
    return res;
  };
  while (!r.AtEnd()) {
    if (r.U8At(r.Pos()) != '#' || r.Remaining() < 4) {
      return fail(base::Errorf("token stream at %q", asText(r.BytesAt(r.Pos(), std::min<size_t>(8, r.Remaining())))));
    }
    r.Skip(1);
    token t;
    t.Code = std::string(r.Text(3));
    while (!r.AtEnd() && r.U8At(r.Pos()) != '#') {
      size_t rest = r.Remaining();
      // Only peeked at, because a literal keeps its first character as part of the value.
      char kind = static_cast<char>(r.U8At(r.Pos()));
      if (kind == 'h' || kind == 'x') {
        size_t digits = kind == 'h' ? 3 : 7;
        if (rest < digits + 1) {
          res.tokens.push_back(std::move(t));
          return fail(base::Error("short length"));
        }
        // The reader moves only once the length is known to fit: "h005abcd" has 8 bytes left but
        // needs 5 + 3 + 1 = 9, so it is refused.
        auto n = hexNumber(asText(r.BytesAt(r.Pos() + 1, digits)));
        // n is at most 0xFFFFFFF: the sums cannot wrap a size_t.
        if (!n || *n + digits + 1 > rest) {
          res.tokens.push_back(std::move(t));
          return fail(base::Error(kind == 'h' ? "bad h value" : "bad x value"));
        }
        r.Skip(digits + 1);
        t.Values.push_back(std::string(r.Text(*n)));
      } else if (kind == 'i') {
        if (rest < 8) {
          res.tokens.push_back(std::move(t));
          return fail(base::Error("short integer"));
        }
        r.Skip(1);
        t.Values.push_back(std::string(r.Text(7)));
      } else {
        if (rest < 4) {
          res.tokens.push_back(std::move(t));
          return fail(base::Error("short literal"));
        }
        t.Values.push_back(std::string(r.Text(4)));
      }
    }
    res.tokens.push_back(std::move(t));
  }
  return res;
}

// Unreadable text and a real zero look the same to the caller; info relies on this to treat both
// as missing.
int64_t ival(std::string_view text) { return base::Atoi(base::TrimSpace(text)).value_or(0); }

// Both formats set a minimum width and cut nothing: "TPU" becomes "TPU ", but "C048X" stays five
// characters. An integer must fit in seven to be read back.
std::string tok(std::string_view code, std::initializer_list<tokValue> values) {
  std::string out = "#" + std::string(code);
  for (const auto& v : values) {
    if (const auto* i = std::get_if<int64_t>(&v)) out += base::Sprintf("i%07d", *i);
    else out += base::Sprintf("%-4s", std::get<std::string>(v));
  }
  return out;
}

void esci2::lock() {
  try {
    const uint8_t fsx[2] = {FS, 'X'};
    esci e = raw();
    e.write(fsx);
    e.readAck();
  } catch (const base::Error& e) {
    throw base::Errorf("lock: %w", e);
  }
  // Set only after the ACK, so a failed attempt leaves the next command to try again.
  locked = true;
  if (log) log("locked (FS X)");
}

cmdReply esci2::cmd(std::string_view code, std::span<const uint8_t> data, size_t maxReply) {
  if (!locked) lock();
  esci e = raw();
  std::string head = base::Sprintf("%-4sx%07X", code, data.size());
  e.write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!data.empty()) e.write(data);
  // Compared in padded form, and cleared once the command is out, whatever becomes of the reply.
  if (code == "FIN ") locked = false;
  std::vector<uint8_t> hdr(64);
  try {
    e.readFull(hdr);
  } catch (const base::Error& err) {
    throw base::Errorf("%s: %w", code, err);
  }
  std::string h = asText(hdr);
  // A code over four characters would shift the length digits away from offset 5, hence the size
  // test that follows.
  std::string want = base::Sprintf("%-4sx", code);
  if (h.compare(0, want.size(), want) != 0 || want.size() != 5) {
    throw base::Errorf("%s: reply %q", code, h.substr(0, 12));
  }
  auto n = hexNumber(std::string_view(h).substr(5, 7));
  if (!n) throw base::Errorf("%s: reply length %q", code, h.substr(5, 7));
  // Must come before the resize: seven hex digits can claim 268435455 bytes.
  if (*n > maxReply) throw base::Errorf("%s: reply of %d bytes, more than the %d expected", code, *n, maxReply);
  cmdReply out;
  out.data.resize(*n);
  try {
    e.readFull(out.data);
  } catch (const base::Error& err) {
    throw base::Errorf("%s data: %w", code, err);
  }
  // The cut set gives its length, 2, because a plain literal would end at its leading NUL.
  if (log) {
    log(base::Sprintf("%s % q -> %d bytes, header %q", code, std::vector<uint8_t>(data.begin(), data.end()), *n,
                      trimRight(h, std::string_view("\0 ", 2))));
  }
  out.header = h.substr(12);
  return out;
}

infoReply esci2::info() {
  cmdReply r = cmd("INFO");
  tokensResult t = parseTokens(r.data);
  if (t.err) throw base::Errorf("INFO: %w", *t.err);
  infoReply out;
  bool haveOptical = false;
  for (const token& k : t.tokens) {
    const auto& v = k.Values;
    if (k.Code == "PRD" && !v.empty()) {
      out.product = std::string(base::TrimSpace(v[0]));
    } else if (k.Code == "TPU" && v.size() >= 3 && v[0] == "ARA ") {
      out.areaW = ival(v[1]);
      out.areaH = ival(v[2]);
    } else if (k.Code == "RSM" && v.size() >= 3 && v[0] == "RANG") {
      out.lowest = ival(v[1]);
      out.highest = ival(v[2]);
    } else if (k.Code == "OPR" && !v.empty()) {
      out.optical = ival(v[0]);
      haveOptical = true;
    } else if (k.Code == "IRS") {
      out.infrared = true;
    }
  }
  // Decided after the loop since RSM may follow OPR. An OPR that reads as 0 does not fall back and
  // fails the check below.
  if (!haveOptical) out.optical = out.highest;
  if (out.product.empty() || out.optical == 0 || out.areaW == 0) {
    throw base::Error("INFO: no product, resolution or transparency unit");
  }
  return out;
}

// ERR throws whether it stands before or after WUP, as the result is returned only when the loop
// ends.
bool esci2::status() {
  cmdReply r = cmd("STAT");
  tokensResult t = parseTokens(r.data);
  if (t.err) throw *t.err;
  bool warm = false;
  for (const token& k : t.tokens) {
    if (k.Code == "ERR") throw base::Errorf("scanner error %v", k.Values);
    if (k.Code == "WUP") warm = true;
  }
  return warm;
}

}  // namespace pelorin::epson
