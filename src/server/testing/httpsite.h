// A local HTTPS site for tests of the outgoing client: a test CA and a
// server certificate for 127.0.0.1 made with the openssl tool, served by
// testdata/update_site.py (python3) from a scratch folder. Test code only;
// the site is stopped when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/testutil.h"

namespace pelorin::server::testing {

inline bool haveSiteTools() { return testutil::haveTool("openssl") && testutil::haveTool("python3"); }

struct HttpsSite {
  testutil::TempDir dir;
  std::string root = dir / "site";  // files served at "/<path>"
  std::string ca = dir / "ca.pem";  // the test CA to trust
  int port = 0;                     // 0 when the site did not start
  std::string pid;

  HttpsSite() {
    std::filesystem::create_directories(root);
    const std::string d = dir.path();
    std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=pelorin-test-ca -days 2"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr"
        " -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1' > san"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile san";
    if (testutil::run("(" + script + ") > /dev/null 2>&1") != 0) return;
    pid = testutil::output("python3 " + std::string(PELORIN_SOURCE_DIR) + "/src/server/testdata/update_site.py " +
                           root + " " + d + "/srv.pem " + d + "/srv.key > " + d + "/port 2> " + d +
                           "/site.log & echo $!");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    for (int i = 0; i < 3000 && port == 0; ++i) {
      port = std::atoi(testutil::readFile(d + "/port").c_str());
      if (port == 0) usleep(10000);
    }
  }
  ~HttpsSite() {
    if (!pid.empty()) testutil::run("kill " + pid);
  }
  HttpsSite(const HttpsSite&) = delete;
  HttpsSite& operator=(const HttpsSite&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string log() const { return testutil::readFile(dir / "site.log"); }
};

}  // namespace pelorin::server::testing
