// tunnel up|down|status and status: the local tunnel's command-line face.
#include <algorithm>
#include <chrono>
#include <functional>
#include <unistd.h>

#include "base/flags.h"
#include "base/io.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "tunnel/lifecycle.h"
#include "tunnel/raise.h"
#include "tunnel/uapi.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

void out(const std::string& text) { base::WriteAll(STDOUT_FILENO, text); }

// "never", or the age rounded to whole seconds ("1m5s") and " ago".
std::string handshakeAge(base::Time handshake, base::Time now) {
  if (handshake == base::Time{}) return "never";
  auto age = std::chrono::duration_cast<base::Duration>(now - handshake);
  auto rounded = std::chrono::round<std::chrono::seconds>(age);
  return base::DurationString(rounded) + " ago";
}

// Whether a profile of this machine's store uses the interface name.
bool claimedByProfile(const std::string& iface) {
  for (const auto& s : profile::AllProfileSettings())
    if (s.InterfaceName == iface) return true;
  return false;
}

// Only this program's tunnels are raised, dropped or reported on: eth0 or lo
// would otherwise be "down" while they carry the machine's traffic.
void refuseForeign(const std::string& iface) {
  // The store is read only for a name that is foreign by every other sign.
  if (tunnel::ForeignInterface(iface, false) && !claimedByProfile(iface))
    ui::Fail("%s is not a WireGuard interface of ferrowick", iface);
}

}  // namespace

void reportTunnel(const std::string& iface, const std::function<std::string()>& address) {
  std::string device = tunnel::Device(iface);
  if (!device.empty()) {
    auto status = tunnel::Report(iface);
    if (!status) ui::Fail("%v", status.error());
    base::Time now = base::RealClock().Now();
    std::string text = base::Sprintf("%s is up on %s\n", iface, device);
    for (const auto& p : status->Peers)
      text += base::Sprintf("  peer %s via %s, last handshake %s, rx %d tx %d\n", p.PublicKey, p.Endpoint,
                            handshakeAge(p.LastHandshake, now), p.ReceivedBytes, p.SentBytes);
    if (!status->Connected(now)) text += "  no peer has handshaken recently: the interface exists but carries nothing\n";
    out(text);
    return;
  }
  // A tunnel whose engine this user cannot see is told by its address.
  if (std::string a = address(); tunnel::AddressPresent(a)) {
    out(base::Sprintf("%s is up (%s), but reading its handshake needs root:\n  sudo %s tunnel status %s\n", iface, a,
                      platform::layout::kProgram, iface));
    return;
  }
  out(base::Sprintf("%s is down\n", iface));
}

int RunTunnel(Args args) {
  if (args.empty()) ui::Fail("Usage: ferrowick tunnel up|down|status [interface] [--config PATH]");
  std::string sub = args[0];
  std::string iface = "wg0";
  Args flags = args.subspan(1);
  if (args.size() > 1 && !args[1].starts_with("-")) {
    iface = args[1];
    flags = args.subspan(2);
  }
  base::FlagSet fs("tunnel");
  std::string* config = fs.String("config", "", "configuration to raise; defaults to the interface's own");
  if (auto stop = ParseFlags(fs, flags)) return *stop;

  // The name becomes file names under the run directory and the device's
  // own name: one the platform cannot have is refused before anything runs.
  auto checkName = [&] {
    if (auto st = tunnel::CheckInterfaceName(iface); !st) ui::Fail("%v", st.error());
    refuseForeign(iface);
  };
  if (sub == "up") {
    if (::geteuid() != 0) ui::Fail("Raising the tunnel needs root.");
    checkName();
    if (auto st = tunnel::RaiseTunnel(iface, *config); !st) ui::Fail("%v", st.error());
    out(base::Sprintf("%s is up on %s\n", iface, tunnel::Device(iface)));
  } else if (sub == "down") {
    if (::geteuid() != 0) ui::Fail("Dropping the tunnel needs root.");
    checkName();
    if (auto st = tunnel::Down(iface); !st) ui::Fail("%v", st.error());
    out(base::Sprintf("%s is down\n", iface));
  } else if (sub == "status") {
    checkName();
    reportTunnel(iface, [] { return profile::installedTunnel("default").ClientAddress; });
  } else {
    ui::Fail("Unknown tunnel command %q. Use up, down or status.", sub);
  }
  return 0;
}

int RunStatus(Args args) {
  base::FlagSet fs("status");
  bool* json = fs.Bool("json", false, "emit NDJSON events");
  std::string* profile = fs.String("vpn-profile", "default", "which deployment on this machine");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  ui::SetEventMode(*json);
  if (auto st = profile::CheckProfileName(*profile); !st) ui::Fail("%v", st.error());

  // A profile that is not installed has no tunnel to report: the defaults
  // stand in only for the default profile on a machine with none installed.
  std::vector<std::string> profiles = profile::ListProfiles();
  if (std::find(profiles.begin(), profiles.end(), *profile) == profiles.end() &&
      (*profile != "default" || !profiles.empty())) {
    std::string names;
    for (const auto& name : profiles) names += (names.empty() ? "" : ", ") + base::EscapeUnprintable(name);
    if (names.empty()) ui::Fail("No profile called %q is installed here; no VPN profile is.", *profile);
    ui::Fail("No profile called %q is installed here; the installed ones are %s.", *profile, names);
  }
  profile::appConfig installed = profile::installedTunnel(*profile);
  if (!*json) {
    reportTunnel(installed.InterfaceName, [&] { return installed.ClientAddress; });
    return 0;
  }
  std::string device = tunnel::Device(installed.InterfaceName);
  bool up = !device.empty() || tunnel::AddressPresent(installed.ClientAddress);
  auto status = tunnel::Report(installed.InterfaceName);
  bool connected = status && status->Connected(base::RealClock().Now());
  ui::Result({{"up", up ? "true" : "false"},
              {"connected", connected ? "true" : "false"},
              {"interface", installed.InterfaceName},
              {"address", installed.ClientAddress},
              {"profile", *profile},
              {"device", device},
              {"version", base::VersionString(base::kBuildCommit)}});
  return 0;
}

}  // namespace ferrowick::cmd
