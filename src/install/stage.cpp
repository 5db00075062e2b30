#include "install/stage.h"

#include "sys/secrets.h"

namespace ferrowick::install {

base::SecretStore& StageEnv::Store() const {
  if (Secrets != nullptr) return *Secrets;
  if (!own_) own_ = sys::DefaultSecretStore(*Sys.Platform);
  return *own_;
}

tunnel::Machine StageEnv::Tunnel() const {
  tunnel::Machine m;
  m.Platform = Sys.Platform;
  m.Ctx = Sys.Ctx();
  m.SelfPath = SelfPath;
  return m;
}

}  // namespace ferrowick::install
