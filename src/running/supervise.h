// The supervisor: keeps every supervised tunnel at the state its user last
// chose. Each pass compares a profile's desired-state file with what runs,
// raises or drops the tunnel, and re-pins a tunnel that is up but has not
// handshaken for three minutes, waking an idle-stopped gateway first.
// Everything it does is logged as time-stamped lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/platform.h"
#include "profile/settings.h"
#include "sys/process.h"
#include "sys/services.h"
#include "tunnel/uapi.h"

namespace ferrowick::running {

// One tunnel to reconcile.
struct superviseTarget {
  std::string profileName;
  std::string statePath;
  std::string interfaceName;
  std::string configPath;  // empty: "/etc/wireguard/" + interface + ".conf"
  std::string wakeUser;    // empty: the profile's Username
  bool operator==(const superviseTarget&) const = default;
};

struct SuperviseOptions {
  std::string Profiles;  // the profile store; non-empty selects store mode
  std::string StatePath;
  std::string Interface = "wg0";
  std::string ConfigPath;
  bool Once = false;
  std::string WakeUser;
};

inline constexpr base::Duration kSupervisePeriod = std::chrono::seconds(15);
// How often, between passes, the machine's own addresses are looked at.
inline constexpr base::Duration kAddressLook = std::chrono::seconds(1);
inline constexpr base::Duration kStaleHandshake = std::chrono::seconds(180);

// What the supervisor acts through. The defaults are the running system's;
// tests replace each part.
struct SuperviseEnv {
  // The platform, the clock the passes sleep on, and Sys.Run for the wake
  // command, run to its end with its output collected.
  sys::Services Sys;
  // The device running the tunnel, or empty.
  std::function<std::string(const std::string& iface)> Device;
  std::function<base::Outcome(const std::string& iface, const std::string& configPath)> Raise;
  std::function<base::Outcome(const std::string& iface)> Down;
  std::function<base::Result<tunnel::Status>(const std::string& iface)> Report;
  // This machine's own network addresses ("interface address" texts in a
  // stable order), tunnels and loopback left out.
  std::function<std::vector<std::string>()> Addresses;
  // Whether the addresses may have changed since it was last asked (the
  // system's routing socket has news); Addresses is read only then.
  std::function<bool()> AddressNews;
  // Makes the running tunnel's engine send a keepalive to every peer that
  // has a keepalive interval, now.
  std::function<base::Outcome(const std::string& iface, const std::string& configPath)> Nudge;
  // Writes one log line; given the message, it adds the time stamp.
  std::function<void(const std::string& message)> Log;
  // The default profile store (single-profile mode reads settings there).
  std::string DefaultStore;

  SuperviseEnv();
};

// The targets of one pass. Store mode: every profile of the store (in name
// order) whose settings have Supervise set and an interface name. Single-
// profile mode: one target, "default", from the options.
std::vector<superviseTarget> superviseTargets(const SuperviseOptions& o, const SuperviseEnv& env = SuperviseEnv());

// Whether the tunnel is up with no handshake younger than 180 s. A status
// that cannot be read is logged and counts as fresh; so does one without peers.
// (An engine that refuses the connection, or drops it before it answers, is
// gone: reconcileTunnel raises the tunnel afresh instead.)
bool handshakeIsStale(const superviseTarget& t, const SuperviseEnv& env = SuperviseEnv());

// Runs the helper's "wake" for the target's profile as its wake user through
// sudo, when the profile's gateway can be switched off. Never runs it as
// root. The program run is the platform's installed helper, nothing else.
// `storeDir` is where the profile's settings are read.
void wakeGateway(const superviseTarget& t, const std::string& storeDir, const SuperviseEnv& env = SuperviseEnv());

// One target, one step towards its desired state. Failures are logged.
void reconcileTunnel(const superviseTarget& t, const std::string& storeDir, const SuperviseEnv& env = SuperviseEnv());

// Runs passes every 15 s (from the end of one to the start of the next);
// returns only with Once, after the first pass. Between passes it looks at
// the machine's addresses every second: when they change (a laptop moving
// to another network), every running tunnel of the last pass sends its
// gateway a keepalive at once, so the gateway learns the new address
// without waiting for the keepalive interval.
void Supervise(const SuperviseOptions& o, const SuperviseEnv& env = SuperviseEnv());

}  // namespace ferrowick::running
