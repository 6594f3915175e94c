/*
 * Finds a camera's colour matrix row from the Make and Model texts of a file. The make is reduced
 * to the table's maker name, the model is rewritten to the table's spelling for that maker, and
 * the rows are then scanned in order for a matching prefix. The rows are constant data compiled
 * into the program, so pointers to them stay valid and nothing is freed.
 */
#include "raw/adobecoeff.h"

#include <unordered_map>

#include "base/format.h"

namespace pelorin::raw {

namespace {

#include "raw/adobecoeff_data.inc"

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == upper(prefix);
}

// Canon's regional model names (upper-cased) and the name the table uses.
const std::unordered_map<std::string, std::string> kCanonAliases = {
    {"EOS DIGITAL REBEL XT", "EOS 350D"}, {"EOS KISS DIGITAL N", "EOS 350D"},
    {"EOS DIGITAL REBEL XTI", "EOS 400D"}, {"EOS KISS DIGITAL X", "EOS 400D"},
    {"EOS REBEL XSI", "EOS 450D"},         {"EOS KISS X2", "EOS 450D"},
    {"EOS REBEL XS", "EOS 1000D"},         {"EOS KISS F", "EOS 1000D"},
    {"EOS REBEL T1I", "EOS 500D"},         {"EOS KISS X3", "EOS 500D"},
    {"EOS REBEL T2I", "EOS 550D"},         {"EOS KISS X4", "EOS 550D"},
    {"EOS REBEL T3I", "EOS 600D"},         {"EOS KISS X5", "EOS 600D"},
    {"EOS REBEL T3", "EOS 1100D"},         {"EOS KISS X50", "EOS 1100D"},
    {"EOS REBEL T4I", "EOS 650D"},         {"EOS KISS X6I", "EOS 650D"},
    {"EOS REBEL T5I", "EOS 700D"},         {"EOS KISS X7I", "EOS 700D"},
    {"EOS REBEL SL1", "EOS 100D"},         {"EOS KISS X7", "EOS 100D"},
    {"EOS REBEL T5", "EOS 1200D"},         {"EOS KISS X70", "EOS 1200D"},
    {"EOS REBEL T6I", "EOS 750D"},         {"EOS KISS X8I", "EOS 750D"},
    {"EOS REBEL T6S", "EOS 760D"},         {"EOS 8000D", "EOS 760D"},
    {"EOS REBEL T6", "EOS 1300D"},         {"EOS KISS X80", "EOS 1300D"},
    {"EOS REBEL T7I", "EOS 800D"},         {"EOS KISS X9I", "EOS 800D"},
    {"EOS REBEL SL2", "EOS 200D"},         {"EOS KISS X9", "EOS 200D"},
    {"EOS REBEL T7", "EOS 1500D"},         {"EOS KISS X90", "EOS 1500D"},
    {"EOS 2000D", "EOS 1500D"},            {"EOS REBEL T100", "EOS 3000D"},
    {"EOS 4000D", "EOS 3000D"},            {"EOS 9000D", "EOS 77D"},
};

// Olympus writes "E-M1MarkII" and "E-M1 Mark II" alike; the table uses the
// spaced form. Every match of the pattern (\S)\s*Mark\s*(I+|[0-9]+), taken
// left to right without overlap, becomes "$1 Mark $2". White space here is
// exactly [ \t\n\f\r] (no vertical tab). The pattern needs no
// backtracking, so it is matched directly.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// For example, in "E-M1MarkII" the '1' is the character before the mark, and the output becomes
// "E-M1 Mark II".
std::string olympusMarkSpelling(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isPatternSpace(s[i])) {
      size_t j = i + 1;
      while (j < s.size() && isPatternSpace(s[j])) j++;
      if (s.substr(j, 4) == "Mark") {
        size_t k = j + 4;
        while (k < s.size() && isPatternSpace(s[k])) k++;
        size_t end = k;
        if (k < s.size() && s[k] == 'I') {
          while (end < s.size() && s[end] == 'I') end++;
        } else {
          while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
        }
        if (end > k) {
          out += s[i];
          out += " Mark ";
          out += s.substr(k, end - k);
          // Resuming after the number keeps matches from overlapping: its last character cannot
          // serve as the one before another "Mark".
          i = end;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

std::span<const adobeCoeff> adobeCoeffTable() { return kAdobeCoeffRows; }
std::span<const char* const> adobeCoeffHeader() { return kAdobeCoeffHeader; }

// The first two aliases are needed because "OM DIGITAL" does not contain "OLYMPUS" and "PHASE ONE"
// has a space that "PhaseOne" lacks. Otherwise the first row whose maker occurs anywhere in the
// text decides, so "NIKON CORPORATION" gives "Nikon".
std::string canonicalMaker(std::string_view make) {
  const std::string m = upper(base::TrimSpace(make));
  if (m.starts_with("OM DIGITAL")) return "Olympus";
  if (m.starts_with("PHASE ONE")) return "PhaseOne";
  if (m.starts_with("KONICA MINOLTA")) return "Minolta";
  for (const adobeCoeff& row : kAdobeCoeffRows) {
    if (m.find(upper(row.maker)) != std::string::npos) return row.maker;
  }
  return "";
}

// The maker must be the result of canonicalMaker, since it is compared exactly below. A model that
// is nothing but the maker's name is kept, so it does not become empty.
std::string normalizedModel(std::string_view maker, std::string_view model) {
  std::string_view m = base::TrimSpace(model);
  if (m.size() > maker.size() && hasPrefixFold(m, maker)) m = base::TrimSpace(m.substr(maker.size()));
  if (maker == "Canon") {
    // Upper case serves the alias search; a model without an alias keeps its own case.
    if (auto it = kCanonAliases.find(upper(m)); it != kCanonAliases.end()) return it->second;
    return std::string(m);
  }
  if (maker == "Olympus") return olympusMarkSpelling(m);
  return std::string(m);
}

// The first match wins, so a longer prefix must stand before a shorter one that begins it: "EOS 5D
// Mark IV" before "EOS 5D". Returns null for an unknown maker or model.
const adobeCoeff* lookupAdobeCoeff(std::string_view make, std::string_view model) {
  const std::string maker = canonicalMaker(make);
  if (maker.empty()) return nullptr;
  const std::string m = normalizedModel(maker, model);
  for (const adobeCoeff& row : kAdobeCoeffRows) {
    if (maker == row.maker && hasPrefixFold(m, row.prefix)) return &row;
  }
  return nullptr;
}

// An entry of 6446 becomes 0.6446. For rows with twelve coefficients the last three are left out.
std::array<float, 9> coeffMatrix(const adobeCoeff& row) {
  std::array<float, 9> out{};
  for (int i = 0; i < 9; i++) out[i] = static_cast<float>(row.matrix[i]) / 10000.0f;
  return out;
}

}  // namespace pelorin::raw
