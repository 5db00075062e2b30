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
// A well-formed WireGuard public key (32 bytes of base64).
constexpr char kKey[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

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

  // A stack that is not there (deleted, or mistyped) is named as missing, not as empty.
  auto gone = Run({"peers", "--stack", "listing", "--profile", "dev"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, kFail + "There is no stack called listing in eu-west-1.\n");
  auto goneRemove = Run({"peers", "--stack", "listing", "--profile", "dev", "--remove", "10.100.0.2"});
  EXPECT_EQ(goneRemove.status, 1);
  EXPECT_EQ(goneRemove.err, kFail + "There is no stack called listing in eu-west-1.\n");

  std::string body = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/peers-stack.yaml");
  auto deployed = DeployStack(client_, ctx_, "listing", body,
                              {{"ServicePort", "3000"}, {"MainGroup", "none"}, {"TcpGroup", "none"}}, nullptr);
  ASSERT_TRUE(deployed.has_value()) << deployed.error().Text();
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

  // Retired by its public key: the entry goes, and so do its address's targets.
  ASSERT_TRUE(UpsertPeer(client_, ctx_, "/retire/wireguard/peers", kKey, "10.100.0.3", "laptop", nullptr).has_value());
  ASSERT_TRUE(RegisterTarget(client_, ctx_, main, "10.100.0.3", 3000).has_value());
  auto byKey = Run({"peers", "--stack", "retire", "--profile", "dev", "--remove", kKey});
  EXPECT_EQ(byKey.status, 0) << byKey.err;
  EXPECT_EQ(byKey.out, "Removed 10.100.0.3 from retire.\n");
  EXPECT_TRUE(Peers(client_, ctx_, "/retire/wireguard/peers").value().empty());
  EXPECT_EQ(TargetHealthOf(client_, ctx_, main, "10.100.0.3").value(), "not registered");
}

// A removal that matches nothing says so and fails, leaving the list as it
// was; a value that is neither an address nor a key is refused before any
// request (the endpoint given here answers nothing).
TEST_F(DeploymentCommands, PeersRemoveOfWhatIsNotThere) {
  std::string body = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/peers-stack.yaml");
  auto deployed = DeployStack(client_, ctx_, "kept", body,
                              {{"ServicePort", "3000"}, {"MainGroup", "none"}, {"TcpGroup", "none"}}, nullptr);
  ASSERT_TRUE(deployed.has_value()) << deployed.error().Text();
  const std::vector<Peer> listed = {{"KEY2=", "10.100.0.2", "studio"}};
  ASSERT_TRUE(PutPeers(client_, ctx_, "/kept/wireguard/peers", listed).has_value());
  struct Case {
    std::string value;
    bool offline;
    std::string err;
  };
  const std::string nothing = "\" lists them.\n";
  const std::vector<Case> cases = {
      {"10.100.0.77", false,
       "No workstation registered for kept has the address 10.100.0.77: nothing was removed. \"ferrowick peers --stack kept" + nothing},
      {kKey, false,
       "No workstation registered for kept has the public key " + std::string(kKey) +
           ": nothing was removed. \"ferrowick peers --stack kept" + nothing},
      {"not-an-ip", true,
       "\"not-an-ip\" is neither a tunnel address nor a WireGuard public key: pass a workstation's address or key as "
       "\"ferrowick peers\" lists them.\n"},
      {"10.100.0.256", true, "\"10.100.0.256\" is neither a tunnel address nor a WireGuard public key: pass a "
                             "workstation's address or key as \"ferrowick peers\" lists them.\n"},
      {"KEY2=", true, "\"KEY2=\" is neither a tunnel address nor a WireGuard public key: pass a workstation's address "
                      "or key as \"ferrowick peers\" lists them.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> env;
    if (c.offline) env.push_back("AWS_ENDPOINT_URL=http://127.0.0.1:9");
    auto o = Run({"peers", "--stack", "kept", "--profile", "dev", "--remove", c.value}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kFail + c.err);
    EXPECT_EQ(Peers(client_, ctx_, "/kept/wireguard/peers").value(), listed);
  }
}

// Retiring this machine's own entry, by address or by key, goes ahead and
// says what it does to the tunnel here and how to undo it.
TEST_F(DeploymentCommands, PeersRemoveOfThisMachineWarns) {
  Profile(R"({"profileName":"default","stackName":"mine","profile":"dev","region":"eu-west-1",)"
          R"("interfaceName":"wg3","clientAddress":"10.100.0.2"})");
  WriteFile(home_.Join("data/ferrowick/profiles/default/config.json"), R"({"profileName":"default"})");
  WriteFile(home_.Join("data/ferrowick/profiles/default/client.pub"), std::string(kKey) + "\n");
  const std::string warning =
      "  ! 10.100.0.2 was this machine's own place in mine (profile default). The gateway drops it within a minute "
      "and wg3, though still up here, will carry nothing. Run \"ferrowick install --vpn-profile default\" to register "
      "this machine again, or \"ferrowick uninstall --vpn-profile default\" to take the profile off it.\n";
  for (const std::string& value : {std::string("10.100.0.2"), std::string(kKey)}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(PutPeers(client_, ctx_, "/mine/wireguard/peers", {{kKey, "10.100.0.2", ""}, {"KEY5=", "10.100.0.5", ""}})
                    .has_value());
    auto o = Run({"peers", "--remove", value});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Removed 10.100.0.2 from mine.\n" + warning);
    EXPECT_EQ(Peers(client_, ctx_, "/mine/wireguard/peers").value(), (std::vector<Peer>{{"KEY5=", "10.100.0.5", ""}}));
  }
  // Another workstation's entry is no news.
  auto other = Run({"peers", "--remove", "10.100.0.5"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "Removed 10.100.0.5 from mine.\n");
}

// A profile whose settings file is there but damaged is said to be so, with
// the file; naming the stack still lists it.
TEST_F(DeploymentCommands, PeersOfADamagedProfile) {
  Profile(R"({"profileName":"default","stackName":"listing",)");
  auto o = Run({"peers"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with(kFail + "Profile \"default\" is there, but its settings cannot be read: " +
                                home_.Join("data/ferrowick/profiles/default/settings.json") + ": parse error"))
      << o.err;
  EXPECT_TRUE(o.err.ends_with(". Pass --stack to name the stack.\n")) << o.err;
  // Naming the stack is enough to go on.
  auto named = Run({"peers", "--stack", "never-made", "--profile", "dev"});
  EXPECT_EQ(named.err, kFail + "There is no stack called never-made in eu-west-1.\n");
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
