// A tiny program that makes exactly one atomic write, so that a test can
// watch its system calls under strace without the noise of a test runner.
//
//   base_write_atomic PATH TEXT [fixed|unique|stream]
//
// "stream" writes TEXT in two pieces through AtomicFile. Exit status 0 on
// success; 1 with the error on standard error otherwise.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

int main(int argc, char** argv) {
  using namespace pelorin::base;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH TEXT [fixed|unique|stream]\n", argv[0]);
    return 2;
  }
  std::string_view how = argc > 3 ? argv[3] : "fixed";
  try {
    if (how == "stream") {
      std::string_view text = argv[2];
      AtomicFile f(argv[1]);
      f.Write(text.substr(0, text.size() / 2));
      f.Write(text.substr(text.size() / 2));
      f.Commit();
    } else {
      WriteFileAtomic(argv[1], argv[2], 0644, 0755, how == "unique" ? TempName::Unique : TempName::Fixed);
    }
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
