#include "setup/stage.h"

#include "sys/secrets.h"

namespace ferrowick::setup {

base::SecretStore& StageEnv::Store() const {
  if (Secrets != nullptr) return *Secrets;
  if (!own_) own_ = sys::DefaultSecretStore(*Host.Platform);
  return *own_;
}

}  // namespace ferrowick::setup
