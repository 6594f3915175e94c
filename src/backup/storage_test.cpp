// needRaw until offline rolls are built: an ordinary frame's originals are
// there, a packed roll is expanded, an offline frame cannot be served.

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

  // A packed roll is expanded first.
  lib->Compress(roll.id);
  EXPECT_TRUE(lib->Packed(roll.id));
  EXPECT_EQ(errorText([&] { needRaw(*lib, f); }), "");
  EXPECT_FALSE(lib->Packed(roll.id));
  EXPECT_EQ(testutil::readFile(lib->RawPath(f, f.files[0].name)), "abc");
}

}  // namespace
}  // namespace pelorin::backup
