// JSON for the optional parts of a recipe, held as std::shared_ptr<const T>.
//
// They behave like Go pointers: an empty pointer is written null (and left
// out by OmitEmpty), null reads as "no value". Because the pointee may be
// shared by many copies of a recipe it is never changed: a value decodes into
// a copy of the current one (so a patch changes only the keys it names, as
// Go's decoder does through a pointer) and the new object replaces the
// reference. On a decoding error of the value itself the reference is kept.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"

namespace pelorin::base::json {

template <class T>
struct Codec<std::shared_ptr<const T>> {
  static void Encode(Encoder& e, const std::shared_ptr<const T>& v, unsigned options) {
    if (!v) {
      e.Null();
    } else {
      Codec<T>::Encode(e, *v, options);
    }
  }
  static bool Empty(const std::shared_ptr<const T>& v) { return !v; }
  static bool Decode(Decoder& d, std::shared_ptr<const T>& v) {
    if (d.Peek() == Decoder::Kind::Null) {
      d.ReadNull();
      v.reset();
      return true;
    }
    auto fresh = v ? std::make_shared<T>(*v) : std::make_shared<T>();
    if (!Codec<T>::Decode(d, *fresh)) return false;
    v = std::move(fresh);
    return true;
  }
  // Go reports the pointed-to type.
  static std::string TypeName() { return Codec<T>::TypeName(); }
};

}  // namespace pelorin::base::json
