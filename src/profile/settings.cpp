/*
 * Turns what a user asks of a deployment into settings, judges whether they can work, derives
 * URLs, parameter names and port pairs from them, and carries the record to and from JSON. The
 * text parsers return an error for input they cannot use, while the checks append sentences to a
 * shared list that Validate, ValidateAnswers and ValidateNetwork each hand back as one error. The
 * accessors on Settings report nothing: ServiceMapping substitutes a default and TcpMappings drops
 * what it cannot parse, so a malformed TCP entry comes to light only through the checks. Validate
 * judges the settings themselves, and ValidateNetwork judges what was discovered about the
 * account.
 */
#include "profile/settings.h"

#include <algorithm>
#include <climits>
#include <set>
#include <unistd.h>

#include "base/format.h"
#include "base/ip.h"
#include "base/json_record.h"
#include "base/text.h"
#include "platform/layout.h"

namespace ferrowick::profile {
namespace {

using base::Errorf;

// Blanks around the number are dropped first, so both halves of "8080 : 443" parse when
// ParsePortMapping passes them in. The range test comes before the cast, which therefore cannot
// lose digits.
base::Result<std::int32_t> parsePort(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  auto v = base::Atoi(t);
  if (!v || *v < 1 || *v > 65535) return base::Err(Errorf("%q is not a port number between 1 and 65535", t));
  return static_cast<std::int32_t>(*v);
}

// These compare against ASCII directly rather than calling the cctype functions, whose answers
// depend on the locale and which are undefined for negative char values. A byte outside ASCII is
// thus never a letter, digit or space here.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// ^[a-zA-Z][-a-zA-Z0-9]{0,127}$
bool validStackName(std::string_view s) {
  if (s.empty() || s.size() > 128 || !isAlpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

// -[a-z]+-[0-9]
bool regionTail(std::string_view s) {
  if (s.size() < 4 || s[0] != '-' || !isDigit(s.back()) || s[s.size() - 2] != '-') return false;
  // The word is what remains without the leading hyphen and the final hyphen and digit: "-east-1"
  // has 7 characters, so 4 are taken from index 1, giving "east". The minimum size of 4 above
  // guarantees at least one letter's room.
  std::string_view word = s.substr(1, s.size() - 3);
  for (char c : word) {
    if (!isLower(c)) return false;
  }
  return true;
}

// ^[a-z]{2}(-gov)?-[a-z]+-[0-9]$
bool validRegion(std::string_view s) {
  if (s.size() < 2 || !isLower(s[0]) || !isLower(s[1])) return false;
  std::string_view rest = s.substr(2);
  // For "us-gov-west-1" the first attempt fails, because its word would be "gov-west" and a hyphen
  // is not a lower-case letter. Only then is "-gov" cut off and "-west-1" tried by itself.
  return regionTail(rest) || (rest.starts_with("-gov") && regionTail(rest.substr(4)));
}

// Two or more dot-separated labels of letters, digits and inner hyphens.
bool validHostname(std::string_view s) {
  // An empty label is refused below, so a leading, trailing or doubled dot fails. An all-digit
  // label passes, which means a dotted IPv4 address passes too; hostnameProblems has to rule those
  // out before it asks here.
  auto labels = base::Split(s, ".");
  if (labels.size() < 2) return false;
  for (const auto& l : labels) {
    if (l.empty() || !isAlnum(l.front()) || !isAlnum(l.back())) return false;
    for (char c : l) {
      if (!isAlnum(c) && c != '-') return false;
    }
  }
  return true;
}

// ^[a-zA-Z0-9][-a-zA-Z0-9_]{0,31}$
bool validProfileName(std::string_view s) {
  if (s.empty() || s.size() > 32 || !isAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// ^[a-z][a-z0-9]{0,14}$
bool validInterfaceName(std::string_view s) {
  // Fifteen characters is the longest interface name Linux takes, its 16-byte field including the
  // terminating NUL. The name also goes into the paths for the tunnel's config and key, and this
  // alphabet keeps slashes and dots out of them.
  if (s.empty() || s.size() > 15 || !isLower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isLower(c) && !isDigit(c)) return false;
  }
  return true;
}

// ^[^@\s]+@[^@\s]+\.[^@\s]+$
bool validEmail(std::string_view s) {
  for (char c : s) {
    if (isAsciiSpace(c)) return false;
  }
  std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  // The search starts at index 1 so that the dot has at least one character before it. In "a@.b.c"
  // the dot at 0 is passed over and the one at 2 accepted, while "a@b." runs out of dots and
  // fails.
  std::size_t dot = domain.find('.', 1);
  // Some dot with text on both sides.
  while (dot != std::string_view::npos) {
    if (dot + 1 < domain.size()) return true;
    dot = domain.find('.', dot + 1);
  }
  return false;
}

bool isIPv4(std::string_view s) {
  auto ip = base::ParseIP(s);
  return ip && ip->Is4();
}

// An empty list means success, so the checks never need a separate flag for whether anything went
// wrong.
base::Outcome bulleted(std::string_view heading, const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return base::Err(base::Problems(heading, problems));
}

// A load balancer's IP targets outside its VPC must lie in the private
// ranges or the shared address space; anything else is refused at
// registration.
bool targetableByLoadBalancer(const base::IPNet& net) {
  for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"}) {
    auto r = base::ParseCIDR(range);
    if (r && net.v4 && net.bits >= r->bits && r->Contains(net.ip)) return true;
  }
  return false;
}

// Entries are judged one by one and a malformed one is skipped after being reported, so a single
// bad entry does not hide problems in the others. The size limit counts entries as listed,
// malformed and repeated ones included.
void portProblems(const Settings& s, std::vector<std::string>& problems) {
  constexpr std::size_t kMaxTcpPorts = 10;
  if (s.TcpPorts.size() > kMaxTcpPorts)
    problems.push_back(base::Sprintf("%d TCP ports were asked for and the deployment has room for %d",
                                     s.TcpPorts.size(), kMaxTcpPorts));
  auto [serviceLocal, servicePublished] = s.ServiceMapping();
  // The set starts with the service's own published port, so a TCP entry that claims it counts as
  // a duplicate. With the service on 443, "8080:443" is reported even when it is the only entry.
  std::set<std::int32_t> published = {servicePublished};
  for (const auto& entry : s.TcpPorts) {
    auto m = ParsePortMapping(entry);
    if (!m) {
      problems.push_back(m.error().Text());
      continue;
    }
    if (published.contains(m->Published)) {
      problems.push_back(base::Sprintf("port %d is published twice; two listeners cannot share one port", m->Published));
    } else {
      published.insert(m->Published);
      if (m->Published == 51820) problems.push_back("port 51820 is the WireGuard endpoint itself");
    }
    // The gateway admits the service's port already; a second admission of
    // the same port is refused by AWS, late, as a duplicate rule.
    if (m->Local == serviceLocal)
      problems.push_back(base::Sprintf("the TCP port %s forwards to %d, the service's own port on this machine, which "
                                       "the hostname already publishes on %d",
                                       m->String(), m->Local, servicePublished));
  }
}

// The stored form's fields, in order.
const base::JsonField<Settings> kFields[] = {
    {"profileName", &Settings::ProfileName},
    {"profile", &Settings::Profile},
    {"region", &Settings::Region},
    {"accountId", &Settings::AccountID},
    {"stackName", &Settings::StackName},
    {"domainName", &Settings::DomainName},
    {"servicePort", &Settings::ServicePort},
    {"publishedPort", &Settings::PublishedPort, true},
    {"healthCheckPath", &Settings::HealthCheckPath},
    {"tcpPorts", &Settings::TcpPorts, true},
    {"allowFrom", &Settings::AllowFrom, true},
    {"idleTimeoutMinutes", &Settings::IdleTimeoutMinutes},
    {"appPrincipalArn", &Settings::AppPrincipalArn},
    {"hostedZoneId", &Settings::HostedZoneID},
    {"vpcId", &Settings::VpcID},
    {"vpcCidr", &Settings::VpcCidr},
    {"subnetIds", &Settings::SubnetIDs},
    {"gatewaySubnetIds", &Settings::GatewaySubnetIDs},
    {"routeTableIds", &Settings::RouteTableIDs},
    {"alarmEmail", &Settings::AlarmEmail},
    {"alarmWebhook", &Settings::AlarmWebhook},
    {"alarmOnTunnelDown", &Settings::AlarmOnTunnelDown},
    {"interfaceName", &Settings::InterfaceName},
    {"vpnCidr", &Settings::VpnCidr},
    {"clientAddress", &Settings::ClientAddress},
    {"gatewayAddress", &Settings::GatewayAddress},
    {"peerLabel", &Settings::PeerLabel},
    {"supervise", &Settings::Supervise},
    {"stagedKeyPath", &Settings::StagedKeyPath, true},
    {"username", &Settings::Username},
    {"endpoint", &Settings::Endpoint},
    {"serverPublicKey", &Settings::ServerPublicKey},
    {"targetGroupArn", &Settings::TargetGroupARN},
    {"tcpTargetGroups", &Settings::TcpTargetGroups, true},
    {"loadBalancerDnsName", &Settings::LoadBalancerDNSName},
    {"loadBalancerZoneId", &Settings::LoadBalancerZoneID},
    {"wakeRoleArn", &Settings::WakeRoleARN},
    {"gatewayGroupName", &Settings::GatewayGroupName},
};

}  // namespace

// Writes the shortest form that ParsePortMapping reads back to the same pair: 8080 to 8080 becomes
// "8080", and 8080 to 443 becomes "8080:443".
std::string PortMapping::String() const {
  if (Local == Published) return std::to_string(Local);
  return base::Sprintf("%d:%d", Local, Published);
}

// Returns the local port first and the published port second. A local port that is no number, or
// does not fit 32 bits, becomes 0; one that fits is returned even outside the port range, which
// checkAll tests separately. A published port that parsePort refuses, an empty one included,
// becomes 443.
std::pair<std::int32_t, std::int32_t> Settings::ServiceMapping() const {
  auto local = base::Atoi(ServicePort);
  std::int32_t l = local && *local >= INT32_MIN && *local <= INT32_MAX ? static_cast<std::int32_t>(*local) : 0;
  auto published = parsePort(PublishedPort);
  return {l, published ? *published : 443};
}

// Port 443 is the default for https and is left out of the URL; a published port of 8443 is
// written after the hostname.
std::string Settings::ServiceURL() const {
  std::int32_t published = ServiceMapping().second;
  if (published == 443) return "https://" + DomainName;
  return base::Sprintf("https://%s:%d", DomainName, published);
}

// The path is joined without adding a separator, which is why checkAll insists that it start with
// a slash.
std::string Settings::HealthCheckURL() const { return ServiceURL() + HealthCheckPath; }

// Entries that do not parse are dropped silently, so the result can be shorter than TcpPorts.
// portProblems reports those same entries, so run Validate before relying on this list being
// complete.
std::vector<PortMapping> Settings::TcpMappings() const {
  std::vector<PortMapping> out;
  for (const auto& entry : TcpPorts) {
    if (auto m = ParsePortMapping(entry)) out.push_back(*m);
  }
  return out;
}

// An empty list means everyone, in both address families. ParseAllowList refuses text that names
// no network, so the open default comes from leaving the list unset and not from a blank answer.
std::vector<std::string> Settings::AllowedNetworks() const {
  if (AllowFrom.empty()) return {"0.0.0.0/0", "::/0"};
  return AllowFrom;
}

std::string Settings::ParameterPrefix() const { return "/" + StackName + "/wireguard"; }
std::string Settings::PeersParameter() const { return ParameterPrefix() + "/peers"; }
std::string Settings::ServerKeyParameter() const { return ParameterPrefix() + "/server-public-key"; }
std::string Settings::TunnelConfigPath() const { return platform::layout::TunnelConfig(InterfaceName); }
// With no interface name the key path is that of wg0, the same name DefaultSettings assigns.
std::string Settings::ClientKeyPath() const {
  return platform::layout::TunnelKey(InterfaceName.empty() ? std::string("wg0") : InterfaceName);
}

Settings DefaultSettings() {
  Settings s;
  s.ProfileName = "default";
  s.ServicePort = "3000";
  s.PublishedPort = "443";
  s.HealthCheckPath = "/hc";
  s.InterfaceName = "wg0";
  s.VpnCidr = "10.100.0.0/24";
  s.ClientAddress = "10.100.0.2";
  s.GatewayAddress = "10.100.0.1";
  s.PeerLabel = Hostname();
  return s;
}

std::string Hostname() {
  // Host names are at most 255 bytes everywhere; a longer one comes back cut.
  std::string buf(256, '\0');
  // One byte is held back because a name that gets cut may arrive without a terminating NUL; the
  // last byte of the buffer stays zero, so reading it as a C string below ends in time.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "workstation";
  std::string name = buf.c_str();
  // "studio.local" becomes "studio". The empty test has to follow the cut, since a name that was
  // only ".local" has nothing left and falls back to "workstation".
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "workstation";
  return name;
}

// Reads "local:published", or a single port that serves as both. "8080:443" gives Local 8080 and
// Published 443; "8080" has no colon, so substr takes the whole text for the local side and the
// published side copies it. The first side that fails ends the parse, with the reason wrapped in
// an error that quotes the whole entry.
base::Result<PortMapping> ParsePortMapping(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::size_t colon = t.find(':');
  std::string_view local = t.substr(0, colon);
  std::string_view published = colon == std::string_view::npos ? local : t.substr(colon + 1);
  PortMapping m;
  for (auto [part, into] : {std::pair{local, &m.Local}, std::pair{published, &m.Published}}) {
    auto port = parsePort(part);
    if (!port) return base::Err(Errorf("%q is not a port mapping: %w", t, port.error()));
    *into = *port;
  }
  return m;
}

// Blank items are skipped, so "8080,,9090" gives two mappings and empty text succeeds with none.
// The first bad item fails the whole list. Repeated ports and the limit on their number are not
// looked at here; portProblems does that.
base::Result<std::vector<PortMapping>> ParsePortMappings(std::string_view text) {
  std::vector<PortMapping> out;
  for (const auto& item : base::Split(text, ",")) {
    if (base::TrimSpace(item).empty()) continue;
    auto m = ParsePortMapping(item);
    if (!m) return base::Err(m.error());
    out.push_back(*m);
  }
  return out;
}

namespace {

// An entry earns at most one message, because each failed test moves on to the next entry. Only
// entries that pass every test are counted, so malformed and repeated networks do not use up room
// in the per-family limits.
std::vector<std::string> allowListProblems(const std::vector<std::string>& items) {
  std::vector<std::string> p;
  std::set<std::string> seen;
  std::size_t v4 = 0, v6 = 0;
  for (const auto& item : items) {
    auto net = base::ParseCIDR(item);
    // The slash is demanded separately, so a bare address is refused whatever the parser makes of
    // it. The host-bits test below also depends on it to cut the address out of the entry.
    if (!net || item.find('/') == std::string::npos) {
      p.push_back(base::Sprintf("%q is not a network in CIDR form, such as 198.51.100.0/24 or 2001:db8::/32", item));
      continue;
    }
    // The security group refuses a network whose host bits are set.
    if (auto ip = base::ParseIP(item.substr(0, item.find('/'))); !ip || !(*ip == net->ip)) {
      p.push_back(base::Sprintf("%q has host bits set; the network it lies in is %s", item, net->String()));
      continue;
    }
    // The key is the parsed network's own text and not what was typed, so two spellings that come
    // out alike count as one network.
    if (!seen.insert(net->String()).second) {
      p.push_back(base::Sprintf("%s is allowed twice", net->String()));
      continue;
    }
    ++(net->v4 ? v4 : v6);
  }
  if (v4 > kMaxAllowPerFamily)
    p.push_back(base::Sprintf("%d IPv4 networks were allowed and the load balancer's group has room for %d", v4,
                              kMaxAllowPerFamily));
  if (v6 > kMaxAllowPerFamily)
    p.push_back(base::Sprintf("%d IPv6 networks were allowed and the load balancer's group has room for %d", v6,
                              kMaxAllowPerFamily));
  return p;
}

}  // namespace

// Blank items are dropped and the rest kept in order as trimmed text. Unlike ParsePortMappings,
// this refuses a list that ends up empty, and it reports all the problems in the list at once.
base::Result<std::vector<std::string>> ParseAllowList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(text, ",")) {
    std::string trimmed(base::TrimSpace(item));
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  if (out.empty()) return base::Err(base::Error("the allow-list names no network; give 0.0.0.0/0,::/0 for everyone"));
  if (auto p = allowListProblems(out); !p.empty()) return base::Err(base::Problems("the allow-list cannot be used:", p));
  return out;
}

namespace {

// The longest name a certificate from ACM can be requested for; DNS itself
// allows 253.
constexpr std::size_t kMaxHostname = 64;
constexpr std::size_t kMaxStackName = 128;
// The load balancer refuses a longer health check path.
constexpr std::size_t kMaxHealthPath = 1024;

void hostnameProblems(const std::string& name, std::vector<std::string>& p) {
  if (name.empty()) {
    p.push_back("no hostname: pass --domain with the name this deployment should serve");
  } else if (name.size() > kMaxHostname) {
    p.push_back(base::Sprintf("the hostname %q is %d characters long; its certificate can name at most %d",
                              base::Excerpt(name), name.size(), kMaxHostname));
  } else if (base::ParseIP(name)) {
    p.push_back(base::Sprintf("%q is an IP address; the deployment serves a hostname, like updates.example.com",
                              name));
  } else if (name.size() > 1 && name.ends_with(".") && validHostname(name.substr(0, name.size() - 1))) {
    p.push_back(base::Sprintf("%q ends in a dot; give the name without it: %s", name,
                              name.substr(0, name.size() - 1)));
  } else if (!validHostname(name)) {
    p.push_back(base::Sprintf("%q is not a fully qualified hostname", name));
  } else if (std::count(name.begin(), name.end(), '.') < 2) {
    p.push_back(base::Sprintf("%q has no host part: the hostname needs three labels, like updates.example.com, "
                              "so the record goes inside the zone rather than over it",
                              name));
  }
}

// Letters, digits and the punctuation a URL path may hold; no blank, no control.
bool urlSafe(std::string_view s) {
  // Bytes 0x21 to 0x7e pass. Any UTF-8 character beyond ASCII consists of bytes from 0x80 up and
  // is refused, so such a path has to be percent-encoded.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Appends every problem it finds to p instead of stopping at the first. With derivedToo false, an
// empty stack name or region is let through, but one that is present must still be well formed;
// the remaining checks, the hostname among them, apply either way.
void checkAll(const Settings& s, bool derivedToo, std::vector<std::string>& p) {
  if (s.StackName.size() > kMaxStackName)
    p.push_back(base::Sprintf("the stack name is %d characters long; CloudFormation allows at most %d",
                              s.StackName.size(), kMaxStackName));
  else if ((derivedToo || !s.StackName.empty()) && !validStackName(s.StackName))
    p.push_back("the stack name must start with a letter and hold only letters, digits and hyphens");
  if (s.Region.empty()) {
    if (derivedToo) p.push_back("no region: pass --region, or set one on the AWS profile");
  } else if (!validRegion(s.Region)) {
    p.push_back(base::Sprintf("%q is not a region name", s.Region));
  }
  hostnameProblems(s.DomainName, p);
  for (auto& problem : allowListProblems(s.AllowFrom)) p.push_back("the allow-list: " + problem);
  if (auto port = base::Atoi(s.ServicePort); !port || *port < 1 || *port > 65535)
    p.push_back(base::Sprintf("%q is not a port number", s.ServicePort));
  if (!s.HealthCheckPath.starts_with("/"))
    p.push_back("the health check path must start with /");
  else if (s.HealthCheckPath.size() > kMaxHealthPath)
    p.push_back(base::Sprintf("the health check path is %d characters long; the load balancer takes at most %d",
                              s.HealthCheckPath.size(), kMaxHealthPath));
  else if (!urlSafe(s.HealthCheckPath))
    p.push_back(base::Sprintf("the health check path %q holds a blank or a control character", s.HealthCheckPath));
  if (!validProfileName(s.ProfileName))
    p.push_back(base::Sprintf("%q is not a usable profile name: letters, digits, - and _, up to 32 characters",
                              s.ProfileName));
  portProblems(s, p);
  if (s.IdleTimeoutMinutes < 0 || s.IdleTimeoutMinutes > 1440)
    p.push_back(base::Sprintf("the idle timeout is %d minutes; it has to be between 0 (never) and 1440",
                              s.IdleTimeoutMinutes));
  if (!validInterfaceName(s.InterfaceName)) p.push_back(base::Sprintf("%q is not a usable interface name", s.InterfaceName));
  if (!isIPv4(s.ClientAddress))
    p.push_back(base::Sprintf("%s, %q, is not an IPv4 address", "the tunnel address of this machine", s.ClientAddress));
  if (!isIPv4(s.GatewayAddress))
    p.push_back(base::Sprintf("%s, %q, is not an IPv4 address", "the tunnel address of the gateway", s.GatewayAddress));
  // Two empty addresses are equal as well, but the IPv4 checks above have already reported them,
  // so they are left out here.
  if (!s.ClientAddress.empty() && s.ClientAddress == s.GatewayAddress)
    p.push_back("this machine and the gateway cannot share a tunnel address");
  if (auto net = base::ParseCIDR(s.VpnCidr); !net) {
    p.push_back(base::Sprintf("%q is not a subnet in CIDR notation", s.VpnCidr));
  } else if (!targetableByLoadBalancer(*net)) {
    // Said first and alone: addresses inside a range that cannot work are beside the point.
    p.push_back(base::Sprintf("the tunnel subnet %s is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, "
                              "192.168.0.0/16, 100.64.0.0/10), and the load balancer sends to no other address",
                              s.VpnCidr));
  } else {
    std::string given = s.VpnCidr.substr(0, s.VpnCidr.find('/'));
    if (auto ip = base::ParseIP(given); ip && !(*ip == net->ip))
      p.push_back(base::Sprintf("%q has host bits set; the subnet it lies in is %s", s.VpnCidr, net->String()));
    for (auto [who, addr] : {std::pair{"this machine", &s.ClientAddress}, std::pair{"the gateway", &s.GatewayAddress}}) {
      auto ip = base::ParseIP(*addr);
      // An address that does not parse has already been reported by the IPv4 checks, so it is
      // passed over rather than reported twice.
      if (!ip) continue;
      if (!net->Contains(*ip)) {
        p.push_back(base::Sprintf("the tunnel address of %s, %s, is outside the tunnel subnet %s", who, *addr, s.VpnCidr));
        continue;
      }
      // The first and last address of a subnet name the network and its broadcast, never a host.
      if (net->v4 && ip->Is4() && net->bits <= 30) {
        std::uint32_t host = ip->V4(), first = net->ip.V4(), last = first | (0xffffffffu >> net->bits);
        if (host == first || host == last)
          p.push_back(base::Sprintf("the tunnel address of %s, %s, is the %s address of %s, not one a host can have", who,
                                    *addr, host == first ? "network" : "broadcast", net->String()));
      }
    }
  }
  if (!s.AlarmEmail.empty() && !validEmail(s.AlarmEmail))
    p.push_back(base::Sprintf("%q is not an email address", s.AlarmEmail));
  if (!s.AlarmWebhook.empty()) {
    if (!s.AlarmWebhook.starts_with("https://"))
      p.push_back("the alarm webhook must be an https:// URL");
    else if (!urlSafe(s.AlarmWebhook))
      p.push_back(base::Sprintf("the alarm webhook %q holds a blank or a control character", s.AlarmWebhook));
    else if (std::string_view rest = std::string_view(s.AlarmWebhook).substr(8);
             rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#' || rest.front() == ':')
      p.push_back(base::Sprintf("the alarm webhook %q names no host", s.AlarmWebhook));
  }
  // Text that escaping leaves unchanged holds nothing unprintable. The default label comes from
  // Hostname, so an odd machine name can fail here without the user having typed a label.
  if (base::EscapeUnprintable(s.PeerLabel) != s.PeerLabel)
    p.push_back(base::Sprintf("the peer label %q holds control or invisible characters, which every workstation's "
                              "terminal would receive",
                              s.PeerLabel));
}

}  // namespace

// The full check, for settings whose stack name and region must already be filled in.
base::Outcome Validate(const Settings& s) {
  std::vector<std::string> p;
  checkAll(s, true, p);
  return bulleted("this deployment cannot work as described:", p);
}

// For settings whose stack name and region may still be empty. Passing this does not mean that
// Validate will pass.
base::Outcome ValidateAnswers(const Settings& s) {
  std::vector<std::string> p;
  checkAll(s, false, p);
  return bulleted("this deployment cannot work as described:", p);
}

// Needs the discovered fields to be filled in first. It does not repeat the checks of Validate, so
// neither call stands in for the other.
base::Outcome ValidateNetwork(const Settings& s) {
  std::vector<std::string> p;
  if (s.VpcID.empty() || s.VpcCidr.empty()) p.push_back("no VPC was discovered");
  // An absent list and an empty one mean the same here; the first test also keeps the second from
  // reading through a list that is not there.
  if (!s.SubnetIDs || s.SubnetIDs->empty()) p.push_back("no public subnet was discovered");
  if (!s.RouteTableIDs || s.RouteTableIDs->empty())
    p.push_back("no route table was discovered, so no traffic would reach the tunnel");
  if (s.HostedZoneID.empty()) p.push_back("no Route53 hosted zone is authoritative for " + s.DomainName);
  if (!s.VpcCidr.empty() && !s.ClientAddress.empty()) {
    auto vpc = base::ParseCIDR(s.VpcCidr);
    auto client = base::ParseIP(s.ClientAddress);
    if (vpc && client && vpc->Contains(*client))
      p.push_back(base::Sprintf("the tunnel address %s falls inside the VPC range %s; choose a tunnel subnet outside it",
                                s.ClientAddress, s.VpcCidr));
  }
  return bulleted("the account is not ready for this deployment:", p);
}

// Writing and reading share the one table, so a field added to Settings is stored only once it has
// a row there. Changing a key in the table changes what FromJson looks for in records already
// stored.
base::Json ToJson(const Settings& s) { return base::RecordToJson<Settings>(s, kFields); }

base::Outcome FromJson(const base::Json& j, Settings& into) {
  return base::RecordFromJson<Settings>(j, into, kFields, "settings");
}

}  // namespace ferrowick::profile
