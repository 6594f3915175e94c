// Times in JSON: RFC 3339 text with nanoseconds, as Go's time.Time writes
// and reads itself.
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelorin::base::json {

void Codec<Time>::Encode(Encoder& e, const Time& v, unsigned) {
  int y = v.Year();
  if (y < 0 || y > 9999) throw Error("Time.MarshalJSON: year outside of range [0,9999]");
  e.String(v.FormatRFC3339Nano());
}

bool Codec<Time>::Decode(Decoder& d, Time& v) {
  auto k = d.Peek();
  if (k == Decoder::Kind::Null) {
    d.ReadNull();  // null leaves a time as it is
    return true;
  }
  if (k != Decoder::Kind::String) {
    d.SaveError(Error("Time.UnmarshalJSON: input is not a JSON string"));
    d.SkipValue();
    return false;
  }
  std::string scratch;
  std::string_view text = d.ReadStringView(scratch);
  try {
    v = Time::ParseRFC3339(text);
  } catch (const Error& err) {
    d.SaveError(err);
    return false;
  }
  return true;
}

}  // namespace pelorin::base::json
