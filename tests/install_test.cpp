// The installer's deployment part as a user runs it, against the fake AWS:
// the setup window's event-mode stage, the summary answered "n", a second
// profile that cannot work, and a key given on the command line.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "awsops/peers.h"
#include "awsops/stack.h"
#include "base/json.h"
#include "base/text.h"
#include "install/deploy.h"
#include "support/aws_env.h"

namespace ferrowick::cmd {
namespace {

using ferrowick::testing::AwsFixture;
using ferrowick::testing::ProgramRun;
using ferrowick::testing::ReadFile;
using ferrowick::testing::WriteFile;

constexpr char kRegion[] = "eu-west-1";
const std::string kFail = "\n\xE2\x9C\x97 ";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

class InstallCommand : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    Credentials("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = " + kSecret + "\n");
    Config("[profile dev]\nregion = " + std::string(kRegion) + "\n");
    client_ = awsops::LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", kSecret, kRegion).value();
    std::filesystem::create_directories(home_.Join("tmp"));
    std::filesystem::permissions(home_.Join("tmp"), std::filesystem::perms(0700));
    PublicDefaultVpc();
  }
  // The hosted zones of these runs are the fake AWS's alone: the machine's
  // DNS knows nothing of them, so the delegation is not asked about.
  ProgramRun Run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--skip-delegation-check");
    std::vector<std::string> env = Env();
    env.push_back("XDG_DATA_HOME=" + home_.Join("data"));
    env.push_back("TMPDIR=" + home_.Join("tmp"));
    return ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), args, input, env);
  }
  // The fake AWS's default VPC lacks the internet route a real one has.
  void PublicDefaultVpc() {
    auto vpcs = client_.EC2->Query(ctx_, "DescribeVpcs", {{"Filter.1.Name", "is-default"}, {"Filter.1.Value.1", "true"}});
    ASSERT_TRUE(vpcs.has_value());
    std::string vpc = aws::XmlText(**vpcs, "vpcId");
    auto tables = client_.EC2->Query(ctx_, "DescribeRouteTables", {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", vpc}});
    ASSERT_TRUE(tables.has_value());
    if ((*tables)->select_node("//routeSet/item[destinationCidrBlock='0.0.0.0/0']")) return;
    auto igw = client_.EC2->Query(ctx_, "CreateInternetGateway", {});
    std::string igwId = aws::XmlText(**igw, "internetGatewayId");
    ASSERT_TRUE(client_.EC2->Query(ctx_, "AttachInternetGateway", {{"InternetGatewayId", igwId}, {"VpcId", vpc}}).has_value());
    ASSERT_TRUE(client_.EC2
                    ->Query(ctx_, "CreateRoute", {{"RouteTableId", aws::XmlText(**tables, "routeTableId")},
                                                  {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igwId}})
                    .has_value());
  }
  void Zone(const std::string& name) {
    auto made = client_.Route53->RestXml(ctx_, "CreateHostedZone", "POST", "/2013-04-01/hostedzone", {},
                                         "<CreateHostedZoneRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                                         "<Name>" + name + "</Name><CallerReference>" + name + "</CallerReference>"
                                         "</CreateHostedZoneRequest>");
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  // What the gateway publishes once it has booted (the fake AWS runs no
  // gateway): put as soon as the stack exists, as a booting gateway would. Not
  // before: a create first removes what an earlier stack of the name left.
  void GatewayKey(const std::string& stack) {
    publisher_ = std::thread([this, stack] {
      base::Context ctx;
      awsops::Client c = awsops::LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", kSecret, kRegion).value();
      for (int i = 0; i < 600 && !c.CFN->Query(ctx, "DescribeStacks", {{"StackName", stack}}).has_value(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // A failed put shows as a missing key in the test's own checks.
      (void)c.SSM->Json(ctx, "PutParameter",
                        {{"Name", "/" + stack + "/wireguard/server-public-key"}, {"Value", "GATEWAYKEY="},
                         {"Type", "String"}, {"Overwrite", true}});
    });
  }
  void TearDown() override {
    if (publisher_.joinable()) publisher_.join();
    AwsFixture::TearDown();
  }
  std::thread publisher_;
  bool StackExists(const std::string& stack) {
    return client_.CFN->Query(ctx_, "DescribeStacks", {{"StackName", stack}}).has_value();
  }
  std::string Staged(const std::string& profile) { return home_.Join("tmp/ferrowick-staging/" + profile + "/client.key"); }

  awsops::Client client_;
};

TEST_F(InstallCommand, DeployStageEmitsOnlyEventsAndCarriesTheSettings) {
  Zone("carry.example.com");
  GatewayKey("install-carry");
  std::string carried = home_.Join("carried.json");
  ProgramRun o = Run({"--stage", "deploy", "--json", "--non-interactive", "--profile", "dev", "--domain",
                   "svc.carry.example.com", "--stack", "install-carry", "--vpn-profile", "carry", "--interface", "wg61",
                   "--settings", carried});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");

  // Nothing but events; the result event last, and only there.
  std::vector<std::string> lines = base::Split(o.out, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = base::ParseJson(lines[i]);
    ASSERT_TRUE(event.has_value()) << lines[i];
    std::string kind = (*event)["kind"].get<std::string>();
    if (i + 1 < lines.size()) {
      EXPECT_NE(kind, "result") << lines[i];
      EXPECT_NE(kind, "fail") << lines[i];
    }
  }
  auto result = base::ParseJson(lines.back()).value();
  EXPECT_EQ(result["kind"], "result");
  std::map<std::string, std::string> data = result["data"].get<std::map<std::string, std::string>>();
  auto outputs = awsops::StackOutputs(client_, ctx_, "install-carry").value();
  EXPECT_EQ(data, (std::map<std::string, std::string>{
                      {"endpoint", outputs["GatewayPublicIp"]},
                      {"serverPublicKey", "GATEWAYKEY="},
                      {"stackName", "install-carry"},
                      {"region", kRegion},
                      {"profile", "dev"},
                      {"serviceUrl", "https://svc.carry.example.com"},
                      {"vpnProfile", "carry"},
                      {"interface", "wg61"},
                      {"wakeRoleArn", outputs["WakeRoleArn"]},
                  }));

  // The carried file: private, complete, with the staged key named and no secret in it.
  struct stat st {};
  ASSERT_EQ(::stat(carried.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = ReadFile(carried);
  auto stored = base::ParseJson(text).value();
  EXPECT_EQ(stored["stagedKeyPath"], Staged("carry"));
  EXPECT_EQ(stored["endpoint"], data["endpoint"]);
  EXPECT_EQ(stored["profile"], "dev");
  EXPECT_TRUE(std::filesystem::exists(Staged("carry")));
  std::string key = std::string(base::TrimSpace(ReadFile(Staged("carry"))));
  for (const std::string& secret : {kSecret, key}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(o.out.find(secret), std::string::npos);
  }
  EXPECT_EQ(ReadFile(home_.Join("data/ferrowick/profiles/carry/settings.json")), text);
  auto peers = awsops::Peers(client_, ctx_, "/install-carry/wireguard/peers").value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].PublicKey,
            std::string(base::TrimSpace(ReadFile(home_.Join("data/ferrowick/profiles/carry/client.pub")))));
}

TEST_F(InstallCommand, KeyFromTheCommandLineIsNeitherReadNorGenerated) {
  Zone("given.example.com");
  GatewayKey("install-given");
  std::string carried = home_.Join("given.json");
  ProgramRun o = Run({"install", "--stage=deploy", "--non-interactive", "--profile=dev", "--domain=svc.given.example.com",
                   "--stack=install-given", "--vpn-profile=given", "--interface=wg62", "--settings", carried,
                   "--client-public-key", "GIVENKEY="});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("\n\xE2\x96\xB8 WireGuard client key\n  \xE2\x9C\x93 Using the key supplied on the command line\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Ferrowick installer"), std::string::npos) << "no banner without asking";
  EXPECT_FALSE(std::filesystem::exists(Staged("given")));
  EXPECT_FALSE(base::ParseJson(ReadFile(carried)).value().contains("stagedKeyPath"));
  auto peers = awsops::Peers(client_, ctx_, "/install-given/wireguard/peers").value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].PublicKey, "GIVENKEY=");
}

TEST_F(InstallCommand, AnsweringNoCancelsBeforeTheStack) {
  Zone("cancel.example.com");
  ProgramRun o = Run({"--profile", "dev", "--domain", "svc.cancel.example.com", "--stack", "install-cancel",
                   "--vpn-profile", "cancel", "--interface", "wg63", "--tcp-ports", "5432", "--idle-timeout", "30",
                   "--allow-from", "198.51.100.0/24, 2001:db8::/32"},
                  "n\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kFail + "Cancelled.\n");
  EXPECT_TRUE(o.out.starts_with("Ferrowick installer ")) << o.out;
  std::size_t summary = o.out.find("\n  About to deploy:\n");
  ASSERT_NE(summary, std::string::npos) << o.out;
  std::string rest = o.out.substr(summary);
  std::string vpc = rest.substr(rest.find("network   ") + 10);
  vpc = vpc.substr(0, vpc.find(','));
  EXPECT_TRUE(rest.starts_with("\n  About to deploy:\n"
                               "    profile   cancel on wg63\n"
                               "    stack     install-cancel in eu-west-1\n"
                               "    hostname  https://svc.cancel.example.com\n"
                               "    network   " + vpc + ", subnets subnet-"))
      << rest;
  EXPECT_TRUE(rest.ends_with("\n    tunnel    10.100.0.0/24, this machine at 10.100.0.2\n"
                             "    service   10.100.0.2:3000 here, published on https://svc.cancel.example.com\n"
                             "    also TCP  5432\n"
                             "    open to   198.51.100.0/24, 2001:db8::/32\n"
                             "    idle      off after 30 minutes with no traffic\n"
                             "  Proceed? (Y/n): "))
      << rest;
  EXPECT_EQ(rest.find("load balancer is replaced"), std::string::npos) << "a create replaces nothing";
  EXPECT_FALSE(StackExists("install-cancel"));
  EXPECT_TRUE(awsops::Peers(client_, ctx_, "/install-cancel/wireguard/peers").value().empty());
  EXPECT_FALSE(std::filesystem::exists(Staged("cancel")));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("data/ferrowick/profiles/cancel/settings.json")));
}

// A stack made before the load balancer had a group of its own reports none
// among its outputs: its load balancer is replaced, and the summary says so,
// with the hostname's outage, before the question.
TEST_F(InstallCommand, AReplacedLoadBalancerIsNamedBeforeTheQuestion) {
  Zone("older.example.com");
  std::string older = ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/small-stack.yaml");
  ASSERT_TRUE(awsops::DeployStack(client_, ctx_, "install-older", older, {{"Value", "v"}}, nullptr).has_value());
  ProgramRun o = Run({"--profile", "dev", "--domain", "svc.older.example.com", "--stack", "install-older", "--vpn-profile",
                      "older", "--interface", "wg64"},
                     "n\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kFail + "Cancelled.\n");
  EXPECT_TRUE(o.out.ends_with("    open to   everyone (0.0.0.0/0, ::/0)\n"
                              "    note      " + std::string(install::kLoadBalancerReplaced) + "\n"
                              "  Proceed? (Y/n): "))
      << o.out;
  EXPECT_NE(o.out.find("the hostname is unreachable for a few minutes"), std::string::npos);
}

// A stage that stops hands its message to the command, which alone ends the
// run: in prose on standard error, in event mode as the last event.
TEST_F(InstallCommand, AStageThatStopsEndsTheRunWithItsMessage) {
  const std::string noProfile = "No AWS profile given. Pass --profile, or --access-key-id with --secret-access-key.";
  const std::string noZone = "no public Route53 hosted zone in this account is authoritative for svc.nozone.example.org; "
                             "create one, or point the hostname at a zone that exists";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool json;
    std::string message;
  };
  const Case cases[] = {
      {"credentials, in prose", {}, false, noProfile},
      {"credentials, as events", {}, true, noProfile},
      {"discovery, in prose", {"--profile", "dev"}, false, noZone},
      {"discovery, as events", {"--profile", "dev"}, true, noZone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--stage", "deploy", "--non-interactive", "--domain", "svc.nozone.example.org",
                                     "--stack", "install-nozone", "--vpn-profile", "nozone", "--interface", "wg64"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (c.json) args.push_back("--json");
    ProgramRun o = Run(args);
    EXPECT_EQ(o.status, 1);
    if (c.json) {
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(o.out.ends_with("}\n{\"kind\":\"fail\",\"message\":\"" + c.message + "\"}\n")) << o.out;
      EXPECT_EQ(o.out.find("\"result\""), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.err, kFail + c.message + "\n");
      EXPECT_EQ(o.out.find("\xE2\x9C\x97"), std::string::npos) << o.out;
    }
    EXPECT_FALSE(StackExists("install-nozone"));
    EXPECT_FALSE(std::filesystem::exists(home_.Join("data/ferrowick/profiles/nozone/settings.json")));
  }
}

TEST_F(InstallCommand, SecondProfileWithOnlyASubnetStopsAtValidation) {
  std::filesystem::create_directories(home_.Join("data/ferrowick/profiles/default"));
  WriteFile(home_.Join("data/ferrowick/profiles/default/config.json"), "{}");
  WriteFile(home_.Join("data/ferrowick/profiles/default/settings.json"),
            R"({"profileName":"default","interfaceName":"wg0","vpnCidr":"10.100.0.0/24","clientAddress":"10.100.0.2"})");
  ProgramRun o = Run({"--stage", "deploy", "--non-interactive", "--profile", "dev", "--domain", "svc.second.example.com",
                   "--stack", "install-second", "--vpn-profile", "second", "--vpn-cidr", "10.110.0.0/24"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with(kFail + "this deployment cannot work as described:\n")) << o.err;
  EXPECT_NE(o.err.find("10.100.0.2"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("10.100.0.1"), std::string::npos) << o.err;
  EXPECT_FALSE(StackExists("install-second"));
}

}  // namespace
}  // namespace ferrowick::cmd
