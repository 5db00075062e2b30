#include "tunnel/collisions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <set>

#include "base/format.h"
#include "base/text.h"

namespace ferrowick::tunnel {
namespace {

// An IPv4 address from a socket address, also when given IPv4-mapped.
std::optional<std::uint32_t> v4Of(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  if (sa->sa_family == AF_INET6) {
    base::IP ip;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::copy(a6->sin6_addr.s6_addr, a6->sin6_addr.s6_addr + 16, ip.bytes.begin());
    if (ip.Is4()) return ip.V4();
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Network>> LocalNetworks(const std::vector<std::string>& skip) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Err(base::CallError("getifaddrs", errno));
  std::set<std::string> skipped;
  for (const auto& name : skip) {
    if (!name.empty()) skipped.insert(name);
  }
  std::vector<Network> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Point-to-point devices (tunnels: this system's own, whatever mask the
    // system gave their address, and other VPNs') reach one peer, not a
    // network the machine is on; the supervisor leaves them out likewise.
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    if (a->ifa_name == nullptr || skipped.contains(a->ifa_name)) continue;
    auto addr = v4Of(a->ifa_addr);
    auto mask = v4Of(a->ifa_netmask);
    if (!addr || !mask) continue;
    out.push_back(Network{a->ifa_name, base::V4Net(*addr, *mask)});
  }
  ::freeifaddrs(list);
  return out;
}

bool Overlaps(const base::IPNet& a, const base::IPNet& b) { return a.Contains(b.ip) || b.Contains(a.ip); }

std::vector<Collision> Collisions(const std::vector<std::string>& claimed, const std::vector<Network>& local) {
  std::vector<Collision> out;
  for (const auto& text : claimed) {
    auto net = base::ParseCIDR(base::TrimSpace(text));
    if (!net) continue;
    for (const Network& l : local) {
      if (Overlaps(*net, l.Net)) out.push_back(Collision{net->String(), l});
    }
  }
  return out;
}

std::string Explain(const std::vector<Collision>& collisions) {
  std::vector<std::string> lines;
  for (const Collision& c : collisions)
    lines.push_back(base::Sprintf("  \xC2\xB7 %s is already on %s, which %s would take over", c.Local.Interface,
                                  c.Local.Net.String(), c.Claimed));
  return base::Join(lines, "\n");
}

}  // namespace ferrowick::tunnel
