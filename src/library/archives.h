// Helpers of the library's archive list, archive import and trash
// (Library::Archives … Library::dirSize are defined in archives.cpp).
//
// "archives.json" in the library root holds a JSON list of ArchiveRecord. It
// is read and written whole under the library lock. A missing file is an
// empty list; a file that cannot be read or decoded also reads as empty, and
// it is kept aside as "archives.json.damaged" before a new list is written
// over it, so its records can still be recovered by hand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "library/records.h"

namespace pelorin::library {

// The name of a damaged list kept aside, beside "archives.json".
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// Two archive paths are the same when their cleaned forms (base::CleanPath)
// are equal, byte for byte (Linux file names are case-sensitive, so "A.tar" and "a.tar"
// are two archives).
bool samePath(std::string_view a, std::string_view b);

// Decodes the text of "archives.json" (null reads as no records). Throws
// base::Error for text that is not a list of archive records. Outside
// bytes: the fuzz target feeds it anything.
std::vector<ArchiveRecord> decodeArchiveList(std::string_view text);

// The text of "archives.json" for records: two-space indented, no final
// line end, null for no records.
std::string encodeArchiveList(const std::vector<ArchiveRecord>& records);

}  // namespace pelorin::library
