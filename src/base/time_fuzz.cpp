// RFC 3339 text from outside (records, request bodies): any bytes either
// parse or fail with a "parsing time" error, and whatever parses writes a text
// that reads back to the same instant and offset and is then stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

using pelorin::base::Error;
using pelorin::base::Time;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Time t;
  try {
    t = Time::ParseRFC3339(text);
  } catch (const Error& e) {
    if (e.Text().rfind("parsing time \"", 0) != 0) std::abort();
    return 0;
  }
  const std::string once = t.FormatRFC3339Nano();
  const Time back = Time::ParseRFC3339(once);  // must not throw
  if (!back.Equal(t) || back.Offset() != t.Offset() || back.FormatRFC3339Nano() != once) std::abort();
  // The whole-second form keeps all but the fraction.
  const Time secs = Time::ParseRFC3339(t.FormatRFC3339());
  if (secs.Unix() != t.Unix() || secs.Nanosecond() != 0 || secs.Offset() != t.Offset()) std::abort();
  // The unset time is an instant, whatever offset it is written with.
  if (t.IsZero() != (t.UTC().FormatRFC3339Nano() == "0001-01-01T00:00:00Z")) std::abort();
  return 0;
}
