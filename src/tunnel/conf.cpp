#include "tunnel/conf.h"

#include "base/format.h"
#include "base/io.h"
#include "base/ip.h"
#include "base/text.h"

namespace ferrowick::tunnel {
namespace {

std::int64_t intOrZero(std::string_view v) { return base::Atoi(v).value_or(0); }

bool equalFold(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

// Every leading and trailing bracket removed: "[[Peer]]" names "Peer".
std::string_view sectionName(std::string_view line) {
  std::size_t start = 0, end = line.size();
  while (start < end && (line[start] == '[' || line[start] == ']')) ++start;
  while (end > start && (line[end - 1] == '[' || line[end - 1] == ']')) --end;
  return line.substr(start, end - start);
}

// An IPv4 address as the tools take it: a dotted quad, nothing else.
bool dottedQuad(std::string_view text) {
  auto ip = base::ParseIP(text);
  return ip && ip->Is4() && ip->String() == text;
}

// "IP:port" or "[IPv6]:port", with a port from 1 to 65535.
bool ipAndPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto ip = base::ParseIP(host);
    if (!ip || host.find(':') == std::string_view::npos) return false;
  } else if (!dottedQuad(host)) {
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto n = base::Atoi(port);
  return n && *n >= 1 && *n <= 65535;
}

constexpr std::int64_t kMinMTU = 68;  // the least every IPv4 link carries
constexpr std::int64_t kMaxMTU = 65535;

}  // namespace

std::string Marshal(const ConfigFile& c) {
  std::vector<std::string> lines = {"[Interface]", "Address = " + c.Address + "/32"};
  if (c.MTU > 0) lines.push_back("MTU = " + std::to_string(c.MTU));
  if (!c.KeyFile.empty()) {
    lines.push_back("# Reads the key from the file the installer created, so the private key is");
    lines.push_back("# not duplicated into this config.");
    lines.push_back("PostUp = wg set %i private-key " + c.KeyFile);
  }
  for (const Peer& p : c.Config.Peers) {
    lines.push_back("");
    lines.push_back("[Peer]");
    lines.push_back("PublicKey = " + p.PublicKey);
    if (!p.AllowedIPs.empty()) lines.push_back("AllowedIPs = " + base::Join(p.AllowedIPs, ", "));
    if (!p.Endpoint.empty()) lines.push_back("Endpoint = " + p.Endpoint);
    if (p.PersistentKeepalive > 0) {
      lines.push_back("# Keeps the NAT mapping open, and re-pins the tunnel when this machine's");
      lines.push_back("# public address changes.");
      lines.push_back("PersistentKeepalive = " + std::to_string(p.PersistentKeepalive));
    }
  }
  return base::Join(lines, "\n") + "\n";
}

base::Result<ConfigFile> Parse(std::string_view text) {
  ConfigFile c;
  std::string section;
  Peer* peer = nullptr;
  std::size_t number = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    ++number;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = sectionName(line);
      if (equalFold(section, "Peer")) {
        c.Config.Peers.emplace_back();
        peer = &c.Config.Peers.back();
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::Err(base::Errorf("line %d is neither a section nor a setting: %q", number, base::Excerpt(raw)));
    std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, eq)));
    std::string value(base::TrimSpace(line.substr(eq + 1)));

    if (equalFold(section, "Interface")) {
      if (key == "address") {
        c.Address = std::string(base::TrimSpace(std::string_view(value).substr(0, value.find('/'))));
      } else if (key == "mtu") {
        c.MTU = intOrZero(value);
      } else if (key == "listenport") {
        c.Config.ListenPort = intOrZero(value);
      } else if (key == "privatekey") {
        c.Config.PrivateKey = value;
      } else if (key == "postup") {
        auto fields = base::Fields(value);
        if (fields.size() < 4) continue;
        for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
          if (fields[i] == "private-key") c.KeyFile = fields[i + 1];
        }
      }
    } else if (equalFold(section, "Peer") && peer != nullptr) {
      if (key == "publickey") {
        peer->PublicKey = value;
      } else if (key == "endpoint") {
        peer->Endpoint = value;
      } else if (key == "allowedips") {
        for (const auto& piece : base::Split(value, ",")) {
          std::string_view t = base::TrimSpace(piece);
          if (!t.empty()) peer->AllowedIPs.emplace_back(t);
        }
      } else if (key == "persistentkeepalive") {
        peer->PersistentKeepalive = intOrZero(value);
      }
    }
  }
  return c;
}

base::Outcome CheckValues(std::string_view address, std::int64_t mtu, const Config& c) {
  if (!address.empty() && !dottedQuad(address))
    return base::Err(base::Errorf("the tunnel address %q is not an IPv4 address", address));
  if (mtu > 0 && (mtu < kMinMTU || mtu > kMaxMTU))
    return base::Err(base::Errorf("the MTU %d is out of range: it has to be between %d and %d", mtu, kMinMTU, kMaxMTU));
  if (c.ListenPort < 0 || c.ListenPort > 65535)
    return base::Err(base::Errorf("the listen port %d is not a port number", c.ListenPort));
  for (const Peer& p : c.Peers) {
    if (!p.Endpoint.empty() && !ipAndPort(p.Endpoint))
      return base::Err(base::Errorf("the endpoint %q is not an IP address and port, like 203.0.113.10:51820", p.Endpoint));
    if (p.PersistentKeepalive > 65535)
      return base::Err(base::Errorf("the keepalive of peer %q, %d seconds, is more than 65535", p.Endpoint,
                                    p.PersistentKeepalive));
    for (const auto& raw : p.AllowedIPs) {
      std::string_view net = base::TrimSpace(raw);
      if (net.empty()) continue;
      auto parsed = base::ParseCIDR(net);
      if (!parsed || !parsed->v4) return base::Err(base::Errorf("%q is not a network this machine can route to", net));
    }
  }
  return {};
}

base::Result<ConfigFile> Load(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!text) return base::Err(text.error());
  auto c = Parse(*text);
  if (!c) return base::Err(base::Errorf("%s: %w", path, c.error()));
  if (c->Config.PrivateKey.empty() && !c->KeyFile.empty()) {
    auto key = base::ReadRegularFile(c->KeyFile, kMaxKeyFileBytes);
    if (!key) return base::Err(base::Errorf("%s names a key at %s that cannot be read: %w", path, c->KeyFile, key.error()));
    c->Config.PrivateKey = std::string(base::TrimSpace(*key));
  }
  if (c->Config.PrivateKey.empty())
    return base::Err(base::Errorf("%s has no private key and names no file holding one", path));
  return c;
}

}  // namespace ferrowick::tunnel
