/*
 * Runs both listen address checks over tables that pair an address with the exact error text
 * expected, where an empty text stands for an accepted address. The form table needs no network,
 * because that check only splits and parses. The usability table resolves names and binds real
 * sockets, so its outcome also depends on the computer running it.
 */
#include "server/listen.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/testutil.h"
#include "http/server.h"

namespace pelorin::server {
namespace {

using testutil::errorText;

TEST(Listen, Form) {
  struct Case {
    std::string addr;
    std::string error;
  };
  // One port message covers several causes: "+80" and "http" fail the digits-only test, "000080"
  // is longer than five characters although its value is 80, and 0 and 65536 lie just outside the
  // range.
  const Case cases[] = {
      {"127.0.0.1:8642", ""},
      {"0.0.0.0:8642", ""},
      {":8642", ""},
      {"[::1]:8642", ""},
      {"localhost:1", ""},
      {"localhost:65535", ""},
      {"not-an-address", R"("not-an-address" is not host:port, such as 127.0.0.1:8642)"},
      {"", R"("" is not host:port, such as 127.0.0.1:8642)"},
      {"::1:8642", R"("::1:8642" is not host:port, such as 127.0.0.1:8642)"},
      {"[::1:8642", R"("[::1:8642" is not host:port, such as 127.0.0.1:8642)"},
      {"127.0.0.1:", R"("127.0.0.1:" has no port from 1 to 65535)"},
      {"127.0.0.1:0", R"("127.0.0.1:0" has no port from 1 to 65535)"},
      {"127.0.0.1:65536", R"("127.0.0.1:65536" has no port from 1 to 65535)"},
      {"127.0.0.1:http", R"("127.0.0.1:http" has no port from 1 to 65535)"},
      {"127.0.0.1:-1", R"("127.0.0.1:-1" has no port from 1 to 65535)"},
      {"127.0.0.1:+80", R"("127.0.0.1:+80" has no port from 1 to 65535)"},
      {"127.0.0.1:000080", R"("127.0.0.1:000080" has no port from 1 to 65535)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { CheckListenForm(c.addr); }), c.error) << c.addr;
}

TEST(Listen, UsableHere) {
  // A port already taken (here by a listener of the test) is no fault of
  // the address: the running program holds its own.
  auto taken = http::Listener::Listen("127.0.0.1:0");
  // Port 0 lets the system choose a free port, so the real number has to be read back before the
  // rows can name it.
  const std::string port = std::to_string(taken->Port());
  struct Case {
    std::string addr;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, ""},
      {"localhost:" + port, ""},
      {":" + port, ""},
      {"0.0.0.0:" + port, ""},
      // A documentation address (RFC 5737) that no computer has.
      {"192.0.2.1:8642", "192.0.2.1 is not an address of this computer"},
      {"not-an-address", R"("not-an-address" is not host:port, such as 127.0.0.1:8642)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText([&] { CheckListenUsable(c.addr); }), c.error) << c.addr;
}

}  // namespace
}  // namespace pelorin::server
