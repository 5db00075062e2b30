// Settings: every value of one deployment profile, the values derived from
// it, the port-mapping syntax, and the checks that decide whether a
// deployment can work.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ferrowick::profile {

// A local port and the port the load balancer publishes it on.
struct PortMapping {
  std::int32_t Local = 0;
  std::int32_t Published = 0;
  // "5432" when both are equal, "3000:8080" (local, then published) otherwise.
  std::string String() const;
  bool operator==(const PortMapping&) const = default;
};

// Fields in the order of their stored form. A list that was never set
// (nullopt) is stored as null; a list read as [] is stored back as [].
struct Settings {
  std::string ProfileName;
  std::string Profile;
  std::string AccessKeyID;      // memory only, never stored
  std::string SecretAccessKey;  // memory only, never stored
  std::string Region;
  std::string AccountID;
  std::string StackName;
  std::string DomainName;
  std::string ServicePort;
  std::string PublishedPort;  // omitted when empty
  std::string HealthCheckPath;
  std::vector<std::string> TcpPorts;  // omitted when empty
  std::vector<std::string> AllowFrom;  // networks that may reach the hostname; omitted when empty (everyone)
  std::int64_t IdleTimeoutMinutes = 0;
  std::string AppPrincipalArn;
  std::string HostedZoneID;
  std::string VpcID;
  std::string VpcCidr;
  std::optional<std::vector<std::string>> SubnetIDs;
  std::optional<std::vector<std::string>> GatewaySubnetIDs;
  std::optional<std::vector<std::string>> RouteTableIDs;
  std::string AlarmEmail;
  std::string AlarmWebhook;
  bool AlarmOnTunnelDown = false;
  std::string InterfaceName;
  std::string VpnCidr;
  std::string ClientAddress;
  std::string GatewayAddress;
  std::string PeerLabel;
  bool Supervise = false;
  std::string StagedKeyPath;  // omitted when empty
  std::string Username;
  std::string Endpoint;
  std::string ServerPublicKey;
  std::string TargetGroupARN;
  std::map<std::string, std::string> TcpTargetGroups;  // omitted when empty
  std::string LoadBalancerDNSName;
  std::string LoadBalancerZoneID;
  std::string WakeRoleARN;
  std::string GatewayGroupName;

  // (local, published): local is ServicePort's integer value (0 when it is
  // not a number); published is PublishedPort when it is a valid port, else 443.
  std::pair<std::int32_t, std::int32_t> ServiceMapping() const;
  // "https://HOST", with ":PORT" when the published port is not 443.
  std::string ServiceURL() const;
  std::string HealthCheckURL() const;
  // The TcpPorts entries that parse, in order.
  std::vector<PortMapping> TcpMappings() const;
  // AllowFrom, or everyone ("0.0.0.0/0" and "::/0") when it is empty.
  std::vector<std::string> AllowedNetworks() const;
  std::string ParameterPrefix() const;     // "/STACK/wireguard"
  std::string PeersParameter() const;      // "/STACK/wireguard/peers"
  std::string ServerKeyParameter() const;  // "/STACK/wireguard/server-public-key"
  std::string TunnelConfigPath() const;    // "/etc/wireguard/IFACE.conf"
  std::string ClientKeyPath() const;       // "/etc/wireguard/IFACE.key" ("wg0" when the name is empty)

  bool operator==(const Settings&) const = default;
};

// The built-in defaults, with PeerLabel set to Hostname() now.
Settings DefaultSettings();

// This machine's host name with a trailing ".local" removed; "workstation"
// when the system reports an error or an empty name.
std::string Hostname();

// "3000:8080", "5432", with white space around it; each port from 1 to 65535.
// Fails with `"X" is not a port mapping: "Y" is not a port number between 1 and 65535`.
base::Result<PortMapping> ParsePortMapping(std::string_view text);
// A comma-separated list; empty items are skipped; the first failure is returned as it is.
base::Result<std::vector<PortMapping>> ParsePortMappings(std::string_view text);

// The load balancer's security group holds one rule per allowed network, and
// the stack has room for this many of each family.
constexpr std::size_t kMaxAllowPerFamily = 5;
// "198.51.100.0/24,2001:db8::/32": networks in CIDR form, each with its host
// bits clear, none twice, at most kMaxAllowPerFamily of each family; white
// space around an item and empty items are dropped. Fails with every problem.
base::Result<std::vector<std::string>> ParseAllowList(std::string_view text);

// Every problem that would stop the deployment from working, as one bulleted
// error under "this deployment cannot work as described:".
base::Outcome Validate(const Settings& s);
// The same checks before the credentials are known: an empty stack name or
// region, which they will supply, is not yet a problem.
base::Outcome ValidateAnswers(const Settings& s);
// Whether discovery found enough to deploy, under "the account is not ready for this deployment:".
base::Outcome ValidateNetwork(const Settings& s);

// The stored JSON form (keys in field order; the memory-only fields absent;
// the omitted-when-empty fields absent when empty).
base::Json ToJson(const Settings& s);
// Sets the fields whose keys `j` holds, leaving the others as they are in
// `into`; unknown keys are ignored, null leaves a text as it is and unsets a
// list. Fails when a value has the wrong type.
base::Outcome FromJson(const base::Json& j, Settings& into);

}  // namespace ferrowick::profile
