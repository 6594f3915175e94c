// The program's start-up, in functions the tests can call one by one:
// environment copying, the command line, the listen-address helpers, the
// probe of a running instance, opening the browser, and the two entry
// points (the application and the "mcp" bridge).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/pelorin/flags.h"

namespace pelorin::cmd {

// The environment prefix of this product and the earlier ones, in the
// order they are copied.
inline constexpr std::string_view kPrefix = "PELORIN_";
inline constexpr std::string_view kEarlierPrefixes[] = {"TEMBROVA_", "SIVREL_", "KORVANEL_"};

// The settings to make so that variables of earlier product names are seen
// under "PELORIN_": env is the environment ("NAME=value" entries in the
// order the system lists them; entries without "=" are skipped). A copy is
// made when the new name is unset or empty at that point, so an earlier
// entry or prefix wins over a later one.
std::vector<std::pair<std::string, std::string>> EnvironmentCopies(const std::vector<std::string>& env);
// Applies EnvironmentCopies to the process environment. Call before
// anything reads the environment and before any thread starts.
void CopyEnvironment();

// The options of the application.
struct Options {
  std::string config;
  std::string listen;
  std::string library;
  std::string camera;
  std::string scanner;
  bool noBrowser = false;
  bool version = false;
};
// Defines them on fs; configDefault is the default of "config".
void DefineOptions(FlagSet& fs, Options& o, const std::string& configDefault);

// The options of the "mcp" bridge.
struct MCPOptions {
  std::string config;
  std::string app;
};
void DefineMCPOptions(FlagSet& fs, MCPOptions& o, const std::string& configDefault);

// The URL by which this machine reaches a listen address: an empty,
// "0.0.0.0" or "::" host becomes 127.0.0.1; an address that cannot be split
// is put behind "http://" unchanged.
std::string localURL(std::string_view listen);
// The interface URL for the address a listener actually bound: "http://"
// and the address, but "http://localhost:<port>" for 0.0.0.0 and ::.
std::string interfaceURL(std::string_view bound);

// Whether an instance answers GET <localURL(listen)>/api/state with 200
// within 2 s.
bool running(const std::string& listen);

// Waits 300 ms, then starts xdg-open on url (standard input /dev/null, a
// session of its own) and reaps it on a thread of its own without waiting
// for it. Does nothing without a display. Returns whether it started one.
bool openBrowser(const std::string& url);

// The whole program: returns only for statuses the caller may pass to
// exit; most endings leave through the process-exit path directly.
int Main(int argc, char** argv);
// The "mcp" sub-command with the arguments after "mcp".
int mcpMain(const std::vector<std::string>& args);

}  // namespace pelorin::cmd
