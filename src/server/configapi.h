// The state and configuration endpoints: GET /api/state, GET /api/config
// and PUT /api/config (registered by configRoutes, api.h), and the backup
// target comparison that the configuration update and the backup test
// routes share.
#pragma once

#include <string_view>

#include "backup/records.h"
#include "server/config.h"

namespace pelorin::server {

// Whether two backup target records name the same target: the same "mode"
// exactly, and the same "server", "share", "user" and "domain" without
// regard to letter case. "dir", "targetPath" and the password do not count.
// A stored password may be reused for a record only when this holds, so
// that a password never follows a changed target.
bool sameBackupTarget(const backup::Config& a, const backup::Config& b);

// The record that the body of PUT /api/config makes of the stored one.
struct ConfigUpdate {
  Config next;                   // bound to the stored record's file
  bool restartRequired = false;  // "library" or "listen" differs from the stored text
};

// Decodes body (a whole or partial record, as the settings page sends it)
// over a copy of stored whose secrets are blanked as the page saw them, then
// completes it: the "backup" password is the body's non-empty one, else the
// stored one when the target is the same (sameBackupTarget), else empty;
// the "drive" password, "remote", "updates" and "epsonProfiles" are always
// the stored ones; the file binding is the stored one and the "drive" mode
// is "drive". restartRequired is set when "library" or "listen" changed
// (both are read at start only). Values that differ from the stored ones
// must be usable: "library" an absolute path, "listen" of the form host:port
// (CheckListenForm; whether it opens here is the handler's check), each
// "intervalMin" from 0 to 525600 minutes. Throws base::Error: the decoder's
// error, "the library folder can't be empty", "library: %q is not an
// absolute path", "listen: " and the form's error, or "<backup|drive>.
// intervalMin: %d is not a number of minutes from 0 (no scheduled runs) to
// 525600 (a year)". Call with the configuration mutex held.
ConfigUpdate completeConfig(const Config& stored, std::string_view body);

}  // namespace pelorin::server
