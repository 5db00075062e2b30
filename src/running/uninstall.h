// Uninstalling one VPN profile from this machine: its tunnel, its place in
// the deployment (peer list, load balancer targets), its profile directory
// and its line in the sudoers rule; with the last profile the app, its login
// item, the app configuration and the application's AWS key too; on request
// the tunnel key and configuration, and the whole stack with its DNS record,
// its parameters and the tunnel routes its gateway added.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/root_stage.h"
#include "install/stage.h"
#include "profile/settings.h"
#include "sys/process.h"

namespace ferrowick::awsops {
struct Client;
}

namespace ferrowick::running {

struct UninstallOptions {
  std::string ProfileName;  // empty: "default"
  bool DeleteStack = false;
  bool DeleteKeys = false;
  std::string StackName;  // empty: the profile's recorded stack
  std::string AWSProfile;
  std::string Region;
  bool NonInteractive = false;
};

// The ordinary user a run as root acts for, as the password database knows them.
struct StoreOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  std::string Home;
};

// The user a run as root was started for: sudo's SUDO_UID, else pkexec's
// PKEXEC_UID (Linux's administrator prompt), else FERROWICK_INVOKING_UID,
// which the app puts on the command line it hands macOS's administrator
// prompt (that prompt names no user), looked up in the password database.
// sudo's rule for this program never passes the variable on (sudo resets
// the environment), so only an administrator's run can set it.
// Nothing when `isRoot` is false, when neither names a user other than root,
// or when the database does not know the uid.
std::optional<StoreOwner> InvokingUser(bool isRoot);

// Points this process at the owner's profile store and login items: HOME
// becomes the home the password database records for them (root's own home
// holds no store). A credential_process in the owner's AWS files runs as
// the owner from then on.
void UseStoreOf(const StoreOwner& owner);

// The AWS operations uninstall uses, on one client.
struct UninstallCloud {
  // Whether the list held the address.
  std::function<base::Result<bool>(const std::string& parameter, const std::string& address)> RemovePeer;
  std::function<base::Result<std::map<std::string, std::string>>(const std::string& stack)> StackOutputs;
  std::function<base::Outcome(const std::string& targetGroup, const std::string& id, int port)> DeregisterTarget;
  std::function<base::Outcome(const std::string& zone, const std::string& host, const std::string& targetDns,
                              const std::string& targetZone)>
      DeleteAlias;
  std::function<base::Outcome(const std::string& stack)> DeleteStack;
  std::function<base::Outcome(const std::string& path)> DeleteParametersByPath;
  // The route tables and tunnel subnet the stack was given (before it goes).
  std::function<base::Result<std::optional<std::string>>(const std::string& stack, const std::string& key)> StackParameter;
  std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& tables, const std::string& cidr)>
      DeleteTunnelRoutes;
  std::function<base::Outcome(const std::string& accessKeyID)> DeleteAppAccessKey;
};
UninstallCloud CloudOf(const awsops::Client& c, const base::Context& ctx);

// What uninstall acts through; the defaults are the running system's.
struct UninstallEnv {
  install::StageEnv Stage;  // the machine's services (Stage.Sys) and the secret store
  install::RootTarget Root;  // where the supervisor job lives (the same services)
  std::function<base::Result<UninstallCloud>(const std::string& awsProfile, const std::string& region)> Connect;
  std::function<base::Outcome(const std::string& text)> ValidateSudoers;
  std::function<base::Outcome(const std::string& content, const std::string& dest, const std::string& mode)> WriteAsRoot;
  std::function<void(install::RootMode)> RemoveSupervisor;
  std::function<base::Outcome(install::RootMode, const std::string& storeDir, const std::string& user)> InstallSupervisor;
  std::function<std::string()> CurrentUser;
  std::function<bool()> IsRoot;
  // Set when root runs for a user (InvokingUser). The profile store, the
  // login item and the stored credentials are then removed with that user's
  // rights: the user can place links there, and root must not follow one
  // into a place it would delete from.
  std::optional<StoreOwner> Owner;

  explicit UninstallEnv(const base::Context& ctx);
  // The defaults refer to this object's own members.
  UninstallEnv(const UninstallEnv&) = delete;
  UninstallEnv& operator=(const UninstallEnv&) = delete;
};

// The terminal's questions: the key files, the stack, and for the stack its
// name, AWS profile and region and a last confirmation whose "no" keeps it.
// A flag already given is not asked about.
void AskUninstallQuestions(UninstallOptions& o, ui::Console& console);

// Every installed profile's settings but `name`'s.
std::vector<profile::Settings> remainingProfiles(const std::string& name);

// The profile's key path: the settings' own, or (no interface recorded) the
// key of the installed interface.
std::string settingsKeyPath(const profile::Settings& s, const std::string& installedInterface);

// Removes the profile from the deployment's peer list and target groups;
// only warns. Nothing when there is no address or stack, or the stack goes.
// False when there was nothing to withdraw.
bool withdrawFromDeployment(const std::string& address, const std::string& servicePort, const std::string& stack,
                            const UninstallOptions& o, const UninstallEnv& env);

// Rewrites the sudoers rule for the remaining profiles, or removes it.
// False when the rule to remove was already gone.
bool rewriteSudoers(const std::vector<profile::Settings>& remaining, const UninstallEnv& env);

// The removal, step by step; single failures are reported and the run goes
// on. Only the stack deletion stops it: it fails with "Could not delete the
// stack: …" (no stack named or recorded, or the deletion failed) or "Could
// not load AWS credentials: …". What was removed before stays removed; the
// profile, which records the stack, and every step after it are left for a
// second run. The stack's DNS record is removed before the deletion is asked
// for, and stays removed when the deletion fails. The result is false when
// nothing of the profile (nor of the stack named) was left to remove.
base::Result<bool> Uninstall(const base::Context& ctx, const UninstallOptions& o, const UninstallEnv& env);

}  // namespace ferrowick::running
