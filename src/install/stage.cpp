#include "install/stage.h"

#include "sys/secrets.h"

namespace ferrowick::install {

base::SecretStore& StageEnv::Store() const {
  if (Secrets != nullptr) return *Secrets;
  if (!own_) own_ = sys::DefaultSecretStore(*Machine.Platform);
  return *own_;
}

}  // namespace ferrowick::install
