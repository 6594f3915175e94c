// needRaw until roll archives and packing are built: an ordinary frame's
// originals are there; an offline frame or a packed roll cannot be served.

#include "backup/storage.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "library/library.h"

namespace pelorin::backup {
namespace {

using testutil::errorText;

TEST(Storage, NeedRaw) {
  testutil::TempDir dir;
  auto lib = library::Library::Open(dir.path());
  library::Roll r;
  r.name = "Lisbon";
  const library::Roll roll = lib->CreateRoll(r);
  const library::Frame f = lib->AddFrame(roll.id, "import", {library::NamedData{"a.dng", "abc", "", 0, false}});

  EXPECT_EQ(errorText([&] { needRaw(*lib, f); }), "");

  library::Frame offline = f;
  offline.offline = true;
  EXPECT_EQ(errorText([&] { needRaw(*lib, offline); }), "roll archives aren't built yet");

  lib->UpdateRoll(roll.id, [](library::Roll& x) { x.packed = library::PackInfo{1, 3, 2, {}}; });
  EXPECT_EQ(errorText([&] { needRaw(*lib, f); }),
            "compressed roll " + roll.id + ": expanding isn't built yet");
}

}  // namespace
}  // namespace pelorin::backup
