// The SMB share target, through libsmbclient.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace pelorin::backup {

class remote;

// Connects to address ("host:port", "[v6]:port"), logs in with NTLMv2 as
// user (signing required, SMB 2.02 or later, encryption when the server
// offers it, never as guest), and opens share; base is the folder inside
// it ("" for its top). Throws the connection error as Go words it ("dial
// tcp 127.0.0.1:1445: connect: connection refused"), "smb login: %w" or
// "smb mount <share>: %w". The password goes to the library's
// authentication callback only. Every operation ends within a time-out.
std::unique_ptr<remote> dialSMB(const std::string& address, const std::string& share,
                                const std::string& base, const std::string& user,
                                const std::string& password, const std::string& domain);

// The limit of one SMB operation (60 s); tests shorten it.
void setSMBTimeout(std::chrono::milliseconds limit);

}  // namespace pelorin::backup
