// Command-line options with the rules of Go's flag package, so that the
// program reads and explains its options the way users of it expect:
// "-name value", "-name=value", "--name" alike; a bool option takes no
// separate value ("-x", "-x=false"); parsing stops at the first argument
// that is not an option (or after "--"); "-h" and "-help" ask for the usage
// text. Errors and the usage text are written in Go's wording and layout.
//
// A FlagSet refers to the variables given to String and Bool; they must
// outlive it. Not thread-safe; used once at start-up.
#pragma once

#include <string>
#include <vector>

namespace pelorin::cmd {

class FlagSet {
 public:
  // usageName appears in "Usage of <usageName>:".
  explicit FlagSet(std::string usageName) : name_(std::move(usageName)) {}

  // Defines an option; *target takes the default now and the value given
  // on the command line later.
  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);

  enum class Outcome {
    kOK,     // parsed; Args() holds what follows the options
    kHelp,   // -h or -help: the usage text was written; exit status 0
    kError,  // a bad option: the error line and the usage text were written; exit status 2
  };
  // Parses args (without the program name). Diagnostics go to diag.
  Outcome Parse(const std::vector<std::string>& args, std::string& diag);

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:\n" followed by PrintDefaults().
  std::string Usage() const;
  // One entry per option, sorted by name, laid out as Go's PrintDefaults:
  // "  -name type\n    \thelp (default \"x\")\n".
  std::string PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // the default as text
    bool isBool = false;
    std::string* str = nullptr;
    bool* flag = nullptr;
  };
  const Flag* find(const std::string& name) const;
  std::string fail(const std::string& msg) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The exit status that goes with an outcome other than kOK.
inline int ExitStatus(FlagSet::Outcome o) { return o == FlagSet::Outcome::kHelp ? 0 : 2; }

}  // namespace pelorin::cmd
