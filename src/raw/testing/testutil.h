// The shared test helpers under the names the raw decoder tests use.
#pragma once

#include "base/testing/testutil.h"

namespace pelorin::raw::testing {

using pelorin::testutil::bytesOf;
using pelorin::testutil::errorText;
using pelorin::testutil::isError;
inline std::string run(const std::string& cmd) { return pelorin::testutil::output(cmd); }

}  // namespace pelorin::raw::testing
