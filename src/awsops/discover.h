// Where the deployment goes: the VPC, one public subnet per availability
// zone and their route tables; the public hosted zone for the hostname and
// the name servers it is served from; and the hostname's alias record
// pointing at the load balancer.
#pragma once

#include <string>
#include <vector>

#include "awsops/client.h"

namespace ferrowick::awsops {

struct DiscoveredNetwork {
  std::string VpcID;
  std::string VpcCidr;
  std::vector<std::string> SubnetIDs;         // by zone name
  std::vector<std::string> GatewaySubnetIDs;  // those whose zone offers the gateway's instance type
  std::vector<std::string> RouteTableIDs;     // of the chosen subnets, first occurrence order
  bool operator==(const DiscoveredNetwork&) const = default;
};

// A route of the VPC into a given range, and what it sends there.
struct RouteInto {
  std::string RouteTableID;
  std::string Destination;  // the route's own range
  std::string Target;       // what it sends to: an instance, gateway, interface… id; empty for none
  std::string InstanceID;   // when that is an instance
  bool InstanceGone = false;  // the instance is listed no more (terminated long ago)
  std::string Stack;        // the stack that made the instance, from its aws:cloudformation:stack-name tag
  std::string Group;        // the Auto Scaling group that launched it, from its aws:autoscaling:groupName tag
  bool operator==(const RouteInto&) const = default;
};

// An empty id chooses the default VPC, else the only one. The gateway's
// subnets are those in zones that offer `instanceType` (all of them when it
// is empty).
base::Result<DiscoveredNetwork> DiscoverNetwork(const Client& c, const base::Context& ctx, const std::string& vpcId,
                                                const std::string& instanceType = "");
// Every route of the VPC's tables into the range (its destination inside the
// range or the range itself), and every wider one that leads to an instance,
// the VPC's own local route aside, in listing order; an instance target is
// looked up for the stack and group that made it.
base::Result<std::vector<RouteInto>> RoutesInto(const Client& c, const base::Context& ctx, const std::string& vpcId,
                                                const std::string& cidr);
// The most specific public zone for the hostname, its id without "/hostedzone/".
base::Result<std::string> FindHostedZone(const Client& c, const base::Context& ctx, const std::string& hostname);
// A hosted zone as the DNS should see it: its name (lower case, without the
// trailing dot) and the name servers Route 53 answers it from (its
// delegation set), which the domain's parent must name.
struct HostedZone {
  std::string Name;
  std::vector<std::string> NameServers;
};
// GetHostedZone for an id with or without "/hostedzone/". Fails with
// "reading hosted zone ID: …".
base::Result<HostedZone> ReadHostedZone(const Client& c, const base::Context& ctx, const std::string& zoneId);
// One alias A record change ("UPSERT" or "DELETE").
base::Outcome changeAlias(const Client& c, const base::Context& ctx, const std::string& action, const std::string& zoneId,
                         const std::string& hostname, const std::string& targetDns, const std::string& targetZoneId);
// A record that is already gone counts as deleted.
base::Outcome DeleteAlias(const Client& c, const base::Context& ctx, const std::string& zoneId, const std::string& hostname,
                         const std::string& targetDns, const std::string& targetZoneId);

}  // namespace ferrowick::awsops
