// <regex> for tests.
//
// With -fsanitize=address and -O2, GCC 12 reports -Wmaybe-uninitialized
// inside <regex>'s own automaton code (the std::function member of a
// temporary _State in _NFA::_M_insert_*), which -Werror turns into a failed
// build. The report is about the library's code, not ours, so it is silenced
// for that one header and nothing else. Include this instead of <regex>, and
// before anything else that might include <regex>.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
