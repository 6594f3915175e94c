// The name of the JSON layer's record description, for headers that declare
// a type's `JSONRecord()` without pulling in the layer (json.h).
#pragma once

namespace pelorin::base::json {
template <class T>
class Record;
}  // namespace pelorin::base::json
