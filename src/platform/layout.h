// Where an installation puts its files on this machine, in one place: what
// the installer writes, what uninstall removes, what diagnose and the
// supervisor read. The paths both systems share are here; the ones that
// differ (the helper, the app's place, its engine, the supervisor's job file)
// are the Platform's (platform.h), and this header names them so that the
// whole layout reads from one page:
//
//   program              /usr/local/bin/ferrowick                   kProgram
//   engine               /usr/local/lib/ferrowick/wireguard-go      kEngine
//   privileged helper    Platform::HelperPath()
//   sudoers drop-in      /etc/sudoers.d/ferrowick                   kSudoers
//   supervisor's job     Platform::SupervisorJobPath()
//   supervisor's log     /var/log/ferrowick-supervisor.log          kSupervisorLog
//   the app              Platform::AppInstallPath(), its engine Platform::AppEnginePath()
//   tunnel config, key   /etc/wireguard/IFACE.conf, IFACE.key       TunnelConfig, TunnelKey
//   key of old installs  /etc/wireguard/client.key                  kOldKey
//   staged key           $TMPDIR/ferrowick-staging/PROFILE/client.key  StagedKey
#pragma once

#include <string>
#include <string_view>

namespace ferrowick::platform::layout {

inline constexpr char kProgram[] = "/usr/local/bin/ferrowick";
inline constexpr char kEngine[] = "/usr/local/lib/ferrowick/wireguard-go";
inline constexpr char kSudoers[] = "/etc/sudoers.d/ferrowick";
inline constexpr char kSupervisorLog[] = "/var/log/ferrowick-supervisor.log";
inline constexpr char kTunnelDir[] = "/etc/wireguard";
inline constexpr char kOldKey[] = "/etc/wireguard/client.key";

// "/etc/wireguard/IFACE.conf" and "/etc/wireguard/IFACE.key".
std::string TunnelConfig(std::string_view iface);
std::string TunnelKey(std::string_view iface);

// Where the deployment stage leaves a generated private key for the root
// stage to take: a directory of the profile's own under the temporary
// directory ($TMPDIR, else /tmp), "default" for an empty profile name.
std::string StagingDir(std::string_view profile);
std::string StagedKey(std::string_view profile);

}  // namespace ferrowick::platform::layout
