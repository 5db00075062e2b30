// The installer: its flags, described once for both the flag set and the
// usage text; the settings it assembles; and which of the stages it runs
// (deployment, root files, finish), all in one process from a terminal or one
// at a time from the setup window.
#include "cmd/ferrowick/install.h"

#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "base/version.h"
#include "install/sequence.h"
#include "profile/profiles.h"
#include "sys/process.h"
#include "ui/console.h"

namespace ferrowick::cmd {

// Each row holds the name, kind, default as text, help for the flag listing, then the placeholder,
// description and second line for UsageText. InstallOptions registers every row, so a new one is
// parsed and shown without further work, but its value has no effect until AssembleSettings or
// RunInstall reads it by name.
std::vector<InstallFlag> InstallFlags() {
  using K = InstallFlag::Kind;
  // The defaults the flags start from are the built-in settings.
  const profile::Settings d = profile::DefaultSettings();
  // Defaults are text whatever the flag's kind; the InstallOptions constructor turns them into
  // numbers and booleans.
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
      {"allow-from", K::kString, "", "networks that may reach the hostname (default everyone)", "CIDR[,CIDR...]",
       "only these networks reach the hostname and TCP ports:", "up to 5 of each family (default everyone)"},
      {"idle-timeout", K::kInt, idle, "minutes of silence before the gateway is switched off", "MINUTES",
       base::Sprintf("switch the gateway off after this much silence (%s = never)", idle), ""},
      {"new-image", K::kBool, "false", "move the gateway to the latest Amazon Linux image (it is replaced)", "",
       "move the gateway to the latest Amazon Linux image;", "it is replaced, and tunnels drop until it is back"},
      {"skip-delegation-check", K::kBool, "false",
       "deploy even when the DNS does not lead to the hosted zone (a resolver with an inside view)", "",
       "deploy even where the DNS seen from here does not", "lead to the hosted zone (an inside view)"},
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

// The flag set hands back a pointer to each value, which is filed by name in the map for its kind.
// Parse later writes through these pointers, so the accessors return defaults before it and the
// user's values after it.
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
        // Only the exact word "true" in the table makes a boolean start as true.
        break;
      case InstallFlag::Kind::kInt:
        // A default that is not a number starts the flag at 0.
        int_[name] = fs_.Int(name, base::ParseInt64(f.def).value_or(0), help);
        break;
    }
  }
}

std::optional<int> InstallOptions::Parse(Args args) { return ParseFlags(fs_, args); }

// The name must be one that InstallFlags lists with kind kString, since the lookup result is used
// without a test for a missing entry. Bool and Int ask the same for their own kinds.
const std::string& InstallOptions::Text(std::string_view name) const { return *text_.find(name)->second; }
bool InstallOptions::Bool(std::string_view name) const { return *bool_.find(name)->second; }
std::int64_t InstallOptions::Int(std::string_view name) const { return *int_.find(name)->second; }
// Covers flags of every kind, and gives the table's text even after the user has passed another
// value.
const std::string& InstallOptions::Default(std::string_view name) const { return def_.find(name)->second; }

// Builds the settings in layers, later ones winning: built-in defaults, the stored profile, the
// carried settings file, then the flags that were given. The first three replace the whole record,
// while flags change single fields. Values that cannot be parsed end the run through ui::Fail,
// which the code relies on not to return, since it uses the parsed result right after.
profile::Settings AssembleSettings(const InstallOptions& o) {
  profile::Settings s = profile::DefaultSettings();
  // Set before the lookup so that a profile with no stored record still carries the requested
  // name.
  s.ProfileName = o.Text("vpn-profile");
  // A damaged record is not taken for a fresh profile: installing over it
  // from the defaults would forget which stack and hostname it had.
  if (auto stored = profile::FindProfileSettings(o.Text("vpn-profile")); !stored)
    ui::Fail("Profile %q is there, but its settings cannot be read: %s. Repair or remove the file, then run the "
             "install again.",
             o.Text("vpn-profile"), base::EscapeUnprintable(stored.error().Text()));
  else if (*stored)
    s = std::move(**stored);
  // A carried file that can be read replaces everything gathered so far, the stored profile
  // included. One that cannot be read leaves the settings as they are.
  if (const std::string& carried = o.Text("settings"); !carried.empty()) {
    if (auto read = profile::ReadSettings(carried)) s = std::move(*read);
  }

  // Pairs each plain text flag with the field it fills, so that one loop applies the same rule to
  // all. Ports, lists, booleans and the idle timeout need parsing or have no empty state, and are
  // handled one by one below.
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
    // A given flag wins even when its value is empty, so an empty --vpc clears a stored VPC before
    // the default is considered. An omitted flag only fills a field that is empty: a stored region
    // stays, a missing one takes the table's default. The interface default is itself empty, so
    // that field can still be empty after the loop.
    if (o.Given(flag))
      s.*field = o.Text(flag);
    else if ((s.*field).empty())
      s.*field = o.Default(flag);
  }

  // One flag sets two fields: "3000:8080" gives ServicePort "3000" and PublishedPort "8080".
  // Giving the flag replaces both, so a stored published port does not survive a new --port.
  if (o.Given("port")) {
    auto m = profile::ParsePortMapping(o.Text("port"));
    if (!m) ui::Fail("%v", m.error());
    s.ServicePort = std::to_string(m->Local);
    s.PublishedPort = std::to_string(m->Published);
  } else if (s.ServicePort.empty()) {
    s.ServicePort = o.Default("port");
  }
  // Reached with an empty value only when neither the flag nor any record named a published port.
  if (s.PublishedPort.empty()) s.PublishedPort = "443";

  // A boolean has no empty state to show that it is unset, so only Given can tell an explicit
  // false from an omitted flag. Without this test every plain rerun would put the stored choice
  // back to the default.
  if (o.Given("alarm-on-tunnel-down")) s.AlarmOnTunnelDown = o.Bool("alarm-on-tunnel-down");
  if (o.Given("supervise")) s.Supervise = o.Bool("supervise");

  // The given list replaces the stored one instead of adding to it. It is parsed in full before
  // the old list is cleared, and each entry is stored in the form PortMapping::String writes.
  if (o.Given("tcp-ports")) {
    auto list = profile::ParsePortMappings(o.Text("tcp-ports"));
    if (!list) ui::Fail("%v", list.error());
    s.TcpPorts.clear();
    for (const profile::PortMapping& m : *list) s.TcpPorts.push_back(m.String());
  }
  // As with the TCP ports, the new list takes the place of the old one, and omitting the flag
  // keeps what was stored.
  if (o.Given("allow-from")) {
    auto list = profile::ParseAllowList(o.Text("allow-from"));
    if (!list) ui::Fail("%v", list.error());
    s.AllowFrom = *list;
  }
  // The flag's default is not applied when it is omitted, so an installed profile keeps its
  // timeout.
  if (o.Given("idle-timeout")) s.IdleTimeoutMinutes = o.Int("idle-timeout");

  // Looked up on every run, so a name in a stored or carried record is replaced.
  s.Username = sys::CurrentUsername();

  // A profile that already has an interface keeps it, which leaves the names of existing tunnels
  // unchanged on a reinstall. Only an empty field is given a free name, and an empty answer means
  // none is left.
  if (s.InterfaceName.empty()) {
    s.InterfaceName = profile::NextFreeInterface(profile::TakenInterfaces(s.ProfileName));
    if (s.InterfaceName.empty()) ui::Fail("Every WireGuard interface name is taken; remove a profile first.");
  }
  return s;
}

// Runs the stages in a fixed order and stops at the first that fails. "all" goes through Open,
// Deploy, WriteRootFiles and Finish; "deploy" stops after Deploy; "finish" goes from Open straight
// to Finish; "root" calls RootStage alone.
int RunInstall(Args args) {
  InstallOptions o;
  if (auto stop = o.Parse(args)) return *stop;
  // Set before the settings are assembled, so that a bad value found there is already reported as
  // an event: "--json --port x" prints a JSON line on standard output. Errors from flag parsing
  // come earlier and stay plain text.
  ui::SetEventMode(o.Bool("json"));
  ui::Default().CatchInterrupts();

  const std::string& stage = o.Text("stage");
  install::Installation run;
  // The interface name is settled and the ports and lists are parsed by the time this returns,
  // before any stage has started.
  run.Settings = AssembleSettings(o);
  run.Version = base::VersionString(base::kBuildCommit);
  run.Interactive = !o.Bool("non-interactive");
  run.AccessKeyID = o.Text("access-key-id");
  run.SecretAccessKey = o.Text("secret-access-key");
  run.ClientPublicKey = o.Text("client-public-key");
  run.CarriedSettings = o.Text("settings");
  run.LoginItem = o.Bool("login-item");
  run.FinishOnly = stage == "finish";
  run.NewImage = o.Bool("new-image");
  // The flag is phrased as a skip and the field as a check, so the value is inverted: without the
  // flag the check is on.
  run.CheckDelegation = !o.Bool("skip-delegation-check");
  // The setup window hands the secret over in the environment, never in an argument.
  // It leaves the environment once read, so that no program this run starts
  // inherits it.
  if (run.SecretAccessKey.empty()) {
    // The flag wins over the environment. The value is copied into the string here, because the
    // pointer from getenv must not be used once the variable is removed.
    if (const char* env = std::getenv("FERROWICK_SECRET_ACCESS_KEY"); env != nullptr) run.SecretAccessKey = env;
  }
  ::unsetenv("FERROWICK_SECRET_ACCESS_KEY");

  // Turns a failed stage into the end of the run, so no later stage works on a half-finished one.
  auto check = [](const base::Outcome& st) {
    if (!st) ui::Fail("%v", st.error());
  };
  // Handled before Open, which this stage does not go through.
  if (stage == "root") {
    check(run.RootStage());
    return 0;
  }
  check(run.Open());
  if (stage == "all" || stage == "deploy") {
    check(run.Deploy());
    // Leaves the root files to a separate run with the "root" stage; only "all" writes them in
    // this same process.
    if (stage == "deploy") return 0;
    check(run.WriteRootFiles());
  }
  // Reached by "all" after the root files are written, and by "finish" directly after Open.
  if (stage == "all" || stage == "finish") check(run.Finish());
  return 0;
}

}  // namespace ferrowick::cmd
