// The machine's own IPv4 networks, and which networks a tunnel would claim
// over them. Raising a tunnel that claims the machine's LAN would cut the
// machine off from its printer, its router and everything else on it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace ferrowick::tunnel {

struct Network {
  std::string Interface;  // "en0"
  base::IPNet Net;        // host bits cleared
  bool operator==(const Network&) const = default;
};

struct Collision {
  std::string Claimed;  // canonical CIDR ("10.0.0.0/16")
  Network Local;
  bool operator==(const Collision&) const = default;
};

// The IPv4 networks of every interface that is up and neither loopback nor
// point to point, in the system's order, except the interfaces named in `skip`.
base::Result<std::vector<Network>> LocalNetworks(const std::vector<std::string>& skip);

// For each claimed CIDR text (texts that do not parse are skipped), each local
// network it overlaps, in claimed order and then local order.
std::vector<Collision> Collisions(const std::vector<std::string>& claimed, const std::vector<Network>& local);

// Whether two networks share an address.
bool Overlaps(const base::IPNet& a, const base::IPNet& b);

// "  · IFACE is already on LOCAL, which CLAIMED would take over", one line each, no final newline.
std::string Explain(const std::vector<Collision>& collisions);

}  // namespace ferrowick::tunnel
