// The per-user secret stores behind base::SecretStore.
#pragma once

#include <memory>
#include <string>

#include "base/secret_store.h"
#include "platform/platform.h"

namespace ferrowick::sys {

inline constexpr char kSecretService[] = "quenby.ferrowick.aws";

// The login Keychain through /usr/bin/security. The store command reaches the
// tool on its standard input (security -i), so the secret is in no argument list.
class KeychainStore : public base::SecretStore {
 public:
  explicit KeychainStore(const platform::Platform& p) : platform_(p) {}
  base::Outcome Store(const std::string& account, const std::string& secret) override;
  std::optional<std::string> Load(const std::string& account) override;
  base::Outcome Forget(const std::string& account) override;
  std::string Where() const override { return "the login Keychain"; }

 private:
  const platform::Platform& platform_;
};

// One file per account, mode 0600, in a 0700 directory of the user's own.
class FileSecretStore : public base::SecretStore {
 public:
  explicit FileSecretStore(std::string dir) : dir_(std::move(dir)) {}
  base::Outcome Store(const std::string& account, const std::string& secret) override;
  std::optional<std::string> Load(const std::string& account) override;
  base::Outcome Forget(const std::string& account) override;
  std::string Where() const override { return "a file only you can read in " + dir_; }

 private:
  std::string path(const std::string& account) const;
  std::string dir_;
};

// The platform's store for this user: the Keychain on macOS, on Linux a
// "secrets" directory beside the profile store.
std::unique_ptr<base::SecretStore> DefaultSecretStore(const platform::Platform& p = platform::Current());

}  // namespace ferrowick::sys
