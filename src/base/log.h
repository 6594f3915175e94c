// The process-wide logger, in the manner of Go's standard log package.
//
// Every message becomes one line (a line end is added when the text has
// none) behind the local time "2006/01/02 15:04:05 ", and each message goes
// out in a single write(2) under one mutex, so messages from many threads
// never interleave, and a message is whole in the file even if the process
// dies right after. Output goes to standard error until SetLogFile or
// SetLogOutput says otherwise. Write failures are ignored, as Go's log does.
//
// All functions are thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"

namespace pelorin::base {

// Sends the log to the file at path from now on: the folders are made with
// mode 0700, the file is opened for appending and, when it is created, given
// mode 0600 (whatever the umask). Throws PathError when the file cannot be
// opened; the log then stays where it was. The logger owns the descriptor and
// closes it when the output changes again.
void SetLogFile(const std::string& path);

// Sends the log to an open descriptor the caller owns and keeps open while
// it is the output (2, standard error, is the default).
void SetLogOutput(int fd);

// Writes text as one log message.
void LogLine(std::string_view text);

// Formats with Go's verbs (base::Sprintf) and logs the result.
template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, args...));
}

// The calling thread's stack, one frame a line (glibc backtrace, symbols from
// backtrace_symbols, C++ names demangled), innermost first, without Stack's
// own frame.
std::string Stack();

// Logs "internal error: %v\n%s" with value (an Error, any std::exception as
// its what(), or anything Sprintf prints) and the stack of the caller. For the
// catch blocks at the boundaries of workers and requests.
template <class T>
void internalError(const T& value) {
  if constexpr (std::is_base_of_v<std::exception, T> && !std::is_base_of_v<Error, T>) {
    Logf("internal error: %v\n%s", std::string_view(value.what()), Stack());
  } else {
    Logf("internal error: %v\n%s", value, Stack());
  }
}

}  // namespace pelorin::base
