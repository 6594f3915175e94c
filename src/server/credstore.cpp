/*
 * Keeps secrets in a map for tests; one mutex guards the map, the failure switch and the write
 * counter together. Get and Set consult the switch under that lock, so a switch never lands midway
 * through a call.
 */
#include "server/credstore.h"

namespace pelorin::server {

const char* const kCredentialService = "Pelorin AI";
const char* const kBackupPasswordAccount = "backup-password";
const char* const kRemoteTokenAccount = "remote-token";

namespace {
// Built once on first use; each throw copies it.
const base::Error& unavailable() {
  static const base::Error err("secret store unavailable");
  return err;
}
}  // namespace

std::optional<std::string> MemoryCredentialStore::Get(const std::string& account) {
  std::lock_guard lock(mu_);
  if (failing_) throw unavailable();
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::Set(const std::string& account, const std::string& value) {
  std::lock_guard lock(mu_);
  if (failing_) throw unavailable();
  if (value.empty()) {
    values_.erase(account);
  } else {
    values_[account] = value;
  }
  // Removals count too: Set("a", "") on an empty map still adds one.
  ++writes_;
}

void MemoryCredentialStore::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

void MemoryCredentialStore::Put(const std::string& account, const std::string& value) {
  std::lock_guard lock(mu_);
  // Unlike Set, this stores an empty value, which Get then returns instead of nullopt.
  values_[account] = value;
}

std::optional<std::string> MemoryCredentialStore::Peek(const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentialStore::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace pelorin::server
