/*
 * Parses command-line options into variables owned by the caller. String and Bool register an
 * option and store its default at once; Parse then writes through the saved pointers, so options
 * must be registered first and their targets must outlive the parse. Errors and help requests
 * append text to the caller's diag, built from the same registered list.
 */
#include "cmd/pelorin/flags.h"

#include <algorithm>

#include "base/format.h"

namespace pelorin::cmd {

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, usage, def, false, target, nullptr});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, usage, def ? "true" : "false", true, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  // The first match wins, so a name registered twice sets only the first target.
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::fail(const std::string& msg) const { return msg + "\n" + Usage(); }

namespace {

// strconv.ParseBool.
bool parseBool(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // out is written only on a match; other spellings, such as "yes", return false and leave it
  // alone.
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diag) {
  size_t i = 0;
  // Stays empty when parsing ends in an error or in help. Targets set before the failing argument
  // keep their new values.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // An operand, an empty argument or a lone "-" ends the options; it and everything after it go
    // to rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      diag += fail("bad flag syntax: " + s);
      return Outcome::kError;
    }
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-o=a=b" gives name "o" and value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only for unregistered names, so a program may define its own "help" or "h".
      if (name == "help" || name == "h") {
        diag += Usage();
        return Outcome::kHelp;
      }
      diag += fail("flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as an
    // operand, whereas "-v=false" clears it.
    if (f->isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        diag += fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
        return Outcome::kError;
      }
      *f->flag = v;
      continue;
    }
    // The next argument is taken whatever it looks like, even with a leading "-". "-o=" already
    // has a value, the empty string.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      diag += fail("flag needs an argument: -" + name);
      return Outcome::kError;
    }
    *f->str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOK;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + PrintDefaults(); }

std::string FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string b = "  -" + f->name;
    if (!f->isBool) b += " string";
    // A one-letter option without a type name keeps its help on its line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is 6 characters long and starts with a newline itself; stepping over it
    // keeps the loop from finding that newline again forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    b += usage;
    // Defaults of false and the empty string are not printed.
    if (f->isBool ? f->def != "false" : !f->def.empty()) {
      b += f->isBool ? " (default " + f->def + ")" : base::Sprintf(" (default %q)", f->def);
    }
    out += b + "\n";
  }
  return out;
}

}  // namespace pelorin::cmd
