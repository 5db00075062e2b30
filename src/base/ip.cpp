#include "base/ip.h"

#include <arpa/inet.h>
#include <cstring>

#include "base/format.h"

namespace ferrowick::base {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Host bits of the 16-byte form cleared for a prefix of `bits` out of 128.
IP masked(IP ip, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    ip.bytes[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(ip.bytes[i] & (0xFF << (8 - keep)));
  }
  return ip;
}

}  // namespace

bool IP::Is4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::uint32_t IP::V4() const {
  return static_cast<std::uint32_t>(bytes[12]) << 24 | static_cast<std::uint32_t>(bytes[13]) << 16 |
         static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15];
}

IP IP::FromV4(std::uint32_t v) {
  IP ip;
  std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
  ip.bytes[12] = static_cast<std::uint8_t>(v >> 24);
  ip.bytes[13] = static_cast<std::uint8_t>(v >> 16);
  ip.bytes[14] = static_cast<std::uint8_t>(v >> 8);
  ip.bytes[15] = static_cast<std::uint8_t>(v);
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IP ip;
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IPNet::Contains(const IP& addr) const {
  if (v4 != addr.Is4()) return false;
  int total = v4 ? bits + 96 : bits;
  return masked(addr, total) == ip;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Err(Errorf("invalid CIDR address: %s", text)); };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addr = text.substr(0, slash), prefix = text.substr(slash + 1);
  // The address must be written as IPv4 for an IPv4 network.
  bool v4 = addr.find(':') == std::string_view::npos;
  auto ip = ParseIP(addr);
  if (!ip) return invalid();
  int max = v4 ? 32 : 128;
  if (prefix.empty() || prefix.size() > 3) return invalid();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    bits = bits * 10 + (c - '0');
  }
  if (bits > max || (prefix.size() > 1 && prefix[0] == '0')) return invalid();
  IPNet net;
  net.v4 = v4;
  net.bits = bits;
  net.ip = masked(*ip, v4 ? bits + 96 : bits);
  return net;
}

IPNet V4Net(std::uint32_t addr, std::uint32_t mask) {
  IPNet net;
  net.v4 = true;
  net.ip = IP::FromV4(addr & mask);
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
  net.bits = bits;
  return net;
}

}  // namespace ferrowick::base
