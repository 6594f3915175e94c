// Any bytes as the body of an upload into an existing roll, through the
// whole route table: no crash; the answer is 200 or 400; a 200 lists
// exactly the frames the roll gained; and whatever happened, the roll's
// "raw" folder holds only originals that frame records name (no temporary
// file of a refused part stays behind). The boundary is "b". Each input
// gets an App and library of its own, ended before the next: an App kept
// in a static would outlive tables its workers still use at exit.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/testing/apitest.h"

namespace {

using namespace pelorin;

struct World {
  server::apitest::Fixture f;
  std::string roll;
  World() {
    library::Roll r;
    r.name = "Fuzz";
    roll = f.app->Lib->CreateRoll(r).id;
  }
};

std::set<std::string> rawFiles(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const size_t before = w.f.app->Lib->Frames(w.roll, false, 0, "", "").size();
  auto rec = w.f.call("POST", "/api/rolls/" + w.roll + "/upload", body,
                      {{"Content-Type", "multipart/form-data; boundary=b"}});
  const auto frames = w.f.app->Lib->Frames(w.roll, false, 0, "", "");
  if (rec.Code() == 200) {
    std::vector<library::Frame> added;
    try {
      base::json::Unmarshal(rec.BodyText(), added);
    } catch (const base::Error&) {
      std::abort();
    }
    if (added.size() != frames.size() - before) std::abort();
  } else if (rec.Code() != 400) {
    std::abort();
  }
  std::set<std::string> named;
  for (const auto& fr : frames) {
    for (const auto& file : fr.files) named.insert(file.name);
  }
  if (rawFiles(w.f.app->Lib->RollDir(w.roll) + "/raw") != named) std::abort();
  return 0;
}
