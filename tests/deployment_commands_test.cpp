// The peers and wake commands as a user runs them, against the fake AWS.
#include <filesystem>
#include <gtest/gtest.h>

#include "awsops/peers.h"
#include "awsops/stack.h"
#include "support/aws_env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;
using ferrowick::testing::StubServer;
using ferrowick::testing::WriteFile;

const std::string kFail = "\n\xE2\x9C\x97 ";

class DeploymentCommands : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    Credentials("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n");
    Config("[profile dev]\nregion = eu-west-1\n");
    client_ = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  }
  ferrowick::testing::ProgramRun Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = Env();
    all.push_back("XDG_DATA_HOME=" + home_.Join("data"));
    all.insert(all.end(), env.begin(), env.end());
    return ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), args, "", all);
  }
  void Profile(const std::string& json) {
    std::filesystem::create_directories(home_.Join("data/ferrowick/profiles/default"));
    WriteFile(home_.Join("data/ferrowick/profiles/default/settings.json"), json);
  }
  std::string TargetGroup(const std::string& name, const std::string& vpc) {
    auto tg = client_.ELB->Query(ctx_, "CreateTargetGroup", {{"Name", name}, {"Protocol", "TCP"}, {"Port", "3000"},
                                                           {"VpcId", vpc}, {"TargetType", "ip"}});
    return tg ? aws::XmlText(**tg, "TargetGroupArn") : "";
  }
  Client client_;
};

TEST_F(DeploymentCommands, PeersListing) {
  auto none = Run({"peers"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, kFail + "No stack: profile \"default\" is not installed here, so pass --stack.\n");

  auto empty = Run({"peers", "--stack", "listing", "--profile", "dev"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No workstation is registered for listing.\n");

  ASSERT_TRUE(PutPeers(client_, ctx_, "/listing/wireguard/peers",
                       {{"KEY2=", "10.100.0.2", "studio"}, {"KEY10=", "10.100.0.10", ""}})
                  .has_value());
  // The stack, AWS profile and region recorded for the profile are used when no flag is given.
  Profile(R"({"profileName":"default","stackName":"listing","profile":"dev","region":"eu-west-1"})");
  auto listed = Run({"peers"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "10.100.0.10      (unnamed)                KEY10=\n"
                        "10.100.0.2       studio                   KEY2=\n");
}

// Every workstation of a deployment writes the peer list: a label (or
// anything else in it) that holds escape sequences or line breaks is shown
// escaped, never sent to the terminal as it is.
TEST_F(DeploymentCommands, PeersShowsOutsideTextEscaped) {
  ASSERT_TRUE(PutPeers(client_, ctx_, "/odd/wireguard/peers",
                       {{"KEY2=", "10.100.0.2", "\x1b]0;owned\x07\x1b[2Jstudio\nfake 10.9.9.9 line"},
                        {"KEY\r3=", "10.100.0.3", "caf\xC3\xA9 \xC2\x9b" "1m"}})
                  .has_value());
  auto listed = Run({"peers", "--stack", "odd", "--profile", "dev"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "10.100.0.2       \\x1b]0;owned\\a\\x1b[2Jstudio\\nfake 10.9.9.9 line KEY2=\n"
                        "10.100.0.3       caf\xC3\xA9 \\u009b1m            KEY\\r3=\n");
}

TEST_F(DeploymentCommands, PeersRemoveDeregistersEverywhere) {
  auto vpc = client_.EC2->Query(ctx_, "CreateVpc", {{"CidrBlock", "172.31.0.0/16"}});
  ASSERT_TRUE(vpc.has_value());
  std::string vpcId = aws::XmlText(**vpc, "vpcId");
  std::string main = TargetGroup("main", vpcId), tcp = TargetGroup("tcp-2222", vpcId);
  std::string body = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/peers-stack.yaml");
  auto deployed = DeployStack(client_, ctx_, "retire", body,
                              {{"ServicePort", "3000"}, {"MainGroup", main}, {"TcpGroup", tcp}}, nullptr);
  ASSERT_TRUE(deployed.has_value()) << deployed.error().Text();
  ASSERT_TRUE(UpsertPeer(client_, ctx_, "/retire/wireguard/peers", "KEY=", "10.100.0.2", "", nullptr).has_value());
  ASSERT_TRUE(RegisterTarget(client_, ctx_, main, "10.100.0.2", 3000).has_value());
  ASSERT_TRUE(RegisterTarget(client_, ctx_, tcp, "10.100.0.2", 2222).has_value());

  auto o = Run({"peers", "--stack", "retire", "--profile", "dev", "--remove", "10.100.0.2"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Removed 10.100.0.2 from retire.\n");
  EXPECT_TRUE(Peers(client_, ctx_, "/retire/wireguard/peers").value().empty());
  EXPECT_EQ(TargetHealthOf(client_, ctx_, main, "10.100.0.2").value(), "not registered");
  EXPECT_EQ(TargetHealthOf(client_, ctx_, tcp, "10.100.0.2").value(), "not registered");

  // An address that is not listed: the deregistrations still run and succeed.
  auto again = Run({"peers", "--stack", "retire", "--profile", "dev", "--remove", "10.100.0.9"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Removed 10.100.0.9 from retire.\n");
  EXPECT_EQ(again.err, "");
}

TEST_F(DeploymentCommands, Wake) {
  auto missing = Run({"wake"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with(kFail + "No profile called \"default\": open ")) << missing.err;

  Profile(R"({"profileName":"default","profile":"dev","region":"eu-west-1","gatewayGroupName":"gw"})");
  StubServer asg({"asg", "0", "none", home_.Join("asg.log")});
  auto woken = Run({"wake", "--wait", "0"}, {"AWS_ENDPOINT_URL_AUTO_SCALING=" + asg.Url()});
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_EQ(woken.out, "asked for a gateway instance\n");
  auto quiet = Run({"wake", "--wait=0", "--quiet"}, {"AWS_ENDPOINT_URL_AUTO_SCALING=" + asg.Url()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  Profile(R"({"profileName":"default","profile":"dev","region":"eu-west-1"})");
  auto old = Run({"wake"});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, kFail + "Could not wake the gateway for default: no Auto Scaling group: this deployment predates the "
                             "idle timeout, or its outputs were not recorded\n");
}

}  // namespace
}  // namespace ferrowick::awsops
