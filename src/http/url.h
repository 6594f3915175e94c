// URL pieces that the server and the router share: percent-escapes of
// paths and queries, path cleaning, host:port splitting.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/hostport.h"

namespace pelorin::http {

// Decodes %XX escapes of a path ("+" stays "+"). nullopt when a "%" is not
// followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

// Decodes a query key or value: %XX escapes, and "+" is a space. nullopt on
// a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Escapes a path for a Location header: bytes outside the unreserved set
// and "/" "-" "." "_" "~" "!" "$" "&" "'" "(" ")" "*" "+" "," ";" "=" ":" "@"
// become %XX.
std::string PathEscape(std::string_view s);

// The canonical form of a path: "." and ".." elements resolved, repeated
// slashes folded, a leading "/" added, a trailing "/" kept. "" becomes "/".
// Works on escaped paths too: "%2F" is not a separator.
std::string CleanPath(std::string_view p);

// Query pairs, first value of each key kept. Pairs are separated by "&";
// "+" is a space; a pair with a bad escape or a ";" in its key is dropped.
std::map<std::string, std::string> ParseQuery(std::string_view rawQuery);

using base::SplitHostPort;

}  // namespace pelorin::http
