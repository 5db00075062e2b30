// IP addresses and networks in text form: "10.100.0.2", "fd00::1",
// "10.100.0.0/24". An IPv4 address is also recognised in its IPv4-mapped
// IPv6 form ("::ffff:10.0.0.1").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::base {

struct IP {
  // Always the 16-byte form; an IPv4 address is stored IPv4-mapped.
  std::array<std::uint8_t, 16> bytes{};

  bool Is4() const;
  // The four bytes of an IPv4 address (valid when Is4()).
  std::uint32_t V4() const;
  static IP FromV4(std::uint32_t v);
  // Dotted quad for IPv4, RFC 5952 text for IPv6.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A dotted quad (no leading zeros) or an IPv6 address; nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP ip;              // the network address, host bits cleared
  int bits = 0;       // prefix length
  bool v4 = false;    // an IPv4 network (prefix out of 32) or IPv6 (out of 128)

  bool Contains(const IP& addr) const;
  // "10.0.0.0/16", "fd00::/64".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// "ADDRESS/PREFIX" with the host bits cleared in the result. Fails with
// `invalid CIDR address: TEXT`.
Result<IPNet> ParseCIDR(std::string_view text);

// An IPv4 network from an address and a netmask, host bits cleared.
IPNet V4Net(std::uint32_t addr, std::uint32_t mask);

}  // namespace ferrowick::base
