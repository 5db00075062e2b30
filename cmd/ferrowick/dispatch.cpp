// Entry, dispatch, usage and version.
#include <array>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "sys/process.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

// Commands whose work is not part of this build yet: they say so rather than
// pretending to succeed.
template <const char* Name>
int notAvailable(Args) {
  ui::Fail("%s is not available in this build", Name);
}

constexpr char kUninstall[] = "uninstall";
constexpr char kDiagnose[] = "diagnose";
constexpr char kSupervise[] = "supervise";

constexpr std::array kCommands = {
    Command{"install", RunInstall, "deploy the stack and configure this machine (default)"},
    Command{"uninstall", notAvailable<kUninstall>, "remove the local install; optionally delete the stack"},
    Command{"status", RunStatus, "report whether the tunnel is up"},
    Command{"peers", RunPeers, "list or remove the workstations a deployment serves from"},
    Command{"profile", RunProfile, "list this machine's VPN profiles, or show one"},
    Command{"profiles", RunProfiles, ""},
    Command{"wake", RunWake, "bring a gateway back after its idle timeout switched it off"},
    Command{"tunnel", RunTunnel, "up, down or status for the local WireGuard interface"},
    Command{"diagnose", notAvailable<kDiagnose>, "collect everything a support conversation would ask for"},
    Command{"supervise", notAvailable<kSupervise>, "run the reconcile loop; normally started by launchd"},
    Command{"regions", RunRegions, ""},
    Command{"default-stack", RunDefaultStack, ""},
    Command{"version", RunVersion, "print the build"},
    Command{"--version", RunVersion, ""},
    Command{"help", RunHelp, ""},
    Command{"-h", RunHelp, ""},
    Command{"--help", RunHelp, ""},
};

// The installer's flags as the usage text documents them; the flags themselves
// are defined by the install command.
struct FlagLine {
  std::string_view flag;
  std::string_view description;
  std::string_view more;  // a second line of description
};

constexpr std::array kInstallFlagLines = {
    FlagLine{"--json", "emit one NDJSON event per line instead of prose", ""},
    FlagLine{"--non-interactive", "never prompt; every value must be supplied", ""},
    FlagLine{"--stage all|deploy|root|finish", "", ""},
    FlagLine{"--settings PATH", "carry settings between stages", ""},
    FlagLine{"--profile NAME", "existing AWS profile", ""},
    FlagLine{"--access-key-id ID", "use static credentials instead of a profile", ""},
    FlagLine{"--secret-access-key K", "", ""},
    FlagLine{"--region NAME", "defaults to the region the profile names", ""},
    FlagLine{"--vpn-profile NAME", "which deployment on this machine (default \"default\")", ""},
    FlagLine{"--stack NAME", "defaults to ferrowick-<account-id>-<region>", ""},
    FlagLine{"--domain HOST", "the public hostname this deployment serves (required)", ""},
    FlagLine{"--port LOCAL[:PUBLIC]", "where the service listens, and where it is published",
             "(default 3000:443 \u2014 HTTPS on 443, service on 3000)"},
    FlagLine{"--tcp-ports LIST", "up to 10 more ports, each LOCAL[:PUBLIC]:",
             "5432 publishes 5432; 3000:8080 publishes 3000 on 8080"},
    FlagLine{"--idle-timeout MINUTES", "switch the gateway off after this much silence (0 = never)", ""},
    FlagLine{"--health-path PATH", "path the load balancer polls (default /hc)", ""},
    FlagLine{"--vpc ID", "VPC to deploy into; discovered when omitted", ""},
    FlagLine{"--hosted-zone ID", "Route53 zone for the hostname; discovered when omitted", ""},
    FlagLine{"--vpn-cidr CIDR", "the tunnel subnet on this machine (default 10.100.0.0/24)", ""},
    FlagLine{"--interface NAME", "WireGuard interface; picked per profile when omitted", ""},
    FlagLine{"--client-ip ADDRESS", "tunnel address of this machine", ""},
    FlagLine{"--gateway-ip ADDRESS", "tunnel address of the gateway", ""},
    FlagLine{"--peer-label NAME", "how this machine appears in the peer list", ""},
    FlagLine{"--alarm-email ADDRESS", "notify this address when the gateway is down", ""},
    FlagLine{"--alarm-webhook URL", "POST alarms to an https endpoint (Slack, PagerDuty)", ""},
    FlagLine{"--alarm-on-tunnel-down", "also notify when no workstation is connected", ""},
    FlagLine{"--supervise", "keep the tunnel at its last state across reboots", ""},
    FlagLine{"--client-public-key KEY", "reuse a known key instead of reading or generating one", ""},
    FlagLine{"--login-item", "register the app to open at login", ""},
};

constexpr std::size_t kCommandColumn = 11;
constexpr std::size_t kFlagColumn = 23;

}  // namespace

std::span<const Command> Commands() { return kCommands; }

std::string UsageText(std::string_view versionText) {
  std::string out = "ferrowick ";
  out += versionText;
  out += "\n\n";
  for (const Command& c : kCommands) {
    if (c.description.empty()) continue;
    out += "  ";
    out += c.name;
    out.append(kCommandColumn - c.name.size(), ' ');
    out += c.description;
    out += "\n";
  }
  out += "\nFlags for install:";
  for (const FlagLine& f : kInstallFlagLines) {
    out += "\n  ";
    out += f.flag;
    if (f.description.empty()) continue;
    // A flag that fills its column still keeps two blanks before its description.
    out.append(f.flag.size() < kFlagColumn ? kFlagColumn - f.flag.size() : 2, ' ');
    out += f.description;
    if (!f.more.empty()) {
      out += "\n";
      out.append(2 + kFlagColumn, ' ');
      out += f.more;
    }
  }
  out += "\n";
  return out;
}

int RunVersion(Args) {
  base::WriteAll(STDOUT_FILENO, base::VersionString(base::kBuildCommit) + "\n");
  return 0;
}

int RunHelp(Args) {
  base::WriteAll(STDOUT_FILENO, UsageText(base::VersionString(base::kBuildCommit)));
  return 0;
}

int Main(int argc, char** argv) {
  sys::ExtendPath();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (c.name == args[0]) return c.run(Args(args).subspan(1));
    }
  }
  // No argument, or one that names no command (a flag, a misspelling): the
  // installer gets every argument.
  return RunInstall(args);
}

}  // namespace ferrowick::cmd
