// The system's credential store (the Secret Service, through libsecret). Where no Secret Service runs
// the store reports itself unavailable; nothing ever falls back to keeping a secret in the clear.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "support/error.h"

namespace ferry::platform {

// Entries are identified by three attributes: the setting they belong to ("proxy", "saved_proxies"),
// the password-less address they unlock and, for saved profiles, the profile's id ("" otherwise).
struct SecretKey {
  std::string setting, address, profile;
  bool operator<(const SecretKey& o) const {
    return std::tie(setting, address, profile) < std::tie(o.setting, o.address, o.profile);
  }
  bool operator==(const SecretKey& o) const = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores (or replaces) the secret of one key.
  virtual Err store(const SecretKey& key, const std::string& secret) = 0;
  // found = false (and no error) when the key has no secret.
  virtual Err lookup(const SecretKey& key, std::string& secret, bool& found) = 0;
  // Removes the secret of one key; a key without one is no error.
  virtual Err remove(const SecretKey& key) = 0;
};

// The failure of a store that cannot be reached (no session bus, no Secret Service, time-out).
class CredentialStoreUnavailable final : public ErrorValue {
 public:
  explicit CredentialStoreUnavailable(std::string why) : why_(std::move(why)) {}
  std::string text() const override { return "credential store unavailable: " + why_; }

 private:
  std::string why_;
};

// The process's store: the Secret Service unless a test has put another in place.
std::shared_ptr<CredentialStore> credentialStore();
void setCredentialStore(std::shared_ptr<CredentialStore> store);

// A store over the Secret Service. Each call gives up after `timeout` (a locked keyring that would
// prompt, a service that does not answer) and then reports the store unavailable.
std::shared_ptr<CredentialStore> makeSecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ferry::platform
