// supervise: the reconcile loop the service manager starts as root.
#include "base/flags.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "profile/settings.h"
#include "running/supervise.h"

namespace ferrowick::cmd {

int RunSupervise(Args args) {
  base::FlagSet fs("supervise");
  std::string* profiles = fs.String("profiles", "", "profile store to reconcile; every supervised profile in it");
  std::string* state = fs.String("state", "", "single profile: file holding the desired tunnel state");
  std::string* iface = fs.String("interface", profile::DefaultSettings().InterfaceName, "single profile: WireGuard interface");
  std::string* config = fs.String("config", "", "single profile: tunnel configuration");
  std::string* wakeUser = fs.String("wake-user", "", "user whose AWS profile is used to wake a switched-off gateway");
  bool* once = fs.Bool("once", false, "reconcile once and exit");
  if (auto stop = ParseFlags(fs, args)) return *stop;

  running::SuperviseOptions o;
  o.Profiles = *profiles;
  if (o.Profiles.empty() && state->empty()) o.Profiles = profile::ProfilesDir();
  o.StatePath = *state;
  o.Interface = *iface;
  o.ConfigPath = *config;
  o.Once = *once;
  o.WakeUser = *wakeUser;
  running::Supervise(o);
  return 0;
}

}  // namespace ferrowick::cmd
