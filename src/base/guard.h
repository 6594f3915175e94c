// guard runs a decoder and turns its internal faults into the caller's error
// text, so that a damaged input file never ends the process.
//
//   auto img = guard([&] { return Decode(bytes); }, "%s is damaged (%v)", name);
//   guard([&] { ParseRaw(r); }, "raw: damaged file (%v)");
//
// An Error thrown by fn passes through unchanged (same object type, same
// identity). A Fault, std::bad_alloc ("out of memory") or any other
// std::exception becomes Errorf(format, leading..., text of the fault): the
// fault's text fills the format's last verb.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace pelorin::base {

template <class F, class... A>
auto guard(F&& fn, std::string_view format, const A&... leading) -> decltype(std::forward<F>(fn)()) {
  try {
    return std::forward<F>(fn)();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Errorf(format, leading..., std::string_view("out of memory"));
  } catch (const std::exception& e) {
    throw Errorf(format, leading..., std::string_view(e.what()));
  }
}

}  // namespace pelorin::base
