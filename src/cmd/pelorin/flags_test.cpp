/*
 * Exercises the option parser on small option sets, without a real command line. The table tests
 * send each argument list through parse(), which builds a new FlagSet and new variables, so no row
 * sees values left by an earlier one. The layout test calls PrintDefaults directly on a set of its
 * own. Diagnostics and usage are compared as whole strings, so even a changed space or tab fails.
 */
#include "cmd/pelorin/flags.h"

#include <gtest/gtest.h>

namespace pelorin::cmd {
namespace {

struct Parsed {
  std::string listen = "dflt";
  bool on = false;
  FlagSet::Outcome outcome;
  std::string diag;
  std::vector<std::string> rest;
};

// The FlagSet keeps pointers into p, so p is declared first and outlives it. Args() returns a
// reference into fs, hence the copy into p.rest before fs is destroyed.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("prog");
  fs.String("listen", &p.listen, "dflt", "listen address");
  fs.Bool("on", &p.on, false, "switch");
  p.outcome = fs.Parse(args, p.diag);
  p.rest = fs.Args();
  return p;
}

TEST(Flags, GoOptionSyntax) {
  using O = FlagSet::Outcome;
  // Repeated options are applied in order and the last wins: "-on", "-on=0", "-on=T" goes true,
  // false, true. A lone "-" ends the options and stays in rest, while "--" ends them and is
  // dropped.
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool on;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "dflt", false, {}},
      {{"-listen", "a:1"}, "a:1", false, {}},
      {{"--listen", "a:1"}, "a:1", false, {}},
      {{"-listen=a:1"}, "a:1", false, {}},
      {{"--listen=a=b"}, "a=b", false, {}},
      {{"-listen="}, "", false, {}},
      {{"-listen", "-on"}, "-on", false, {}},  // a string option takes the next argument whatever it is
      {{"-on"}, "dflt", true, {}},
      {{"--on"}, "dflt", true, {}},
      {{"-on=false"}, "dflt", false, {}},
      {{"-on", "-on=0", "-on=T"}, "dflt", true, {}},
      {{"-on", "false"}, "dflt", true, {"false"}},  // a bool never takes the next argument
      {{"-listen", "x", "-listen", "y"}, "y", false, {}},
      {{"mcp", "-listen", "x"}, "dflt", false, {"mcp", "-listen", "x"}},
      {{"-on", "extra", "-listen", "x"}, "dflt", true, {"extra", "-listen", "x"}},
      {{"-", "-on"}, "dflt", false, {"-", "-on"}},
      {{"--", "-on"}, "dflt", false, {"-on"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, O::kOK) << what << p.diag;
    EXPECT_EQ(p.listen, c.listen) << what;
    EXPECT_EQ(p.on, c.on) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
    EXPECT_EQ(p.diag, "") << what;
  }
}

TEST(Flags, ErrorsAndHelpWithUsage) {
  using O = FlagSet::Outcome;
  const std::string usage =
      "Usage of prog:\n"
      "  -listen string\n"
      "    \tlisten address (default \"dflt\")\n"
      "  -on\n"
      "    \tswitch\n";
  // An undefined option is reported with one dash and without its value, so "--bogus=1" gives
  // "-bogus"; a syntax error repeats the argument as typed.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string firstLine;  // "" for none
  } cases[] = {
      {{"-bogus"}, O::kError, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, O::kError, "flag provided but not defined: -bogus"},
      {{"-listen"}, O::kError, "flag needs an argument: -listen"},
      {{"-on=yes"}, O::kError, "invalid boolean value \"yes\" for -on: parse error"},
      {{"---on"}, O::kError, "bad flag syntax: ---on"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
      {{"-on", "-help=x"}, O::kHelp, ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << what;
    // Help has no line of its own, so diag is then the usage text alone; an error puts its line in
    // front.
    EXPECT_EQ(p.diag, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage) << what;
    EXPECT_EQ(ExitStatus(c.outcome), c.outcome == O::kHelp ? 0 : 2);
  }
}

// Options are defined out of order and expected sorted. The one-letter bool keeps its help on the
// same line after a tab. Empty and false defaults are not shown, true is shown bare, and a string
// default is quoted with its inner quotes escaped. A line break in the help is followed by the
// same indent.
TEST(Flags, PrintDefaultsLayout) {
  std::string s, m, empty;
  bool b = false, t = false;
  FlagSet fs("x");
  fs.Bool("v", &b, false, "short bool");
  fs.String("b", &s, "", "two\nlines");
  fs.Bool("all", &t, true, "on by default");
  fs.String("a", &m, "with \"quotes\"", "quoted default");
  fs.String("z", &empty, "", "");
  EXPECT_EQ(fs.PrintDefaults(),
            "  -a string\n"
            "    \tquoted default (default \"with \\\"quotes\\\"\")\n"
            "  -all\n"
            "    \ton by default (default true)\n"
            "  -b string\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -v\tshort bool\n"
            "  -z string\n"
            "    \t\n");
}

}  // namespace
}  // namespace pelorin::cmd
