// The profile store: one directory per VPN profile under the user's
// application directory, holding settings.json (the whole Settings),
// config.json (what the menu bar app reads), client.pub and desired-state.
// The menu bar app reads and writes the same files. Files that readers poll
// are replaced whole (a new file renamed over the old one, keeping its
// mode), so a racing reader sees the old content or the new, never a torn one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "profile/settings.h"
#include "tunnel/collisions.h"

namespace ferrowick::profile {

// config.json.
struct appConfig {
  std::string ProfileName;
  std::string InterfaceName;
  std::string ClientAddress;
  std::string GatewayAddress;
  std::string ServicePort;
  std::string HelperPath;
  std::string HealthCheckURL;
  std::string ServiceURL;
  bool Supervised = false;
  std::string DesiredStatePath;
  std::vector<std::string> TcpPorts;  // omitted when empty
  std::string AwsProfile;
  std::string Region;
  std::string StackName;
  std::int64_t IdleTimeoutMinutes = 0;
  bool operator==(const appConfig&) const = default;
};

// Whether `name` can name a profile in the store: a plain file name, not
// empty, not "." or "..", without "/" or control characters. Fails with
// `"NAME" is not a profile name: ...`. The installer holds new profiles to
// the stricter rule of Validate; this one keeps every name, whoever gave it,
// inside the store. The loading and saving operations below check it, and
// the paths must only be built from a name that passed it.
base::Outcome CheckProfileName(const std::string& name);

std::string AppConfigDir();
std::string ProfilesDir();
// An empty name means "default".
std::string ProfileDir(const std::string& name);
std::string ProfileConfigPath(const std::string& name);
std::string ProfileSettingsPath(const std::string& name);
std::string PublicKeyPath(const std::string& name);
std::string DesiredStatePathFor(const std::string& name);
std::string DesiredStatePath(const Settings& s);

// The installed profiles (directories holding a config.json), sorted; empty
// when the store does not exist yet.
std::vector<std::string> ListProfiles();
// The same for the store at `storeDir` (the supervisor runs as root, whose
// home holds no store).
std::vector<std::string> ListProfilesIn(const std::string& storeDir);

// The largest stored files this program reads. Each is refused beyond its
// limit, as is anything in its place that is not a regular file (a link to a
// device, a FIFO) or is a symbolic link: the program writes them itself, as
// regular files, and root reads them.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;   // settings.json
inline constexpr std::size_t kMaxAppConfigBytes = 64 * 1024;  // config.json
inline constexpr std::size_t kMaxDesiredStateBytes = 64;      // desired-state

// A settings file's text; fails when it is not JSON or a value has the wrong type.
base::Result<Settings> ParseSettings(std::string_view text);
// Fails with "open PATH: reason", "PATH is not a regular file", "PATH is a
// symbolic link", "PATH is larger than 64 KiB" or a ParseSettings error.
base::Result<Settings> ReadSettings(const std::string& path);
// Fails, reading nothing, on a name CheckProfileName refuses (an empty name
// is "default").
base::Result<Settings> LoadProfileSettings(const std::string& name);
// The same, telling a profile without settings (nullopt) from one whose
// settings file is there but cannot be used (an error naming the file).
base::Result<std::optional<Settings>> FindProfileSettings(const std::string& name);
// The stored form and a newline, mode 0600 (an existing file keeps its mode).
base::Outcome Write(const Settings& s, const std::string& path);
// Fails, writing nothing, on a profile name CheckProfileName refuses.
base::Outcome SaveProfileSettings(const Settings& s);

// One record per installed profile, in name order; a profile without a
// readable settings.json contributes its name, interface, address and
// supervise flag from its app configuration.
std::vector<Settings> AllProfileSettings();

// The app configuration as this program sees it; defaults fill what is
// missing or unreadable. Never fails; for a name CheckProfileName refuses it
// reads nothing and gives the defaults.
appConfig installedTunnel(const std::string& name);
// An app configuration's text as stored, nothing filled in; fails when it is
// not JSON or a value has the wrong type.
base::Result<appConfig> ParseAppConfig(std::string_view text);
// The file at `path`, read and refused as ReadSettings does.
base::Result<appConfig> ReadAppConfig(const std::string& path);
// Fails, writing nothing, on a profile name CheckProfileName refuses.
base::Outcome WriteAppConfig(const Settings& s);
base::Json ToJson(const appConfig& c);

// "up\n" or "down\n", mode 0644. Fails, writing nothing, on a name
// CheckProfileName refuses.
base::Outcome SetDesiredState(const std::string& name, bool up);
// Exactly "up" after trimming; anything else, or no readable file (none, not
// a regular file, a symbolic link, longer than 64 bytes), is down.
bool desiredUp(const std::string& path);

// The interface names the other profiles use, in profile order.
std::vector<std::string> TakenInterfaces(const std::string& name);
// The first of wg0 … wg63 not taken; empty when all are.
std::string NextFreeInterface(const std::vector<std::string>& taken);

// Every collision with another profile of this machine, as one bulleted error.
base::Outcome ConflictsWithOtherProfiles(const Settings& s);
// An error when the profile's interface name is taken by an interface of the
// machine that is not this program's (eth0, lo); the profile's own interface,
// on a reinstall, is its own.
base::Outcome InterfaceIsOurs(const Settings& s);
// An error when the tunnel subnet is a network this machine is already on.
// When the machine's networks cannot be listed the check is skipped, as
// raising a tunnel skips it, and never silently: `warn` gets one line with
// the cause.
base::Outcome ConflictsWithLocalNetworks(const Settings& s, const std::function<void(const std::string&)>& warn);
// The same check against a listing already made (`local`, as LocalNetworks
// returned it, skipping the profile's interface and its device).
base::Outcome ConflictsWithNetworks(const Settings& s, const base::Result<std::vector<tunnel::Network>>& local,
                                   const std::function<void(const std::string&)>& warn);

}  // namespace ferrowick::profile
