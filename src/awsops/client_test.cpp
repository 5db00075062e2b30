#include "awsops/client.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include "aws/credentials.h"
#include "aws/service.h"
#include "aws/shared_files.h"
#include "support/env.h"
#include "support/test_support.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

class SharedFilesTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return home_.Join(std::string(".aws/") + name); }
  void SetUp() override { std::filesystem::create_directories(home_.Join(".aws")); }
  TempDir home_;
  ScopedEnv h_{"HOME", home_.Path().c_str()}, c_{"AWS_CONFIG_FILE", nullptr}, f_{"AWS_SHARED_CREDENTIALS_FILE", nullptr};
};

TEST_F(SharedFilesTest, WriteProfileLayouts) {
  struct Case {
    std::string before;  // empty: no file
    std::string profile;
    std::string after;
  };
  const std::string a = "[a]\naws_access_key_id = OLD\n\n";
  const std::string b = "[b]\naws_access_key_id = B\n";
  auto section = [](const std::string& name) {
    return "[" + name + "]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\nregion = eu-west-1\n";
  };
  const Case cases[] = {
      {a + b, "a", b + "\n" + section("a")},
      {a + b, "c", a + b + "\n" + section("c")},
      {"", "x", section("x")},
      {"\n\n", "x", section("x")},
      {"[profile a]\nk = v\n", "a", "[profile a]\nk = v\n\n" + section("a")},
      {"[a]\n# comment\nk = v\n\n[a]\nk = w\n[b]\n", "a", "[b]\n\n" + section("a")},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Path("credentials"));
    if (!c.before.empty()) WriteFile(Path("credentials"), c.before, 0644);
    ASSERT_TRUE(WriteProfile(c.profile, "AKID", "SECRET", "eu-west-1").has_value());
    EXPECT_EQ(ReadFile(Path("credentials")), c.after) << c.before;
  }
  std::filesystem::remove_all(home_.Join(".aws"));
  ASSERT_TRUE(WriteProfile("x", "AKID", "SECRET", "eu-west-1").has_value());
  EXPECT_EQ(std::filesystem::status(home_.Join(".aws")).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(Path("credentials")).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(SharedFilesTest, ProfilesHeaderRules) {
  WriteFile(Path("credentials"), "[work]\n[ shared ]\n");
  WriteFile(Path("config"), "[profile work]\n[profile ]\n[ profile x]\n[sso-session corp]\n  [default]  \n[profile]\n");
  EXPECT_EQ(Profiles(), (std::vector<std::string>{" profile x", " shared ", "default", "profile",
                                                  "sso-session corp", "work"}));
  std::filesystem::remove(Path("config"));
  std::filesystem::remove(Path("credentials"));
  EXPECT_TRUE(Profiles().empty());
}

TEST_F(SharedFilesTest, IsSSOProfile) {
  WriteFile(Path("config"), "[profile dev]\nsso_session = corp\n[prod]\nregion = eu-west-1\n[profile other]\nregion = x\n"
                            "[legacy]\nsso_start_url = https://x\n[profile other2]\n");
  EXPECT_TRUE(IsSSOProfile("dev"));
  EXPECT_FALSE(IsSSOProfile("prod"));
  EXPECT_FALSE(IsSSOProfile("other"));
  EXPECT_TRUE(IsSSOProfile("legacy"));
  EXPECT_FALSE(IsSSOProfile("missing"));
}

TEST_F(SharedFilesTest, ExplainCredentialFailure) {
  WriteFile(Path("config"), "[profile corp]\nsso_session = corp\n[profile keys]\nregion = eu-west-1\n");
  base::Error expired("operation error STS: GetCallerIdentity, https response error StatusCode: 400, RequestID: r, "
                      "api error ExpiredToken: The security token included in the request is expired");
  base::Error denied("operation error STS: GetCallerIdentity, https response error StatusCode: 403, RequestID: r, "
                     "api error AccessDenied: no");
  EXPECT_EQ(ExplainCredentialFailure("keys", expired), "the credentials for \"keys\" have expired: " + expired.Text());
  EXPECT_EQ(ExplainCredentialFailure("keys", denied),
            "the credentials for \"keys\" do not work: " + denied.Text() +
                "\n\n  Check the key is still active in IAM, and that it belongs to the account\n"
                "  holding the hosted zone for this hostname.");
  EXPECT_EQ(ExplainCredentialFailure("corp", denied), "\"corp\" is an IAM Identity Center profile and it did not work: " +
                                                          denied.Text() + "\n\n  Try `aws sso login --profile corp` first.");
  // The sign-in service's refusal is known by its code, as the portal's is.
  for (const char* code : {"InvalidGrantException", "ForbiddenException"}) {
    base::Error refused = base::Error::WithAwsCode(
        std::string("operation error SSO: GetRoleCredentials, https response error StatusCode: 400, RequestID: r, api error ") +
            code + ": refused",
        code);
    EXPECT_EQ(ExplainCredentialFailure("corp", refused),
              "the IAM Identity Center session for \"corp\" has expired.\n\n  Sign in again and re-run this:\n\n"
              "      aws sso login --profile corp")
        << code;
  }
}

TEST(TrustablePrincipal, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"arn:aws:sts::111122223333:assumed-role/Admin/alice", "arn:aws:iam::111122223333:role/Admin"},
      {"arn:aws-cn:sts::111122223333:assumed-role/Ops/bob@x", "arn:aws-cn:iam::111122223333:role/Ops"},
      {"arn:aws:iam::111122223333:user/alice", "arn:aws:iam::111122223333:user/alice"},
      {"arn:aws:sts::111122223333:assumed-role/Admin", "arn:aws:sts::111122223333:assumed-role/Admin"},
      {"arn:aws:sts::111122223333:assumed-role//alice", "arn:aws:sts::111122223333:assumed-role//alice"},
      {"sts::assumed-role/A/b", "sts::assumed-role/A/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustablePrincipal(c.in), c.out);
}

TEST(SharedFileParser, SectionsAndKeys) {
  auto s = aws::ParseSharedFile(
      "# comment\n[default]\nregion = eu-west-1\n; other\n[profile dev]\n  region=us-east-1  \ns3 =\n"
      "  max_concurrent_requests = 20\naws_access_key_id=AKID\n[sso-session corp]\nsso_region = eu-west-1\n");
  EXPECT_EQ(s["default"]["region"], "eu-west-1");
  EXPECT_EQ(s["profile dev"]["aws_access_key_id"], "AKID");
  EXPECT_EQ(s["profile dev"].count("max_concurrent_requests"), 0u);
  EXPECT_EQ(s["sso-session corp"]["sso_region"], "eu-west-1");
}

TEST(Endpoints, PartitionsGlobalsAndOverrides) {
  ScopedEnv a("AWS_ENDPOINT_URL", nullptr), b("AWS_ENDPOINT_URL_ROUTE_53", nullptr);
  struct Case {
    const aws::ServiceInfo* service;
    const char* region;
    const char* host;
    const char* signing;
  };
  const Case cases[] = {
      {&aws::services::kEC2, "eu-west-1", "ec2.eu-west-1.amazonaws.com", "eu-west-1"},
      {&aws::services::kSTS, "cn-north-1", "sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {&aws::services::kELBv2, "us-gov-west-1", "elasticloadbalancing.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {&aws::services::kIAM, "eu-west-1", "iam.amazonaws.com", "us-east-1"},
      {&aws::services::kIAM, "cn-northwest-1", "iam.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {&aws::services::kRoute53, "us-gov-east-1", "route53.us-gov.amazonaws.com", "us-gov-west-1"},
      {&aws::services::kRoute53, "cn-north-1", "route53.amazonaws.com.cn", "cn-northwest-1"},
      {&aws::services::kSSOPortal, "eu-west-1", "portal.sso.eu-west-1.amazonaws.com", "eu-west-1"},
  };
  for (const Case& c : cases) {
    auto e = aws::ResolveEndpoint(*c.service, c.region);
    EXPECT_EQ(e.Scheme, "https");
    EXPECT_EQ(e.Host, c.host);
    EXPECT_EQ(e.SigningRegion, c.signing);
  }
  ScopedEnv all("AWS_ENDPOINT_URL", "http://127.0.0.1:5000/");
  ScopedEnv r53("AWS_ENDPOINT_URL_ROUTE_53", "http://localhost:7000/base");
  auto ec2 = aws::ResolveEndpoint(aws::services::kEC2, "eu-west-1");
  EXPECT_EQ(ec2.Scheme, "http");
  EXPECT_EQ(ec2.Host, "127.0.0.1:5000");
  EXPECT_EQ(ec2.BasePath, "");
  auto route53 = aws::ResolveEndpoint(aws::services::kRoute53, "eu-west-1");
  EXPECT_EQ(route53.Host, "localhost:7000");
  EXPECT_EQ(route53.BasePath, "/base");
  EXPECT_EQ(route53.SigningRegion, "us-east-1");
}

TEST(Credentials, TimestampsAndCommandLines) {
  EXPECT_EQ(aws::ParseTimestamp("2024-05-01T12:00:00Z").value(), base::UnixSeconds(1714564800));
  EXPECT_EQ(aws::ParseTimestamp("2024-05-01T12:00:00.123Z").value(), base::UnixSeconds(1714564800));
  EXPECT_EQ(aws::ParseTimestamp("2024-05-01T14:00:00+02:00").value(), base::UnixSeconds(1714564800));
  EXPECT_EQ(aws::ParseTimestamp("2024-05-01T12:00:00UTC").value(), base::UnixSeconds(1714564800));
  EXPECT_FALSE(aws::ParseTimestamp("yesterday").has_value());
  EXPECT_EQ(aws::SplitCommandLine(R"(/bin/tool --a 'b c' "d \"e\"" f\ g)").value(),
            (std::vector<std::string>{"/bin/tool", "--a", "b c", "d \"e\"", "f g"}));
  EXPECT_FALSE(aws::SplitCommandLine("tool 'open").has_value());
}

TEST(Credentials, ChainOrder) {
  TempDir home;
  std::filesystem::create_directories(home.Join(".aws"));
  WriteFile(home.Join(".aws/config"), "[profile dev]\nregion = eu-central-1\n");
  WriteFile(home.Join(".aws/credentials"), "[dev]\naws_access_key_id = FILEKEY\naws_secret_access_key = s\n");
  ScopedEnv h("HOME", home.Path().c_str()), k("AWS_ACCESS_KEY_ID", "ENVKEY"), s("AWS_SECRET_ACCESS_KEY", "e"),
      p("AWS_PROFILE", nullptr), r("AWS_REGION", nullptr), d("AWS_DEFAULT_REGION", "ap-south-1"),
      c("AWS_CONFIG_FILE", nullptr), f("AWS_SHARED_CREDENTIALS_FILE", nullptr);
  base::Context ctx;
  // No profile named: the environment's keys.
  auto env = aws::LoadDefaultConfig("", "");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Credentials(ctx).value().AccessKeyID, "ENVKEY");
  EXPECT_EQ(env->Region, "ap-south-1");
  // ... even beside a [default] profile with keys of its own (another account, say).
  WriteFile(home.Join(".aws/credentials"), "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = d\n"
                                           "[dev]\naws_access_key_id = FILEKEY\naws_secret_access_key = s\n");
  EXPECT_EQ(aws::LoadDefaultConfig("", "").value().Credentials(ctx).value().AccessKeyID, "ENVKEY");
  // A named profile wins over the environment's keys; AWS_DEFAULT_REGION over its region.
  auto dev = aws::LoadDefaultConfig("dev", "");
  EXPECT_EQ(dev->Credentials(ctx).value().AccessKeyID, "FILEKEY");
  EXPECT_EQ(dev->Region, "ap-south-1");
  ScopedEnv region("AWS_REGION", "us-west-2");
  EXPECT_EQ(aws::LoadDefaultConfig("dev", "").value().Region, "us-west-2");
  EXPECT_EQ(aws::LoadDefaultConfig("dev", "eu-north-1").value().Region, "eu-north-1");
  // AWS_PROFILE names a profile for what the environment's keys leave open:
  // the keys still come first (as the AWS tools have it), the region is the profile's.
  ScopedEnv region2("AWS_REGION", nullptr), region3("AWS_DEFAULT_REGION", nullptr), profile("AWS_PROFILE", "dev");
  auto viaEnv = aws::LoadDefaultConfig("", "");
  EXPECT_EQ(viaEnv.value().Credentials(ctx).value().AccessKeyID, "ENVKEY");
  EXPECT_EQ(viaEnv->Region, "eu-central-1");
  ScopedEnv noKey("AWS_ACCESS_KEY_ID", nullptr);
  EXPECT_EQ(aws::LoadDefaultConfig("", "").value().Credentials(ctx).value().AccessKeyID, "FILEKEY");
}

TEST(Credentials, ASilentCredentialProcessIsStoppedWithWhatItStarted) {
  using namespace std::chrono_literals;
  // Every process the credential_process starts inherits this pipe's write
  // end; the read end sees its end once all of them are gone.
  int witness[2];
  ASSERT_EQ(::pipe(witness), 0);
  auto result = aws::RunCredentialProcess("sh -c 'sleep 30 & sleep 30'", 300ms);
  ::close(witness[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "credential_process sh printed nothing for 300ms and was stopped");
  struct pollfd p = {witness[0], POLLIN, 0};
  char c;
  EXPECT_TRUE(::poll(&p, 1, 5000) > 0 && ::read(witness[0], &c, 1) == 0) << "something it started still runs";
  ::close(witness[0]);
}

// Root acting for a user reads that user's AWS files; a program named there
// must run with the user's rights, not root's.
TEST(Credentials, ACredentialProcessRunsAsTheUserRootActsFor) {
  struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr || ::access("/usr/bin/sudo", X_OK) != 0)
    GTEST_SKIP() << "needs root, the user nobody and sudo";
  const std::string line = R"(sh -c 'echo "{\"Version\":1,\"AccessKeyId\":\"$(id -u)\",\"SecretAccessKey\":\"x\"}"')";
  struct Reset {
    ~Reset() { aws::RunCredentialProcessesAs(""); }
  } reset;
  aws::RunCredentialProcessesAs("nobody");
  auto asUser = aws::RunCredentialProcess(line);
  ASSERT_TRUE(asUser.has_value()) << asUser.error().Text();
  EXPECT_EQ(asUser->AccessKeyID, std::to_string(nobody->pw_uid));
  aws::RunCredentialProcessesAs("");
  auto asItself = aws::RunCredentialProcess(line);
  ASSERT_TRUE(asItself.has_value()) << asItself.error().Text();
  EXPECT_EQ(asItself->AccessKeyID, "0");
}

}  // namespace
}  // namespace ferrowick::awsops
