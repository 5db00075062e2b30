#include "install/sequence.h"

#include <unistd.h>

#include "awsops/stack.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "install/credentials.h"
#include "install/deploy.h"
#include "install/finish.h"
#include "install/root_stage.h"
#include "platform/platform.h"
#include "profile/profiles.h"
#include "sys/process.h"
#include "tunnel/lifecycle.h"
#include "ui/console.h"

namespace ferrowick::install {
namespace {

void out(const std::string& text) { base::WriteAll(STDOUT_FILENO, text); }

RootTarget rootTarget(const StageEnv& env) {
  RootTarget target;
  target.Sys = env.Sys;
  // The running program is what the root stage copies to the helper path.
  target.Program = platform::ExecutablePath();
  // And the engine it finds as the user would (never on PATH as root) goes beside it.
  if (auto engine = tunnel::EngineToInstall(env.Tunnel())) target.Engine = *engine;
  return target;
}

}  // namespace

FinishTools Installation::finishTools() const {
  FinishTools t;
  t.Sys = Env.Sys;
  return t;
}

bool Installation::askingInProse() const { return Interactive && !Env.Sys.Console->EventMode(); }

base::Outcome Installation::RootStage() {
  if (::geteuid() != 0) return base::Err(base::Error("The root stage must run as root."));
  std::string user = Settings.Username;
  if (user.empty() || user == "root") user = sys::CurrentUsername();
  if (user == "root")
    return base::Err(base::Error("Refusing to write a sudoers rule owned by root: it would grant the actual user nothing."));
  if (auto st = install::WriteRootFiles(user, RootMode::kRoot, Settings, rootTarget(Env)); !st) return st;
  Env.Done("Tunnel configuration and sudoers rule written");
  return {};
}

base::Outcome Installation::Open() {
  if (askingInProse()) {
    out("Ferrowick installer " + Version + "\n");
    out("\nThis deploys AWS resources into your account that cost roughly\n");
    out("USD 39/month, and asks for your password to write root-owned files.\n");
  }
  if (auto engine = FindEngine(Env); !engine) return base::Err(engine.error());
  // An app's place that the finish could not fill (an uninstall emptied
  // it, and only root may write it) ends the run before minutes of
  // deploying, not after.
  if (!FinishOnly) {
    if (auto st = CheckAppPlace(RepoRoot(), finishTools()); !st) return st;
  }
  return {};
}

base::Outcome Installation::confirmSummary(const awsops::Client& client) {
  const profile::Settings& s = Settings;
  // A stack that is there and reports no load-balancer group is one whose
  // load balancer this deployment replaces.
  auto outputs = awsops::StackOutputs(client, Ctx, s.StackName);
  const bool replacesLoadBalancer = outputs && install::ReplacesLoadBalancer(*outputs);
  std::string text = "\n  About to deploy:\n";
  text += base::Sprintf("    profile   %s on %s\n", s.ProfileName, s.InterfaceName);
  text += base::Sprintf("    stack     %s in %s\n", s.StackName, s.Region);
  text += base::Sprintf("    hostname  %s\n", s.ServiceURL());
  text += base::Sprintf("    network   %s, subnets %s\n", s.VpcID, base::Join(s.SubnetIDs.value_or(std::vector<std::string>{}), ", "));
  text += base::Sprintf("    tunnel    %s, this machine at %s\n", s.VpnCidr, s.ClientAddress);
  text += base::Sprintf("    service   %s:%s here, published on %s\n", s.ClientAddress, s.ServicePort, s.ServiceURL());
  if (!s.TcpPorts.empty()) text += base::Sprintf("    also TCP  %s\n", base::Join(s.TcpPorts, ", "));
  text += base::Sprintf("    open to   %s\n", s.AllowFrom.empty() ? std::string("everyone (0.0.0.0/0, ::/0)")
                                                                  : base::Join(s.AllowFrom, ", "));
  if (s.IdleTimeoutMinutes > 0) text += base::Sprintf("    idle      off after %d minutes with no traffic\n", s.IdleTimeoutMinutes);
  if (NewImage) text += "    image     the latest Amazon Linux; the gateway is replaced, and tunnels drop until it is back\n";
  if (replacesLoadBalancer) text += "    note      " + std::string(install::kLoadBalancerReplaced) + "\n";
  out(text);
  if (!Env.Sys.Console->Confirm("Proceed?", true)) return base::Err(base::Error("Cancelled."));
  return {};
}

base::Outcome Installation::Deploy() {
  profile::Settings& s = Settings;
  if (s.DomainName.empty() && askingInProse()) s.DomainName = Env.Sys.Console->Ask("Public hostname this deployment should serve", "");
  // What was typed is checked before the credentials: a typo costs no round trip.
  if (auto st = profile::ValidateAnswers(s); !st) return st;
  if (auto st = profile::InterfaceIsOurs(s); !st) return st;
  auto client = ObtainClient(Ctx, s, Interactive, AccessKeyID, SecretAccessKey, Env);
  if (!client) return base::Err(client.error());
  if (auto st = profile::Validate(s); !st) return st;
  if (auto st = profile::ConflictsWithOtherProfiles(s); !st) return st;
  if (auto st = profile::ConflictsWithLocalNetworks(s, [this](const std::string& line) { Env.Warn("%s", line); }); !st) return st;
  if (auto st = Discover(Ctx, *client, s, Env, DiscoverOptions{.CheckDelegation = CheckDelegation}); !st) return st;
  if (askingInProse()) {
    if (auto st = confirmSummary(*client); !st) return st;
  }

  std::string publicKey;
  if (!ClientPublicKey.empty()) {
    Env.Step("WireGuard client key");
    Env.Done("Using the key supplied on the command line");
    publicKey = ClientPublicKey;
  } else {
    auto key = EnsureClientKey(s, Interactive, Env);
    if (!key) return base::Err(key.error());
    publicKey = *key;
  }
  if (auto st = install::Deploy(Ctx, *client, s, Env, DeployOptions{.NewImage = NewImage}); !st) return st;
  if (auto st = RegisterWorkstation(Ctx, *client, publicKey, s, Env); !st) return st;

  if (!CarriedSettings.empty()) {
    if (auto st = profile::Write(s, CarriedSettings); !st)
      return base::Err(base::Errorf("Could not save settings to %s: %w", CarriedSettings, st.error()));
  }
  if (auto st = profile::SaveProfileSettings(s); !st) Env.Warn("Could not record the profile: %v", st.error());
  Env.Sys.Console->Result({
      {"endpoint", s.Endpoint},
      {"serverPublicKey", s.ServerPublicKey},
      {"stackName", s.StackName},
      {"region", s.Region},
      {"profile", s.Profile},
      {"serviceUrl", s.ServiceURL()},
      {"vpnProfile", s.ProfileName},
      {"interface", s.InterfaceName},
      {"wakeRoleArn", s.WakeRoleARN},
  });
  return {};
}

base::Outcome Installation::WriteRootFiles() {
  Env.Step("Writing the tunnel configuration and sudoers rule");
  if (auto st = install::WriteRootFiles(sys::CurrentUsername(), RootMode::kSudo, Settings, rootTarget(Env)); !st) return st;
  Env.Done("Written");
  return {};
}

base::Outcome Installation::Finish() {
  const profile::Settings& s = Settings;
  Env.Step("Writing the app configuration");
  if (auto st = profile::WriteAppConfig(s); !st)
    return base::Err(base::Errorf("Could not write the app configuration: %w", st.error()));
  if (auto st = profile::SetDesiredState(s.ProfileName, true); !st)
    Env.Warn("Could not record the desired tunnel state: %v", st.error());
  if (auto st = profile::SaveProfileSettings(s); !st) Env.Warn("Could not record the profile: %v", st.error());
  Env.Done("%s", profile::ProfileConfigPath(s.ProfileName));

  if (auto st = InstallApp(RepoRoot(), finishTools()); !st) return st;
  if (LoginItem) {
    Env.Step("Login item");
    RegisterLoginItem(finishTools());
  } else if (askingInProse() && Env.Sys.Console->Confirm("Open the app automatically at login?", true)) {
    RegisterLoginItem(finishTools());
  }

  auto client = ObtainClient(Ctx, Settings, false, AccessKeyID, SecretAccessKey, Env);
  if (!client) return base::Err(client.error());
  VerifyTools legs = DefaultVerifyTools(*client);
  legs.Finish = finishTools();
  if (auto st = Verify(Ctx, s, legs); !st) return st;

  // Opening the app is a courtesy; the installation stands without it.
  if (auto open = Env.Sys.Platform->OpenAppCommand(); !open.empty())
    (void)Env.Sys.Run(open[0], std::vector<std::string>(open.begin() + 1, open.end()));

  if (!Env.Sys.Console->EventMode()) {
    out("\n\u2713 Installed.\n");
    out(base::Sprintf("  The padlock shield in the menu bar toggles %s.\n", s.DomainName));
  }
  Env.Done("Installed");
  return {};
}

}  // namespace ferrowick::install
