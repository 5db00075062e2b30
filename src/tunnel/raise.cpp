#include "tunnel/raise.h"

#include "base/format.h"
#include "base/log.h"
#include "platform/layout.h"
#include "tunnel/collisions.h"
#include "tunnel/uapi.h"

namespace ferrowick::tunnel {

base::Outcome CheckLocalNetworks(const std::string& iface, const tunnel::ConfigFile& c, const tunnel::Machine& host) {
  auto local = tunnel::LocalNetworks({iface, tunnel::Device(iface, host.RunDir)});
  if (!local) {
    base::LogLine("could not read this machine's networks, raising %s anyway: %v", iface, local.error());
    return {};
  }
  std::vector<std::string> claimed;
  if (!c.Address.empty()) claimed.push_back(c.Address + "/32");
  for (const auto& peer : c.Config.Peers) claimed.insert(claimed.end(), peer.AllowedIPs.begin(), peer.AllowedIPs.end());
  auto collisions = tunnel::Collisions(claimed, *local);
  if (collisions.empty()) return {};
  return base::Err(base::Errorf(
      "%s would route a network this machine is already on:\n%s\n\n"
      "  Raising it would take that network away \xE2\x80\x94 the printer, the router, the\n"
      "  other machines on it. Move to another network, or redeploy this profile\n"
      "  with a --vpn-cidr that does not overlap.",
      iface, tunnel::Explain(collisions)));
}

base::Outcome RaiseTunnel(const std::string& iface, const std::string& configPath, const tunnel::Machine& host) {
  // The name makes the default path: it is checked before anything is read.
  if (auto st = tunnel::CheckInterfaceName(iface, *host.Platform); !st) return st;
  std::string path = configPath.empty() ? platform::layout::TunnelConfig(iface) : configPath;
  auto c = tunnel::Load(path);
  if (!c) return base::Err(c.error());
  tunnel::InterfaceSpec spec;
  spec.Name = iface;
  spec.Address = c->Address;
  spec.MTU = c->MTU;
  spec.Config = c->Config;
  // A configuration the engine or the system would refuse is refused now,
  // before the lock's file, the engine or the device exist.
  if (auto st = tunnel::Check(spec, *host.Platform); !st) return st;
  if (auto st = tunnel::CheckListenPort(spec, host); !st) return st;
  // Held from the check on: a raise of this tunnel by another process in the
  // meantime would show its device as one of this machine's networks.
  auto lock = tunnel::LockTunnel(iface, host);
  if (!lock) return base::Err(lock.error());
  if (auto st = CheckLocalNetworks(iface, *c, host); !st) return st;
  return tunnel::Up(spec, *lock, host);
}

}  // namespace ferrowick::tunnel
