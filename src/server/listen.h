// The rule of the "listen" setting: the address the local listener opens at
// start. The settings page may change it (it takes effect at the next
// start), so a value the next start could not open is refused before it is
// saved, and a start that cannot open its address asks these checks whether
// the setting itself is at fault.
//
// A listen address is "host:port" ("[v6]:port" for an IPv6 literal): the
// port a decimal number from 1 to 65535, the host empty (every interface),
// a literal address or a name, which must name an address of this computer.
#pragma once

#include <string_view>

namespace pelorin::server {

// Throws base::Error when addr is not of the form above (the host is not
// looked up): "\"<addr>\" is not host:port, such as 127.0.0.1:8642" or
// "\"<addr>\" has no port from 1 to 65535".
void CheckListenForm(std::string_view addr);

// CheckListenForm, then whether a listener could open addr on this computer
// now: the host must resolve and a socket must bind to it on that port.
// The port being taken (by another program, or by this one's own listener)
// is no fault of the address. Throws base::Error: the form's errors,
// "<host>: <resolver's message>", "<host> is not an address of this
// computer", "port <n> needs administrator rights; choose one above 1023",
// or "<addr>: <system's message>". Makes no connection; blocks for as long
// as the name lookup takes.
void CheckListenUsable(std::string_view addr);

}  // namespace pelorin::server
