// profile [list] and profile show NAME: the VPN profiles of this machine.
#include <cerrno>
#include <map>
#include <unistd.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "tunnel/lifecycle.h"
#include "tunnel/uapi.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

constexpr char kRow[] = "%-16s %-8s %-16s %-14s %s\n";

void listProfiles() {
  auto names = profile::ListProfiles();
  if (names.empty()) {
    base::WriteAll(STDOUT_FILENO, "No VPN profile is installed.\n");
    return;
  }
  std::string text = base::Sprintf(kRow, "PROFILE", "IFACE", "ADDRESS", "STATE", "STACK");
  std::map<std::string, profile::Settings> byName;
  for (auto& s : profile::AllProfileSettings()) byName[s.ProfileName] = s;
  std::vector<std::string> damaged;
  for (const auto& name : names) {
    const profile::Settings& s = byName[name];
    bool up = !tunnel::Device(s.InterfaceName).empty() || tunnel::AddressPresent(s.ClientAddress);
    std::string stack = base::EscapeUnprintable(s.StackName);
    // A settings file that is there but cannot be read is not an empty profile.
    if (auto found = profile::FindProfileSettings(name); !found) {
      damaged.push_back(base::Sprintf("%s: %s", base::EscapeUnprintable(name), base::EscapeUnprintable(found.error().Text())));
      stack = "(settings damaged)";
    }
    text += base::Sprintf(kRow, base::EscapeUnprintable(name), base::EscapeUnprintable(s.InterfaceName),
                          base::EscapeUnprintable(s.ClientAddress), up ? "up" : "down", stack);
  }
  base::WriteAll(STDOUT_FILENO, text);
  if (!damaged.empty()) ui::Fail("%v", base::Problems("some profiles' settings cannot be read:", damaged));
}

void showProfile(const std::vector<std::string>& rest) {
  if (rest.size() < 2) ui::Fail("Usage: ferrowick profile show NAME");
  if (auto st = profile::CheckProfileName(rest[1]); !st) ui::Fail("%v", st.error());
  auto loaded = profile::LoadProfileSettings(rest[1]);
  if (!loaded && !loaded.error().IsErrno(ENOENT))
    ui::Fail("Profile %q is there, but its settings cannot be read: %s", rest[1], base::EscapeUnprintable(loaded.error().Text()));
  if (!loaded) ui::Fail("No profile called %q: %v", rest[1], loaded.error());
  const profile::Settings& s = *loaded;
  // The stored values are shown as text, whatever the file holds: their
  // control characters escaped, never sent to the terminal.
  auto shown = [](std::string_view v) { return base::EscapeUnprintable(v); };
  std::string text;
  text += base::Sprintf("profile        %s\n", shown(s.ProfileName));
  text += base::Sprintf("stack          %s in %s\n", shown(s.StackName), shown(s.Region));
  text += base::Sprintf("hostname       %s\n", shown(s.ServiceURL()));
  text += base::Sprintf("interface      %s\n", shown(s.InterfaceName));
  text += base::Sprintf("tunnel subnet  %s (this machine %s, gateway %s)\n", shown(s.VpnCidr), shown(s.ClientAddress),
                        shown(s.GatewayAddress));
  text += base::Sprintf("service port   %s\n", shown(s.ServicePort));
  if (!s.TcpPorts.empty()) text += base::Sprintf("exposed TCP    %s\n", shown(base::Join(s.TcpPorts, ", ")));
  if (s.IdleTimeoutMinutes > 0) text += base::Sprintf("idle timeout   %d minutes\n", s.IdleTimeoutMinutes);
  text += base::Sprintf("supervised     %t\n", s.Supervise);
  base::WriteAll(STDOUT_FILENO, text);
}

}  // namespace

int RunProfile(Args args) {
  base::FlagSet fs("profile");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  UseInvokingUsersStore();
  const auto& rest = fs.Args();
  std::string sub = rest.empty() ? "list" : rest[0];
  if (sub == "list") {
    listProfiles();
  } else if (sub == "show") {
    showProfile(rest);
  } else {
    ui::Fail("Unknown profile command %q. Use list or show.", sub);
  }
  return 0;
}

}  // namespace ferrowick::cmd
