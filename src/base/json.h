// The JSON layer: records <-> JSON text with the rules of Go's encoding/json.
//
// Every record type describes its fields once, in a table of field
// descriptors returned by a static member function JSONRecord():
//
//   // frame.h
//   struct Frame {
//     std::string id;
//     int rating = 0;
//     std::vector<std::string> tags;
//     std::vector<std::string> diagnostics;
//     std::optional<TargetInfo> target;
//     float black = 0;          // a float member is written as float32 text
//     base::Time captured;
//     static const base::json::Record<Frame>& JSONRecord();
//   };
//
//   // frame.cpp
//   const json::Record<Frame>& Frame::JSONRecord() {
//     static const json::Record<Frame> r("Frame", {
//         json::Field("id", &Frame::id),
//         json::Field("rating", &Frame::rating),
//         json::Field("tags", &Frame::tags),
//         json::Field("diagnostics", &Frame::diagnostics, json::OmitEmpty),
//         json::Field("target", &Frame::target, json::OmitEmpty),
//         json::Field("black", &Frame::black),
//         json::Field("captured", &Frame::captured),
//     });
//     return r;
//   }
//
// Keys are written in table order. The name ("Frame") appears in decoding
// errors the way Go names the struct type.
//
// Field kinds and their JSON:
//   bool                       true / false
//   integers (all widths)      integer text; decoding refuses "3.0", "1e3",
//                              out-of-range values and -1 into unsigned
//   double                     shortest round-trip digits, fixed form for
//                              1e-6 <= |x| < 1e21, else "1e-7" / "1e+21"
//   float                      the same with float32 digits and thresholds;
//                              decoded straight to float
//   std::string                a JSON string (invalid UTF-8 becomes U+FFFD)
//   std::vector<uint8_t>       Base64 text (standard alphabet, padded); a list
//                              of byte values also reads
//   std::vector<T>             a list; empty is written null unless the field
//                              is NeverNull ("[]"); null and [] both read empty
//   std::array<T, N>           a list of N; decoding takes the given values in
//                              order, zeroes missing trailing ones, ignores extras
//   std::map<std::string, T>   an object with keys sorted bytewise; empty is
//                              null unless NeverNull ("{}")
//   std::optional<T>           null when absent; decoding null removes it, a
//                              value decodes into it (creating it when absent)
//   records                    nested objects (types with JSONRecord())
//   Time                       RFC 3339 text with nanoseconds; unset time is
//                              "0001-01-01T00:00:00Z"; null leaves it alone
//   RawJSON                    one JSON value kept verbatim; written compact
//                              or re-indented with its surroundings; null
//                              reads as no value (empty text, written null)
//
// Decoding always works over the value it is given (Go's semantics): keys
// present set their fields, absent keys keep them, so "decode into a fresh
// value" and "merge a patch into a stored value" are the same operation:
//   - a nested object changes only the keys it contains;
//   - null leaves numbers, texts, flags, fixed arrays, records and times
//     alone, empties lists, maps and Base64 bytes, removes optionals;
//   - a list is replaced whole; a map adds or replaces the keys given, each
//     value decoded from zero;
//   - keys match exactly first, then ASCII case-insensitively; unknown keys
//     are ignored; a later duplicate wins;
//   - a value of the wrong type leaves its field unchanged, decoding goes on,
//     and the first such error is thrown at the end;
//   - a syntax error (or nesting deeper than 10000) throws before anything
//     is applied.
//
// Encoding escapes <, >, &, U+2028 and U+2029 as \u003c and so on, turns
// invalid UTF-8 into \ufffd, and throws "json: unsupported value: NaN"
// ("+Inf", "-Inf") for non-finite numbers without returning any text.
//
// Failures are thrown as base::Error with Go's texts ("json: cannot
// unmarshal number 3.0 into Go struct field Frame.rating of type int",
// "invalid character 'x' looking for beginning of value", "EOF").
//
// All functions are reentrant; descriptor tables are immutable once built
// (a function-local static is the usual home) and may be shared by any
// number of threads.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelorin::base {

class Time;

namespace json {

// One JSON value kept as its text (as it was read, or as a producer made
// it). Empty text means "no value" and is written as null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// Field options, combined with |.
enum Option : unsigned {
  // Leave the key out when the value is false, zero, empty or absent.
  // Records, fixed arrays and times are never left out.
  OmitEmpty = 1u << 0,
  // Write an empty list as [] (an empty map as {}, empty bytes as "")
  // instead of null.
  NeverNull = 1u << 1,
};

// ASCII case-insensitive equality, the fold used to match keys. Filters
// over key names use the same fold.
bool FoldEqual(std::string_view a, std::string_view b) noexcept;

// ----- Encoding and decoding engines (used by the field kinds below) -----

// Builds JSON text, compact or indented exactly as Go's
// json.MarshalIndent(v, "", indent) lays it out, with indent `width` spaces
// (two for record files, one for the files that use a one-space indent). It owns the text it builds
// until Take(); the field kinds below drive it, and code with a shape that no
// record describes may drive it directly.
class Encoder {
 public:
  explicit Encoder(bool indent, int width = 2) : indent_(indent), width_(width) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Throw "json: unsupported value: NaN" / "+Inf" / "-Inf".
  void Float64(double v);
  void Float32(float v);
  void String(std::string_view s);
  void Base64(std::span<const uint8_t> bytes);
  // Writes one JSON value given as text, compacted or re-indented; throws
  // when it is not valid JSON.
  void Raw(std::string_view text);
  void BeginObject();
  // quoted is the key already written as a JSON string ("\"id\"").
  void QuotedKey(std::string_view quoted);
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string Take() { return std::move(out_); }

 private:
  void Prefix();
  void Newline();

  std::string out_;
  bool indent_;
  int width_;
  bool first_ = true;
  bool afterKey_ = false;
  int depth_ = 0;
};

// Reads one JSON value that has already been checked for syntax (the entry
// points below check it first), and collects the first type error. It views
// text it does not own: the caller keeps the text alive while decoding.
// Nothing here recurses on the input: values that no field takes are skipped
// iteratively, so recursion follows the C++ types only.
class Decoder {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit Decoder(std::string_view checked) : s_(checked) {}

  Kind Peek();
  void ReadNull();
  bool ReadBool();
  std::string_view ReadNumber();
  // Unescapes into out (invalid UTF-8 and lone surrogates become U+FFFD).
  void ReadString(std::string& out);
  // The string's text; a view into the input when it needs no unescaping,
  // else into scratch.
  std::string_view ReadStringView(std::string& scratch);
  void BeginObject();
  // Moves to the next key of the current object; false at its end. The key
  // view stays valid until the next call.
  bool NextKey(std::string_view& key);
  void BeginArray();
  bool NextElement();
  void SkipValue();
  std::string_view RawValue();

  // Records a type error for the value under the cursor ("cannot unmarshal
  // string into Go struct field Frame.rating of type int"), skips the value
  // and returns false.
  bool Mismatch(const std::string& goType);
  // The same for a number whose text does not fit the type ("number 3.0").
  void BadNumber(std::string_view literal, const std::string& goType);
  // Keeps err if it is the first error.
  void SaveError(const Error& err);
  const std::optional<Error>& FirstError() const { return first_; }

  // Error context: the struct being filled and the path of keys.
  struct Context {
    std::string_view structName;
    size_t depth;
  };
  Context Enter(std::string_view structName, std::string_view key);
  void Leave(const Context& c);

 private:
  void SkipSpace();
  void TypeError(std::string value, const std::string& goType);

  std::string_view s_;
  size_t pos_ = 0;
  std::string keyScratch_;
  std::optional<Error> first_;
  std::string_view struct_;
  std::vector<std::string_view> fields_;
};

// ----- Field kinds -----

// Codec<V> knows how to write, read and test for emptiness one C++ type.
// Decode returns false when the JSON value had the wrong type for V (the
// error is recorded and V left unchanged).
template <class V>
struct Codec;

template <class T>
concept RecordType = requires {
  { T::JSONRecord() };
};

// The part of a field descriptor that does not depend on the record type.
class FieldBase {
 public:
  FieldBase(std::string_view key, unsigned options);
  virtual ~FieldBase() = default;
  virtual void Encode(Encoder& e, const void* record) const = 0;
  virtual bool Empty(const void* record) const = 0;
  virtual void Decode(Decoder& d, void* record) const = 0;

  const std::string& Key() const { return key_; }
  unsigned Options() const { return options_; }
  // The key as a JSON string, escaped once when the table is built.
  const std::string& QuotedKey() const { return quoted_; }

 private:
  std::string key_;
  std::string quoted_;
  unsigned options_;
};

// A descriptor of one field of record type T.
template <class T>
struct FieldOf {
  std::shared_ptr<const FieldBase> field;
};

template <class T, class V>
class MemberField final : public FieldBase {
 public:
  MemberField(std::string_view key, V T::*member, unsigned options)
      : FieldBase(key, options), member_(member) {}
  void Encode(Encoder& e, const void* record) const override {
    Codec<V>::Encode(e, static_cast<const T*>(record)->*member_, Options());
  }
  bool Empty(const void* record) const override {
    return Codec<V>::Empty(static_cast<const T*>(record)->*member_);
  }
  void Decode(Decoder& d, void* record) const override {
    Codec<V>::Decode(d, static_cast<T*>(record)->*member_);
  }

 private:
  V T::*member_;
};

// Describes the member of T written under key.
template <class T, class V>
FieldOf<T> Field(std::string_view key, V T::*member, unsigned options = 0) {
  return {std::make_shared<const MemberField<T, V>>(key, member, options)};
}

// The descriptor table of a record type, independent of the type.
class RecordBase {
 public:
  RecordBase(std::string name, std::vector<std::shared_ptr<const FieldBase>> fields);
  const std::string& Name() const { return name_; }
  const std::vector<std::shared_ptr<const FieldBase>>& Fields() const { return fields_; }

  void Encode(Encoder& e, const void* record) const;
  bool Decode(Decoder& d, void* record) const;

 private:
  const FieldBase* Find(std::string_view key) const;

  std::string name_;
  std::vector<std::shared_ptr<const FieldBase>> fields_;
};

// The descriptor table of record type T; it accepts only fields of T.
template <class T>
class Record : public RecordBase {
 public:
  Record(std::string name, std::initializer_list<FieldOf<T>> fields)
      : RecordBase(std::move(name), Collect(fields)) {}

 private:
  static std::vector<std::shared_ptr<const FieldBase>> Collect(std::initializer_list<FieldOf<T>> f) {
    std::vector<std::shared_ptr<const FieldBase>> v;
    v.reserve(f.size());
    for (const auto& x : f) v.push_back(x.field);
    return v;
  }
};

namespace detail {
std::string IntTypeName(size_t size, bool isSigned, bool isPlainInt);
bool ParseInt(std::string_view literal, int64_t lo, int64_t hi, int64_t& out);
bool ParseUint(std::string_view literal, uint64_t hi, uint64_t& out);
bool ParseFloat64(std::string_view literal, double& out);
bool ParseFloat32(std::string_view literal, float& out);
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, Decoder& d);

// Finds the end of the first JSON value of text (throws on syntax errors,
// "EOF" when there is none); used by the entry points below.
std::string_view FirstValue(std::string_view text);
// Checks that text is exactly one JSON value with white space around it.
std::string_view WholeValue(std::string_view text);
// Throws the decoder's first error, if any.
void Finish(const Decoder& d);
}  // namespace detail

template <>
struct Codec<bool> {
  static void Encode(Encoder& e, bool v, unsigned) { e.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static bool Decode(Decoder& d, bool& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::Bool) return d.Mismatch(TypeName());
    v = d.ReadBool();
    return true;
  }
  static std::string TypeName() { return "bool"; }
};

template <class V>
  requires(std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char>)
struct Codec<V> {
  static void Encode(Encoder& e, V v, unsigned) {
    if constexpr (std::is_signed_v<V>) {
      e.Int(v);
    } else {
      e.Uint(v);
    }
  }
  static bool Empty(V v) { return v == 0; }
  static bool Decode(Decoder& d, V& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::Number) return d.Mismatch(TypeName());
    std::string_view lit = d.ReadNumber();
    if constexpr (std::is_signed_v<V>) {
      int64_t x;
      if (!detail::ParseInt(lit, std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), x)) {
        d.BadNumber(lit, TypeName());
        return true;
      }
      v = static_cast<V>(x);
    } else {
      uint64_t x;
      if (!detail::ParseUint(lit, std::numeric_limits<V>::max(), x)) {
        d.BadNumber(lit, TypeName());
        return true;
      }
      v = static_cast<V>(x);
    }
    return true;
  }
  static std::string TypeName() {
    return detail::IntTypeName(sizeof(V), std::is_signed_v<V>, std::is_same_v<V, int>);
  }
};

template <>
struct Codec<double> {
  static void Encode(Encoder& e, double v, unsigned) { e.Float64(v); }
  static bool Empty(double v) { return v == 0; }
  static bool Decode(Decoder& d, double& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::Number) return d.Mismatch(TypeName());
    std::string_view lit = d.ReadNumber();
    double x;
    if (!detail::ParseFloat64(lit, x)) {
      d.BadNumber(lit, TypeName());
      return true;
    }
    v = x;
    return true;
  }
  static std::string TypeName() { return "float64"; }
};

template <>
struct Codec<float> {
  static void Encode(Encoder& e, float v, unsigned) { e.Float32(v); }
  static bool Empty(float v) { return v == 0; }
  static bool Decode(Decoder& d, float& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::Number) return d.Mismatch(TypeName());
    std::string_view lit = d.ReadNumber();
    float x;
    if (!detail::ParseFloat32(lit, x)) {
      d.BadNumber(lit, TypeName());
      return true;
    }
    v = x;
    return true;
  }
  static std::string TypeName() { return "float32"; }
};

template <>
struct Codec<std::string> {
  static void Encode(Encoder& e, const std::string& v, unsigned) { e.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Decode(Decoder& d, std::string& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::String) return d.Mismatch(TypeName());
    d.ReadString(v);
    return true;
  }
  static std::string TypeName() { return "string"; }
};

// Base64 bytes, as Go writes []byte.
template <>
struct Codec<std::vector<uint8_t>> {
  static void Encode(Encoder& e, const std::vector<uint8_t>& v, unsigned options) {
    if (v.empty() && !(options & NeverNull)) {
      e.Null();
    } else {
      e.Base64(v);
    }
  }
  static bool Empty(const std::vector<uint8_t>& v) { return v.empty(); }
  static bool Decode(Decoder& d, std::vector<uint8_t>& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) {
      d.ReadNull();
      v.clear();
      return true;
    }
    if (k == Decoder::Kind::Array) {
      // Go also reads a list of byte values.
      std::vector<uint8_t> out;
      d.BeginArray();
      while (d.NextElement()) Codec<uint8_t>::Decode(d, out.emplace_back());
      v = std::move(out);
      return true;
    }
    if (k != Decoder::Kind::String) return d.Mismatch(TypeName());
    std::string scratch;
    std::vector<uint8_t> out;
    if (detail::DecodeBase64(d.ReadStringView(scratch), out, d)) v = std::move(out);
    return true;
  }
  static std::string TypeName() { return "[]uint8"; }
};

template <>
struct Codec<RawJSON> {
  static void Encode(Encoder& e, const RawJSON& v, unsigned) {
    if (v.text.empty()) {
      e.Null();
    } else {
      e.Raw(v.text);
    }
  }
  static bool Empty(const RawJSON& v) { return v.text.empty(); }
  static bool Decode(Decoder& d, RawJSON& v) {
    if (d.Peek() == Decoder::Kind::Null) {
      d.ReadNull();
      v.text.clear();  // no value, written null again
      return true;
    }
    v.text.assign(d.RawValue());
    return true;
  }
  static std::string TypeName() { return "json.RawMessage"; }
};

template <>
struct Codec<Time> {
  static void Encode(Encoder& e, const Time& v, unsigned);
  static bool Empty(const Time&) { return false; }  // a struct in Go: never omitted
  static bool Decode(Decoder& d, Time& v);
  static std::string TypeName() { return "time.Time"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Encoder& e, const std::vector<T>& v, unsigned options) {
    if (v.empty() && !(options & NeverNull)) {
      e.Null();
      return;
    }
    e.BeginArray();
    for (const auto& x : v) Codec<T>::Encode(e, x, 0);
    e.EndArray();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Decode(Decoder& d, std::vector<T>& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) {
      d.ReadNull();
      v.clear();
      return true;
    }
    if (k != Decoder::Kind::Array) return d.Mismatch(TypeName());
    // Replaced whole: every element decodes from zero.
    std::vector<T> out;
    d.BeginArray();
    while (d.NextElement()) {
      out.emplace_back();
      Codec<T>::Decode(d, out.back());
    }
    v = std::move(out);
    return true;
  }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static void Encode(Encoder& e, const std::array<T, N>& v, unsigned) {
    e.BeginArray();
    for (const auto& x : v) Codec<T>::Encode(e, x, 0);
    e.EndArray();
  }
  static bool Empty(const std::array<T, N>&) { return N == 0; }
  static bool Decode(Decoder& d, std::array<T, N>& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) return d.ReadNull(), true;
    if (k != Decoder::Kind::Array) return d.Mismatch(TypeName());
    size_t i = 0;
    d.BeginArray();
    while (d.NextElement()) {
      if (i < N) {
        Codec<T>::Decode(d, v[i]);
      } else {
        d.SkipValue();
      }
      ++i;
    }
    for (; i < N; ++i) v[i] = T{};
    return true;
  }
  static std::string TypeName() { return "[" + std::to_string(N) + "]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Encoder& e, const std::map<std::string, T>& v, unsigned options) {
    if (v.empty() && !(options & NeverNull)) {
      e.Null();
      return;
    }
    // std::map<std::string> iterates in bytewise key order, as Go sorts.
    e.BeginObject();
    for (const auto& [key, x] : v) {
      e.Key(key);
      Codec<T>::Encode(e, x, 0);
    }
    e.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Decode(Decoder& d, std::map<std::string, T>& v) {
    auto k = d.Peek();
    if (k == Decoder::Kind::Null) {
      d.ReadNull();
      v.clear();
      return true;
    }
    if (k != Decoder::Kind::Object) return d.Mismatch(TypeName());
    d.BeginObject();
    std::string_view key;
    while (d.NextKey(key)) {
      std::string name(key);
      T x{};
      Codec<T>::Decode(d, x);
      v.insert_or_assign(std::move(name), std::move(x));
    }
    return true;
  }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Encoder& e, const std::optional<T>& v, unsigned options) {
    if (!v) {
      e.Null();
    } else {
      Codec<T>::Encode(e, *v, options);
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Decode(Decoder& d, std::optional<T>& v) {
    if (d.Peek() == Decoder::Kind::Null) {
      d.ReadNull();
      v.reset();
      return true;
    }
    if (v) return Codec<T>::Decode(d, *v);
    T x{};
    if (!Codec<T>::Decode(d, x)) return false;
    v = std::move(x);
    return true;
  }
  static std::string TypeName() { return Codec<T>::TypeName(); }
};

template <RecordType T>
struct Codec<T> {
  static void Encode(Encoder& e, const T& v, unsigned) { T::JSONRecord().Encode(e, &v); }
  static bool Empty(const T&) { return false; }  // Go never omits a struct
  static bool Decode(Decoder& d, T& v) { return T::JSONRecord().Decode(d, &v); }
  static std::string TypeName() { return T::JSONRecord().Name(); }
};

// ----- Entry points -----

// Compact text, as Go's json.Marshal (and HTTP replies) write it.
template <class T>
std::string Marshal(const T& v, unsigned options = 0) {
  Encoder e(false);
  Codec<T>::Encode(e, v, options);
  return e.Take();
}

// Two-space indented text without a final line end, byte for byte as Go's
// json.MarshalIndent(v, "", "  ") (record files).
template <class T>
std::string MarshalIndent(const T& v, unsigned options = 0) {
  Encoder e(true);
  Codec<T>::Encode(e, v, options);
  return e.Take();
}

// The same layout indented by one space per level, as Go's
// json.MarshalIndent(v, "", " ") (the style, calibration-tree, preset and
// archive manifest files).
template <class T>
std::string MarshalIndent1(const T& v, unsigned options = 0) {
  Encoder e(true, 1);
  Codec<T>::Encode(e, v, options);
  return e.Take();
}

// Decodes the first JSON value of body into v and ignores what follows it,
// as Go's json.Decoder does for request bodies. A body with no value throws
// "EOF" (Is ErrEOF); one cut inside its value "unexpected EOF".
template <class T>
void Unmarshal(std::string_view body, T& v) {
  Decoder d(detail::FirstValue(body));
  Codec<T>::Decode(d, v);
  detail::Finish(d);
}

// Decodes text that must be exactly one JSON value (files), as Go's
// json.Unmarshal: "unexpected end of JSON input" for empty or cut text,
// "invalid character 'x' after top-level value" for trailing text.
template <class T>
void UnmarshalAll(std::string_view text, T& v) {
  Decoder d(detail::WholeValue(text));
  Codec<T>::Decode(d, v);
  detail::Finish(d);
}

// Applies a partial record to a stored one (the rules above). The same as
// UnmarshalAll; named for the callers that patch.
template <class T>
void Merge(std::string_view patch, T& v) {
  UnmarshalAll(patch, v);
}

}  // namespace json
}  // namespace pelorin::base
