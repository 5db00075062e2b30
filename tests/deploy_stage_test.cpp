// The deployment stage against the fake AWS: discovery, a stack shaped like
// the gateway's (tests/testdata/deploy-stack.yaml), the alias, the gateway's
// key and this machine's registrations, run twice. Polls run on a fake clock.
#include <gtest/gtest.h>

#include <functional>

#include "awsops/appidentity.h"
#include "awsops/discover.h"
#include "awsops/peers.h"
#include "awsops/stack.h"
#include "base/text.h"
#include "infra/template.h"
#include "install/deploy.h"
#include "support/aws_env.h"
#include "support/console_capture.h"
#include "support/outcome.h"

namespace ferrowick::install {
namespace {

using ferrowick::testing::AwsFixture;
using ferrowick::testing::ConsoleCapture;
using ferrowick::testing::kDoneMark;
using ferrowick::testing::kStepMark;
using ferrowick::testing::kWarnMark;
using ferrowick::testing::Ok;

constexpr char kRegion[] = "ap-southeast-2";

class DeployStage : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    client_ = awsops::LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", kRegion).value();
    env_.Sys.Console = console_.Console();
    env_.NameServers = [this](const std::string& domain) {
      auto it = delegated_.find(domain);
      if (it == delegated_.end()) return sys::NameServerAnswer{sys::NameServerAnswer::Kind::kNoSuchName, {}, ""};
      return sys::NameServerAnswer{sys::NameServerAnswer::Kind::kFound, it->second, ""};
    };
    env_.Template = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/deploy-stack.yaml");
    vpc_ = PublicDefaultVpc();
    s_ = profile::DefaultSettings();
    s_.ProfileName = "work";
    s_.Region = kRegion;
    s_.AppPrincipalArn = "arn:aws:iam::123456789012:user/deployer";
    s_.PeerLabel = "studio";
  }
  // The fake AWS's default VPC lacks the internet route a real one has; it is
  // added once for the whole process.
  std::string PublicDefaultVpc() {
    auto vpcs = client_.EC2->Query(ctx_, "DescribeVpcs", {{"Filter.1.Name", "is-default"}, {"Filter.1.Value.1", "true"}});
    std::string vpc = aws::XmlText(**vpcs, "vpcId");
    auto tables = client_.EC2->Query(ctx_, "DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpc}});
    if ((*tables)->select_node("//routeSet/item[destinationCidrBlock='0.0.0.0/0']")) return vpc;
    auto igw = client_.EC2->Query(ctx_, "CreateInternetGateway", {});
    std::string igwId = aws::XmlText(**igw, "internetGatewayId");
    EXPECT_TRUE(client_.EC2->Query(ctx_, "AttachInternetGateway", {{"InternetGatewayId", igwId}, {"VpcId", vpc}}).has_value());
    EXPECT_TRUE(client_.EC2
                    ->Query(ctx_, "CreateRoute", {{"RouteTableId", aws::XmlText(**tables, "routeTableId")},
                                                  {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igwId}})
                    .has_value());
    return vpc;
  }
  std::string Zone(const std::string& name) {
    auto made = client_.Route53->RestXml(ctx_, "CreateHostedZone", "POST", "/2013-04-01/hostedzone", {},
                                         "<CreateHostedZoneRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                                         "<Name>" + name + "</Name><CallerReference>" + name + "</CallerReference>"
                                         "</CreateHostedZoneRequest>");
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    std::string id = aws::XmlText(**made, "Id");
    // The DNS leads to it.
    for (const auto& n : (*made)->select_nodes("//DelegationSet/NameServers/NameServer"))
      delegated_[name].push_back(n.node().text().get());
    return id.substr(id.rfind('/') + 1);
  }
  // "NAME TYPE -> ALIAS TARGET" for every record of the zone.
  std::vector<std::string> Records(const std::string& zone) {
    auto doc = client_.Route53->RestXml(ctx_, "ListResourceRecordSets", "GET", "/2013-04-01/hostedzone/" + zone + "/rrset", {}, "");
    std::vector<std::string> lines;
    for (const auto& n : (*doc)->select_nodes("//ResourceRecordSet")) {
      std::string line = n.node().child_value("Name") + std::string(" ") + n.node().child_value("Type");
      if (auto alias = n.node().child("AliasTarget")) line += std::string(" -> ") + alias.child_value("DNSName");
      lines.push_back(line);
    }
    return lines;
  }
  // Whether a step stopped with a message starting with `message`, leaving the
  // report of it to the command.
  ::testing::AssertionResult Stopped(const base::Outcome& st, const std::string& message) {
    if (st) return ::testing::AssertionFailure() << "went through";
    if (!st.error().Text().starts_with(message)) return ::testing::AssertionFailure() << st.error().Text();
    if (!console_.Err().empty()) return ::testing::AssertionFailure() << "printed " << console_.Err();
    return ::testing::AssertionSuccess();
  }
  // "ID:PORT" for every target of the group.
  std::vector<std::string> Targets(const std::string& group) {
    auto doc = client_.ELB->Query(ctx_, "DescribeTargetHealth", {{"TargetGroupArn", group}});
    EXPECT_TRUE(doc.has_value()) << doc.error().Text();
    std::vector<std::string> ids;
    for (const auto& n : (*doc)->select_nodes("//TargetHealthDescriptions/member/Target"))
      ids.push_back(n.node().child_value("Id") + std::string(":") + n.node().child_value("Port"));
    return ids;
  }

  base::FakeClock clock_;
  base::Context fake_{clock_};
  awsops::Client client_;
  ConsoleCapture console_;
  StageEnv env_;
  // What the DNS answers for each domain's name servers: the zones made by
  // Zone(), and what a test puts here.
  std::map<std::string, std::vector<std::string>> delegated_;
  std::string vpc_;
  profile::Settings s_;
};

TEST_F(DeployStage, DeploysRegistersAndRepeats) {
  std::string zone = Zone("deploy.example.com");
  s_.StackName = "deploy-suite";
  s_.DomainName = "svc.deploy.example.com";
  s_.TcpPorts = {"5432", "2222:22"};  // the suite's stack has a group for the first slot only

  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  EXPECT_EQ(s_.VpcID, vpc_);
  EXPECT_EQ(s_.VpcCidr, "172.31.0.0/16");
  ASSERT_TRUE(s_.SubnetIDs.has_value());
  EXPECT_EQ(s_.SubnetIDs->size(), 3u);
  EXPECT_EQ(s_.GatewaySubnetIDs, s_.SubnetIDs);
  EXPECT_EQ(s_.RouteTableIDs->size(), 1u);
  EXPECT_EQ(s_.HostedZoneID, zone);
  EXPECT_EQ(console_.Out(), kStepMark + "Looking at the account\n" + kDoneMark + "VPC " + vpc_ +
                                " (172.31.0.0/16), 3 public subnet(s)\n" + kDoneMark + "Hosted zone " + zone +
                                " is authoritative for svc.deploy.example.com\n" + kDoneMark +
                                "The DNS delegates deploy.example.com to the hosted zone's name servers\n");

  console_.Reset();
  const std::string image = awsops::PublicParameter(client_, ctx_, infra::kGatewayImageParameter).value();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  auto outputs = awsops::StackOutputs(client_, ctx_, "deploy-suite").value();
  EXPECT_EQ(s_.Endpoint, "203.0.113.7");
  EXPECT_EQ(s_.TargetGroupARN, outputs["TargetGroupArn"]);
  EXPECT_EQ(s_.WakeRoleARN, "arn:aws:iam::123456789012:role/deploy-suite-wake");
  EXPECT_EQ(s_.GatewayGroupName, "deploy-suite-gateway");
  ASSERT_EQ(s_.TcpTargetGroups.size(), 1u);
  std::string tcpGroup = s_.TcpTargetGroups.at("5432:5432");
  EXPECT_EQ(s_.LoadBalancerDNSName, outputs["LoadBalancerDnsName"]);
  EXPECT_FALSE(s_.LoadBalancerDNSName.empty());
  EXPECT_EQ(s_.LoadBalancerZoneID, outputs["LoadBalancerHostedZoneId"]);
  EXPECT_EQ(s_.ServerPublicKey, "GATEWAYKEY=");
  EXPECT_EQ(awsops::StackParameter(client_, ctx_, "deploy-suite", "TcpPort2").value(), std::optional<std::string>("22"));
  EXPECT_EQ(awsops::StackParameter(client_, ctx_, "deploy-suite", "SubnetIds").value(), std::optional<std::string>(base::Join(*s_.SubnetIDs, ",")));
  EXPECT_EQ(Records(zone), (std::vector<std::string>{"deploy.example.com. NS", "deploy.example.com. SOA",
                                                     "svc.deploy.example.com. A -> " + s_.LoadBalancerDNSName}));
  std::string progress;
  for (const char* id : {"LoadBalancer", "TargetGroup", "TcpTargetGroup1", "ServerKey"}) progress += "  " + std::string(id) + "\n";
  EXPECT_EQ(console_.Out(), kStepMark + "Deploying deploy-suite (this takes a few minutes)\n" + progress + kDoneMark +
                                "Stack deployed\n  The gateway runs " + image +
                                ", the latest Amazon Linux image; later installs keep it\n" + kDoneMark +
                                "1 extra TCP port(s) exposed\n" + kStepMark +
                                "Pointing svc.deploy.example.com at the load balancer\n" + kDoneMark +
                                "svc.deploy.example.com is an alias for " + s_.LoadBalancerDNSName + "\n" + kStepMark +
                                "Waiting for the gateway to publish its public key\n" + kDoneMark + "Gateway key retrieved\n");

  console_.Reset();
  ASSERT_TRUE(Ok(RegisterWorkstation(fake_, client_, "CLIENTKEY=", s_, env_)));
  EXPECT_EQ(console_.Out(), kStepMark + "Registering studio\n" + kDoneMark + "1 workstation(s) in the peer list\n" +
                                kDoneMark + "10.100.0.2:3000 is a load balancer target\n" + kDoneMark +
                                "10.100.0.2:5432 answers on svc.deploy.example.com:5432\n" + kWarnMark +
                                "The stack exposes no target group for 2222:22; nothing was registered for it.\n");
  auto peers = awsops::Peers(client_, ctx_, "/deploy-suite/wireguard/peers").value();
  EXPECT_EQ(peers, (std::vector<awsops::Peer>{{"CLIENTKEY=", "10.100.0.2", "studio"}}));
  EXPECT_EQ(Targets(s_.TargetGroupARN), std::vector<std::string>{"10.100.0.2:3000"});
  EXPECT_EQ(Targets(tcpGroup), std::vector<std::string>{"10.100.0.2:5432"});

  // The second run changes nothing in the stack and duplicates nothing; a
  // record changed by hand is put back.
  ASSERT_TRUE(awsops::changeAlias(client_, ctx_, "UPSERT", zone, "svc.deploy.example.com", "elsewhere.example.net", "Z0")
                  .has_value());
  profile::Settings before = s_;
  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  EXPECT_NE(console_.Out().find("\n  No changes to apply\n"), std::string::npos) << console_.Out();
  EXPECT_EQ(s_, before);
  EXPECT_EQ(Records(zone).back(), "svc.deploy.example.com. A -> " + s_.LoadBalancerDNSName);
  ASSERT_TRUE(Ok(RegisterWorkstation(fake_, client_, "CLIENTKEY=", s_, env_)));
  EXPECT_EQ(awsops::Peers(client_, ctx_, "/deploy-suite/wireguard/peers").value(), peers);
  EXPECT_EQ(Targets(s_.TargetGroupARN), std::vector<std::string>{"10.100.0.2:3000"});
  EXPECT_EQ(Targets(tcpGroup), std::vector<std::string>{"10.100.0.2:5432"});

  // Another workstation joins the same deployment.
  profile::Settings other = s_;
  other.ClientAddress = "10.100.0.3";
  other.PeerLabel = "laptop";
  console_.Reset();
  ASSERT_TRUE(Ok(RegisterWorkstation(fake_, client_, "OTHERKEY=", other, env_)));
  EXPECT_NE(console_.Out().find(kDoneMark + "2 workstation(s) in the peer list\n"), std::string::npos);
}

// The deployment stage's stack with the gateway's image, launch template and
// group as the gateway stack declares them: `image` is the image parameter,
// `capacity` the group's DesiredCapacity.
std::string ImageStack(const std::string& image, const std::string& capacity) {
  std::string t = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/deploy-stack.yaml");
  auto after = [&t](const std::string& line, const std::string& text) { t.insert(t.find(line) + line.size(), text); };
  after("Parameters:\n", "  GatewayImageId: " + image + "\n  GatewayStartCapacity: {Type: String, Default: \"\"}\n");
  after("Conditions:\n", "  StartOne: !Equals [!Ref GatewayStartCapacity, \"1\"]\n"
                         "  IdleStop: !Not [!Equals [!Ref IdleTimeoutMinutes, \"0\"]]\n");
  after("Resources:\n", R"(  GatewayLaunchTemplate:
    Type: AWS::EC2::LaunchTemplate
    Properties:
      LaunchTemplateData:
        ImageId: !Ref GatewayImageId
        InstanceType: t4g.micro
  GatewayGroup:
    Type: AWS::AutoScaling::AutoScalingGroup
    CreationPolicy:
      ResourceSignal: {Count: 1, Timeout: PT10M}
    Properties:
      MinSize: !If [IdleStop, "0", "1"]
      MaxSize: "1"
      DesiredCapacity: )" + capacity + R"(
      VPCZoneIdentifier: !Split [",", !Ref GatewaySubnetIds]
      LaunchTemplate:
        LaunchTemplateId: !Ref GatewayLaunchTemplate
        Version: !GetAtt GatewayLaunchTemplate.LatestVersionNumber
)");
  return t;
}

class ImageAndCapacity : public DeployStage {
 protected:
  struct Group {
    int desired = -1;
    std::vector<std::string> instances, images;
  };
  Group Of(const std::string& stack) {
    auto res = client_.CFN->Query(ctx_, "DescribeStackResource", {{"StackName", stack}, {"LogicalResourceId", "GatewayGroup"}});
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    auto asg = client_.Make(aws::services::kAutoScaling);
    auto doc = asg->Query(ctx_, "DescribeAutoScalingGroups",
                          {{"AutoScalingGroupNames.member.1", aws::XmlText(**res, "PhysicalResourceId")}});
    EXPECT_TRUE(doc.has_value()) << doc.error().Text();
    Group g;
    g.desired = (*doc)->select_node("//AutoScalingGroups/member/DesiredCapacity").node().text().as_int(-1);
    for (const auto& n : (*doc)->select_nodes("//AutoScalingGroups/member/Instances/member/InstanceId")) {
      g.instances.push_back(n.node().text().get());
      auto i = client_.EC2->Query(ctx_, "DescribeInstances", {{"InstanceId.1", g.instances.back()}});
      g.images.push_back(aws::XmlText(**i, "imageId"));
    }
    return g;
  }
  void Idle(const std::string& stack) {
    auto res = client_.CFN->Query(ctx_, "DescribeStackResource", {{"StackName", stack}, {"LogicalResourceId", "GatewayGroup"}});
    auto asg = client_.Make(aws::services::kAutoScaling);
    EXPECT_TRUE(asg->Query(ctx_, "SetDesiredCapacity", {{"AutoScalingGroupName", aws::XmlText(**res, "PhysicalResourceId")},
                                                         {"DesiredCapacity", "0"}})
                    .has_value());
  }
  // A new Amazon Linux release in the fake AWS; its image.
  std::string Release() {
    ferrowick::testing::TempDir dir;
    ferrowick::testing::WriteFile(dir.Join("url"), ferrowick::testing::FakeAws::Shared().Url());
    auto run = ferrowick::testing::RunProgram(FERROWICK_SOURCE_DIR "/tools/cloud/fake-aws", {"release-image", dir.Path(), kRegion});
    EXPECT_EQ(run.status, 0) << run.err;
    return std::string(base::TrimSpace(run.out));
  }
  std::string Image(const std::string& stack) {
    return awsops::StackParameter(client_, ctx_, stack, "GatewayImageId").value().value_or("(none)");
  }
  bool Said(const std::string& text) { return console_.Out().find("  " + text) != std::string::npos; }
};

// A stack an earlier version made looked its image up again on every update,
// and named its group's capacity: the first install of this version keeps the
// image it runs, replacing nothing however new the latest is, and takes the
// capacity out. From then on an update leaves an idle gateway at zero, even
// one that moves it to a new image (--new-image), which the next wake starts.
TEST_F(ImageAndCapacity, AnEarlierStackKeepsItsImageAndAnIdleOneStaysIdle) {
  Zone("image.example.com");
  s_.StackName = "image-suite";
  s_.DomainName = "svc.image.example.com";
  s_.IdleTimeoutMinutes = 30;
  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  const std::string earlier =
      ImageStack("{Type: 'AWS::SSM::Parameter::Value<AWS::EC2::Image::Id>', Default: " +
                     std::string(infra::kGatewayImageParameter) + "}",
                 "\"1\"");
  ASSERT_TRUE(Ok(awsops::DeployStack(client_, fake_, s_.StackName, earlier, StackParameters(s_), nullptr)));
  Group first = Of(s_.StackName);
  ASSERT_EQ(first.instances.size(), 1u);
  const std::string old = first.images[0];

  const std::string released = Release();
  ASSERT_TRUE(released.starts_with("ami-")) << released;
  env_.Template = ImageStack("{Type: 'AWS::EC2::Image::Id'}", "!If [StartOne, \"1\", !Ref AWS::NoValue]");
  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  EXPECT_TRUE(Said("The gateway's image, " + old + ", is kept from now on")) << console_.Out();
  EXPECT_TRUE(Said("A newer Amazon Linux image, " + released + ", is out; the gateway keeps " + old)) << console_.Out();
  EXPECT_EQ(Of(s_.StackName).instances, first.instances) << "the migration replaced the gateway";
  EXPECT_EQ(Image(s_.StackName), old);

  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  EXPECT_TRUE(Said("No changes to apply")) << console_.Out();

  Idle(s_.StackName);
  ASSERT_EQ(Of(s_.StackName).desired, 0);
  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_, DeployOptions{.NewImage = true})));
  EXPECT_TRUE(Said("The gateway runs " + released + " now, the latest Amazon Linux image (it ran " + old + ")"))
      << console_.Out();
  EXPECT_EQ(Image(s_.StackName), released);
  Group idle = Of(s_.StackName);
  EXPECT_EQ(idle.desired, 0) << "the update woke the idle gateway";
  EXPECT_EQ(idle.instances.size(), 0u);
  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_, DeployOptions{.NewImage = true})));
  EXPECT_TRUE(Said("No changes to apply")) << console_.Out();
  EXPECT_TRUE(Said("The gateway already runs the latest Amazon Linux image, " + released)) << console_.Out();
}

// A new stack with an idle stop names its group's capacity for the create
// (its minimum of none would start it empty, and the create would wait for a
// boot that never comes), then takes it out; one without names none.
TEST_F(ImageAndCapacity, ANewStackStartsItsGatewayAndNamesNoCapacityAfter) {
  Zone("start.example.com");
  s_.DomainName = "svc.start.example.com";
  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  env_.Template = ImageStack("{Type: 'AWS::EC2::Image::Id'}", "!If [StartOne, \"1\", !Ref AWS::NoValue]");
  for (int idle : {30, 0}) {
    SCOPED_TRACE(idle);
    s_.StackName = "start-suite-" + std::to_string(idle);
    s_.IdleTimeoutMinutes = idle;
    const std::string latest = awsops::PublicParameter(client_, ctx_, infra::kGatewayImageParameter).value();
    console_.Reset();
    ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
    EXPECT_TRUE(Said("The gateway runs " + latest + ", the latest Amazon Linux image; later installs keep it"))
        << console_.Out();
    EXPECT_EQ(Said("Leaving the gateway's capacity to the idle timeout and wake from now on"), idle > 0);
    Group g = Of(s_.StackName);
    EXPECT_EQ(g.desired, 1);
    EXPECT_EQ(g.images, std::vector<std::string>{latest});
    EXPECT_EQ(awsops::StackParameter(client_, ctx_, s_.StackName, "GatewayStartCapacity").value(), std::optional<std::string>(""));
    console_.Reset();
    ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
    EXPECT_TRUE(Said("No changes to apply")) << console_.Out();
  }
}

// An update keeps the stack's image, so it needs no look-up of the latest:
// when that fails (a key of an identity stack made before the installer read
// the image itself, a passing fault) it warns and goes on; a create, which
// needs the image, stops.
TEST_F(ImageAndCapacity, AnUpdateGoesOnWithoutTheLatestImage) {
  Zone("keep.example.com");
  s_.DomainName = "svc.keep.example.com";
  s_.StackName = "keep-suite";
  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  env_.Template = ImageStack("{Type: 'AWS::EC2::Image::Id'}", "!If [StartOne, \"1\", !Ref AWS::NoValue]");
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  const std::string image = Image(s_.StackName);
  // The public parameter gone from the fake: every look-up of it fails.
  ASSERT_TRUE(client_.SSM->Json(ctx_, "DeleteParameter", {{"Name", infra::kGatewayImageParameter}}).has_value());
  ASSERT_FALSE(awsops::PublicParameter(client_, ctx_, infra::kGatewayImageParameter).has_value());

  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  EXPECT_NE(console_.Out().find("  ! Could not look up the latest Amazon Linux image (" +
                                std::string(infra::kGatewayImageParameter) + "), so a newer one would go unmentioned: "),
            std::string::npos)
      << console_.Out();
  EXPECT_TRUE(Said("No changes to apply")) << console_.Out();
  EXPECT_EQ(Image(s_.StackName), image);

  for (bool newImage : {true, false}) {
    SCOPED_TRACE(newImage ? "--new-image" : "a new stack");
    s_.StackName = newImage ? "keep-suite" : "keep-suite-new";
    auto st = Deploy(fake_, client_, s_, env_, DeployOptions{.NewImage = newImage});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with("Could not look up the latest Amazon Linux image (")) << st.error().Text();
  }
}

// A deployment given another hostname points the new name at its load
// balancer and then takes the old name's alias away. An alias someone else
// made to the same load balancer is left alone, and so is the old name once
// it was pointed elsewhere by hand: only the exact record this deployment
// wrote is deleted.
TEST_F(DeployStage, ANewHostnameTakesTheOldAliasAway) {
  std::string zone = Zone("rename.example.com");
  struct Case {
    std::string stack;
    bool oldRepointed;
    std::vector<std::string> records;  // the zone's A records afterwards, "NAME -> TARGET" (LB for ours)
    std::string said;
  };
  const Case cases[] = {
      {"rename-a", false, {"hand.rename.example.com. -> LB", "new.rename.example.com. -> LB"},
       kDoneMark + "old.rename.example.com, the hostname this deployment served before, no longer points at it\n"},
      {"rename-b", true,
       {"hand.rename.example.com. -> LB", "new.rename.example.com. -> LB", "old.rename.example.com. -> elsewhere.example.net"},
       "  old.rename.example.com, the hostname this deployment served before, points elsewhere now and is left as it is\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    s_.StackName = c.stack;
    s_.DomainName = "old.rename.example.com";
    ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
    ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
    ASSERT_TRUE(awsops::changeAlias(client_, ctx_, "UPSERT", zone, "hand.rename.example.com", s_.LoadBalancerDNSName,
                                    s_.LoadBalancerZoneID)
                    .has_value());
    if (c.oldRepointed) {
      ASSERT_TRUE(awsops::changeAlias(client_, ctx_, "UPSERT", zone, "old.rename.example.com", "elsewhere.example.net", "Z0")
                      .has_value());
    }
    s_.DomainName = "new.rename.example.com";
    console_.Reset();
    ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
    std::vector<std::string> records;
    for (const auto& r : Records(zone)) {
      std::size_t arrow = r.find(" A -> ");
      if (arrow == std::string::npos) continue;
      std::string target = r.substr(arrow + 6);
      records.push_back(r.substr(0, arrow) + " -> " + (target.starts_with(s_.LoadBalancerDNSName) ? "LB" : target));
    }
    EXPECT_EQ(records, c.records);
    EXPECT_NE(console_.Out().find(c.said), std::string::npos) << console_.Out();
    EXPECT_EQ(console_.Out().find(kWarnMark), std::string::npos) << console_.Out();
    // The next case starts from an empty zone.
    for (const std::string name : {"hand", "new"}) {
      ASSERT_TRUE(awsops::DeleteAlias(client_, ctx_, zone, name + ".rename.example.com", s_.LoadBalancerDNSName,
                                      s_.LoadBalancerZoneID)
                      .has_value());
    }
    if (c.oldRepointed) {
      ASSERT_TRUE(awsops::DeleteAlias(client_, ctx_, zone, "old.rename.example.com", "elsewhere.example.net", "Z0").has_value());
    }
  }
}

TEST_F(DeployStage, DiscoveryStopsWhenTheAccountIsNotReady) {
  std::string zone = Zone("ready.example.com");
  struct Case {
    std::string name, domain, hostedZone, client, fail;
  };
  const Case cases[] = {
      {"no zone for the hostname", "svc.nowhere.example.org", "", "10.100.0.2",
       "no public Route53 hosted zone in this account is authoritative for svc.nowhere.example.org; create one, or "
       "point the hostname at a zone that exists"},
      {"tunnel inside the VPC", "svc.ready.example.com", "", "172.31.0.9",
       "the account is not ready for this deployment:\n  \xC2\xB7 the tunnel address 172.31.0.9 falls inside the VPC "
       "range 172.31.0.0/16; choose a tunnel subnet outside it"},
      {"unknown VPC", "svc.ready.example.com", "", "10.100.0.2", "reading VPC vpc-00000000: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_.Reset();
    profile::Settings s = s_;
    s.DomainName = c.domain;
    s.ClientAddress = c.client;
    if (c.name == "unknown VPC") s.VpcID = "vpc-00000000";
    EXPECT_TRUE(Stopped(Discover(fake_, client_, s, env_), c.fail));
  }

  // The registrar still names another host's servers: stopped with the
  // zone's own to set there, unless told not to check.
  delegated_["ready.example.com"] = {"ns1.registrar.example", "ns2.registrar.example"};
  console_.Reset();
  profile::Settings moved = s_;
  moved.DomainName = "svc.ready.example.com";
  EXPECT_TRUE(Stopped(Discover(fake_, client_, moved, env_),
                      "ready.example.com is not delegated to the hosted zone " + zone +
                          ": the DNS names ns1.registrar.example, ns2.registrar.example as its name servers."));
  console_.Reset();
  moved.HostedZoneID.clear();
  ASSERT_TRUE(Ok(Discover(fake_, client_, moved, env_, DiscoverOptions{.CheckDelegation = false})));
  EXPECT_NE(console_.Out().find("Not checking that the DNS leads to the hosted zone " + zone), std::string::npos)
      << console_.Out();

  // A zone already in the settings is kept without a lookup, even one this
  // account does not list.
  console_.Reset();
  profile::Settings s = s_;
  s.DomainName = "svc.unlisted.example.net";
  s.HostedZoneID = "ZKEPT";
  ASSERT_TRUE(Ok(Discover(fake_, client_, s, env_)));
  EXPECT_EQ(s.HostedZoneID, "ZKEPT");
  EXPECT_NE(console_.Out().find(kDoneMark + "Hosted zone ZKEPT is authoritative for svc.unlisted.example.net\n"),
            std::string::npos);
  (void)zone;
}

// A VPC of its own with one public subnet, and a gateway instance of the
// named stack in it whose route sends DESTINATION to it, as a gateway's sync
// leaves it.
class TunnelRoutes : public DeployStage {
 protected:
  std::string Ec2(const std::string& action, const aws::Pairs& p, const char* field) {
    auto doc = client_.EC2->Query(ctx_, action, p);
    EXPECT_TRUE(doc.has_value()) << action << ": " << doc.error().Text();
    return doc ? aws::XmlText(**doc, field) : "";
  }
  void SetUp() override {
    DeployStage::SetUp();
    vpc_ = Ec2("CreateVpc", {{"CidrBlock", "10.20.0.0/16"}}, "vpcId");
    subnet_ = Ec2("CreateSubnet", {{"VpcId", vpc_}, {"CidrBlock", "10.20.1.0/24"}}, "subnetId");
    std::string igw = Ec2("CreateInternetGateway", {}, "internetGatewayId");
    Ec2("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc_}}, "return");
    table_ = Ec2("DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpc_}}, "routeTableId");
    Ec2("CreateRoute", {{"RouteTableId", table_}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}}, "return");
    s_.StackName = "mine";
    s_.VpcID = vpc_;
    s_.DomainName = "svc.routes.example.com";
    s_.HostedZoneID = "ZROUTES";
  }
  std::string Gateway(const std::string& stack, const std::string& destination) {
    std::string ami = Ec2("DescribeImages", {}, "imageId");
    std::string id = Ec2("RunInstances", {{"ImageId", ami}, {"MinCount", "1"}, {"MaxCount", "1"}, {"SubnetId", subnet_},
                                           {"TagSpecification.1.ResourceType", "instance"},
                                           {"TagSpecification.1.Tag.1.Key", "aws:cloudformation:stack-name"},
                                           {"TagSpecification.1.Tag.1.Value", stack}},
                         "instanceId");
    Ec2("CreateRoute", {{"RouteTableId", table_}, {"DestinationCidrBlock", destination}, {"InstanceId", id}}, "return");
    return id;
  }
  std::string subnet_, table_;
};

TEST_F(TunnelRoutes, AnotherDeploymentsSubnetIsRefused) {
  std::string theirs = Gateway("theirs", "10.100.0.0/24");
  EXPECT_TRUE(Stopped(Discover(fake_, client_, s_, env_),
                      "the tunnel subnet 10.100.0.0/24 is already routed in " + vpc_ +
                          "; choose another with --vpn-cidr, or remove the route if nothing uses it:\n  \xC2\xB7 route "
                          "table " + table_ + " sends 10.100.0.0/24 to the gateway of theirs, another deployment (" +
                          theirs + ")"));

  // A wider route to another gateway is a collision too; one to a peering
  // or the internet yields to the tunnel route.
  Gateway("wide", "10.0.0.0/8");
  auto wide = Discover(fake_, client_, s_, env_);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().Contains("sends 10.0.0.0/8 to the gateway of wide, another deployment")) << wide.error().Text();

  // Another tunnel subnet in the same VPC is free.
  console_.Reset();
  profile::Settings other = s_;
  other.VpnCidr = "192.168.100.0/24";
  other.ClientAddress = "192.168.100.2";
  other.GatewayAddress = "192.168.100.1";
  ASSERT_TRUE(Ok(Discover(fake_, client_, other, env_)));
  EXPECT_EQ(other.RouteTableIDs, std::optional<std::vector<std::string>>({table_}));
}

TEST_F(TunnelRoutes, ThisDeploymentsOwnRouteIsNoCollision) {
  Gateway("mine", "10.100.0.0/24");
  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  EXPECT_EQ(s_.VpcCidr, "10.20.0.0/16");
  EXPECT_EQ(console_.Err(), "");
}

// With the deploy identity's service role in the account, the change set is
// created with it (the stack keeps it) and the stack's roles are given its
// boundary; removing the stack names the role too. Without it, as the suite
// above: no role, no boundary.
TEST_F(DeployStage, TheDeployIdentitysServiceRoleBuildsTheStack) {
  auto iam = client_.Make(aws::services::kIAM);
  const std::string trust = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                            R"("Principal":{"Service":"cloudformation.amazonaws.com"},"Action":"sts:AssumeRole"}]})";
  ASSERT_TRUE(iam->Query(ctx_, "CreateRole", {{"RoleName", awsops::kServiceRole}, {"AssumeRolePolicyDocument", trust}})
                  .has_value());
  // The fake AWS is shared by the process's suites: the role goes again.
  struct Gone {
    std::function<void()> f;
    ~Gone() { f(); }
  } gone{[&] { (void)iam->Query(ctx_, "DeleteRole", {{"RoleName", awsops::kServiceRole}}); }};
  const std::string role = std::string("arn:aws:iam::123456789012:role/") + awsops::kServiceRole;
  EXPECT_EQ(awsops::FindServiceRole(client_, ctx_).value(),
            (std::optional<awsops::ServiceRole>{{role, "arn:aws:iam::123456789012:policy/ferrowick-gateway-boundary"}}));

  Zone("role.example.com");
  s_.StackName = "role-suite";
  s_.DomainName = "svc.role.example.com";
  ASSERT_TRUE(Ok(Discover(fake_, client_, s_, env_)));
  console_.Reset();
  ASSERT_TRUE(Ok(Deploy(fake_, client_, s_, env_)));
  EXPECT_NE(console_.Out().find("  CloudFormation builds the stack with the deploy identity's role ferrowick-cloudformation\n"),
            std::string::npos)
      << console_.Out();
  EXPECT_EQ(awsops::StackParameter(client_, ctx_, "role-suite", "PermissionsBoundary").value(),
            std::optional<std::string>("arn:aws:iam::123456789012:policy/ferrowick-gateway-boundary"));
  auto stacks = client_.CFN->Query(ctx_, "DescribeStacks", {{"StackName", "role-suite"}});
  ASSERT_TRUE(stacks.has_value());
  EXPECT_EQ(aws::XmlText(**stacks, "RoleARN"), role);
  ASSERT_TRUE(Ok(awsops::DeleteStack(client_, fake_, "role-suite")));
}

TEST_F(DeployStage, FailuresStopBeforeTheNextStep) {
  std::string zone = Zone("fail.example.com");
  profile::Settings base = s_;
  base.DomainName = "svc.fail.example.com";
  ASSERT_TRUE(Ok(Discover(fake_, client_, base, env_)));

  // A stack that reports no gateway address changes no DNS record; one whose
  // gateway never publishes its key names the parameter and the boot log.
  const std::string noGateway = R"(AWSTemplateFormatVersion: "2010-09-09"
Resources:
  Marker: {Type: AWS::SSM::Parameter, Properties: {Name: !Sub "/${AWS::StackName}/marker", Type: String, Value: x}}
Outputs:
  TargetGroupArn: {Value: arn:tg}
)";
  const std::string silentGateway = R"(AWSTemplateFormatVersion: "2010-09-09"
Resources:
  Marker: {Type: AWS::SSM::Parameter, Properties: {Name: !Sub "/${AWS::StackName}/marker", Type: String, Value: x}}
Outputs:
  GatewayPublicIp: {Value: 203.0.113.9}
  TargetGroupArn: {Value: arn:tg}
  LoadBalancerDnsName: {Value: lb.example.net}
  LoadBalancerHostedZoneId: {Value: ZLB}
)";
  struct Case {
    std::string stack, body, fail;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"fail-nogw", noGateway, "The stack did not report a gateway address and a target group.",
       {"fail.example.com. NS", "fail.example.com. SOA"}},
      {"fail-silent", silentGateway,
       "the gateway never published /fail-silent/wireguard/server-public-key. Check the instance's "
       "/var/log/cloud-init-output.log over SSM Session Manager.",
       {"fail.example.com. NS", "fail.example.com. SOA", "svc.fail.example.com. A -> lb.example.net"}},
      {"fail-broken", "not: [a, template", "The deployment failed: reading the template's parameters: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stack);
    console_.Reset();
    profile::Settings s = base;
    s.StackName = c.stack;
    env_.Template = c.body;
    EXPECT_TRUE(Stopped(Deploy(fake_, client_, s, env_), c.fail));
    if (!c.records.empty()) {
      EXPECT_EQ(Records(zone), c.records);
    }
  }
}

TEST_F(DeployStage, RegistrationFailuresAreWorded) {
  profile::Settings s = s_;
  s.StackName = "reg-fail";
  s.TargetGroupARN = "arn:aws:elasticloadbalancing:ap-southeast-2:123456789012:targetgroup/none/0000000000000000";
  console_.Reset();
  EXPECT_TRUE(Stopped(RegisterWorkstation(fake_, client_, "KEY=", s, env_),
                      "Could not register 10.100.0.2 behind the load balancer: "));
  // The peer was registered before the target failed, and stays.
  EXPECT_EQ(awsops::Peers(client_, ctx_, "/reg-fail/wireguard/peers").value().size(), 1u);
}

}  // namespace
}  // namespace ferrowick::install
