// The device list and the SANE discovery against Debian's saned with the
// "test" backend (sane-utils, libsane1) on a loopback port, the device named
// as scanimage -L shows it. Skips when saned is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "sane/testing/saned.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using ojson = nlohmann::ordered_json;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct ScannerSaned : ::testing::Test {
  std::unique_ptr<apitest::Fixture> fx;
  void SetUp() override {
    Seams seams;
    seams.onPass = [](std::string_view w) {
      if (w == "scanner") throw base::Error("no scanner watcher here");
    };
    fx = std::make_unique<apitest::Fixture>(std::move(seams), [](Config& c) { c.ScannerSpec = "none"; });
  }
};

TEST_F(ScannerSaned, DevicesNamedAsScanimageShowsThem) {
  sane::testing::Saned d;
  if (!d.Ready()) GTEST_SKIP() << "saned (sane-utils) is not installed or did not start";
  auto rec = fx->call("GET", "/api/scanner/devices?sane=" + d.Addr());
  ASSERT_EQ(rec.Code(), 200);
  ojson got = ojson::parse(rec.BodyText());
  EXPECT_EQ(got["saneError"], "");
  EXPECT_EQ(got["saneAddr"], d.Addr());
  ojson dev;
  for (const auto& x : got["devices"]) {
    if (x["spec"] == "sane:" + d.Addr() + "|test:0") dev = x;
  }
  ASSERT_FALSE(dev.is_null()) << got.dump();
  EXPECT_EQ(dev["maker"], "SANE");
  EXPECT_EQ(dev["driver"], "saned at " + d.Addr() + ": test:0");

  // scanimage -L over the daemon's own backend configuration: "device
  // `test:0' is a VENDOR MODEL TYPE"; our name is "VENDOR MODEL (TYPE)".
  // (The net backend of this SANE takes no port in net.conf, so it cannot
  // reach a daemon on a private port; saned hands on the backend's record
  // unchanged.)
  std::string listing = shell("SANE_CONFIG_DIR=" + d.ConfigDir() + " scanimage -L 2>/dev/null");
  std::smatch m;
  std::string want;
  if (std::regex_search(listing, m, std::regex("device `test:0' is a ([^\n]*)"))) want = m[1];
  if (want.empty()) GTEST_SKIP() << "scanimage -L listed nothing: " << listing;
  std::string name = dev["name"];
  std::string plain = std::regex_replace(name, std::regex(R"( \((.*)\)$)"), " $1");
  EXPECT_EQ(plain, want) << name;
}

TEST_F(ScannerSaned, NoReplyHoldsThePassword) {
  sane::testing::Saned d("pelorin:s3cret-pw:test");
  if (!d.Ready()) GTEST_SKIP() << "saned (sane-utils) is not installed or did not start";
  const std::string addr = "pelorin:s3cret-pw@" + d.Addr();
  {
    std::lock_guard l(fx->app->cfgMu);
    fx->app->Cfg.SaneAddr = addr;
  }
  for (std::string target : std::vector<std::string>{"/api/scanner/devices", "/api/scanner/devices?sane=" + addr, "/api/scanner",
                             "/api/state"}) {
    auto rec = fx->call("GET", target);
    EXPECT_EQ(rec.Code(), 200) << target;
    EXPECT_EQ(rec.BodyText().find("s3cret"), std::string::npos) << target << ": " << rec.BodyText();
  }
  ojson got = ojson::parse(fx->call("GET", "/api/scanner/devices").BodyText());
  EXPECT_EQ(got["saneAddr"], "pelorin@" + d.Addr());
  ASSERT_FALSE(got["devices"].empty()) << got.dump();
  EXPECT_EQ(got["devices"][0]["spec"], "sane:pelorin@" + d.Addr() + "|test:0");
}

TEST_F(ScannerSaned, SaneServersFindsTheDaemon) {
  sane::testing::Saned d;
  if (!d.Ready()) GTEST_SKIP() << "saned (sane-utils) is not installed or did not start";
  auto rec = fx->call("GET", "/api/scanner/sane-servers?also=%20" + d.Addr() + "%20");
  ASSERT_EQ(rec.Code(), 200);
  ojson got = ojson::parse(rec.BodyText());
  bool found = false;
  for (const auto& s : got["servers"]) {
    if (s["addr"] != d.Addr()) continue;
    found = true;
    EXPECT_FALSE(s.contains("error")) << s.dump();
    ASSERT_FALSE(s["devices"].empty());
    EXPECT_EQ(s["devices"][0]["Name"], "test:0");
    EXPECT_TRUE(s["devices"][0].contains("Vendor"));
  }
  EXPECT_TRUE(found) << got.dump();
}

}  // namespace
}  // namespace pelorin::server
