// Text formatting with Go's fmt rules, and Go's text helpers.
//
// Sprintf and Errorf take a Go format ("%s is damaged (%v)") and any number
// of arguments. The verbs, flags and error texts are Go's:
//   %v  plain form     %d  decimal       %s  text         %q  quoted text
//   %x %X hex (numbers, texts, bytes)    %o %O %b  octal, binary
//   %c  character      %U  "U+0041"      %t  true/false   %T  Go type name
//   %e %E %f %F %g %G  floats            %w  wrapped error (Errorf)
// Flags "+-# 0", widths and precisions ("%03d", "%#04x", "% x", "%.1f",
// "%+.2f", "%.4g", "%-4s", "%*d", "%[2]d") work as in Go. A verb that does not
// fit its argument prints "%!d(string=hi)", a missing argument
// "%!d(MISSING)", leftover arguments "%!(EXTRA int=3)".
//
// Arguments may be: bool; integers; floats; std::string, std::string_view,
// const char* and string literals; base::Error and its subclasses (%v, %s and
// %w print the text); std::chrono durations (%v prints Go's "1.5s"); nullptr
// ("<nil>"); enums (as integers); any type with a `std::string String() const`
// member (used for %v %s %q %x %X, as Go's Stringer); and std::vector,
// std::array and std::span of these ("[1 2 3]"; of uint8_t, %s %q %x act on
// the bytes). %T names the Go type of the C++ argument: int is "int",
// int64_t "int64", uint32_t "uint32", uint8_t and char "uint8", double
// "float64", float "float32", texts "string", durations "time.Duration".
//
// Arguments are only read during the call; nothing is kept.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace pelorin::base {

// GoQuote is Go's strconv.Quote: a double-quoted text with \a \b \f \n \r \t
// \v \\ \" escapes, \xNN for other control bytes and for bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN (lower-case hex) for runes that are not
// printable, and every printable rune as itself.
std::string GoQuote(std::string_view s);

// Atoi is Go's strconv.Atoi in base 10: an optional sign, then decimal
// digits only, within int64; anything else (blanks, "4.0", overflow) is none.
std::optional<int64_t> Atoi(std::string_view s);

// TrimSpace drops leading and trailing white space as Go's unicode.IsSpace
// defines it (ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The result views s.
std::string_view TrimSpace(std::string_view s);

// Fields splits s around runs of white space (as TrimSpace) and drops the
// empty pieces. The pieces view s.
std::vector<std::string_view> Fields(std::string_view s);

// Go's time.Duration.String(): "1h0m0s", "2m0s", "1.5s", "150ms", "1.5µs",
// "10ns", "0s".
std::string DurationString(std::chrono::nanoseconds d);

// One decoded UTF-8 sequence, by Go's rules: an invalid or truncated
// sequence, an overlong form, a surrogate or a value past U+10FFFF decodes as
// U+FFFD with width 1. An empty input gives U+FFFD with width 0.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s);

// AppendRune appends r in UTF-8; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& dst, char32_t r);

// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and the
// ASCII space) and unicode.IsSpace.
bool IsPrint(char32_t r);
bool IsSpace(char32_t r);

namespace fmtdetail {

// One argument of a formatting call, type-erased. Strings and containers are
// borrowed for the duration of the call only.
struct Arg {
  enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float64, Float32, String, Bytes, Error, Duration, Stringer, List };
  Kind kind = Kind::Nil;
  // The Go type name ("int64", "[]uint8"), or empty when cxxType names it.
  std::string_view goType;
  // For enums and Stringers: the C++ type, demangled when its name is needed.
  const std::type_info* cxxType = nullptr;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const Error* err;
    const void* obj;
  };
  // Strings and bytes; for List the element count.
  std::string_view s;
  size_t n = 0;
  // Stringer: renders obj. List: element k of obj.
  std::string (*str)(const void*) = nullptr;
  Arg (*at)(const void*, size_t) = nullptr;

  Arg() : i(0) {}
};

// The readable C++ name of a type ("pelorin::raw::Kind").
std::string DemangledName(const std::type_info& t);

template <class T>
inline constexpr bool kIsStdArray = false;
template <class T, size_t N>
inline constexpr bool kIsStdArray<std::array<T, N>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class Al>
inline constexpr bool kIsVector<std::vector<T, Al>> = true;
template <class T>
inline constexpr bool kIsSpan = false;
template <class T, size_t N>
inline constexpr bool kIsSpan<std::span<T, N>> = true;
template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <Integer T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, char8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

template <class T>
Arg MakeArg(const T& v);

// The Go type name of a list element type, for "[]T" and "[N]T".
template <class T>
std::string_view ElemTypeName();

// "[]T" for Len 0 (vectors and spans), "[Len]T" for std::array.
template <class T, size_t Len>
std::string_view ListTypeName() {
  static const std::string name =
      (Len == 0 ? std::string("[]") : "[" + std::to_string(Len) + "]") + std::string(ElemTypeName<T>());
  return name;
}

template <class T>
std::string_view ElemTypeName() {
  if constexpr (Integer<T>) {
    return IntTypeName<T>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (StringLike<T>) {
    return "string";
  } else if constexpr (kIsDuration<T>) {
    return "time.Duration";
  } else if constexpr (std::is_base_of_v<Error, T>) {
    return "error";
  } else if constexpr (kIsVector<T>) {
    return ListTypeName<typename T::value_type, 0>();
  } else if constexpr (kIsStdArray<T>) {
    return ListTypeName<typename T::value_type, std::tuple_size_v<T>>();
  } else {
    // Enums and Stringers: the C++ name.
    static const std::string name = DemangledName(typeid(T));
    return name;
  }
}

// A list (vector, array, span) of supported elements.
template <class C>
Arg MakeList(const C& c, std::string_view goType) {
  using E = std::remove_cv_t<typename C::value_type>;
  Arg a;
  if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, char> || std::is_same_v<E, std::byte>) {
    a.kind = Arg::Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(c.data()), c.size());
  } else {
    a.kind = Arg::Kind::List;
    a.obj = &c;
    a.n = c.size();
    a.at = [](const void* o, size_t k) -> Arg {
      const C& cc = *static_cast<const C*>(o);
      if constexpr (std::is_same_v<E, bool>) {
        return MakeArg<bool>(static_cast<bool>(cc[k]));
      } else {
        return MakeArg<E>(cc[k]);
      }
    };
  }
  a.goType = goType;
  return a;
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Arg::Kind::Nil;
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
    a.goType = "bool";
  } else if constexpr (Integer<T>) {
    a.goType = IntTypeName<T>();
    if constexpr (std::is_same_v<T, char>) {
      a.kind = Arg::Kind::Uint;
      a.u = static_cast<unsigned char>(v);
    } else if constexpr (std::is_signed_v<T>) {
      a.kind = Arg::Kind::Int;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = Arg::Kind::Uint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    a = MakeArg<U>(static_cast<U>(v));
    a.goType = {};
    a.cxxType = &typeid(T);
  } else if constexpr (std::is_same_v<T, float>) {
    a.kind = Arg::Kind::Float32;
    a.f = static_cast<double>(v);
    a.goType = "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::Float64;
    a.f = static_cast<double>(v);
    a.goType = "float64";
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // A string literal or char buffer: up to its first NUL.
    a.kind = Arg::Kind::String;
    size_t len = 0;
    while (len < std::extent_v<T> && v[len] != '\0') ++len;
    a.s = std::string_view(v, len);
    a.goType = "string";
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return a;  // Nil
    }
    a.kind = Arg::Kind::String;
    a.s = std::string_view(v);
    a.goType = "string";
  } else if constexpr (std::is_base_of_v<Error, T>) {
    a.kind = Arg::Kind::Error;
    a.err = &v;
  } else if constexpr (kIsDuration<T>) {
    a.kind = Arg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.goType = "time.Duration";
  } else if constexpr (HasString<T>) {
    a.kind = Arg::Kind::Stringer;
    a.obj = &v;
    a.str = [](const void* o) -> std::string { return static_cast<const T*>(o)->String(); };
    a.cxxType = &typeid(T);
  } else if constexpr (kIsVector<T> || kIsSpan<T>) {
    a = MakeList(v, ListTypeName<std::remove_cv_t<typename T::value_type>, 0>());
  } else if constexpr (kIsStdArray<T>) {
    a = MakeList(v, ListTypeName<typename T::value_type, std::tuple_size_v<T>>());
  } else {
    static_assert(sizeof(T) == 0, "Sprintf: unsupported argument type");
  }
  return a;
}

std::string Format(std::string_view format, std::span<const Arg> args);
Error FormatError(std::string_view format, std::span<const Arg> args);

}  // namespace fmtdetail

// Sprintf formats with Go's fmt rules (see the top of this file). %w prints
// the error's text.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<fmtdetail::Arg, sizeof...(A)> packed{fmtdetail::MakeArg<A>(args)...};
  return fmtdetail::Format(format, packed);
}

// Errorf is Go's fmt.Errorf: an Error whose text is Sprintf's. When a %w verb
// takes an Error, the result wraps it, so Is and As see through; with more
// than one %w the first one is the cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<fmtdetail::Arg, sizeof...(A)> packed{fmtdetail::MakeArg<A>(args)...};
  return fmtdetail::FormatError(format, packed);
}

}  // namespace pelorin::base
