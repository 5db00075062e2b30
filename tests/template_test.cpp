// The carried stack template: cfn-lint accepts it and the JSON it is sent as,
// the fake AWS reads exactly the declared parameters from what is sent, and
// the gateway's scripts inside it are valid shell.
#include <filesystem>
#include <gtest/gtest.h>

#include "awsops/stack.h"
#include "infra/template.h"
#include "support/aws_env.h"

namespace ferrowick::infra {
namespace {

using ferrowick::testing::RunProgram;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

const std::string kTemplate = FERROWICK_SOURCE_DIR "/infra/gateway.yaml";

TEST(Template, CfnLintAcceptsItAndTheFormItIsSentIn) {
  TempDir dir;
  WriteFile(dir.Join("sent.json"), TemplateForDeploy());
  for (const std::string& file : {kTemplate, dir.Join("sent.json")}) {
    auto o = RunProgram("/usr/bin/env", {"cfn-lint", file});
    EXPECT_EQ(o.status, 0) << file << "\n" << o.out << o.err;
  }
}

TEST(Template, ScriptsAreValidShell) {
  TempDir dir;
  for (const char* kind : {"boot", "sync"}) {
    auto lifted = RunProgram("/usr/bin/env", {"python3", FERROWICK_SOURCE_DIR "/tests/support/template_scripts.py", kind, kTemplate});
    ASSERT_EQ(lifted.status, 0) << lifted.err;
    std::string path = dir.Join(std::string(kind) + ".sh");
    WriteFile(path, lifted.out);
    EXPECT_EQ(RunProgram("/bin/bash", {"-n", path}).status, 0) << kind;
    if (std::filesystem::exists("/usr/bin/shellcheck")) {
      auto sc = RunProgram("/usr/bin/shellcheck", {"-S", "warning", path});
      EXPECT_EQ(sc.status, 0) << kind << "\n" << sc.out;
    }
  }
}

class TemplateSummary : public ferrowick::testing::AwsFixture {};

TEST_F(TemplateSummary, DeclaresEveryParameter) {
  auto c = awsops::LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  auto doc = c.CFN->Query(ctx_, "GetTemplateSummary", {{"TemplateBody", TemplateForDeploy()}});
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  std::vector<std::string> declared;
  for (const auto& n : (*doc)->select_nodes("//Parameters/member/ParameterKey")) declared.push_back(n.node().text().get());
  std::sort(declared.begin(), declared.end());
  std::vector<std::string> want = {"AllowFrom", "AllowFromIpv6", "AlarmEmail", "AlarmOnTunnelDown", "AlarmWebhook", "AppPrincipalArn", "GatewayImageId",
                                   "GatewayInstanceType", "GatewayStartCapacity", "GatewaySubnetIds", "GatewayVpnAddress",
                                   "HealthCheckPath", "HostedZoneId", "IdleTimeoutMinutes", "PermissionsBoundary",
                                   "RouteTableIds", "ServiceDomainName",
                                   "ServicePort", "SubnetIds", "TlsListenerPort", "VpcCidr", "VpcId", "VpnCidr"};
  for (int n = 1; n <= 10; ++n) {
    want.push_back("TcpPort" + std::to_string(n));
    want.push_back("TcpTargetPort" + std::to_string(n));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(declared, want);
}

}  // namespace
}  // namespace ferrowick::infra
