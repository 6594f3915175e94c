// Network addresses in "host:port" form, as Go's net package writes them.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::base {

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort
// does. False (and the outputs untouched) when the text has no port or its
// brackets and colons do not fit.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Joins host and port, bracketing a host that holds ':' (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace pelorin::base
