// The installer's command line: its flags, described once for both the flag
// set and the usage text. The stages themselves are not part of this build yet.
#include "base/format.h"
#include "cmd/ferrowick/commands.h"
#include "setup/settings.h"
#include "ui/console.h"

namespace ferrowick::cmd {

std::vector<InstallFlag> InstallFlags() {
  using K = InstallFlag::Kind;
  // The defaults the flags start from are the built-in settings.
  const setup::Settings d = setup::DefaultSettings();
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

int RunInstall(Args args) {
  base::FlagSet fs("install");
  bool* json = nullptr;
  for (const InstallFlag& f : InstallFlags()) {
    std::string name(f.name), help(f.help);
    switch (f.kind) {
      case InstallFlag::Kind::kString:
        fs.String(name, f.def, help);
        break;
      case InstallFlag::Kind::kBool: {
        bool* b = fs.Bool(name, f.def == "true", help);
        if (f.name == "json") json = b;
        break;
      }
      case InstallFlag::Kind::kInt:
        fs.Int(name, base::ParseInt64(f.def).value_or(0), help);
        break;
    }
  }
  if (auto stop = ParseFlags(fs, args)) return *stop;
  ui::SetEventMode(*json);

  ui::Fail("install is not available in this build");
}

}  // namespace ferrowick::cmd
