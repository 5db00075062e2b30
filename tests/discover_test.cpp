// Discovery and DNS against networks and zones the test builds in the fake AWS.
#include <gtest/gtest.h>

#include "awsops/discover.h"
#include "support/aws_env.h"
#include "support/env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;

class Discovery : public AwsFixture {
 protected:
  Client In(const std::string& region) { return LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", region).value(); }
  std::string Ec2(const Client& c, const std::string& action, const aws::Pairs& p, const char* field) {
    auto doc = c.EC2->Query(ctx_, action, p);
    EXPECT_TRUE(doc.has_value()) << action << ": " << doc.error().Text();
    return doc ? aws::XmlText(**doc, field) : "";
  }
  std::vector<std::string> Subnets(const Client& c, const std::string& vpc) {
    auto doc = c.EC2->Query(ctx_, "DescribeSubnets", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpc}});
    std::vector<std::string> ids;
    for (const auto& n : (*doc)->select_nodes("//subnetSet/item/subnetId")) ids.push_back(n.node().text().get());
    return ids;
  }
  // A VPC with an internet gateway and a main table routing 0.0.0.0/0 to it.
  std::string PublicVpc(const Client& c, const std::string& cidr) { return Internet(c, Ec2(c, "CreateVpc", {{"CidrBlock", cidr}}, "vpcId")); }
  std::string Internet(const Client& c, const std::string& vpc) {
    std::string igw = Ec2(c, "CreateInternetGateway", {}, "internetGatewayId");
    Ec2(c, "AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}}, "return");
    auto tables = c.EC2->Query(ctx_, "DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpc}});
    std::string main = aws::XmlText(**tables, "routeTableId");
    Ec2(c, "CreateRoute", {{"RouteTableId", main}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}}, "return");
    igw_ = igw;
    return vpc;
  }
  std::string igw_;
};

TEST_F(Discovery, TheDefaultVpc) {
  Client c = In("eu-west-1");
  // The fake AWS's default VPC lacks the internet route a real one has.
  Internet(c, Ec2(c, "DescribeVpcs", {{"Filter.1.Name", "is-default"}, {"Filter.1.Value.1", "true"}}, "vpcId"));
  auto n = DiscoverNetwork(c, ctx_, "");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->VpcCidr, "172.31.0.0/16");
  EXPECT_EQ(n->SubnetIDs.size(), 3u) << "one per zone";
  EXPECT_EQ(n->GatewaySubnetIDs, n->SubnetIDs);
  EXPECT_EQ(n->RouteTableIDs.size(), 1u) << "the shared main table";
}

// The gateway's subnets are those whose zone offers its instance type (the
// fake AWS, like AWS, offers x8g.large in eu-west-1b and 1c only); the load
// balancer keeps every zone. A type no zone offers is refused by name.
TEST_F(Discovery, TheGatewayOnlyWhereItsTypeIsOffered) {
  Client c = In("eu-west-1");
  Internet(c, Ec2(c, "DescribeVpcs", {{"Filter.1.Name", "is-default"}, {"Filter.1.Value.1", "true"}}, "vpcId"));
  auto all = DiscoverNetwork(c, ctx_, "", "t4g.micro");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->GatewaySubnetIDs, all->SubnetIDs) << "offered everywhere";

  auto some = DiscoverNetwork(c, ctx_, "", "x8g.large");
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  EXPECT_EQ(some->SubnetIDs, all->SubnetIDs);
  ASSERT_EQ(some->SubnetIDs.size(), 3u);
  EXPECT_EQ(some->GatewaySubnetIDs, (std::vector<std::string>{some->SubnetIDs[1], some->SubnetIDs[2]}))
      << "eu-west-1a does not offer it";

  auto none = DiscoverNetwork(c, ctx_, "", "t4g.enormous");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Contains("t4g.enormous")) << none.error().Text();
}

TEST_F(Discovery, ChoosingSubnets) {
  Client c = In("eu-central-1");
  std::string vpc = PublicVpc(c, "10.0.0.0/16");
  std::string zone = "eu-central-1a", other = "eu-central-1b";
  std::string s1 = Ec2(c, "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.0.1.0/24"}, {"AvailabilityZone", zone}}, "subnetId");
  std::string s2 = Ec2(c, "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.0.2.0/24"}, {"AvailabilityZone", zone}}, "subnetId");
  // A subnet of its own table that sends 0.0.0.0/0 elsewhere is not public.
  std::string s3 = Ec2(c, "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.0.3.0/24"}, {"AvailabilityZone", other}}, "subnetId");
  std::string vgw = Ec2(c, "CreateVpnGateway", {{"Type", "ipsec.1"}}, "vpnGatewayId");
  std::string own = Ec2(c, "CreateRouteTable", {{"VpcId", vpc}}, "routeTableId");
  Ec2(c, "CreateRoute", {{"RouteTableId", own}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", vgw}}, "return");
  Ec2(c, "AssociateRouteTable", {{"RouteTableId", own}, {"SubnetId", s3}}, "associationId");
  // A table with an internet route that no subnet uses makes nothing public.
  std::string unused = Ec2(c, "CreateRouteTable", {{"VpcId", vpc}}, "routeTableId");
  Ec2(c, "CreateRoute", {{"RouteTableId", unused}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw_}}, "return");

  auto n = DiscoverNetwork(c, ctx_, vpc);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->SubnetIDs, (std::vector<std::string>{std::min(s1, s2)}));
  EXPECT_EQ(n->VpcCidr, "10.0.0.0/16");

  // Two VPCs, no default, no choice given.
  std::string defaultVpc = Ec2(c, "DescribeVpcs", {{"Filter.1.Name", "is-default"}, {"Filter.1.Value.1", "true"}}, "vpcId");
  for (const auto& s : Subnets(c, defaultVpc)) Ec2(c, "DeleteSubnet", {{"SubnetId", s}}, "return");
  auto igws = c.EC2->Query(ctx_, "DescribeInternetGateways", {{"Filter.1.Name", "attachment.vpc-id"}, {"Filter.1.Value.1", defaultVpc}});
  if (std::string defaultIgw = aws::XmlText(**igws, "internetGatewayId"); !defaultIgw.empty())
    Ec2(c, "DetachInternetGateway", {{"InternetGatewayId", defaultIgw}, {"VpcId", defaultVpc}}, "return");
  Ec2(c, "DeleteVpc", {{"VpcId", defaultVpc}}, "return");
  std::string second = Ec2(c, "CreateVpc", {{"CidrBlock", "10.9.0.0/16"}}, "vpcId");
  auto none = DiscoverNetwork(c, ctx_, "");
  ASSERT_FALSE(none.has_value());
  std::vector<std::string> both = {vpc + " (10.0.0.0/16)", second + " (10.9.0.0/16)"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(none.error().Text(), "eu-central-1 has no default VPC and more than one to choose from; pass --vpc with one of: " +
                                     both[0] + ", " + both[1]);
  auto bare = DiscoverNetwork(c, ctx_, second);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Text(), "VPC " + second + " has no subnet with a route to an internet gateway; the load balancer "
                                 "and the gateway both need one");
  auto missing = DiscoverNetwork(c, ctx_, "vpc-00000000");
  ASSERT_FALSE(missing.has_value());
}

TEST_F(Discovery, ZonesAndAliases) {
  Client c = In("us-east-1");
  auto zone = [&](const std::string& name, bool priv) {
    std::string body = "<CreateHostedZoneRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><Name>" + name +
                       "</Name><CallerReference>" + name + (priv ? "p" : "") + "</CallerReference>" +
                       (priv ? "<HostedZoneConfig><PrivateZone>true</PrivateZone></HostedZoneConfig><VPC><VPCRegion>us-east-1</VPCRegion>"
                               "<VPCId>" + Ec2(c, "CreateVpc", {{"CidrBlock", "10.8.0.0/16"}}, "vpcId") + "</VPCId></VPC>"
                             : "") +
                       "</CreateHostedZoneRequest>";
    auto made = c.Route53->RestXml(ctx_, "CreateHostedZone", "POST", "/2013-04-01/hostedzone", {}, body);
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    std::string id = made ? aws::XmlText(**made, "Id") : "";
    return id.starts_with("/hostedzone/") ? id.substr(12) : id;
  };
  std::string outer = zone("example.com", false), inner = zone("b.example.com", false);
  zone("c.b.example.com", true);
  zone("ample.com", false);
  struct Case {
    std::string host, zone;
  };
  for (const Case& k : {Case{"a.b.example.com", inner}, Case{"A.B.Example.COM.", inner}, Case{"x.c.b.example.com", inner},
                        Case{"svc.example.com", outer}}) {
    auto found = FindHostedZone(c, ctx_, k.host);
    ASSERT_TRUE(found.has_value()) << k.host << ": " << found.error().Text();
    EXPECT_EQ(*found, k.zone) << k.host;
  }
  auto none = FindHostedZone(c, ctx_, "svc.example.org");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no public Route53 hosted zone in this account is authoritative for svc.example.org; "
                                 "create one, or point the hostname at a zone that exists");

  ASSERT_TRUE(changeAlias(c, ctx_, "UPSERT", inner, "a.b.example.com", "lb-1.elb.amazonaws.com", "Z26RNL4JYFTOTI").has_value());
  auto records = c.Route53->RestXml(ctx_, "ListResourceRecordSets", "GET", "/2013-04-01/hostedzone/" + inner + "/rrset", {}, "");
  ASSERT_TRUE(records.has_value());
  EXPECT_NE(std::string((*records)->select_node("//ResourceRecordSet[Name='a.b.example.com.']/AliasTarget/DNSName")
                            .node().text().get()).find("lb-1.elb.amazonaws.com"), std::string::npos);
  ASSERT_TRUE(DeleteAlias(c, ctx_, inner, "a.b.example.com", "lb-1.elb.amazonaws.com", "Z26RNL4JYFTOTI").has_value());
  EXPECT_TRUE(DeleteAlias(c, ctx_, inner, "a.b.example.com", "lb-1.elb.amazonaws.com", "Z26RNL4JYFTOTI").has_value())
      << "an alias that is already gone";
  EXPECT_EQ(changeAlias(c, ctx_, "UPSERT", "", "x", "y", "z").error().Text(),
            "an alias record needs a zone, a hostname and a target");
}

// Route 53 refuses both a record that is already gone and one whose values
// changed with InvalidChangeBatch; only the first counts as deleted.
TEST_F(Discovery, AnAliasAlreadyGoneAndOneThatMoved) {
  struct Case {
    std::string message;
    bool ok;
  };
  const Case cases[] = {
      {"[Tried to delete resource record set [name='a.example.com.', type='A'] but it was not found]", true},
      {"[Tried to delete resource record set [name='a.example.com.', type='A'] but the values provided do not match "
       "the current values]",
       false}};
  for (const Case& k : cases) {
    ferrowick::testing::StubServer r53({"flaky", "-1", "400", "InvalidChangeBatch", k.message});
    ferrowick::testing::ScopedEnv endpoint("AWS_ENDPOINT_URL_ROUTE_53", r53.Url().c_str());
    auto st = DeleteAlias(In("eu-west-1"), ctx_, "Z1", "a.example.com", "lb-1.elb.amazonaws.com", "Z26RNL4JYFTOTI");
    EXPECT_EQ(st.has_value(), k.ok) << (st ? "" : st.error().Text());
    if (!st) {
      EXPECT_TRUE(st.error().IsAwsCode("InvalidChangeBatch"));
    }
  }
}

}  // namespace
}  // namespace ferrowick::awsops
