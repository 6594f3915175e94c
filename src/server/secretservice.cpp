// The credential store of the program: the freedesktop Secret Service
// (GNOME Keyring, KWallet and others) through libsecret's synchronous
// password calls. Items carry the attributes "service" and "account", so
// `secret-tool lookup service "Pelorin AI" account backup-password` finds
// them; the schema name is not matched on lookup.
#include <libsecret/secret.h>

#include <string>

#include "server/credstore.h"

namespace pelorin::server {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "ai.pelorin.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Throws the GError's message (and frees it) when there is one.
void check(GError* err) {
  if (err == nullptr) return;
  std::string msg = err->message != nullptr ? err->message : "unknown error";
  g_error_free(err);
  throw base::Error(msg);
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> Get(const std::string& account) override {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", kCredentialService,
                                            "account", account.c_str(), nullptr);
    check(err);
    if (pw == nullptr) return std::nullopt;  // none stored
    std::string value(pw);
    secret_password_free(pw);
    return value;
  }

  void Set(const std::string& account, const std::string& value) override {
    GError* err = nullptr;
    if (value.empty()) {
      secret_password_clear_sync(schema(), nullptr, &err, "service", kCredentialService,
                                 "account", account.c_str(), nullptr);
      check(err);
      return;
    }
    const std::string label = std::string(kCredentialService) + " " + account;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &err, "service", kCredentialService, "account",
                               account.c_str(), nullptr);
    check(err);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> SystemCredentialStore() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace pelorin::server
