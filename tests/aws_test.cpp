// The AWS client against the fake AWS (moto) and small stand-ins: identities
// through every kind of credentials, regions, retries, and the account
// commands as the setup window runs them.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

#include "aws/crypto.h"
#include "awsops/client.h"
#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "support/aws_env.h"
#include "support/env.h"
#include "support/fake_aws.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;
using ferrowick::testing::FakeAws;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::StubServer;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

TEST_F(AwsFixture, StaticKeysAndNamedProfiles) {
  auto stat = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->Identity(ctx_).value(), "arn:aws:sts::123456789012:user/moto");
  EXPECT_EQ(stat->AccountID(ctx_).value(), "123456789012");

  Credentials("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n");
  Config("[profile dev]\nregion = eu-central-1\n");
  auto dev = LoadProfile(ctx_, "dev", "");
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ(dev->Region, "eu-central-1");
  EXPECT_EQ(dev->AccountID(ctx_).value(), "123456789012");
  EXPECT_EQ(ProfileRegion(ctx_, "dev"), "eu-central-1");
  EXPECT_EQ(ProfileRegion(ctx_, "nobody"), "");

  auto missing = LoadProfile(ctx_, "nobody", "eu-west-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to get shared config profile, nobody");
}

TEST_F(AwsFixture, RegionsAreSorted) {
  auto c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "us-east-1").value();
  auto regions = c.Regions(ctx_);
  ASSERT_TRUE(regions.has_value()) << regions.error().Text();
  EXPECT_GT(regions->size(), 10u);
  EXPECT_TRUE(std::is_sorted(regions->begin(), regions->end()));
  EXPECT_NE(std::find(regions->begin(), regions->end(), "eu-west-1"), regions->end());
}

// Route 53 speaks REST-XML and Systems Manager JSON 1.1; both reach the fake AWS.
TEST_F(AwsFixture, RestXmlAndJsonProtocols) {
  auto c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  std::string create = "<CreateHostedZoneRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><Name>example.com</Name>"
                       "<CallerReference>ref-1</CallerReference></CreateHostedZoneRequest>";
  auto made = c.Route53->RestXml(ctx_, "CreateHostedZone", "POST", "/2013-04-01/hostedzone", {}, create);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto zones = c.Route53->RestXml(ctx_, "ListHostedZones", "GET", "/2013-04-01/hostedzone", {{"maxitems", "100"}}, "");
  ASSERT_TRUE(zones.has_value()) << zones.error().Text();
  EXPECT_EQ(aws::XmlText(**zones, "Name"), "example.com.");

  base::Json put = {{"Name", "/demo/wireguard/peers"}, {"Value", "[]"}, {"Type", "String"}, {"Overwrite", true}};
  ASSERT_TRUE(c.SSM->Json(ctx_, "PutParameter", put).has_value());
  auto got = c.SSM->Json(ctx_, "GetParameter", {{"Name", "/demo/wireguard/peers"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)["Parameter"]["Value"], "[]");
  auto missing = c.SSM->Json(ctx_, "GetParameter", {{"Name", "/nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("operation error SSM: GetParameter, https response error StatusCode: 400, "
                                                 "RequestID: "))
      << missing.error().Text();
  EXPECT_TRUE(missing.error().Contains("api error ParameterNotFound: ")) << missing.error().Text();
}

// The code a service answered with stays on the error, from either protocol,
// after the retries give up, and through wrapping; a failure without an
// answer carries none.
TEST_F(AwsFixture, ErrorsKeepTheServiceCode) {
  auto c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  auto param = c.SSM->Json(ctx_, "GetParameter", {{"Name", "/nope"}});  // JSON 1.1: the __type field
  ASSERT_FALSE(param.has_value());
  EXPECT_EQ(param.error().AwsCode(), "ParameterNotFound");
  EXPECT_TRUE(param.error().IsNotFound());
  auto user = c.Make(aws::services::kIAM)->Query(ctx_, "GetUser", {{"UserName", "nobody"}});  // query XML
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().IsAwsCode("NoSuchEntity")) << user.error().Text();
  EXPECT_TRUE(user.error().IsNotFound());
  auto stack = c.CFN->Query(ctx_, "DescribeStacks", {{"StackName", "nowhere"}});
  ASSERT_FALSE(stack.has_value());
  EXPECT_TRUE(stack.error().IsAwsCode("ValidationError")) << stack.error().Text();
  EXPECT_FALSE(stack.error().IsNotFound()) << "CloudFormation says so only in its message";

  // Wrapped twice, the text reads as before and the code still answers.
  base::Error wrapped = base::Errorf("deploying: %w", base::Errorf("reading %s: %w", "/nope", param.error()));
  EXPECT_EQ(wrapped.Text(), "deploying: reading /nope: " + param.error().Text());
  EXPECT_TRUE(wrapped.IsAwsCode("ParameterNotFound"));
  EXPECT_FALSE(wrapped.IsAwsCode("NoSuchEntity"));
  EXPECT_EQ(wrapped.Errno(), 0);
  // %v prints the text and keeps nothing.
  EXPECT_EQ(base::Errorf("reading: %v", param.error()).AwsCode(), "");

  base::FakeClock clock;
  base::Context fast(clock);
  struct Case {
    std::string status, code;
  };
  for (const Case& k : {Case{"500", "InternalError"}, Case{"403", "AccessDenied"}}) {
    StubServer failing({"flaky", "-1", k.status, k.code});
    ScopedEnv sts("AWS_ENDPOINT_URL_STS", failing.Url().c_str());
    auto arn = LoadStatic(fast, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value().Identity(fast);
    ASSERT_FALSE(arn.has_value());
    EXPECT_EQ(arn.error().AwsCode(), k.code) << arn.error().Text();
  }
  ScopedEnv nowhere("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1");
  auto refused = LoadStatic(fast, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value().Identity(fast);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().AwsCode(), "") << refused.error().Text();
}

TEST_F(AwsFixture, AssumeRoleFromAStaticProfile) {
  Credentials("[base]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n");
  Config("[profile admin]\nrole_arn = arn:aws:iam::123456789012:role/Admin\nsource_profile = base\n"
         "role_session_name = alice\nexternal_id = ext-1\nduration_seconds = 900\nregion = eu-west-1\n");
  auto c = LoadProfile(ctx_, "admin", "");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto arn = c->Identity(ctx_);
  ASSERT_TRUE(arn.has_value()) << arn.error().Text();
  EXPECT_EQ(*arn, "arn:aws:sts::123456789012:assumed-role/Admin/alice");
  EXPECT_EQ(TrustablePrincipal(*arn), "arn:aws:iam::123456789012:role/Admin");
}

TEST_F(AwsFixture, CredentialProcess) {
  WriteFile(home_.Join("creds.sh"),
            "#!/bin/sh\n[ \"$1\" = \"--for\" ] && [ \"$2\" = \"a b\" ] || exit 3\n"
            "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIAIOSFODNN7EXAMPLE\", \"SecretAccessKey\": \"s\", "
            "\"Expiration\": \"2999-01-01T00:00:00Z\"}'\n",
            0755);
  Config("[profile proc]\nregion = eu-west-1\ncredential_process = " + home_.Join("creds.sh") + " --for 'a b'\n"
         "[profile broken]\nregion = eu-west-1\ncredential_process = " + home_.Join("creds.sh") + " --wrong\n");
  EXPECT_EQ(LoadProfile(ctx_, "proc", "").value().AccountID(ctx_).value(), "123456789012");
  auto broken = LoadProfile(ctx_, "broken", "").value().Identity(ctx_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Contains("failed (status 3)")) << broken.error().Text();
}

TEST_F(AwsFixture, IdentityCenterProfiles) {
  StubServer portal({"sso", "cached-token", "AKIAIOSFODNN7EXAMPLE", "s", "32503680000000"});
  ScopedEnv sso("AWS_ENDPOINT_URL_SSO", portal.Url().c_str());
  Config("[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\nregion = eu-west-1\n"
         "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
         "[profile legacy]\nsso_start_url = https://old.awsapps.com/start\nsso_region = eu-west-1\n"
         "sso_account_id = 123456789012\nsso_role_name = Dev\nregion = eu-west-1\n");
  std::string cache = home_.Join(".aws/sso/cache/");
  std::filesystem::create_directories(cache);
  // The AWS tools name the cache file after the session's name, or the legacy start URL.
  WriteFile(cache + aws::Sha1Hex("corp") + ".json", R"({"accessToken":"cached-token","expiresAt":"2999-01-01T00:00:00Z"})");
  WriteFile(cache + aws::Sha1Hex("https://old.awsapps.com/start") + ".json",
            R"({"accessToken":"cached-token","expiresAt":"2020-01-01T00:00:00UTC"})");

  auto corp = LoadProfile(ctx_, "corp", "").value().AccountID(ctx_);
  ASSERT_TRUE(corp.has_value()) << corp.error().Text();
  EXPECT_EQ(*corp, "123456789012");
  EXPECT_TRUE(IsSSOProfile("corp"));

  auto expired = LoadProfile(ctx_, "legacy", "").value().Identity(ctx_);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(ExplainCredentialFailure("legacy", expired.error()),
            "the IAM Identity Center session for \"legacy\" has expired.\n\n  Sign in again and re-run this:\n\n"
            "      aws sso login --profile legacy");
}

// The shared files and the token cache are the user's, and anything may
// stand in their place: only regular files (or links to them) within their
// limit are read, and nothing is waited on or read without end.
TEST_F(AwsFixture, SharedFilesAreReadOnlyAsRegularFiles) {
  using ferrowick::testing::Guarded;
  using ferrowick::testing::Hostile;
  using ferrowick::testing::MakeHostile;
  Credentials("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n");
  const std::string config = home_.Join(".aws/config");
  struct Case {
    Hostile kind;
    std::string want;  // after the path; empty: read
  };
  const Case cases[] = {
      {Hostile::LinkToFile, ""},
      {Hostile::DevZeroLink, " is not a regular file"},
      {Hostile::Fifo, " is not a regular file"},
      {Hostile::Directory, " is not a regular file"},
      {Hostile::Oversize, " is larger than 4096 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ferrowick::testing::HostileName(c.kind));
    std::filesystem::remove_all(config);
    std::filesystem::remove_all(config + ".target");
    MakeHostile(c.kind, config, aws::kMaxSharedFileBytes, "[profile linked]\nregion = eu-west-1\n");
    std::optional<base::Result<std::string>> read;
    aws::SharedFiles files;
    std::vector<std::string> names;
    auto guard = Guarded(
        [&] {
          read = aws::ReadSharedFile(config);
          files = aws::LoadSharedFiles();
          names = Profiles();
        },
        c.kind == Hostile::Fifo ? config : "");
    EXPECT_FALSE(guard.waited) << "a reader waited on the FIFO";
    EXPECT_FALSE(guard.ranOutOfMemory);
    ASSERT_TRUE(read.has_value());
    if (c.want.empty()) {
      EXPECT_TRUE(read->has_value());
      EXPECT_EQ(names, (std::vector<std::string>{"dev", "linked"}));
      continue;
    }
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(read->error().Text(), config + c.want);
    // A refused file counts as missing, as it does for the AWS tools; the other file still counts.
    EXPECT_TRUE(files.Config.empty());
    EXPECT_EQ(files.Credentials.size(), 1u);
    EXPECT_EQ(names, std::vector<std::string>{"dev"});
  }

  std::filesystem::remove_all(config);
  Config("[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\nregion = eu-west-1\n"
         "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  std::string token = home_.Join(".aws/sso/cache/") + aws::Sha1Hex("corp") + ".json";
  std::filesystem::create_directories(home_.Join(".aws/sso/cache"));
  MakeHostile(Hostile::Fifo, token);
  std::optional<base::Result<std::string>> identity;
  auto guard = Guarded([&] { identity = LoadProfile(ctx_, "corp", "").value().Identity(ctx_); }, token);
  EXPECT_FALSE(guard.waited) << "the token cache was waited on";
  ASSERT_TRUE(identity.has_value());
  ASSERT_FALSE(identity->has_value());
  EXPECT_TRUE(identity->error().Contains("failed to read cached SSO token file, " + token + " is not a regular file"))
      << identity->error().Text();
}

TEST_F(AwsFixture, RetriesThenSucceedsOrReports) {
  base::FakeClock clock;
  base::Context ctx(clock);
  struct Case {
    std::string failures, status, code;
    bool retried, ok;
  };
  // 500, 502, 503 and 504 are retried on the status alone, whatever the code.
  const Case cases[] = {{"2", "503", "ServiceUnavailable", true, true},
                        {"2", "reset", "-", true, true},  // the connection reset instead of an answer
                        {"2", "400", "Throttling", true, true},
                        {"2", "500", "InternalError", true, true},
                        {"2", "502", "BadGateway", true, true},
                        {"2", "504", "GatewayTimeout", true, true},
                        {"2", "501", "NotImplemented", false, false},
                        {"-1", "500", "InternalError", true, false},
                        {"-1", "403", "AccessDenied", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.code);
    StubServer flaky({"flaky", c.failures, c.status, c.code});
    ScopedEnv sts("AWS_ENDPOINT_URL_STS", flaky.Url().c_str());
    auto client = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    std::size_t sleepsBefore = clock.Sleeps().size();
    auto arn = client.Identity(ctx);
    std::size_t sleeps = clock.Sleeps().size() - sleepsBefore;
    if (c.ok) {
      ASSERT_TRUE(arn.has_value()) << arn.error().Text();
      EXPECT_EQ(*arn, "arn:aws:iam::111122223333:user/stub");
      EXPECT_EQ(sleeps, 2u);
    } else if (!c.retried) {
      ASSERT_FALSE(arn.has_value());
      EXPECT_EQ(arn.error().Text(), "operation error STS: GetCallerIdentity, https response error StatusCode: " + c.status +
                                        ", RequestID: stub-1, api error " + c.code + ": try again (1)");
      EXPECT_EQ(sleeps, 0u) << c.status << " is not retried";
    } else {
      ASSERT_FALSE(arn.has_value());
      EXPECT_EQ(arn.error().Text(), "operation error STS: GetCallerIdentity, exceeded maximum number of attempts, 3, "
                                    "https response error StatusCode: 500, RequestID: stub-3, api error InternalError: try again (3)");
      EXPECT_EQ(sleeps, 2u);
    }
    for (auto d : clock.Sleeps()) EXPECT_LE(d, base::Duration(std::chrono::seconds(2)));
  }
}

// A call that makes something anew each time it runs is not sent again when
// its answer was lost (the service may have acted on it), but is after a
// throttling error, which says the service did nothing.
TEST_F(AwsFixture, ANonIdempotentCallIsRetriedOnlyWhenNotCarriedOut) {
  base::FakeClock clock;
  base::Context ctx(clock);
  struct Case {
    std::string status, code;
    bool ok;
    std::size_t sleeps;
  };
  for (const Case& c : {Case{"reset", "-", false, 0}, Case{"500", "InternalError", false, 0},
                        Case{"400", "Throttling", true, 1}}) {
    SCOPED_TRACE(c.status);
    StubServer flaky({"flaky", "1", c.status, c.code});
    ScopedEnv iam("AWS_ENDPOINT_URL_IAM", flaky.Url().c_str());
    auto client = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    std::size_t sleepsBefore = clock.Sleeps().size();
    auto made = client.Make(aws::services::kIAM)->Query(ctx, "CreateAccessKey", {{"UserName", "u"}}, false);
    EXPECT_EQ(made.has_value(), c.ok) << (made ? "" : made.error().Text());
    EXPECT_EQ(clock.Sleeps().size() - sleepsBefore, c.sleeps);
    if (!made) {
      EXPECT_TRUE(made.error().Contains("operation error IAM: CreateAccessKey, ")) << made.error().Text();
    }
    if (!made && c.status == "reset") {
      EXPECT_TRUE(made.error().Contains("not tried again, as the request may have been carried out")) << made.error().Text();
    }
  }
}

// With request authentication switched on, the fake AWS checks our signatures
// against the keys it issued, as AWS does.
TEST(AwsSignatures, CheckedByTheFakeAws) {
  FakeAws strict({"INITIAL_NO_AUTH_ACTION_COUNT=3"});
  ASSERT_TRUE(strict.Ok()) << strict.Problem();
  ScopedEnv endpoint("AWS_ENDPOINT_URL", strict.Url().c_str());
  base::Context ctx;
  auto bootstrap = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "us-east-1").value();
  auto iam = bootstrap.Make(aws::services::kIAM);
  ASSERT_TRUE(iam->Query(ctx, "CreateUser", {{"UserName", "tester"}}).has_value());
  ASSERT_TRUE(iam->Query(ctx, "PutUserPolicy", {{"UserName", "tester"}, {"PolicyName", "all"},
                                                {"PolicyDocument", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})"}})
                  .has_value());
  auto key = iam->Query(ctx, "CreateAccessKey", {{"UserName", "tester"}});
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  std::string id = aws::XmlText(**key, "AccessKeyId"), secret = aws::XmlText(**key, "SecretAccessKey");

  auto good = LoadStatic(ctx, id, secret, "eu-west-1").value();
  auto arn = good.Identity(ctx);
  ASSERT_TRUE(arn.has_value()) << arn.error().Text();
  EXPECT_EQ(*arn, "arn:aws:iam::123456789012:user/tester");
  auto regions = good.Regions(ctx);
  EXPECT_TRUE(regions.has_value()) << regions.error().Text();

  auto bad = LoadStatic(ctx, id, secret + "x", "eu-west-1").value().Regions(ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Contains("api error AuthFailure") || bad.error().Contains("SignatureDoesNotMatch"))
      << bad.error().Text();
}

TEST_F(AwsFixture, AccountCommands) {
  Credentials("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n"
              "[ci]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = secret\n");
  Config("[profile dev]\nregion = eu-west-1\n[default]\nregion = us-west-2\n[profile broken]\nregion = eu-west-1\n"
         "credential_process = /nonexistent/tool\n");
  auto run = [&](std::vector<std::string> args) {
    return ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), args, "", Env());
  };
  EXPECT_EQ(run({"profiles"}).out, "broken\nci\ndefault\ndev\n");

  auto stack = run({"default-stack", "--profile", "dev"});
  EXPECT_EQ(stack.status, 0);
  EXPECT_EQ(stack.out, "ferrowick-123456789012-eu-west-1\n");
  EXPECT_EQ(run({"default-stack", "--profile", "dev", "--region", "ap-south-1"}).out, "ferrowick-123456789012-ap-south-1\n");
  // A profile without a region: regions asks us-east-1 and still lists them all.
  auto regions = run({"regions", "--profile", "ci"});
  EXPECT_EQ(regions.status, 0);
  auto list = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "us-east-1").value().Regions(ctx_).value();
  EXPECT_EQ(regions.out, base::Join(list, "\n") + "\n");

  // Without --profile the AWS tools' chain chooses: the environment's keys
  // (here beside a [default] that holds only a region), else AWS_PROFILE's
  // profile, else "default".
  const std::vector<std::string> envKeys = {"AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "AWS_SECRET_ACCESS_KEY=secret"};
  struct {
    std::vector<std::string> env;
    std::string out;
  } chosen[] = {
      {envKeys, "ferrowick-123456789012-us-west-2\n"},
      {{"AWS_PROFILE=dev"}, "ferrowick-123456789012-eu-west-1\n"},
      {{}, ""},  // "default" has no keys
  };
  for (const auto& c : chosen) {
    auto env = Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto o = ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), {"default-stack"}, "", env);
    EXPECT_EQ(o.status, 0) << base::Join(c.env, " ");
    EXPECT_EQ(o.out, c.out) << base::Join(c.env, " ");
  }
  auto env = Env();
  env.insert(env.end(), envKeys.begin(), envKeys.end());
  auto peers = ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), {"peers", "--stack", "nostack"}, "", env);
  // The environment's keys reached AWS, which knows no such stack.
  EXPECT_EQ(peers.status, 1) << peers.err;
  EXPECT_EQ(peers.out, "");
  EXPECT_EQ(peers.err, "\n\xE2\x9C\x97 There is no stack called nostack in us-west-2.\n");

  for (const char* command : {"regions", "default-stack"}) {
    auto unusable = run({command, "--profile", "broken"});
    EXPECT_EQ(unusable.status, 0) << command;
    EXPECT_EQ(unusable.out, "") << command;
    EXPECT_EQ(unusable.err, "") << command;
  }
}

TEST(AwsProfilesCommand, NoProfilesPrintsOneEmptyLine) {
  TempDir home;
  auto o = ferrowick::testing::RunProgram(ferrowick::testing::FerrowickBinary(), {"profiles"}, "",
                                          {"HOME=" + home.Path(), "AWS_CONFIG_FILE=", "AWS_SHARED_CREDENTIALS_FILE="});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\n");
}

}  // namespace
}  // namespace ferrowick::awsops
