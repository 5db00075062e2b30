// The supervisor runs as root and reads a store its user writes: the names
// it takes from there reach only argument vectors and paths that are checked
// first, and the program it runs as the user is the installed helper alone.
#include "running/supervise.h"

#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/address_watch.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "tunnel/conf.h"
#include "tunnel/keys.h"
#include "tunnel/lifecycle.h"
#include "tunnel/raise.h"

namespace ferrowick::running {
namespace {

template <class... A>
void say(const SuperviseEnv& env, std::string_view format, const A&... args) {
  env.Log(base::Sprintf(format, args...));
}

std::string settingsPathIn(const std::string& storeDir, const std::string& name) {
  return storeDir + "/" + name + "/settings.json";
}

// The name of the user owning `path`; empty when it cannot be told.
std::string ownerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_name;
}

// The machine's addresses on interfaces that are neither loopback nor point
// to point (the tunnels' own devices are point to point on both systems),
// link-local ones left out.
std::vector<std::string> machineAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    char host[NI_MAXHOST];
    if (::getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // Link-local addresses come and go with interfaces that reach no
    // gateway (a Mac's peer-to-peer Wi-Fi among them); they move nothing.
    if (family == AF_INET6 && std::string_view(host).starts_with("fe80:")) continue;
    out.push_back(std::string(a->ifa_name) + " " + host);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

// Turning a peer's keepalive off and on again makes the engine send one at
// once; an authenticated packet from a new address is what moves the
// gateway's idea of where this machine is. The engine remembers which of the
// machine's addresses it sent from and goes on trying the one that is gone,
// so the peer's endpoint is set again first, which forgets it.
base::Outcome nudgeTunnel(const std::string& iface, const std::string& configPath) {
  std::string device = tunnel::Device(iface);
  if (device.empty()) return base::Err(base::Errorf("%s is not running", iface));
  auto c = tunnel::Load(configPath.empty() ? platform::layout::TunnelConfig(iface) : configPath);
  if (!c) return base::Err(c.error());
  for (const auto& peer : c->Config.Peers) {
    if (peer.PersistentKeepalive <= 0) continue;
    auto hex = tunnel::hexKey(peer.PublicKey);
    if (!hex) return base::Err(base::Errorf("the public key of peer %q is not a WireGuard key: %w", peer.Endpoint, hex.error()));
    for (auto interval : {std::int64_t{0}, peer.PersistentKeepalive}) {
      std::string req = "set=1\npublic_key=" + *hex + "\nupdate_only=true\n";
      if (interval == 0 && !peer.Endpoint.empty()) req += "endpoint=" + peer.Endpoint + "\n";
      req += "persistent_keepalive_interval=" + std::to_string(interval) + "\n\n";
      auto answer = tunnel::ExchangeWithEngine(device, req);
      if (!answer) return base::Err(answer.error());
      if (auto st = tunnel::ParseStatus(*answer); !st) return base::Err(st.error());
    }
  }
  return {};
}

}  // namespace

SuperviseEnv::SuperviseEnv() {
  Device = [](const std::string& iface) { return tunnel::Device(iface); };
  Raise = [](const std::string& iface, const std::string& configPath) { return tunnel::RaiseTunnel(iface, configPath); };
  Down = [](const std::string& iface) { return tunnel::Down(iface); };
  Report = [](const std::string& iface) { return tunnel::Report(iface); };
  Addresses = machineAddresses;
  AddressNews = [watch = std::make_shared<platform::AddressWatch>()] { return watch->Changed(); };
  Nudge = nudgeTunnel;
  Log = [](const std::string& message) {
    // Users leave the supervisor running for months: its log keeps its last megabyte once it passes ten.
    base::KeepLogWithin(STDOUT_FILENO, platform::layout::kSupervisorLog, std::uintmax_t{10} << 20, std::uintmax_t{1} << 20);
    base::WriteLogLine(message);
  };
  DefaultStore = profile::ProfilesDir();
}

std::vector<superviseTarget> superviseTargets(const SuperviseOptions& o, const SuperviseEnv&) {
  if (o.Profiles.empty()) return {{"default", o.StatePath, o.Interface, o.ConfigPath, o.WakeUser}};
  std::vector<superviseTarget> out;
  for (const auto& name : profile::ListProfilesIn(o.Profiles)) {
    // Only a name the store itself could hold becomes a path and an argument.
    if (!profile::CheckProfileName(name)) continue;
    std::string dir = o.Profiles + "/" + name;
    bool supervised = false;
    std::string iface;
    if (auto s = profile::ReadSettings(dir + "/settings.json")) {
      supervised = s->Supervise;
      iface = s->InterfaceName;
    } else if (auto c = profile::ReadAppConfig(dir + "/config.json")) {
      // Without settings the app configuration tells, as the store's listing does.
      supervised = c->Supervised;
      iface = c->InterfaceName.empty() ? profile::DefaultSettings().InterfaceName : c->InterfaceName;
    }
    if (!supervised || iface.empty()) continue;
    out.push_back({name, dir + "/desired-state", iface, platform::layout::TunnelConfig(iface), o.WakeUser});
  }
  return out;
}

namespace {

enum class Handshake { kFresh, kStale, kEngineGone };

Handshake handshakeState(const superviseTarget& t, const SuperviseEnv& env) {
  auto status = env.Report(t.interfaceName);
  if (!status) {
    // Nobody listens on the socket: the engine was killed outright and left
    // its files behind. The tunnel only looks as if it ran. An engine killed
    // while it answered drops the connection instead: its socket took the
    // request, and the process ended before it replied; by then it no longer
    // listens either.
    const auto& e = status.error();
    if (e.IsErrno(ECONNREFUSED) || e.IsErrno(ECONNRESET) || e.IsErrno(EPIPE)) return Handshake::kEngineGone;
    say(env, "could not read %s: %v", t.interfaceName, status.error());
    return Handshake::kFresh;
  }
  if (status->Peers.empty()) return Handshake::kFresh;
  return status->Connected(env.Sys.Clock->Now()) ? Handshake::kFresh : Handshake::kStale;
}

void raiseTarget(const superviseTarget& t, const SuperviseEnv& env) {
  say(env, "bringing %s up", t.interfaceName);
  if (auto st = env.Raise(t.interfaceName, t.configPath); !st) say(env, "could not raise %s: %v", t.interfaceName, st.error());
}

}  // namespace

bool handshakeIsStale(const superviseTarget& t, const SuperviseEnv& env) {
  return handshakeState(t, env) == Handshake::kStale;
}

void wakeGateway(const superviseTarget& t, const std::string& storeDir, const SuperviseEnv& env) {
  if (!profile::CheckProfileName(t.profileName)) return;
  std::string settingsPath = settingsPathIn(storeDir, t.profileName);
  auto s = profile::ReadSettings(settingsPath);
  // A gateway without idle timeout is never switched off.
  if (!s || s->IdleTimeoutMinutes == 0 || s->GatewayGroupName.empty()) return;

  std::string user = t.wakeUser;
  if (user.empty()) {
    user = s->Username;
    // The settings are the user's own file: the name in it counts only when
    // it is that file's owner, so nobody picks another account to run as.
    if (!user.empty() && user != "root" && ownerOf(settingsPath) != user) {
      say(env, "not waking %s: its settings name %s, who does not own them", t.profileName, user);
      return;
    }
  }
  if (user.empty() || user == "root") {
    say(env, "not waking %s: no unprivileged user to read the AWS profile as", t.profileName);
    return;
  }
  say(env, "waking the gateway for %s", t.profileName);
  const auto& p = *env.Sys.Platform;
  auto r = env.Sys.Run(p.Tool("/usr/bin/sudo"),
                   {"-u", user, p.HelperPath(), "wake", "--vpn-profile", t.profileName, "--quiet"});
  if (r.code != 0) say(env, "could not wake the gateway for %s: %s", t.profileName, std::string(base::TrimSpace(r.output)));
}

void reconcileTunnel(const superviseTarget& t, const std::string& storeDir, const SuperviseEnv& env) {
  bool wantUp = profile::desiredUp(t.statePath);
  bool running = !env.Device(t.interfaceName).empty();
  if (wantUp && !running) {
    raiseTarget(t, env);
    return;
  }
  if (!wantUp && running) {
    say(env, "bringing %s down", t.interfaceName);
    if (auto st = env.Down(t.interfaceName); !st) say(env, "could not drop %s: %v", t.interfaceName, st.error());
    return;
  }
  if (!wantUp) return;
  switch (handshakeState(t, env)) {
    case Handshake::kFresh:
      return;
    case Handshake::kEngineGone:
      // Raising clears what the killed engine left and starts a new one.
      raiseTarget(t, env);
      return;
    case Handshake::kStale:
      break;
  }
  wakeGateway(t, storeDir, env);
  say(env, "no handshake on %s for %s; re-pinning", t.interfaceName, base::DurationString(kStaleHandshake));
  if (auto st = env.Down(t.interfaceName); !st) {
    say(env, "could not drop %s before re-pinning: %v", t.interfaceName, st.error());
    return;
  }
  if (auto st = env.Raise(t.interfaceName, t.configPath); !st) say(env, "re-pin failed: %v", st.error());
}

namespace {

// The wait between passes, looking at the machine's addresses every second.
// After a move the gateway goes on sending to the old address until this
// side speaks; a keepalive now spares waiting for the next one.
// A move is seldom one step (the new address, the old one gone, the default
// route through the new one), and a keepalive sent before the route is there
// is lost: the tunnels tell their gateways again one look later.
// `seen` is what the last look found; it is kept from one wait to the next,
// since news that came during a pass is still waiting on the socket.
void waitForNextPass(const std::vector<superviseTarget>& targets, std::vector<std::string>& seen, const SuperviseEnv& env) {
  bool again = false;
  for (auto waited = base::Duration::zero(); waited < kSupervisePeriod; waited += kAddressLook) {
    env.Sys.Clock->Sleep(kAddressLook);
    auto now = env.AddressNews() ? env.Addresses() : seen;
    bool changed = now != seen;
    if (!changed && !again) continue;
    again = changed;
    seen = std::move(now);
    for (const auto& t : targets) {
      if (env.Device(t.interfaceName).empty()) continue;
      if (changed) say(env, "this machine's addresses changed; %s tells its gateway", t.interfaceName);
      if (auto st = env.Nudge(t.interfaceName, t.configPath); !st) say(env, "could not reach %s: %v", t.interfaceName, st.error());
    }
  }
}

}  // namespace

void Supervise(const SuperviseOptions& o, const SuperviseEnv& env) {
  if (!o.Profiles.empty()) {
    say(env, "supervisor started for every profile under %s", o.Profiles);
  } else {
    say(env, "supervisor started for %s, watching %s", o.Interface, o.StatePath);
  }
  std::string storeDir = o.Profiles.empty() ? env.DefaultStore : o.Profiles;
  std::vector<std::string> seen;
  bool looked = false;
  for (;;) {
    auto targets = superviseTargets(o, env);
    for (const auto& t : targets) reconcileTunnel(t, storeDir, env);
    if (o.Once) return;
    if (!looked) seen = env.Addresses();
    looked = true;
    waitForNextPass(targets, seen, env);
  }
}

}  // namespace ferrowick::running
