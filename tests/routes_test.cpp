// The tunnel subnet's routes that a deleted stack's gateway leaves behind,
// against route tables the test builds in the fake AWS.
#include <gtest/gtest.h>

#include "awsops/routes.h"
#include "support/aws_env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;

class DeletedGatewayRoutes : public AwsFixture {
 protected:
  std::string Ec2(const Client& c, const std::string& action, const aws::Pairs& p, const char* field) {
    auto doc = c.EC2->Query(ctx_, action, p);
    EXPECT_TRUE(doc.has_value()) << action << ": " << doc.error().Text();
    return doc ? aws::XmlText(**doc, field) : "";
  }
  // The destinations of a table's routes and what each leads to.
  std::map<std::string, std::string> Routes(const Client& c, const std::string& table) {
    auto doc = c.EC2->Query(ctx_, "DescribeRouteTables", {{"RouteTableId.1", table}});
    std::map<std::string, std::string> out;
    if (!doc) return out;
    for (const auto& n : (*doc)->select_nodes("//routeSet/item")) {
      auto r = n.node();
      std::string target = r.child("instanceId").text().get();
      if (target.empty()) target = r.child("gatewayId").text().get();
      out[r.child("destinationCidrBlock").text().get()] = target;
    }
    return out;
  }
};

TEST_F(DeletedGatewayRoutes, OnlyTheGatewaysInstanceRoutesGo) {
  Client c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  std::string vpc = Ec2(c, "CreateVpc", {{"CidrBlock", "10.20.0.0/16"}}, "vpcId");
  std::string subnet = Ec2(c, "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.20.1.0/24"}}, "subnetId");
  std::string igw = Ec2(c, "CreateInternetGateway", {}, "internetGatewayId");
  Ec2(c, "AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc}}, "return");
  std::string instance = Ec2(c, "RunInstances",
                             {{"ImageId", "ami-12c6146b"}, {"MinCount", "1"}, {"MaxCount", "1"}, {"SubnetId", subnet}},
                             "instanceId");
  std::string a = Ec2(c, "CreateRouteTable", {{"VpcId", vpc}}, "routeTableId");
  std::string b = Ec2(c, "CreateRouteTable", {{"VpcId", vpc}}, "routeTableId");
  std::string other = Ec2(c, "CreateRouteTable", {{"VpcId", vpc}}, "routeTableId");
  for (const auto& t : {a, b})
    Ec2(c, "CreateRoute", {{"RouteTableId", t}, {"DestinationCidrBlock", "10.100.0.0/24"}, {"InstanceId", instance}}, "return");
  Ec2(c, "CreateRoute", {{"RouteTableId", a}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}}, "return");
  // Someone else's route for the same subnet, through the internet gateway: not the gateway's.
  Ec2(c, "CreateRoute", {{"RouteTableId", other}, {"DestinationCidrBlock", "10.100.0.0/24"}, {"GatewayId", igw}}, "return");
  Ec2(c, "TerminateInstances", {{"InstanceId.1", instance}}, "instanceId");

  auto deleted = DeleteInstanceRoutes(c, ctx_, {a, b, other, "rtb-0000000000000dead"}, "10.100.0.0/24");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(*deleted, (std::vector<std::string>{a, b}));
  auto left = Routes(c, a);
  EXPECT_EQ(left.count("10.100.0.0/24"), 0u);
  EXPECT_EQ(left["0.0.0.0/0"], igw);
  EXPECT_EQ(Routes(c, b).count("10.100.0.0/24"), 0u);
  EXPECT_EQ(Routes(c, other)["10.100.0.0/24"], igw);

  // Run again, there is nothing left to delete.
  auto again = DeleteInstanceRoutes(c, ctx_, {a, b}, "10.100.0.0/24");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace ferrowick::awsops
