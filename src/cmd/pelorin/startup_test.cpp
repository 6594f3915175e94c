/*
 * Tests the start-up helpers that can run without starting the application. Environment copying,
 * URL building and the usage texts are plain functions of their input and are checked against
 * literal results. The probe for a running instance is tested over real loopback connections, with
 * Probe as the answering server and a bare listener as the silent one. Listeners bind port 0, so
 * the system picks a free port and the tests read it back.
 */
#include "cmd/pelorin/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/server.h"

namespace pelorin::cmd {
namespace {

TEST(Environment, EarlierPrefixesCopiedWhenUnsetOrEmpty) {
  using Copies = std::vector<std::pair<std::string, std::string>>;
  // The expected list is in order, because the copies are applied one after another. With
  // "TEMBROVA_X=" then "SIVREL_X=s" the first copy leaves PELORIN_X empty, so the second is made
  // too and the final value is "s". A PELORIN_X that comes later in the list still blocks the
  // copy, since existing names are collected before copying starts. Values are cut at the first
  // "=", so "/a=b" survives whole.
  struct Case {
    std::vector<std::string> env;
    Copies want;
  } cases[] = {
      {{"TEMBROVA_X=a"}, {{"PELORIN_X", "a"}}},
      {{"TEMBROVA_X=a", "PELORIN_X=b"}, {}},
      {{"PELORIN_X=b", "TEMBROVA_X=a"}, {}},
      {{"PELORIN_X=", "TEMBROVA_X=a"}, {{"PELORIN_X", "a"}}},
      {{"SIVREL_X=s", "KORVANEL_X=k", "TEMBROVA_X=t"}, {{"PELORIN_X", "s"}}},  // the first entry wins
      {{"KORVANEL_LIB=/a=b", "OTHER=1", "TEMBROVA=x"}, {{"PELORIN_LIB", "/a=b"}}},
      {{"TEMBROVA_X", "SIVREL_Y=", "SIVREL_Z=z"}, {{"PELORIN_Y", ""}, {"PELORIN_Z", "z"}}},
      {{"TEMBROVA_X=", "SIVREL_X=s"}, {{"PELORIN_X", ""}, {"PELORIN_X", "s"}}},
      {{"tembrova_x=a", "XTEMBROVA_X=a"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentCopies(c.env), c.want) << ::testing::PrintToString(c.env);
}

TEST(URLs, LocalAndInterface) {
  // Splitting "[::1]:9000" takes the brackets off, and localURL puts them back because the host
  // contains a colon. "no-port" and "[::1]" have no port to split off, so both functions just
  // prefix them.
  struct Case {
    const char* listen;
    const char* local;
    const char* iface;
  } cases[] = {
      {"127.0.0.1:8642", "http://127.0.0.1:8642", "http://127.0.0.1:8642"},
      {"0.0.0.0:8642", "http://127.0.0.1:8642", "http://localhost:8642"},
      {"[::]:8642", "http://127.0.0.1:8642", "http://localhost:8642"},
      {":8642", "http://127.0.0.1:8642", "http://:8642"},
      {"[::1]:9000", "http://[::1]:9000", "http://[::1]:9000"},
      {"localhost:8642", "http://localhost:8642", "http://localhost:8642"},
      {"no-port", "http://no-port", "http://no-port"},
      {"[::1]", "http://[::1]", "http://[::1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localURL(c.listen), c.local) << c.listen;
    EXPECT_EQ(interfaceURL(c.listen), c.iface) << c.listen;
  }
}

TEST(Options, UsageTextInGoLayout) {
  Options o;
  FlagSet fs("pelorin");
  DefineOptions(fs, o, "/home/u/.config/Pelorin/config.json");
  std::string diag;
  ASSERT_EQ(fs.Parse({"-h"}, diag), FlagSet::Outcome::kHelp);
  EXPECT_EQ(diag,
            "Usage of pelorin:\n"
            "  -camera string\n"
            "    \tcamera: auto (Canon, Sony, Nikon or Fujifilm on USB) | sim | usb:<id> | sony | nikon | fuji | "
            "ip:<host> (Canon Wi-Fi)\n"
            "  -config string\n"
            "    \tconfig file (default \"/home/u/.config/Pelorin/config.json\")\n"
            "  -library string\n"
            "    \tlibrary folder (overrides config)\n"
            "  -listen string\n"
            "    \tlisten address (default from config, 127.0.0.1:8642; use 0.0.0.0:8642 for LAN access)\n"
            "  -no-browser\n"
            "    \tdo not open a browser\n"
            "  -scanner string\n"
            "    \tfilm scanner: auto (Nikon Coolscan LS-30/40/50/2000/4000/5000/8000/9000, else an Epson "
            "Perfection V500/V550/V600/V700/V750/V800/V850, else on Windows a film scanner's TWAIN driver) | "
            "epson (the first Epson V-series) | epson:sim:<V600|V700|V750|V800|V850> (simulated Epson) | sim | "
            "emu:<LS-2000 flash dump> (Nikon's firmware, emulated, SA-20 strip; emu:mount:<dump> slide mount; "
            "emu:xpan:<dump> / emu:690:<dump> panoramic strips, pictures from $PELORIN_PANO_DIR) | "
            "emu:ls40:<LS-40 update file>;<LS-50 flash dump> (Nikon's LS-40 firmware, emulated, slide in the "
            "MA-21; emu:ls40:strip:... SA-21 strip; emu:ls40:xpan:... / emu:ls40:690:... panoramic strips; ':' "
            "between the paths outside Windows) | emu:ls50:<LS-50 flash dump> | emu:ls5000:<LS-5000 flash dump> | "
            "emu:ls4000:<LS-4000 flash dump> (Nikon's firmware, emulated, slide) | emu:ls8000:<dump> / "
            "emu:ls9000:<dump> (emulated, 35 mm holder) | sane:<host[:port]>[|<device>] (any SANE scanner through "
            "saned; sane:sim simulated) | twain[|<data source>] (Windows: a scanner's 64-bit TWAIN driver - "
            "Plustek OpticFilm, Pacific Image PrimeFilm, Reflecta, Minolta DiMAGE Scan, Canon FS4000...; "
            "twain:sim simulated) | none\n"
            "  -version\n"
            "    \tprint the version and exit\n");

  MCPOptions m;
  FlagSet mfs("mcp");
  DefineMCPOptions(mfs, m, "/c.json");
  diag.clear();
  ASSERT_EQ(mfs.Parse({"-app", "http://127.0.0.1:1", "-bogus"}, diag), FlagSet::Outcome::kError);
  EXPECT_EQ(diag,
            "flag provided but not defined: -bogus\n"
            "Usage of mcp:\n"
            "  -app string\n"
            "    \tthe running app's address (default from config, http://127.0.0.1:8642)\n"
            "  -config string\n"
            "    \tconfig file (for the app's address) (default \"/c.json\")\n");
  // Values are stored as the options are read, so -app keeps its value although the later -bogus
  // fails the parse.
  EXPECT_EQ(m.app, "http://127.0.0.1:1");
}

// A server on a free loopback port answering /api/state with status.
struct Probe {
  // The listener is bound before the thread starts, so addr is valid once the constructor returns,
  // and a client can connect even if Serve has not yet begun to accept.
  explicit Probe(int status)
      : srv([status](http::Reply& w, http::Request& r) {
          // Other paths get 404, so a probe that asked for the wrong path would not see the chosen
          // status.
          w.WriteHeader(r.path == "/api/state" ? status : 404);
          w.Write("{}");
        }) {
    l = http::Listener::Listen("127.0.0.1:0");
    addr = l->Addr();
    t = std::thread([this] { srv.Serve(*l); });
  }
  ~Probe() {
    // Shutdown has to come before join, which waits for Serve to return. Joining here also ends
    // the thread before the members it uses, srv and l, are destroyed.
    srv.Shutdown(std::chrono::seconds(0));
    t.join();
  }
  http::Server srv;
  std::unique_ptr<http::Listener> l;
  std::string addr;
  std::thread t;
};

TEST(Running, TrueOnlyFor200) {
  {
    Probe ok(200);
    EXPECT_TRUE(running(ok.addr));
    // The probe goes to 127.0.0.1 for a wildcard host too.
    EXPECT_TRUE(running("0.0.0.0:" + std::to_string(ok.l->Port())));
  }
  {
    Probe bad(500);
    // A 500 is still a completed transfer for curl, so it is the comparison with 200 that makes
    // this false.
    EXPECT_FALSE(running(bad.addr));
  }
  // Nobody listening.
  auto l = http::Listener::Listen("127.0.0.1:0");
  // The address is copied while the listener exists; after the reset the connection itself fails,
  // and running() returns before it looks at a status.
  std::string gone = l->Addr();
  l.reset();
  EXPECT_FALSE(running(gone));
}

TEST(Running, GivesUpOnSilentPeer) {
  // A listener that accepts (through the backlog) but never answers.
  auto l = http::Listener::Listen("127.0.0.1:0");
  // The system completes the connection although nobody calls accept, so only the 2000 ms limit on
  // the whole transfer ends the probe. This test therefore takes about two seconds.
  EXPECT_FALSE(running(l->Addr()));
}

}  // namespace
}  // namespace pelorin::cmd
