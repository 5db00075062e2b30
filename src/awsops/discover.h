// Where the deployment goes: the VPC, one public subnet per availability
// zone and their route tables; the public hosted zone for the hostname; and
// the hostname's alias record pointing at the load balancer.
#pragma once

#include <string>
#include <vector>

#include "awsops/client.h"

namespace ferrowick::awsops {

struct DiscoveredNetwork {
  std::string VpcID;
  std::string VpcCidr;
  std::vector<std::string> SubnetIDs;         // by zone name
  std::vector<std::string> GatewaySubnetIDs;  // the same list
  std::vector<std::string> RouteTableIDs;     // of the chosen subnets, first occurrence order
  bool operator==(const DiscoveredNetwork&) const = default;
};

// An empty id chooses the default VPC, else the only one.
base::Result<DiscoveredNetwork> DiscoverNetwork(const Client& c, const base::Context& ctx, const std::string& vpcId);
// The most specific public zone for the hostname, its id without "/hostedzone/".
base::Result<std::string> FindHostedZone(const Client& c, const base::Context& ctx, const std::string& hostname);
// One alias A record change ("UPSERT" or "DELETE").
base::Outcome changeAlias(const Client& c, const base::Context& ctx, const std::string& action, const std::string& zoneId,
                         const std::string& hostname, const std::string& targetDns, const std::string& targetZoneId);
// A record that is already gone counts as deleted.
base::Outcome DeleteAlias(const Client& c, const base::Context& ctx, const std::string& zoneId, const std::string& hostname,
                         const std::string& targetDns, const std::string& targetZoneId);

}  // namespace ferrowick::awsops
