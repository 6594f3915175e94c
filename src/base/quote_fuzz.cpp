// Fuzzes GoQuote and the white-space helpers with arbitrary bytes. GoQuote's
// output must be plain printable text in double quotes that reads back to the
// input exactly; TrimSpace and Fields must return pieces of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"

namespace {

using pelorin::base::DecodeRune;
using pelorin::base::IsSpace;

void Check(bool ok) {
  if (!ok) std::abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // GoQuote writes lower-case hex only
}


// Reads a Go double-quoted literal back; aborts on anything GoQuote must not
// write.
std::string Unquote(std::string_view q) {
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    auto d = DecodeRune(q.substr(i));
    // Every rune written as itself is valid UTF-8 and printable.
    Check(!(d.width == 1 && d.rune == 0xFFFD));
    if (d.rune != '\\') {
      Check(d.rune != '"' && pelorin::base::IsPrint(d.rune));
      out.append(q.substr(i, d.width));
      i += d.width;
      continue;
    }
    Check(i + 1 < q.size());
    char c = q[i + 1];
    i += 2;
    const std::string_view simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    size_t k = simple.find(c);
    if (k != std::string_view::npos && k % 2 == 0) {
      out.push_back(simple[k + 1]);
      continue;
    }
    int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    Check(digits != 0 && i + static_cast<size_t>(digits) <= q.size());
    uint32_t v = 0;
    for (int n = 0; n < digits; ++n) {
      int h = Hex(q[i++]);
      Check(h >= 0);
      v = v * 16 + static_cast<uint32_t>(h);
    }
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      Check(v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF));
      Check(!pelorin::base::IsPrint(v));
      pelorin::base::AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

bool Within(std::string_view whole, std::string_view part) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(Unquote(pelorin::base::GoQuote(in)) == in);

  std::string_view t = pelorin::base::TrimSpace(in);
  Check(Within(in, t) || t.empty());
  if (!t.empty()) {
    Check(!IsSpace(DecodeRune(t).rune));
  }
  for (std::string_view f : pelorin::base::Fields(in)) {
    Check(!f.empty() && Within(in, f));
    for (size_t i = 0; i < f.size();) {
      auto d = DecodeRune(f.substr(i));
      Check(!IsSpace(d.rune));
      i += d.width;
    }
  }
  return 0;
}
