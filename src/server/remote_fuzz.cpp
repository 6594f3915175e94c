// Outside bytes as what a phone sends: the first line is "METHOD PATH", the
// rest a frame patch body. The route list and the body check must never
// crash, and the check must agree with itself through a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "server/remote.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const size_t sp = line.find(' ');
  if (sp != std::string_view::npos) (void)server::remoteAllowed(line.substr(0, sp), line.substr(sp + 1));

  const bool ok = server::remotePatchBodyOK(body);
  http::Request r;
  r.SetBodySource(std::make_shared<http::StringBody>(std::string(body)));
  if (server::remotePatchOK(r) != ok) std::abort();
  // A passed body goes back whole for the frame handler.
  if (ok && r.OpenBody(8192).ReadAll() != body) std::abort();
  return 0;
}
