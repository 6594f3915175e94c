/*
 * Refuses a text by its byte count; one of exactly max bytes passes.
 */
#include "base/limit.h"

#include "base/error.h"
#include "base/format.h"

namespace pelorin::base {

void CheckTextSize(std::string_view name, std::string_view text, size_t max) {
  if (text.size() > max) throw Errorf("%s is longer than %d bytes", name, max);
}

}  // namespace pelorin::base
