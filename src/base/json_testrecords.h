// Records with every field kind of the JSON layer, shared by its test, fuzz
// target and benchmark. Shaped like the library's frame records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelorin::base::jsontest {

namespace json = base::json;

// Flat record, used by value in Frame::files and as the map value in Every::byName. The defaulted
// operator== compares members in declaration order, so a NaN in ev makes a record unequal even to
// its own copy, while 0.0 and -0.0 compare equal.
struct FileRef {
  std::string name;
  int64_t size = 0;
  double ev = 0;
  bool operator==(const FileRef&) const = default;
  // The table is a function-local static: built on the first call, with initialization that is
  // safe across threads, then shared by reference. It holds member pointers rather than values, so
  // one table serves every FileRef. A new member needs its own entry here as well, because
  // operator== picks it up by itself but this list does not.
  static const json::Record<FileRef>& JSONRecord() {
    static const json::Record<FileRef> r("FileRef", {
        json::Field("name", &FileRef::name),
        json::Field("size", &FileRef::size),
        json::Field("ev", &FileRef::ev),
    });
    return r;
  }
};

struct Spot {
  double x = 0, y = 0, r = 0;
  bool operator==(const Spot&) const = default;
  static const json::Record<Spot>& JSONRecord() {
    // The local r hides the member r, so the third entry depends on the qualified &Spot::r to
    // reach the member.
    static const json::Record<Spot> r("Spot", {
        json::Field("x", &Spot::x),
        json::Field("y", &Spot::y),
        json::Field("r", &Spot::r),
    });
    return r;
  }
};

struct Dust {
  // Keyed as "auto" in JSON, a reserved word that C++ can't use as a member name.
  bool autoOn = false;
  double sensitivity = 0;
  int maxSize = 0;
  std::vector<Spot> spots;
  bool operator==(const Dust&) const = default;
  static const json::Record<Dust>& JSONRecord() {
    static const json::Record<Dust> r("Dust", {
        json::Field("auto", &Dust::autoOn),
        json::Field("sensitivity", &Dust::sensitivity),
        json::Field("maxSize", &Dust::maxSize),
        json::Field("spots", &Dust::spots),
    });
    return r;
  }
};

struct Lens {
  std::string maker;
  std::string model;
  float k1 = 0;
  bool operator==(const Lens&) const = default;
  static const json::Record<Lens>& JSONRecord() {
    static const json::Record<Lens> r("Lens", {
        json::Field("maker", &Lens::maker),
        json::Field("model", &Lens::model, json::OmitEmpty),
        json::Field("k1", &Lens::k1, json::OmitEmpty),
    });
    return r;
  }
};

using Quad = std::array<std::array<double, 2>, 4>;

// A conversion recipe in miniature.
struct Params {
  std::string stock;
  double exposure = 0;
  float black = 0;  // float32 text
  // The braces zero all three elements; a std::array of doubles without them would start out
  // indeterminate.
  std::array<double, 3> base{};
  // An empty optional and a present Lens with default members compare unequal, so a round trip has
  // to keep the two apart.
  std::optional<Lens> lens;
  Dust dust;
  std::optional<Quad> quad;
  // std::map iterates in key order, not insertion order: "b" added before "a" still comes out
  // second.
  std::map<std::string, double> curves;
  bool operator==(const Params&) const = default;
  static const json::Record<Params>& JSONRecord() {
    static const json::Record<Params> r("Params", {
        json::Field("stock", &Params::stock),
        json::Field("exposure", &Params::exposure),
        json::Field("black", &Params::black),
        json::Field("base", &Params::base),
        json::Field("lens", &Params::lens, json::OmitEmpty),
        json::Field("dust", &Params::dust),
        json::Field("quad", &Params::quad, json::OmitEmpty),
        json::Field("curves", &Params::curves, json::OmitEmpty),
    });
    return r;
  }
};

struct TargetInfo {
  std::string kind;
  // Always present and zeroed, four pairs of doubles, whereas Params::quad holds the same type
  // behind an optional.
  Quad corners{};
  double de = 0;
  bool operator==(const TargetInfo&) const = default;
  static const json::Record<TargetInfo>& JSONRecord() {
    static const json::Record<TargetInfo> r("TargetInfo", {
        json::Field("kind", &TargetInfo::kind),
        json::Field("corners", &TargetInfo::corners),
        json::Field("de", &TargetInfo::de, json::OmitEmpty),
    });
    return r;
  }
};

struct Frame {
  std::string id;
  std::string rollId;
  int index = 0;
  std::vector<FileRef> files;
  // Codec<Time> throws on encoding a year outside 0 to 9999, so 9999 passes and 10000 fails. On
  // decoding, null returns true and keeps the old value, so a reused Frame can carry over an
  // earlier time. Text that fails to parse also leaves it unchanged, but saves an error and
  // returns false.
  Time captured;
  bool heart = false;
  int rating = 0;
  std::vector<std::string> tags;
  // Held by value, so Params, and Dust inside it, must be complete types before Frame is declared.
  Params params;
  std::vector<std::string> diagnostics;
  // Values above 2^53 don't all fit a double: 9007199254740993 would become 9007199254740992 if
  // the number passed through one.
  uint64_t rev = 0;
  uint16_t width = 0;
  bool offline = false;
  std::optional<TargetInfo> target;
  std::vector<std::string> calChain;
  bool operator==(const Frame&) const = default;
  static const json::Record<Frame>& JSONRecord() {
    static const json::Record<Frame> r("Frame", {
        json::Field("id", &Frame::id),
        json::Field("rollId", &Frame::rollId),
        json::Field("index", &Frame::index),
        json::Field("files", &Frame::files),
        json::Field("captured", &Frame::captured),
        json::Field("heart", &Frame::heart),
        json::Field("rating", &Frame::rating),
        json::Field("tags", &Frame::tags),
        json::Field("params", &Frame::params),
        json::Field("diagnostics", &Frame::diagnostics, json::OmitEmpty),
        json::Field("rev", &Frame::rev),
        json::Field("width", &Frame::width),
        json::Field("offline", &Frame::offline, json::OmitEmpty),
        json::Field("target", &Frame::target, json::OmitEmpty),
        json::Field("calChain", &Frame::calChain, json::OmitEmpty),
    });
    return r;
  }
};

// One field of every kind, integer widths included.
struct Every {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  // Needs text of its own width: 0.1f widened to double is about 0.10000000149, not 0.1.
  float f32 = 0;
  bool flag = false;
  std::string text;
  // Registered without OmitEmpty, unlike Params::lens, so the same optional type is covered both
  // with and without the flag.
  std::optional<Lens> lens;
  Dust dust;
  // Registered with no flag, in contrast to the NeverNull vector that follows.
  std::vector<std::string> list;
  std::vector<int> always;  // never null
  std::array<float, 3> fixed{};
  std::map<std::string, FileRef> byName;
  Time at;
  std::vector<uint8_t> bytes;
  json::RawJSON raw;
  bool operator==(const Every&) const = default;
  static const json::Record<Every>& JSONRecord() {
    static const json::Record<Every> r("Every", {
        json::Field("i8", &Every::i8),
        json::Field("i16", &Every::i16),
        json::Field("i32", &Every::i32),
        json::Field("i64", &Every::i64),
        json::Field("u8", &Every::u8),
        json::Field("u16", &Every::u16),
        json::Field("u32", &Every::u32),
        json::Field("u64", &Every::u64),
        json::Field("f64", &Every::f64),
        json::Field("f32", &Every::f32),
        json::Field("flag", &Every::flag),
        json::Field("text", &Every::text),
        json::Field("lens", &Every::lens),
        json::Field("dust", &Every::dust),
        json::Field("list", &Every::list),
        json::Field("always", &Every::always, json::NeverNull),
        json::Field("fixed", &Every::fixed),
        json::Field("byName", &Every::byName),
        json::Field("at", &Every::at),
        json::Field("bytes", &Every::bytes),
        json::Field("raw", &Every::raw),
    });
    return r;
  }
};

}  // namespace pelorin::base::jsontest
