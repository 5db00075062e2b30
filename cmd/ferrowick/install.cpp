// The installer: its flags, described once for both the flag set and the
// usage text; the settings it assembles; and the stages it runs (deployment,
// root files, finish), all in one process from a terminal or one at a time
// from the setup window.
#include "cmd/ferrowick/install.h"

#include <cstdlib>
#include <unistd.h>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "base/version.h"
#include "install/credentials.h"
#include "install/deploy.h"
#include "install/finish.h"
#include "install/root_stage.h"
#include "platform/platform.h"
#include "profile/profiles.h"
#include "sys/process.h"
#include "ui/console.h"

namespace ferrowick::cmd {

std::vector<InstallFlag> InstallFlags() {
  using K = InstallFlag::Kind;
  // The defaults the flags start from are the built-in settings.
  const profile::Settings d = profile::DefaultSettings();
  const std::string idle = std::to_string(d.IdleTimeoutMinutes);
  return {
      {"json", K::kBool, "false", "emit NDJSON events", "", "emit one NDJSON event per line instead of prose", ""},
      {"non-interactive", K::kBool, "false", "never prompt", "", "never prompt; every value must be supplied", ""},
      {"stage", K::kString, "all", "all, deploy, root or finish", "all|deploy|root|finish", "", ""},
      {"settings", K::kString, "", "path used to carry settings between stages", "PATH", "carry settings between stages", ""},
      {"profile", K::kString, d.Profile, "existing AWS profile", "NAME", "existing AWS profile", ""},
      {"access-key-id", K::kString, "", "static credentials", "ID", "use static credentials instead of a profile", ""},
      {"secret-access-key", K::kString, "", "static credentials", "K", "", ""},
      {"region", K::kString, d.Region, "AWS region", "NAME", "defaults to the region the profile names", ""},
      {"vpn-profile", K::kString, d.ProfileName, "which deployment on this machine", "NAME",
       base::Sprintf("which deployment on this machine (default %q)", d.ProfileName), ""},
      {"stack", K::kString, d.StackName, "CloudFormation stack name", "NAME", "defaults to ferrowick-<account-id>-<region>", ""},
      {"domain", K::kString, d.DomainName, "public hostname", "HOST", "the public hostname this deployment serves (required)", ""},
      {"port", K::kString, d.ServicePort, "local[:published] port for the TLS-terminated service", "LOCAL[:PUBLIC]",
       "where the service listens, and where it is published",
       base::Sprintf("(default %s:%s \u2014 HTTPS on %s, service on %s)", d.ServicePort, d.PublishedPort, d.PublishedPort,
                     d.ServicePort)},
      {"tcp-ports", K::kString, "", "up to 10 more TCP ports to expose through the load balancer", "LIST",
       "up to 10 more ports, each LOCAL[:PUBLIC]:", "5432 publishes 5432; 3000:8080 publishes 3000 on 8080"},
      {"idle-timeout", K::kInt, idle, "minutes of silence before the gateway is switched off", "MINUTES",
       base::Sprintf("switch the gateway off after this much silence (%s = never)", idle), ""},
      {"health-path", K::kString, d.HealthCheckPath, "load balancer health check path", "PATH",
       base::Sprintf("path the load balancer polls (default %s)", d.HealthCheckPath), ""},
      {"vpc", K::kString, d.VpcID, "VPC to deploy into", "ID", "VPC to deploy into; discovered when omitted", ""},
      {"hosted-zone", K::kString, d.HostedZoneID, "Route53 hosted zone id", "ID",
       "Route53 zone for the hostname; discovered when omitted", ""},
      {"vpn-cidr", K::kString, d.VpnCidr, "tunnel subnet", "CIDR",
       base::Sprintf("the tunnel subnet on this machine (default %s)", d.VpnCidr), ""},
      // Empty, not the built-in "wg0": an omitted interface is picked among the free ones.
      {"interface", K::kString, "", "WireGuard interface; picked for the profile when omitted", "NAME",
       "WireGuard interface; picked per profile when omitted", ""},
      {"client-ip", K::kString, d.ClientAddress, "tunnel address of this machine", "ADDRESS", "tunnel address of this machine", ""},
      {"gateway-ip", K::kString, d.GatewayAddress, "tunnel address of the gateway", "ADDRESS", "tunnel address of the gateway", ""},
      {"peer-label", K::kString, d.PeerLabel, "name for this machine in the peer list", "NAME",
       "how this machine appears in the peer list", ""},
      {"alarm-email", K::kString, d.AlarmEmail, "address notified when the gateway is down", "ADDRESS",
       "notify this address when the gateway is down", ""},
      {"alarm-webhook", K::kString, d.AlarmWebhook, "https endpoint notified when the gateway is down", "URL",
       "POST alarms to an https endpoint (Slack, PagerDuty)", ""},
      {"alarm-on-tunnel-down", K::kBool, d.AlarmOnTunnelDown ? "true" : "false", "also alarm when no workstation is connected",
       "", "also notify when no workstation is connected", ""},
      {"supervise", K::kBool, d.Supervise ? "true" : "false", "keep the tunnel at its last state across reboots", "",
       "keep the tunnel at its last state across reboots", ""},
      {"client-public-key", K::kString, "", "reuse a known WireGuard public key instead of reading or generating one", "KEY",
       "reuse a known key instead of reading or generating one", ""},
      {"login-item", K::kBool, "false", "register the app to open at login", "", "register the app to open at login", ""},
  };
}

InstallOptions::InstallOptions() {
  for (const InstallFlag& f : InstallFlags()) {
    std::string name(f.name), help(f.help);
    def_[name] = f.def;
    switch (f.kind) {
      case InstallFlag::Kind::kString:
        text_[name] = fs_.String(name, f.def, help);
        break;
      case InstallFlag::Kind::kBool:
        bool_[name] = fs_.Bool(name, f.def == "true", help);
        break;
      case InstallFlag::Kind::kInt:
        int_[name] = fs_.Int(name, base::ParseInt64(f.def).value_or(0), help);
        break;
    }
  }
}

std::optional<int> InstallOptions::Parse(Args args) { return ParseFlags(fs_, args); }

const std::string& InstallOptions::Text(std::string_view name) const { return *text_.find(name)->second; }
bool InstallOptions::Bool(std::string_view name) const { return *bool_.find(name)->second; }
std::int64_t InstallOptions::Int(std::string_view name) const { return *int_.find(name)->second; }
const std::string& InstallOptions::Default(std::string_view name) const { return def_.find(name)->second; }

profile::Settings AssembleSettings(const InstallOptions& o) {
  profile::Settings s = profile::DefaultSettings();
  s.ProfileName = o.Text("vpn-profile");
  if (auto stored = profile::LoadProfileSettings(o.Text("vpn-profile"))) s = std::move(*stored);
  if (const std::string& carried = o.Text("settings"); !carried.empty()) {
    if (auto read = profile::ReadSettings(carried)) s = std::move(*read);
  }

  const std::pair<const char*, std::string profile::Settings::*> text[] = {
      {"vpn-profile", &profile::Settings::ProfileName},   {"interface", &profile::Settings::InterfaceName},
      {"region", &profile::Settings::Region},             {"stack", &profile::Settings::StackName},
      {"domain", &profile::Settings::DomainName},         {"health-path", &profile::Settings::HealthCheckPath},
      {"vpc", &profile::Settings::VpcID},                 {"hosted-zone", &profile::Settings::HostedZoneID},
      {"vpn-cidr", &profile::Settings::VpnCidr},          {"client-ip", &profile::Settings::ClientAddress},
      {"gateway-ip", &profile::Settings::GatewayAddress}, {"peer-label", &profile::Settings::PeerLabel},
      {"alarm-email", &profile::Settings::AlarmEmail},    {"alarm-webhook", &profile::Settings::AlarmWebhook},
      {"profile", &profile::Settings::Profile},
  };
  for (const auto& [flag, field] : text) {
    if (o.Given(flag))
      s.*field = o.Text(flag);
    else if ((s.*field).empty())
      s.*field = o.Default(flag);
  }

  if (o.Given("port")) {
    auto m = profile::ParsePortMapping(o.Text("port"));
    if (!m) ui::Fail("%v", m.error());
    s.ServicePort = std::to_string(m->Local);
    s.PublishedPort = std::to_string(m->Published);
  } else if (s.ServicePort.empty()) {
    s.ServicePort = o.Default("port");
  }
  if (s.PublishedPort.empty()) s.PublishedPort = "443";

  if (o.Given("alarm-on-tunnel-down")) s.AlarmOnTunnelDown = o.Bool("alarm-on-tunnel-down");
  if (o.Given("supervise")) s.Supervise = o.Bool("supervise");

  if (o.Given("tcp-ports")) {
    auto list = profile::ParsePortMappings(o.Text("tcp-ports"));
    if (!list) ui::Fail("%v", list.error());
    s.TcpPorts.clear();
    for (const profile::PortMapping& m : *list) s.TcpPorts.push_back(m.String());
  }
  if (o.Given("idle-timeout")) s.IdleTimeoutMinutes = o.Int("idle-timeout");

  s.Username = sys::CurrentUsername();

  if (s.InterfaceName.empty()) {
    s.InterfaceName = profile::NextFreeInterface(profile::TakenInterfaces(s.ProfileName));
    if (s.InterfaceName.empty()) ui::Fail("Every WireGuard interface name is taken; remove a profile first.");
  }
  return s;
}

namespace {

void out(const std::string& text) { base::WriteAll(STDOUT_FILENO, text); }

install::Host rootHost() {
  install::Host host;
  // The running program is what the root stage copies to the helper path.
  host.program = platform::ExecutablePath();
  return host;
}

struct Run {
  const InstallOptions& o;
  profile::Settings s;
  bool interactive;
  std::string accessKeyID, secretAccessKey;
  base::Context ctx;

  bool askingInProse() const { return interactive && !ui::EventMode(); }

  void rootStage() {
    if (::geteuid() != 0) ui::Fail("The root stage must run as root.");
    std::string user = s.Username;
    if (user.empty() || user == "root") user = sys::CurrentUsername();
    if (user == "root") ui::Fail("Refusing to write a sudoers rule owned by root: it would grant the actual user nothing.");
    if (auto st = install::WriteRootFiles(user, install::RootMode::kRoot, s, rootHost()); !st) ui::Fail("%v", st.error());
    ui::Done("Tunnel configuration and sudoers rule written");
  }

  void opening() {
    if (askingInProse()) {
      out("Ferrowick installer " + base::VersionString(base::kBuildCommit) + "\n");
      out("\nThis deploys AWS resources into your account that cost roughly\n");
      out("USD 39/month, and asks for your password to write root-owned files.\n");
    }
    if (auto engine = install::Prerequisites(); !engine) ui::Fail("%v", engine.error());
    // An app's place that the finish could not fill (an uninstall emptied
    // it, and only root may write it) ends the run before minutes of
    // deploying, not after.
    if (o.Text("stage") != "finish") {
      if (auto st = install::CheckAppPlace(install::RepoRoot()); !st) ui::Fail("%v", st.error());
    }
  }

  void summary() {
    std::string text = "\n  About to deploy:\n";
    text += base::Sprintf("    profile   %s on %s\n", s.ProfileName, s.InterfaceName);
    text += base::Sprintf("    stack     %s in %s\n", s.StackName, s.Region);
    text += base::Sprintf("    hostname  %s\n", s.ServiceURL());
    text += base::Sprintf("    network   %s, subnets %s\n", s.VpcID, base::Join(s.SubnetIDs.value_or(std::vector<std::string>{}), ", "));
    text += base::Sprintf("    tunnel    %s, this machine at %s\n", s.VpnCidr, s.ClientAddress);
    text += base::Sprintf("    service   %s:%s here, published on %s\n", s.ClientAddress, s.ServicePort, s.ServiceURL());
    if (!s.TcpPorts.empty()) text += base::Sprintf("    also TCP  %s\n", base::Join(s.TcpPorts, ", "));
    if (s.IdleTimeoutMinutes > 0) text += base::Sprintf("    idle      off after %d minutes with no traffic\n", s.IdleTimeoutMinutes);
    out(text);
    if (!ui::Confirm("Proceed?", true)) ui::Fail("Cancelled.");
  }

  void deploymentPart() {
    if (s.DomainName.empty() && askingInProse()) s.DomainName = ui::Ask("Public hostname this deployment should serve", "");
    auto client = install::ObtainClient(ctx, s, interactive, accessKeyID, secretAccessKey);
    if (!client) ui::Fail("%v", client.error());
    if (auto st = profile::Validate(s); !st) ui::Fail("%v", st.error());
    if (auto st = profile::ConflictsWithOtherProfiles(s); !st) ui::Fail("%v", st.error());
    if (auto st = profile::ConflictsWithLocalNetworks(s, [](const std::string& line) { ui::Warn("%s", line); }); !st)
      ui::Fail("%v", st.error());
    if (auto st = install::Discover(ctx, *client, s); !st) ui::Fail("%v", st.error());
    if (askingInProse()) summary();

    std::string publicKey;
    if (const std::string& given = o.Text("client-public-key"); !given.empty()) {
      ui::Step("WireGuard client key");
      ui::Done("Using the key supplied on the command line");
      publicKey = given;
    } else {
      auto key = install::EnsureClientKey(s, interactive);
      if (!key) ui::Fail("%v", key.error());
      publicKey = *key;
    }
    if (auto st = install::Deploy(ctx, *client, s); !st) ui::Fail("%v", st.error());
    if (auto st = install::RegisterWorkstation(ctx, *client, publicKey, s); !st) ui::Fail("%v", st.error());

    if (const std::string& carried = o.Text("settings"); !carried.empty()) {
      if (auto st = profile::Write(s, carried); !st) ui::Fail("Could not save settings to %s: %v", carried, st.error());
    }
    if (auto st = profile::SaveProfileSettings(s); !st) ui::Warn("Could not record the profile: %v", st.error());
    ui::Result({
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
  }

  void rootWritesThroughSudo() {
    ui::Step("Writing the tunnel configuration and sudoers rule");
    if (auto st = install::WriteRootFiles(sys::CurrentUsername(), install::RootMode::kSudo, s, rootHost()); !st)
      ui::Fail("%v", st.error());
    ui::Done("Written");
  }

  void finishPart() {
    ui::Step("Writing the app configuration");
    if (auto st = profile::WriteAppConfig(s); !st) ui::Fail("Could not write the app configuration: %v", st.error());
    if (auto st = profile::SetDesiredState(s.ProfileName, true); !st)
      ui::Warn("Could not record the desired tunnel state: %v", st.error());
    if (auto st = profile::SaveProfileSettings(s); !st) ui::Warn("Could not record the profile: %v", st.error());
    ui::Done("%s", profile::ProfileConfigPath(s.ProfileName));

    if (auto st = install::InstallApp(install::RepoRoot()); !st) ui::Fail("%v", st.error());
    if (o.Bool("login-item")) {
      ui::Step("Login item");
      install::RegisterLoginItem();
    } else if (askingInProse() && ui::Confirm("Open the app automatically at login?", true)) {
      install::RegisterLoginItem();
    }

    auto client = install::ObtainClient(ctx, s, false, accessKeyID, secretAccessKey);
    if (!client) ui::Fail("%v", client.error());
    if (auto st = install::Verify(ctx, *client, s); !st) ui::Fail("%v", st.error());

    // Opening the app is a courtesy; the installation stands without it.
    if (auto open = platform::Current().OpenAppCommand(); !open.empty())
      (void)sys::Run(open[0], std::vector<std::string>(open.begin() + 1, open.end()));

    if (!ui::EventMode()) {
      out("\n\u2713 Installed.\n");
      out(base::Sprintf("  The padlock shield in the menu bar toggles %s.\n", s.DomainName));
    }
    ui::Done("Installed");
  }
};

}  // namespace

int RunInstall(Args args) {
  InstallOptions o;
  if (auto stop = o.Parse(args)) return *stop;
  ui::SetEventMode(o.Bool("json"));

  Run run{o, AssembleSettings(o), !o.Bool("non-interactive"), o.Text("access-key-id"), o.Text("secret-access-key"), {}};
  // The setup window hands the secret over in the environment, never in an argument.
  // It leaves the environment once read, so that no program this run starts
  // inherits it.
  if (run.secretAccessKey.empty()) {
    if (const char* env = std::getenv("FERROWICK_SECRET_ACCESS_KEY"); env != nullptr) run.secretAccessKey = env;
  }
  ::unsetenv("FERROWICK_SECRET_ACCESS_KEY");

  const std::string& stage = o.Text("stage");
  if (stage == "root") {
    run.rootStage();
    return 0;
  }
  run.opening();
  if (stage == "all" || stage == "deploy") {
    run.deploymentPart();
    if (stage == "deploy") return 0;
    run.rootWritesThroughSudo();
  }
  if (stage == "all" || stage == "finish") run.finishPart();
  return 0;
}

}  // namespace ferrowick::cmd
