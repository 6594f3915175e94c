// The command-line frame the network tools share (pelorin-nnprep,
// pelorin-nneval): a usage fault prints its text and the tool's usage and
// exits 2; any other fault (an unreadable file, a loader's error) prints
// its message and exits 1.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace pelorin::nnprep {

// Thrown for bad arguments; an empty text prints the usage alone.
struct usageError {
  std::string text;
};

// Runs run() and turns its faults into the exit codes above. name and
// usage are static texts.
template <class Run>
int runTool(const char* name, const char* usage, Run&& run) {
  try {
    return run();
  } catch (const usageError& e) {
    if (!e.text.empty()) std::fprintf(stderr, "%s: %s\n", name, e.text.c_str());
    std::fputs(usage, stderr);
    return 2;
  } catch (const base::Error& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace pelorin::nnprep
