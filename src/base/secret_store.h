// Where a per-user secret is kept (the login Keychain on macOS, a private
// file on Linux). The interface only: the stores themselves live in sys.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace ferrowick::base {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Keeps `secret` under `account`, replacing an earlier one. The secret never
  // appears in an argument list or a log.
  virtual Outcome Store(const std::string& account, const std::string& secret) = 0;
  // The secret, or nullopt when there is none (or it cannot be read).
  virtual std::optional<std::string> Load(const std::string& account) = 0;
  // Removes it; one that is not there is already forgotten.
  virtual Outcome Forget(const std::string& account) = 0;
  // Where the secrets are, as messages name it ("the login Keychain").
  virtual std::string Where() const = 0;
};

}  // namespace ferrowick::base
