// Uninstall is best effort: every local step and every AWS step outside the
// stack deletion reports and goes on, so a half-removed machine can be
// cleaned by running it again. The one program it runs as root is the
// installed helper at its fixed path, never one a user-writable file names.
#include "running/uninstall.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aws/credentials.h"
#include "awsops/appidentity.h"
#include "awsops/client.h"
#include "awsops/discover.h"
#include "awsops/peers.h"
#include "awsops/routes.h"
#include "awsops/stack.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "tunnel/lifecycle.h"
#include "ui/console.h"

namespace ferrowick::running {
namespace {

namespace fs = std::filesystem;


const platform::Platform& plat(const UninstallEnv& env) { return *env.Stage.Sys.Platform; }

int sudo(const UninstallEnv& env, std::vector<std::string> args) {
  // In event mode standard output carries events only: what the command
  // prints would be a line that is none.
  if (env.Stage.Sys.Console->EventMode()) return env.Stage.Sys.Run(plat(env).Tool("/usr/bin/sudo"), args).code;
  return env.Stage.Sys.RunInteractive(plat(env).Tool("/usr/bin/sudo"), args);
}

// "a,b" or "a, b" into its non-empty items.
std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(text, ",")) {
    std::string t(base::TrimSpace(item));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Runs `fn` with the owner's effective user and group (and no supplementary
// group of root's), then takes root's back. Without an owner `fn` runs as
// this process is; when the switch fails it does not run at all.
bool inStore(const UninstallEnv& env, const std::function<void()>& fn) {
  if (!env.Owner) {
    fn();
    return true;
  }
  const StoreOwner& o = *env.Owner;
  const gid_t egid = ::getegid();
  int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0) count = ::getgroups(count, groups.data());
  if (count < 0 || ::setgroups(1, &o.Gid) != 0 || ::setegid(o.Gid) != 0 || ::seteuid(o.Uid) != 0) {
    int err = errno;
    if (::geteuid() != 0 && ::seteuid(0) != 0) std::abort();
    ::setegid(egid);
    if (count >= 0) ::setgroups(count, groups.data());
    env.Stage.Warn("Could not act as %s in the profile store: %s", o.Name, std::strerror(err));
    return false;
  }
  // Root comes back however `fn` ends, an exception included. Root is the
  // saved user id: taking it back cannot fail short of a broken system, and
  // nothing after this may run as the wrong user.
  struct TakeRootBack {
    gid_t egid;
    int count;
    const std::vector<gid_t>& groups;
    ~TakeRootBack() {
      if (::seteuid(0) != 0 || ::setegid(egid) != 0 || ::setgroups(count, groups.data()) != 0) std::abort();
    }
  } back{egid, count, groups};
  fn();
  return true;
}

// Removes a directory of the user's store with the user's rights, saying
// `done` when it is gone and what stopped it otherwise. True when there was
// something to remove.
bool removeFromStore(const UninstallEnv& env, const std::string& dir, const std::string& done, const std::string& gone) {
  std::error_code ec;
  std::uintmax_t removed = 0;
  if (!inStore(env, [&] { removed = fs::remove_all(dir, ec); })) return true;
  if (ec) {
    env.Stage.Warn("Could not remove %s: %s", dir, ec.message());
    return true;
  }
  env.Stage.Done("%s", removed == 0 ? gone : done);
  return removed != 0;
}

// True when the app was there to remove.
bool removeApp(const UninstallEnv& env) {
  const auto& p = plat(env);
  // Root ends only the app of the user it uninstalls for: other people
  // logged in to this machine keep theirs.
  std::vector<std::string> pkill = {"-f", p.AppProcessPattern()};
  if (env.IsRoot() && env.Owner) pkill.insert(pkill.begin(), {"-u", std::to_string(env.Owner->Uid)});
  env.Stage.Sys.Run(p.Tool("/usr/bin/pkill"), pkill);
  auto removal = p.LoginItemRemoval();
  for (auto cmd : removal.Commands) {
    if (cmd.empty()) continue;
    // The login item is the user's, in the user's session: root removes it as that user.
    if (env.IsRoot() && env.Owner) cmd = p.AsUser(env.Owner->Name, static_cast<unsigned>(env.Owner->Uid), cmd);
    env.Stage.Sys.Run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
  }
  if (!removal.File.empty()) inStore(env, [&] { ::unlink(removal.File.c_str()); });
  std::string app = env.Root.Path(p.AppInstallPath());
  std::error_code ec;
  std::uintmax_t removed = fs::remove_all(app, ec);
  // Where only root may change the app's place, sudo removes it.
  if (ec && (env.IsRoot() || sudo(env, {"rm", "-rf", app}) != 0)) {
    env.Stage.Warn("Could not remove the app at %s", app);
    return true;
  }
  const bool there = ec || removed != 0;
  env.Stage.Done("%s", there ? "App and login item removed" : "App and login item were already gone");
  return there;
}

// The stored application credentials of the settings' account, if any.
std::optional<awsops::AppCredentials> storedAppCredentials(const profile::Settings& s, const UninstallEnv& env) {
  if (s.AccountID.empty()) return std::nullopt;
  base::Result<std::optional<awsops::AppCredentials>> creds = std::nullopt;
  if (!inStore(env, [&] { creds = awsops::LoadAppCredentials(env.Stage.Store(), s.AccountID); })) return std::nullopt;
  if (!creds || !*creds) return std::nullopt;
  return **creds;
}

// `creds` were read before the app configuration went: where the secret
// store lives inside it, removing it would otherwise lose the key id while
// the key stays live in AWS.
bool forgetAppCredentials(const profile::Settings& s, const std::optional<awsops::AppCredentials>& creds, const UninstallOptions& o,
                          const UninstallEnv& env) {
  if (!creds) return false;
  auto& store = env.Stage.Store();
  if (auto cloud = env.Connect(o.AWSProfile, o.Region)) {
    if (auto st = cloud->DeleteAppAccessKey(creds->AccessKeyID); !st)
      env.Stage.Warn("The application's AWS key is still live: %v", st.error());
  }
  base::Outcome st;
  if (!inStore(env, [&] { st = awsops::ForgetAppCredentials(store, s.AccountID); })) return true;
  if (!st) {
    env.Stage.Warn("Could not remove the stored credentials: %v", st.error());
  } else {
    env.Stage.Done("Application AWS credentials removed from %s", store.Where());
  }
  return true;
}

// True when the stack, or what it left outside itself, was there to remove.
base::Result<bool> deleteStack(const std::string& stack, const profile::Settings& s, const UninstallOptions& o,
                               const UninstallEnv& env) {
  const std::string name = o.ProfileName.empty() ? "default" : o.ProfileName;
  std::error_code ec;
  if (stack.empty() && !fs::exists(profile::ProfileDir(name), ec) && !ec) {
    // A run deletes the stack before it removes the profile: with the profile
    // gone, an earlier run got past the deletion (and was stopped later), and
    // nothing names a stack any more.
    env.Stage.Done("No stack is recorded for profile %s any more: an earlier uninstall deleted it", name);
    return false;
  }
  env.Stage.Step("Deleting %s, which takes down the hostname it serves", stack);
  if (stack.empty())
    return base::Err(base::Error("Could not delete the stack: no stack is recorded for this profile; pass --stack"));
  auto cloud = env.Connect(o.AWSProfile, o.Region);
  if (!cloud) return base::Err(base::Errorf("Could not load AWS credentials: %w", cloud.error()));

  // What the stack holds outside itself: its alias record, and the route
  // the gateway writes into the VPC's tables. The profile's record says
  // where when it is this stack's; otherwise (the profile was uninstalled
  // before, or --stack names another) the stack's own parameters and
  // outputs do, read before it is gone.
  const bool recorded = stack == s.StackName;
  std::vector<std::string> tables = recorded ? s.RouteTableIDs.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  std::string cidr = recorded ? s.VpnCidr : "";
  std::string zone = recorded ? s.HostedZoneID : "", host = recorded ? s.DomainName : "";
  std::string lbDns = recorded ? s.LoadBalancerDNSName : "", lbZone = recorded ? s.LoadBalancerZoneID : "";
  auto parameter = [&](const char* key) -> std::string {
    auto v = cloud->StackParameter(stack, key);
    return v && *v ? **v : std::string();
  };
  if (tables.empty()) tables = commaList(parameter("RouteTableIds"));
  if (cidr.empty()) cidr = parameter("VpnCidr");
  bool missing = false;
  if (zone.empty() || host.empty() || lbDns.empty()) {
    auto outputs = cloud->StackOutputs(stack);
    if (!outputs && awsops::StackMissing(outputs.error())) {
      missing = true;
    } else {
      zone = parameter("HostedZoneId");
      host = parameter("ServiceDomainName");
      if (outputs) {
        lbDns = (*outputs)["LoadBalancerDnsName"];
        lbZone = (*outputs)["LoadBalancerHostedZoneId"];
      }
      if (zone.empty() || host.empty() || lbDns.empty())
        env.Stage.Warn("Leaving the DNS record of %s alone: neither this profile nor the stack says which hostname "
                       "points at its load balancer%s",
                       stack, outputs ? std::string() : base::Sprintf(" (%s)", outputs.error().Text()));
    }
  }

  bool found = !missing;
  if (missing) {
    env.Stage.Done("Stack %s was already gone", stack);
  } else {
    if (!zone.empty() && !host.empty() && !lbDns.empty()) {
      if (auto st = cloud->DeleteAlias(zone, host, lbDns, lbZone); !st) {
        env.Stage.Warn("Could not remove the DNS record for %s: %v", host, st.error());
      } else {
        env.Stage.Done("DNS record for %s removed", host);
      }
    }
    ui::InterruptNote waiting(*env.Stage.Sys.Console,
                              base::Sprintf("CloudFormation goes on deleting %s; the profile is kept", stack));
    if (auto st = cloud->DeleteStack(stack); !st) return base::Err(base::Errorf("Could not delete the stack: %w", st.error()));
    env.Stage.Done("Stack deleted");
  }

  // Left behind, these would be blackhole routes for the subnet.
  if (!tables.empty() && !cidr.empty()) {
    auto deleted = cloud->DeleteTunnelRoutes(tables, cidr);
    if (!deleted) {
      env.Stage.Warn("Could not remove the route for %s from the VPC's route tables: %v", cidr, deleted.error());
    } else if (!deleted->empty()) {
      env.Stage.Done("Route for %s removed from %s", cidr, base::Join(*deleted, ", "));
      found = true;
    }
  }

  std::string path = "/" + stack + "/wireguard";
  if (auto st = cloud->DeleteParametersByPath(path); !st) {
    env.Stage.Warn("Could not remove %s/*: %v", path, st.error());
  } else {
    env.Stage.Done("Parameters under %s removed", path);
  }
  return found;
}

}  // namespace

std::optional<StoreOwner> InvokingUser(bool isRoot) {
  if (!isRoot) return std::nullopt;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID", "FERROWICK_INVOKING_UID"}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9') continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || n != static_cast<uid_t>(n)) continue;
    struct passwd* pw = ::getpwuid(static_cast<uid_t>(n));
    if (pw == nullptr || pw->pw_uid == 0 || pw->pw_dir == nullptr || *pw->pw_dir != '/') continue;
    return StoreOwner{pw->pw_uid, pw->pw_gid, pw->pw_name != nullptr ? pw->pw_name : "", pw->pw_dir};
  }
  return std::nullopt;
}

void UseStoreOf(const StoreOwner& owner) {
  ::setenv("HOME", owner.Home.c_str(), 1);
  // The AWS files read from now on are the user's: a program they name is
  // the user's to run, not root's.
  aws::RunCredentialProcessesAs(!owner.Name.empty() ? owner.Name : "#" + std::to_string(owner.Uid));
}

UninstallCloud CloudOf(const awsops::Client& c, const base::Context& ctx) {
  UninstallCloud u;
  u.RemovePeer = [c, ctx](const std::string& parameter, const std::string& address) -> base::Result<bool> {
    auto removed = awsops::RemovePeer(c, ctx, parameter, address);
    if (!removed) return base::Err(removed.error());
    return !removed->empty();
  };
  u.StackOutputs = [c, ctx](const std::string& stack) { return awsops::StackOutputs(c, ctx, stack); };
  u.DeregisterTarget = [c, ctx](const std::string& tg, const std::string& id, int port) {
    return awsops::DeregisterTarget(c, ctx, tg, id, port);
  };
  u.DeleteAlias = [c, ctx](const std::string& zone, const std::string& host, const std::string& dns, const std::string& dnsZone) {
    return awsops::DeleteAlias(c, ctx, zone, host, dns, dnsZone);
  };
  u.DeleteStack = [c, ctx](const std::string& stack) { return awsops::DeleteStack(c, ctx, stack); };
  u.DeleteParametersByPath = [c, ctx](const std::string& path) -> base::Outcome {
    if (auto deleted = awsops::DeleteParametersByPath(c, ctx, path); !deleted) return base::Err(deleted.error());
    return {};
  };
  u.StackParameter = [c, ctx](const std::string& stack, const std::string& key) {
    return awsops::StackParameter(c, ctx, stack, key);
  };
  u.DeleteTunnelRoutes = [c, ctx](const std::vector<std::string>& tables, const std::string& cidr) {
    return awsops::DeleteInstanceRoutes(c, ctx, tables, cidr);
  };
  u.DeleteAppAccessKey = [c, ctx](const std::string& id) { return awsops::DeleteAppAccessKey(c, ctx, id); };
  return u;
}

UninstallEnv::UninstallEnv(const base::Context& ctx) {
  Connect = [ctx](const std::string& profile, const std::string& region) -> base::Result<UninstallCloud> {
    auto c = awsops::LoadProfile(ctx, profile, region);
    if (!c) return base::Err(c.error());
    return CloudOf(*c, ctx);
  };
  ValidateSudoers = [this](const std::string& text) { return install::ValidateSudoers(text, plat(*this)); };
  WriteAsRoot = [this](const std::string& content, const std::string& dest, const std::string& mode) {
    return sys::WriteAsRoot(content, dest, mode, plat(*this));
  };
  RemoveSupervisor = [this](install::RootMode mode) { install::RemoveSupervisor(mode, Root); };
  InstallSupervisor = [this](install::RootMode mode, const std::string& store, const std::string& user) {
    return install::InstallSupervisor(mode, store, user, Root);
  };
  CurrentUser = [this] { return sys::CurrentUsername(plat(*this)); };
  IsRoot = [] { return ::geteuid() == 0; };
  Root.Sys = Stage.Sys;
}

void AskUninstallQuestions(UninstallOptions& o, ui::Console& console) {
  if (!o.DeleteKeys) o.DeleteKeys = console.Confirm("Also delete /etc/wireguard (tunnel config and private key)?", false);
  if (!o.DeleteStack) o.DeleteStack = console.Confirm("Also delete the AWS CloudFormation stack?", false);
  if (!o.DeleteStack) return;
  o.StackName = console.Ask("Stack name", o.StackName);
  o.AWSProfile = console.Ask("AWS profile", o.AWSProfile);
  o.Region = console.Ask("Region", o.Region);
  o.DeleteStack = console.Confirm(
      base::Sprintf("Delete %s in %s? This takes the hostname down for every workstation.", o.StackName, o.Region), false);
}

std::vector<profile::Settings> remainingProfiles(const std::string& name) {
  std::string own = name.empty() ? "default" : name;
  std::vector<profile::Settings> out;
  for (auto& s : profile::AllProfileSettings()) {
    if (s.ProfileName != own) out.push_back(std::move(s));
  }
  return out;
}

std::string settingsKeyPath(const profile::Settings& s, const std::string& installedInterface) {
  if (!s.InterfaceName.empty()) return s.ClientKeyPath();
  profile::Settings withInstalled;
  withInstalled.InterfaceName = installedInterface;
  return withInstalled.ClientKeyPath();
}

bool withdrawFromDeployment(const std::string& address, const std::string& servicePort, const std::string& stack,
                            const UninstallOptions& o, const UninstallEnv& env) {
  // A deleted stack takes the peer list and the targets with it.
  if (address.empty() || stack.empty() || o.DeleteStack) return false;
  auto cloud = env.Connect(o.AWSProfile, o.Region);
  if (!cloud) {
    env.Stage.Warn("Not removing this machine from the AWS deployment: %v", cloud.error());
    return true;
  }
  bool listed = true;
  if (auto removed = cloud->RemovePeer("/" + stack + "/wireguard/peers", address); !removed) {
    env.Stage.Warn("Could not remove this machine from the peer list: %v", removed.error());
  } else {
    listed = *removed;
    env.Stage.Done("%s", listed ? "Removed from the gateway's peer list" : "This machine was not in the gateway's peer list");
  }
  auto outputs = cloud->StackOutputs(stack);
  if (!outputs) {
    env.Stage.Warn("Could not read the stack outputs: %v", outputs.error());
    return listed;
  }
  if (auto tg = outputs->find("TargetGroupArn"); tg != outputs->end() && !tg->second.empty()) {
    int port = static_cast<int>(base::Atoi(servicePort).value_or(0));
    if (port < 0 || port > 65535) port = 0;
    if (auto st = cloud->DeregisterTarget(tg->second, address, port); !st) {
      env.Stage.Warn("Could not deregister %s from the load balancer: %v", address, st.error());
    } else {
      env.Stage.Done("Deregistered from the load balancer");
    }
  }
  for (const auto& [mapping, arn] : awsops::TcpTargetGroups(*outputs)) {
    auto m = profile::ParsePortMapping(mapping);
    if (!m) continue;
    if (auto st = cloud->DeregisterTarget(arn, address, m->Local); !st) {
      env.Stage.Warn("Could not deregister %s:%d: %v", address, m->Local, st.error());
    } else {
      env.Stage.Done("Deregistered from the load balancer on TCP %s", mapping);
    }
  }
  // Deregistering what is not registered succeeds all the same: the peer
  // list alone says whether this machine was still part of the deployment.
  return listed;
}

bool rewriteSudoers(const std::vector<profile::Settings>& remaining, const UninstallEnv& env) {
  std::string path = env.Root.Path(platform::layout::kSudoers);
  if (remaining.empty()) {
    // Only a file known to be missing counts as gone: one this user may not
    // look at is left to sudo, and counts as found only when it was seen.
    struct stat st;
    const bool seen = ::lstat(path.c_str(), &st) == 0;
    if (!seen && errno == ENOENT) {
      env.Stage.Done("Sudoers rule was already gone");
      return false;
    }
    if (sudo(env, {"rm", "-f", path}) != 0) {
      env.Stage.Warn("Could not remove the sudoers rule %s", path);
      return true;
    }
    env.Stage.Done("Sudoers rule removed");
    return seen;
  }
  std::string user = env.CurrentUser();
  // The remaining profiles' names come from files the user can write: only
  // plain words reach the rule, whatever visudo would accept.
  auto ok = install::CheckRuleNames(remaining, user);
  std::string rule = install::SudoersFile(remaining, user, plat(env).HelperPath());
  if (ok) ok = env.ValidateSudoers(rule);
  if (!ok) {
    env.Stage.Warn("Leaving %s alone: the rewritten rule did not validate: %v", platform::layout::kSudoers, ok.error());
    return true;
  }
  if (auto st = env.WriteAsRoot(rule, path, "0440"); !st) {
    env.Stage.Warn("Could not rewrite %s: %v", platform::layout::kSudoers, st.error());
  } else {
    env.Stage.Done("Sudoers rule rewritten for the remaining profiles");
  }
  return true;
}

base::Result<bool> Uninstall(const base::Context&, const UninstallOptions& o, const UninstallEnv& env) {
  const auto& p = plat(env);
  std::string name = o.ProfileName.empty() ? "default" : o.ProfileName;
  profile::appConfig installed = profile::installedTunnel(name);
  profile::Settings s = profile::LoadProfileSettings(name).value_or(profile::Settings{});
  std::string stack = !o.StackName.empty() ? o.StackName : s.StackName;

  auto remaining = remainingProfiles(name);
  install::RootMode mode = env.IsRoot() ? install::RootMode::kRoot : install::RootMode::kSudo;
  env.RemoveSupervisor(mode);

  // The helper at its fixed place: config.json is the user's to write, so
  // the path it records never reaches sudo.
  if (sudo(env, {p.HelperPath(), "tunnel", "down", installed.InterfaceName}) != 0)
    env.Stage.Warn("Could not take tunnel %s down; it may still be up", installed.InterfaceName);
  else
    env.Stage.Done("Tunnel %s down", installed.InterfaceName);

  // Whether anything of the profile was left to remove; the tunnel's going
  // down counts for nothing, as taking down one that is down is no change.
  bool found = withdrawFromDeployment(installed.ClientAddress, installed.ServicePort, stack, o, env);

  if (!remaining.empty()) {
    env.Stage.Info("Keeping the app: %d other profile(s) still use it", remaining.size());
  } else {
    found |= removeApp(env);
  }

  found |= rewriteSudoers(remaining, env);

  // The stack goes before the profile that records it: a deletion that fails
  // ends the run with the profile still there, and running uninstall again
  // finds the stack, its DNS record and its route tables where they were.
  if (o.DeleteStack) {
    auto deleted = deleteStack(stack, s, o, env);
    if (!deleted) return base::Err(deleted.error());
    found |= *deleted;
  }

  if (profile::CheckProfileName(name)) {
    found |= removeFromStore(env, profile::ProfileDir(name), base::Sprintf("Profile %s removed", name),
                             base::Sprintf("Profile %s was already gone", name));
  } else {
    env.Stage.Done("Profile %s removed", name);
    found = true;
  }

  if (remaining.empty()) {
    auto creds = storedAppCredentials(s, env);
    found |= removeFromStore(env, profile::AppConfigDir(), "App configuration removed", "App configuration was already gone");
    found |= forgetAppCredentials(s, creds, o, env);
  }

  if (o.DeleteKeys) {
    std::string iface = !s.InterfaceName.empty() ? s.InterfaceName : installed.InterfaceName;
    // The name comes from the user's own files and becomes a path root
    // deletes: one that is not a plain interface name deletes nothing.
    if (auto st = tunnel::CheckInterfaceName(iface, p); !st) {
      env.Stage.Warn("Not deleting the tunnel key and configuration: %v", st.error());
    } else {
      if (sudo(env, {"rm", "-f", env.Root.Path(settingsKeyPath(s, installed.InterfaceName)),
                     env.Root.Path(platform::layout::TunnelConfig(iface))}) != 0)
        env.Stage.Warn("Could not remove the tunnel key and configuration");
      else
        env.Stage.Done("Tunnel key and configuration removed");
      found = true;
    }
  }

  if (std::any_of(remaining.begin(), remaining.end(), [](const profile::Settings& r) { return r.Supervise; })) {
    if (auto st = env.InstallSupervisor(mode, profile::ProfilesDir(), env.CurrentUser()); !st) {
      env.Stage.Warn("Could not restart the supervisor for the remaining profiles: %v", st.error());
    } else {
      env.Stage.Done("Supervisor restarted for the remaining profiles");
    }
  }
  return found;
}

}  // namespace ferrowick::running
