// Outside bytes as the body of a configuration update, decoded over a
// stored record with secrets and wizard set-ups. Nothing may crash; a
// refused body throws base::Error only; an accepted one keeps every key the
// update may not change, has a library, changes the library and the listen
// address only to values the next start can use (and then asks for a
// restart), and writes out and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/config.h"
#include "server/configapi.h"
#include "server/listen.h"

using namespace pelorin;

namespace {

server::Config storedRecord() {
  server::Config c = server::Config::Defaults();
  c.Library = "/srv/pelorin";
  c.Backup.Server = "nas.local";
  c.Backup.Share = "photos";
  c.Backup.Password = "stored-pw";
  c.Drive.Password = "drive-pw";
  c.Remote.Token = "token";
  c.Remote.Port = 8643;
  c.Updates.Check = false;
  c.EpsonProfiles["V850|35mm"].EffDPI = 2300;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const server::Config stored = storedRecord();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  server::ConfigUpdate u;
  try {
    u = server::completeConfig(stored, body);
  } catch (const base::Error&) {
    return 0;
  }
  const server::Config& n = u.next;
  if (n.Library.empty() || u.restartRequired != (n.Library != stored.Library || n.Listen != stored.Listen)) {
    std::abort();
  }
  // A changed library or listen address is one the next start can use.
  if (n.Library != stored.Library && n.Library[0] != '/') std::abort();
  if (n.Listen != stored.Listen) {
    try {
      server::CheckListenForm(n.Listen);
    } catch (const base::Error&) {
      std::abort();
    }
  }
  if (!(n.Remote == stored.Remote) || !(n.Updates == stored.Updates) || n.EpsonProfiles != stored.EpsonProfiles) {
    std::abort();
  }
  if (n.Drive.Password != stored.Drive.Password || n.Drive.Mode != "drive") std::abort();
  // The stored password never reaches another target.
  if (n.Backup.Password == stored.Backup.Password && !server::sameBackupTarget(n.Backup, stored.Backup) &&
      body.find("stored-pw") == std::string_view::npos) {
    std::abort();
  }
  const std::string out = n.Text();
  server::Config back;
  server::DecodeConfigText(out, back);
  if (back.Text() != out) std::abort();
  return 0;
}
