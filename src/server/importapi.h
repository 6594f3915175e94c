// Which files can become frames: the importable extensions of the import
// and upload handlers (importapi.cpp). The camera raw ones are isRawExt of
// the decoded-image cache (server/cache.h, included here), which also picks
// a frame's source files by them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/cache.h"

namespace pelorin::server {

// isImportable reports whether the name's extension, lower-cased, is a
// camera raw extension (isRawExt: .cr3 .cr2 .arw .nef .raf .orf .rw2 .dng)
// or one of the other picture extensions (.tif .tiff .hif .heic
// .heif .jpg .jpeg .png). A name without an extension never is.
bool isImportable(std::string_view name);

// Every importable extension, lower case with its dot: the camera raw ones
// first, then the other pictures. The page shows this list (GET /api/state
// "importable"), so what it offers and what isImportable accepts are one
// list.
std::vector<std::string> importableExtensions();

}  // namespace pelorin::server
