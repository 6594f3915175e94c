// Where the configuration's two secrets live: the SMB password of the
// "backup" target and the phone remote's pairing token. They never go into
// config.json; the operating system's credential store keeps them under the
// service "Pelorin AI" with the accounts "backup-password" and
// "remote-token".
//
// The program uses SystemCredentialStore() (the Secret Service through
// libsecret). Unit tests inject a MemoryCredentialStore. A store tells three
// answers apart: a value, "none stored" (nullopt), and "the store failed"
// (a thrown base::Error), so that a store that cannot answer is never read
// as an empty secret.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelorin::server {

// The identity under which the secrets are filed.
extern const char* const kCredentialService;     // "Pelorin AI"
extern const char* const kBackupPasswordAccount;  // "backup-password"
extern const char* const kRemoteTokenAccount;     // "remote-token"

// A credential store. Implementations are thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The value stored for account, or nullopt when none is stored. Throws
  // base::Error when the store cannot be asked.
  virtual std::optional<std::string> Get(const std::string& account) = 0;
  // Stores value for account; an empty value removes the entry. Throws
  // base::Error when the store cannot be written.
  virtual void Set(const std::string& account, const std::string& value) = 0;
};

// The Secret Service store (libsecret), one per process, alive until the
// process ends. Failures carry libsecret's message, e.g. when no session bus
// or no Secret Service answers; nothing is written elsewhere then.
std::shared_ptr<CredentialStore> SystemCredentialStore();

// An in-memory store for tests: it can be made to fail and counts writes.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> Get(const std::string& account) override;
  void Set(const std::string& account, const std::string& value) override;

  // While failing, Get and Set throw "secret store unavailable" and change
  // nothing.
  void SetFailing(bool failing);
  // Direct access for test set-up and checks (never fails, not counted).
  void Put(const std::string& account, const std::string& value);
  std::optional<std::string> Peek(const std::string& account) const;
  // Successful Set calls so far.
  int Writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  bool failing_ = false;
  int writes_ = 0;
};

}  // namespace pelorin::server
