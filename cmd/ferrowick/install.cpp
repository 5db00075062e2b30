// The installer's command line. The stages themselves are not part of this build yet.
#include "base/flags.h"
#include "cmd/ferrowick/commands.h"
#include "setup/settings.h"
#include "ui/console.h"

namespace ferrowick::cmd {

int RunInstall(Args args) {
  base::FlagSet fs("install");
  bool* json = fs.Bool("json", false, "emit NDJSON events");
  fs.Bool("non-interactive", false, "never prompt");
  fs.String("stage", "all", "all, deploy, root or finish");
  fs.String("settings", "", "path used to carry settings between stages");
  fs.Bool("login-item", false, "register the app to open at login");
  fs.String("vpn-profile", "default", "which deployment on this machine");
  fs.String("profile", "", "existing AWS profile");
  fs.String("access-key-id", "", "static credentials");
  fs.String("secret-access-key", "", "static credentials");
  fs.String("region", "", "AWS region");
  fs.String("stack", "", "CloudFormation stack name");
  fs.String("domain", "", "public hostname");
  fs.String("port", "3000", "local[:published] port for the TLS-terminated service");
  fs.String("tcp-ports", "", "up to 10 more TCP ports to expose through the load balancer");
  fs.Int("idle-timeout", 0, "minutes of silence before the gateway is switched off");
  fs.String("interface", "", "WireGuard interface; picked for the profile when omitted");
  fs.String("health-path", "/hc", "load balancer health check path");
  fs.String("vpc", "", "VPC to deploy into");
  fs.String("hosted-zone", "", "Route53 hosted zone id");
  fs.String("vpn-cidr", "10.100.0.0/24", "tunnel subnet");
  fs.String("client-ip", "10.100.0.2", "tunnel address of this machine");
  fs.String("gateway-ip", "10.100.0.1", "tunnel address of the gateway");
  fs.String("peer-label", setup::Hostname(), "name for this machine in the peer list");
  fs.String("alarm-email", "", "address notified when the gateway is down");
  fs.String("alarm-webhook", "", "https endpoint notified when the gateway is down");
  fs.Bool("alarm-on-tunnel-down", false, "also alarm when no workstation is connected");
  fs.Bool("supervise", false, "keep the tunnel at its last state across reboots");
  fs.String("client-public-key", "", "reuse a known WireGuard public key instead of reading or generating one");
  fs.ParseOrExit(args);
  ui::SetEventMode(*json);

  ui::Fail("install is not available in this build");
}

}  // namespace ferrowick::cmd
