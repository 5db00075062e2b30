#include "awsops/discover.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/ip.h"
#include "base/text.h"

namespace ferrowick::awsops {
namespace {

std::string child(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

std::vector<pugi::xml_node> items(const pugi::xml_node& root, const char* set) {
  std::vector<pugi::xml_node> out;
  for (const auto& n : root.select_nodes((std::string("//") + set + "/item").c_str()))
    out.push_back(n.node());
  return out;
}

// Whether Route 53 refused to delete a record because it is not there. The
// refusal's code, InvalidChangeBatch, also covers a record whose values no
// longer match; only the message ("Tried to delete resource record set
// [...] but it was not found") tells the two apart.
bool recordAlreadyGone(const base::Error& err) { return err.IsAwsCode("InvalidChangeBatch") && err.Contains("not found"); }

bool routesToInternetGateway(const pugi::xml_node& table) {
  for (const auto& r : table.child("routeSet").children("item")) {
    if (child(r, "destinationCidrBlock") == "0.0.0.0/0" && child(r, "gatewayId").starts_with("igw-")) return true;
  }
  return false;
}

// The availability zones of the client's region that offer the instance type.
base::Result<std::set<std::string>> zonesOffering(const Client& c, const base::Context& ctx, const std::string& type) {
  std::set<std::string> zones;
  std::string token;
  do {
    aws::Pairs req = {{"LocationType", "availability-zone"}, {"Filter.1.Name", "instance-type"}, {"Filter.1.Value.1", type}};
    if (!token.empty()) req.push_back({"NextToken", token});
    auto page = c.EC2->Query(ctx, "DescribeInstanceTypeOfferings", req);
    if (!page) return base::Err(base::Errorf("listing the zones that offer %s: %w", type, page.error()));
    for (const auto& o : items(**page, "instanceTypeOfferingSet")) zones.insert(child(o, "location"));
    token = aws::XmlText(**page, "nextToken");
  } while (!token.empty());
  return zones;
}

}  // namespace

base::Result<DiscoveredNetwork> DiscoverNetwork(const Client& c, const base::Context& ctx, const std::string& vpcId,
                                                const std::string& instanceType) {
  struct Vpc {
    std::string id, cidr;
    bool isDefault;
  };
  std::vector<Vpc> vpcs;
  auto listed = c.EC2->Query(ctx, "DescribeVpcs", vpcId.empty() ? aws::Pairs{} : aws::Pairs{{"VpcId.1", vpcId}});
  if (!listed) {
    if (!vpcId.empty()) return base::Err(base::Errorf("reading VPC %s: %w", vpcId, listed.error()));
    return base::Err(base::Errorf("listing VPCs: %w", listed.error()));
  }
  for (const auto& v : items(**listed, "vpcSet"))
    vpcs.push_back({child(v, "vpcId"), child(v, "cidrBlock"), child(v, "isDefault") == "true"});

  Vpc chosen;
  if (!vpcId.empty()) {
    if (vpcs.empty()) return base::Err(base::Errorf("no VPC %s in %s", vpcId, c.Region));
    chosen = vpcs[0];
  } else {
    if (vpcs.empty()) return base::Err(base::Errorf("no VPC in %s", c.Region));
    auto def = std::find_if(vpcs.begin(), vpcs.end(), [](const Vpc& v) { return v.isDefault; });
    if (def != vpcs.end()) {
      chosen = *def;
    } else if (vpcs.size() == 1) {
      chosen = vpcs[0];
    } else {
      std::vector<std::string> choices;
      for (const auto& v : vpcs) choices.push_back(base::Sprintf("%s (%s)", v.id, v.cidr));
      std::sort(choices.begin(), choices.end());
      return base::Err(base::Errorf("%s has no default VPC and more than one to choose from; pass --vpc with one of: %s",
                                    c.Region, base::Join(choices, ", ")));
    }
  }

  aws::Pairs byVpc = {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", chosen.id}};
  auto tables = c.EC2->Query(ctx, "DescribeRouteTables", byVpc);
  if (!tables) return base::Err(base::Errorf("listing route tables: %w", tables.error()));
  std::map<std::string, pugi::xml_node> tableOfSubnet;
  pugi::xml_node mainTable;
  for (const auto& t : items(**tables, "routeTableSet")) {
    for (const auto& a : t.child("associationSet").children("item")) {
      if (!child(a, "subnetId").empty()) tableOfSubnet[child(a, "subnetId")] = t;
      if (child(a, "main") == "true") mainTable = t;
    }
  }
  auto subnets = c.EC2->Query(ctx, "DescribeSubnets", byVpc);
  if (!subnets) return base::Err(base::Errorf("listing subnets: %w", subnets.error()));
  struct Choice {
    std::string subnet, table;
  };
  std::map<std::string, Choice> byZone;  // zone names in ascending order
  for (const auto& s : items(**subnets, "subnetSet")) {
    std::string id = child(s, "subnetId"), zone = child(s, "availabilityZone");
    auto it = tableOfSubnet.find(id);
    pugi::xml_node table = it != tableOfSubnet.end() ? it->second : mainTable;
    if (!table || !routesToInternetGateway(table)) continue;
    auto current = byZone.find(zone);
    if (current == byZone.end() || id < current->second.subnet) byZone[zone] = {id, child(table, "routeTableId")};
  }
  if (byZone.empty())
    return base::Err(base::Errorf(
        "VPC %s has no subnet with a route to an internet gateway; the load balancer and the gateway both need one", chosen.id));
  DiscoveredNetwork n;
  n.VpcID = chosen.id;
  n.VpcCidr = chosen.cidr;
  for (const auto& [zone, choice] : byZone) {
    n.SubnetIDs.push_back(choice.subnet);
    if (std::find(n.RouteTableIDs.begin(), n.RouteTableIDs.end(), choice.table) == n.RouteTableIDs.end())
      n.RouteTableIDs.push_back(choice.table);
  }
  if (instanceType.empty()) {
    n.GatewaySubnetIDs = n.SubnetIDs;
    return n;
  }
  // The gateway's group launches only where its type is offered; the load
  // balancer keeps every zone.
  auto offering = zonesOffering(c, ctx, instanceType);
  if (!offering) return base::Err(offering.error());
  for (const auto& [zone, choice] : byZone)
    if (offering->contains(zone)) n.GatewaySubnetIDs.push_back(choice.subnet);
  if (n.GatewaySubnetIDs.empty())
    return base::Err(base::Errorf("no availability zone of VPC %s with a public subnet offers the gateway's instance type %s",
                                  chosen.id, instanceType));
  return n;
}

base::Result<std::vector<RouteInto>> RoutesInto(const Client& c, const base::Context& ctx, const std::string& vpcId,
                                                const std::string& cidr) {
  auto range = base::ParseCIDR(cidr);
  if (!range) return base::Err(range.error());
  auto tables = c.EC2->Query(ctx, "DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpcId}});
  if (!tables) return base::Err(base::Errorf("listing route tables: %w", tables.error()));
  std::vector<RouteInto> out;
  for (const auto& t : items(**tables, "routeTableSet")) {
    for (const auto& r : t.child("routeSet").children("item")) {
      auto dest = base::ParseCIDR(child(r, "destinationCidrBlock"));
      if (!dest || dest->v4 != range->v4 || child(r, "gatewayId") == "local") continue;
      RouteInto route{child(t, "routeTableId"), child(r, "destinationCidrBlock")};
      route.InstanceID = child(r, "instanceId");
      // Inside the range (or the range itself): the route competes with one
      // into the range. A wider one (a default route, a peering) yields to
      // the more specific route, unless it leads to an instance: another
      // gateway with a wider tunnel subnet.
      bool inside = range->Contains(dest->ip) && dest->bits >= range->bits;
      bool wider = dest->Contains(range->ip) && dest->bits < range->bits;
      if (!inside && !(wider && !route.InstanceID.empty())) continue;
      for (const char* field : {"instanceId", "networkInterfaceId", "natGatewayId", "transitGatewayId",
                                "vpcPeeringConnectionId", "gatewayId", "egressOnlyInternetGatewayId", "localGatewayId",
                                "carrierGatewayId", "coreNetworkArn"}) {
        if (route.Target = child(r, field); !route.Target.empty()) break;
      }
      out.push_back(route);
    }
  }
  for (auto& route : out) {
    if (route.InstanceID.empty()) continue;
    // A filter rather than an id: an instance gone for good is an empty
    // answer, not an error.
    auto doc = c.EC2->Query(ctx, "DescribeInstances", {{"Filter.1.Name", "instance-id"}, {"Filter.1.Value.1", route.InstanceID}});
    if (!doc) return base::Err(base::Errorf("reading instance %s: %w", route.InstanceID, doc.error()));
    auto instance = (*doc)->select_node("//reservationSet/item/instancesSet/item").node();
    if (!instance) {
      route.InstanceGone = true;
      continue;
    }
    for (const auto& tag : instance.child("tagSet").children("item")) {
      if (child(tag, "key") == "aws:cloudformation:stack-name") route.Stack = child(tag, "value");
      if (child(tag, "key") == "aws:autoscaling:groupName") route.Group = child(tag, "value");
    }
  }
  return out;
}

base::Result<std::string> FindHostedZone(const Client& c, const base::Context& ctx, const std::string& hostname) {
  std::string host = base::ToLowerASCII(hostname);
  if (host.ends_with(".")) host.pop_back();
  host += ".";
  std::string best, bestId, marker;
  for (;;) {
    aws::Pairs query;
    if (!marker.empty()) query.emplace_back("marker", marker);
    auto page = c.Route53->RestXml(ctx, "ListHostedZones", "GET", "/2013-04-01/hostedzone", query, "");
    if (!page) return base::Err(base::Errorf("listing hosted zones: %w", page.error()));
    for (const auto& z : (*page)->select_nodes("//HostedZones/HostedZone")) {
      pugi::xml_node zone = z.node();
      if (std::string(zone.child("Config").child("PrivateZone").text().get()) == "true") continue;
      std::string name = base::ToLowerASCII(child(zone, "Name"));
      if (name.empty()) continue;
      bool matches = host == name || host.ends_with("." + name);
      if (matches && name.size() > best.size()) {
        best = name;
        bestId = child(zone, "Id");
      }
    }
    if (aws::XmlText(**page, "IsTruncated") != "true") break;
    marker = aws::XmlText(**page, "NextMarker");
    if (marker.empty()) break;
  }
  if (best.empty())
    return base::Err(base::Errorf("no public Route53 hosted zone in this account is authoritative for %s; create one, or "
                                  "point the hostname at a zone that exists",
                                  hostname));
  if (bestId.starts_with("/hostedzone/")) bestId = bestId.substr(12);
  return bestId;
}

base::Result<HostedZone> ReadHostedZone(const Client& c, const base::Context& ctx, const std::string& zoneId) {
  std::string id = zoneId.starts_with("/hostedzone/") ? zoneId.substr(12) : zoneId;
  auto doc = c.Route53->RestXml(ctx, "GetHostedZone", "GET", "/2013-04-01/hostedzone/" + id, {}, "");
  if (!doc) return base::Err(base::Errorf("reading hosted zone %s: %w", id, doc.error()));
  HostedZone zone;
  zone.Name = base::ToLowerASCII((*doc)->select_node("//HostedZone/Name").node().text().get());
  while (zone.Name.ends_with(".")) zone.Name.pop_back();
  for (const auto& n : (*doc)->select_nodes("//DelegationSet/NameServers/NameServer")) {
    std::string server = base::ToLowerASCII(n.node().text().get());
    while (server.ends_with(".")) server.pop_back();
    if (!server.empty()) zone.NameServers.push_back(server);
  }
  return zone;
}

base::Outcome changeAlias(const Client& c, const base::Context& ctx, const std::string& action, const std::string& zoneId,
                         const std::string& hostname, const std::string& targetDns, const std::string& targetZoneId) {
  if (zoneId.empty() || hostname.empty() || targetDns.empty() || targetZoneId.empty())
    return base::Err(base::Error("an alias record needs a zone, a hostname and a target"));
  std::string name = hostname;
  if (name.ends_with(".")) name.pop_back();
  name += ".";
  pugi::xml_document doc;
  auto req = doc.append_child("ChangeResourceRecordSetsRequest");
  req.append_attribute("xmlns") = "https://route53.amazonaws.com/doc/2013-04-01/";
  auto batch = req.append_child("ChangeBatch");
  batch.append_child("Comment").text() = "Ferrowick";
  auto change = batch.append_child("Changes").append_child("Change");
  change.append_child("Action").text() = action.c_str();
  auto set = change.append_child("ResourceRecordSet");
  set.append_child("Name").text() = name.c_str();
  set.append_child("Type").text() = "A";
  auto alias = set.append_child("AliasTarget");
  alias.append_child("HostedZoneId").text() = targetZoneId.c_str();
  alias.append_child("DNSName").text() = targetDns.c_str();
  alias.append_child("EvaluateTargetHealth").text() = "false";
  std::ostringstream body;
  doc.save(body, "", pugi::format_raw);
  auto r = c.Route53->RestXml(ctx, "ChangeResourceRecordSets", "POST", "/2013-04-01/hostedzone/" + zoneId + "/rrset/", {},
                              body.str());
  if (!r) return base::Err(r.error());
  return {};
}

base::Outcome DeleteAlias(const Client& c, const base::Context& ctx, const std::string& zoneId, const std::string& hostname,
                         const std::string& targetDns, const std::string& targetZoneId) {
  auto st = changeAlias(c, ctx, "DELETE", zoneId, hostname, targetDns, targetZoneId);
  if (!st && recordAlreadyGone(st.error())) return {};
  return st;
}

}  // namespace ferrowick::awsops
