#include "profile/profiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"
#include "base/ip.h"
#include "base/json_record.h"
#include "base/text.h"
#include "platform/platform.h"
#include "tunnel/collisions.h"
#include "tunnel/lifecycle.h"
#include "tunnel/uapi.h"

namespace ferrowick::profile {
namespace {

namespace fs = std::filesystem;

const base::JsonField<appConfig> kAppConfigFields[] = {
    {"profileName", &appConfig::ProfileName},
    {"interfaceName", &appConfig::InterfaceName},
    {"clientAddress", &appConfig::ClientAddress},
    {"gatewayAddress", &appConfig::GatewayAddress},
    {"servicePort", &appConfig::ServicePort},
    {"helperPath", &appConfig::HelperPath},
    {"healthCheckUrl", &appConfig::HealthCheckURL},
    {"serviceUrl", &appConfig::ServiceURL},
    {"supervised", &appConfig::Supervised},
    {"desiredStatePath", &appConfig::DesiredStatePath},
    {"tcpPorts", &appConfig::TcpPorts, true},
    {"awsProfile", &appConfig::AwsProfile},
    {"region", &appConfig::Region},
    {"stackName", &appConfig::StackName},
    {"idleTimeoutMinutes", &appConfig::IdleTimeoutMinutes},
};

std::string clean(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

base::Outcome makeDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Each created directory gets 0755 (less the umask), as mkdir -p would.
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", partial.string(), errno));
  }
  return {};
}

// What a profile without a readable app configuration is taken to be: the built-in defaults.
appConfig defaultAppConfig(const std::string& name) {
  const Settings defaults = DefaultSettings();
  appConfig c;
  c.ProfileName = name;
  c.InterfaceName = defaults.InterfaceName;
  c.ClientAddress = defaults.ClientAddress;
  c.HelperPath = platform::Current().HelperPath();
  return c;
}

// The name the store files a profile under: an empty one is "default".
std::string stored(const std::string& name) { return name.empty() ? "default" : name; }

}  // namespace

base::Outcome CheckProfileName(const std::string& name) {
  bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || control)
    return base::Err(base::Errorf("%q is not a profile name: it has to be one plain name, without \"/\" or control "
                                  "characters, and not \".\" or \"..\"",
                                  name));
  return {};
}

std::string AppConfigDir() { return platform::Current().AppConfigDir(); }
std::string ProfilesDir() {
  std::string root = AppConfigDir();
  return root.empty() ? "profiles" : clean(root + "/profiles");
}
std::string ProfileDir(const std::string& name) { return clean(ProfilesDir() + "/" + (name.empty() ? "default" : name)); }
std::string ProfileConfigPath(const std::string& name) { return ProfileDir(name) + "/config.json"; }
std::string ProfileSettingsPath(const std::string& name) { return ProfileDir(name) + "/settings.json"; }
std::string PublicKeyPath(const std::string& name) { return ProfileDir(name) + "/client.pub"; }
std::string DesiredStatePathFor(const std::string& name) { return ProfileDir(name) + "/desired-state"; }
std::string DesiredStatePath(const Settings& s) { return DesiredStatePathFor(s.ProfileName); }

std::vector<std::string> ListProfiles() { return ListProfilesIn(ProfilesDir()); }

std::vector<std::string> ListProfilesIn(const std::string& storeDir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(storeDir, ec);
  if (ec) return names;
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    struct stat st;
    if (::stat((entry.path() / "config.json").c_str(), &st) != 0) continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<Settings> ParseSettings(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return base::Err(json.error());
  Settings s;
  if (auto st = FromJson(*json, s); !st) return base::Err(st.error());
  return s;
}

base::Result<Settings> ReadSettings(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxSettingsBytes, base::Links::Refuse);
  if (!text) return base::Err(text.error());
  auto s = ParseSettings(*text);
  if (!s) return base::Err(base::Errorf("%s: %w", path, s.error()));
  return s;
}

base::Result<Settings> LoadProfileSettings(const std::string& name) {
  if (auto st = CheckProfileName(stored(name)); !st) return base::Err(st.error());
  return ReadSettings(ProfileSettingsPath(name));
}

base::Result<std::optional<Settings>> FindProfileSettings(const std::string& name) {
  auto s = LoadProfileSettings(name);
  if (s) return std::optional<Settings>(std::move(*s));
  if (s.error().IsErrno(ENOENT)) return std::optional<Settings>();
  return base::Err(s.error());
}

base::Outcome Write(const Settings& s, const std::string& path) {
  return base::ReplaceFile(path, base::EncodeIndented(ToJson(s)) + "\n", 0600);
}

base::Outcome SaveProfileSettings(const Settings& s) {
  if (auto st = CheckProfileName(stored(s.ProfileName)); !st) return st;
  if (auto st = makeDir(ProfileDir(s.ProfileName)); !st) return st;
  return Write(s, ProfileSettingsPath(s.ProfileName));
}

base::Result<appConfig> ParseAppConfig(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json) return base::Err(json.error());
  appConfig c;
  if (auto st = base::RecordFromJson<appConfig>(*json, c, kAppConfigFields, "config"); !st) return base::Err(st.error());
  return c;
}

base::Result<appConfig> ReadAppConfig(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxAppConfigBytes, base::Links::Refuse);
  if (!text) return base::Err(text.error());
  return ParseAppConfig(*text);
}

appConfig installedTunnel(const std::string& name) {
  appConfig fallback = defaultAppConfig(name);
  if (!CheckProfileName(stored(name))) return fallback;
  auto read = ReadAppConfig(ProfileConfigPath(name));
  if (!read) return fallback;
  appConfig c = std::move(*read);
  if (c.ProfileName.empty()) c.ProfileName = fallback.ProfileName;
  if (c.InterfaceName.empty()) c.InterfaceName = fallback.InterfaceName;
  if (c.ClientAddress.empty()) c.ClientAddress = fallback.ClientAddress;
  if (c.HelperPath.empty()) c.HelperPath = fallback.HelperPath;
  return c;
}

std::vector<Settings> AllProfileSettings() {
  std::vector<Settings> out;
  for (const auto& name : ListProfiles()) {
    auto loaded = LoadProfileSettings(name);
    Settings s;
    if (loaded) {
      s = *loaded;
    } else {
      appConfig c = installedTunnel(name);
      s.ProfileName = name;
      s.InterfaceName = c.InterfaceName;
      s.ClientAddress = c.ClientAddress;
      s.Supervise = c.Supervised;
    }
    if (s.ProfileName.empty()) s.ProfileName = name;
    out.push_back(std::move(s));
  }
  return out;
}

base::Json ToJson(const appConfig& c) { return base::RecordToJson<appConfig>(c, kAppConfigFields); }

base::Outcome WriteAppConfig(const Settings& s) {
  if (auto st = CheckProfileName(stored(s.ProfileName)); !st) return st;
  if (auto st = makeDir(ProfileDir(s.ProfileName)); !st) return st;
  appConfig c;
  c.ProfileName = s.ProfileName;
  c.InterfaceName = s.InterfaceName;
  c.ClientAddress = s.ClientAddress;
  c.GatewayAddress = s.GatewayAddress;
  c.ServicePort = s.ServicePort;
  c.HelperPath = platform::Current().HelperPath();
  c.HealthCheckURL = s.HealthCheckURL();
  c.ServiceURL = s.ServiceURL();
  c.Supervised = s.Supervise;
  c.DesiredStatePath = DesiredStatePath(s);
  c.TcpPorts = s.TcpPorts;
  c.AwsProfile = s.Profile;
  c.Region = s.Region;
  c.StackName = s.StackName;
  c.IdleTimeoutMinutes = s.IdleTimeoutMinutes;
  return base::ReplaceFile(ProfileConfigPath(s.ProfileName), base::EncodeIndented(ToJson(c)) + "\n", 0644);
}

base::Outcome SetDesiredState(const std::string& name, bool up) {
  if (auto st = CheckProfileName(stored(name)); !st) return st;
  if (auto st = makeDir(ProfileDir(name)); !st) return st;
  return base::ReplaceFile(DesiredStatePathFor(name), up ? "up\n" : "down\n", 0644);
}

bool desiredUp(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxDesiredStateBytes, base::Links::Refuse);
  return text && base::TrimSpace(*text) == "up";
}

std::vector<std::string> TakenInterfaces(const std::string& name) {
  std::vector<std::string> taken;
  for (const auto& s : AllProfileSettings()) {
    if (s.ProfileName != name && !s.InterfaceName.empty()) taken.push_back(s.InterfaceName);
  }
  return taken;
}

std::string NextFreeInterface(const std::vector<std::string>& taken) {
  for (int i = 0; i < 64; ++i) {
    std::string candidate = "wg" + std::to_string(i);
    if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return candidate;
  }
  return "";
}

base::Outcome ConflictsWithOtherProfiles(const Settings& s) {
  std::vector<std::string> lines;
  for (const auto& other : AllProfileSettings()) {
    if (other.ProfileName == s.ProfileName) continue;
    if (other.InterfaceName == s.InterfaceName)
      lines.push_back(base::Sprintf("profile %q already uses the interface %s", other.ProfileName, s.InterfaceName));
    if (other.ClientAddress == s.ClientAddress)
      lines.push_back(base::Sprintf(
          "profile %q already uses the tunnel address %s; give this one another --client-ip or another --vpn-cidr",
          other.ProfileName, s.ClientAddress));
    auto mine = base::ParseCIDR(s.VpnCidr), theirs = base::ParseCIDR(other.VpnCidr);
    if (mine && theirs && tunnel::Overlaps(*mine, *theirs))
      lines.push_back(base::Sprintf("profile %q already tunnels %s, which overlaps %s; give this one a --vpn-cidr of its own",
                                    other.ProfileName, other.VpnCidr, s.VpnCidr));
    if (!other.StackName.empty() && other.StackName == s.StackName && other.Region == s.Region)
      lines.push_back(base::Sprintf("profile %q is already this machine's name for the stack %s in %s", other.ProfileName,
                                    s.StackName, s.Region));
  }
  if (lines.empty()) return {};
  return base::Err(base::Problems("this profile collides with another one on this machine:", lines));
}

base::Outcome ConflictsWithLocalNetworks(const Settings& s, const std::function<void(const std::string&)>& warn) {
  return ConflictsWithNetworks(s, tunnel::LocalNetworks({s.InterfaceName, tunnel::Device(s.InterfaceName)}), warn);
}

base::Outcome InterfaceIsOurs(const Settings& s) {
  auto stored = LoadProfileSettings(s.ProfileName);
  bool reinstall = stored && stored->InterfaceName == s.InterfaceName;
  if (!tunnel::ForeignInterface(s.InterfaceName, reinstall)) return {};
  return base::Err(base::Errorf("%q is a network interface of this machine already, not a tunnel of ferrowick: pick "
                                "another --interface, or leave the flag out to have one picked",
                                s.InterfaceName));
}

base::Outcome ConflictsWithNetworks(const Settings& s, const base::Result<std::vector<tunnel::Network>>& local,
                                   const std::function<void(const std::string&)>& warn) {
  if (!local) {
    if (warn)
      warn(base::Sprintf("could not read this machine's networks, so the tunnel subnet %s was not checked against them: %v",
                         s.VpnCidr, local.error()));
    return {};
  }
  auto collisions = tunnel::Collisions({s.VpnCidr}, *local);
  if (collisions.empty()) return {};
  return base::Err(base::Errorf(
      "the tunnel subnet %s is a network this machine is already on:\n%s\n\n"
      "  Deploying it would take that network away whenever the tunnel is up.\n"
      "  Choose a --vpn-cidr that is not in use here or on any workstation this\n"
      "  deployment will serve from \xE2\x80\x94 10.100.0.0/24 and 10.110.0.0/24 are the\n"
      "  defaults for a reason.",
      s.VpnCidr, tunnel::Explain(collisions)));
}

}  // namespace ferrowick::profile
