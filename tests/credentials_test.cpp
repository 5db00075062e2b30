// The installer's AWS credentials against a fake AWS of the suite's own (the
// application user exists in some tests and not in others), with the shared
// AWS files in a HOME of its own, answers typed ahead on a pipe or a
// terminal, and the application's key in a file store.
#include <filesystem>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "awsops/appidentity.h"
#include "install/credentials.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/fake_aws.h"
#include "sys/secrets.h"

namespace ferrowick::install {
namespace {

using ferrowick::testing::ConsoleCapture;
using ferrowick::testing::FakeAws;
using ferrowick::testing::kDoneMark;
using ferrowick::testing::kFailMark;
using ferrowick::testing::kStepMark;
using ferrowick::testing::kWarnMark;
using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

constexpr char kAccount[] = "123456789012";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY";

class InstallCredentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeAws(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->Ok()) GTEST_FAIL() << server_->Problem();
    endpoint_ = std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", server_->Url().c_str());
    env_.Secrets = &store_;
    std::filesystem::create_directories(home_.Join(".aws"));
    s_ = profile::DefaultSettings();
  }
  void Config(const std::string& text) { WriteFile(home_.Join(".aws/config"), text); }
  void CredentialsFile(const std::string& text) { WriteFile(home_.Join(".aws/credentials"), text, 0600); }
  // The whole run with its console; the answers typed ahead. The run is
  // expected to end with a client.
  awsops::Client Run(bool interactive, const std::string& keyID = "", const std::string& secret = "",
                     const std::string& input = "") {
    console_ = std::make_unique<ConsoleCapture>(input);
    env_.Sys.Console = console_->Console();
    auto client = ObtainClient(ctx_, s_, interactive, keyID, secret, env_);
    if (!client) {
      ADD_FAILURE() << "no client: " << client.error().Text();
      return awsops::Client();
    }
    return std::move(*client);
  }
  std::string Out() const { return console_->Out(); }
  std::string Err() const { return console_->Err(); }
  awsops::Client Bootstrap() { return awsops::LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "x", "us-east-1").value(); }
  std::string CallerArn() { return Bootstrap().Identity(ctx_).value(); }
  void AppUser(bool present) {
    auto iam = Bootstrap().Make(aws::services::kIAM);
    if (present) {
      (void)iam->Query(ctx_, "CreateUser", {{"UserName", awsops::kAppUser}});
      return;
    }
    auto keys = iam->Query(ctx_, "ListAccessKeys", {{"UserName", awsops::kAppUser}});
    if (!keys) return;
    for (const auto& n : (*keys)->select_nodes("//AccessKeyId"))
      (void)iam->Query(ctx_, "DeleteAccessKey", {{"UserName", awsops::kAppUser}, {"AccessKeyId", n.node().text().get()}});
    (void)iam->Query(ctx_, "DeleteUser", {{"UserName", awsops::kAppUser}});
  }

  static FakeAws* server_;
  TempDir home_;
  ScopedEnv h_{"HOME", home_.Path().c_str()}, p_{"AWS_PROFILE", nullptr}, k_{"AWS_ACCESS_KEY_ID", nullptr},
      sk_{"AWS_SECRET_ACCESS_KEY", nullptr}, t_{"AWS_SESSION_TOKEN", nullptr}, r_{"AWS_REGION", nullptr},
      d_{"AWS_DEFAULT_REGION", nullptr}, c_{"AWS_CONFIG_FILE", nullptr}, f_{"AWS_SHARED_CREDENTIALS_FILE", nullptr};
  std::unique_ptr<ScopedEnv> endpoint_;
  base::Context ctx_;
  sys::FileSecretStore store_{home_.Join("secrets")};
  StageEnv env_;
  std::unique_ptr<ConsoleCapture> console_;
  profile::Settings s_;
};

FakeAws* InstallCredentials::server_ = nullptr;

TEST_F(InstallCredentials, ANamedProfileThenTheStoredApplicationKey) {
  AppUser(true);
  CredentialsFile("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = devsecret\n");
  Config("[profile dev]\nregion = eu-north-1\n");
  s_.Profile = "dev";
  std::string arn = CallerArn();

  awsops::Client c = Run(false);
  EXPECT_EQ(c.Region, "eu-north-1");
  EXPECT_EQ(Out(), kStepMark + "AWS credentials\n" + "  Using the region eu-north-1 from profile dev\n" + kDoneMark +
                       "Authenticated as " + arn + "\n" + kDoneMark +
                       "Created ferrowick-app and stored its key in a file only you can read in " + home_.Join("secrets") + "\n" +
                       "  Deploying as ferrowick-123456789012-eu-north-1\n");
  EXPECT_EQ(s_.Region, "eu-north-1");
  EXPECT_EQ(s_.AccountID, kAccount);
  EXPECT_EQ(s_.AppPrincipalArn, awsops::TrustablePrincipal(arn) + " arn:aws:iam::123456789012:user/ferrowick-app")
      << "the wake role trusts the deploying identity and the application user, whose key later runs use";
  EXPECT_EQ(s_.StackName, "ferrowick-123456789012-eu-north-1");
  auto stored = awsops::LoadAppCredentials(store_, kAccount).value();
  ASSERT_TRUE(stored.has_value());

  // The finish stage on this machine: the account is known and the stored
  // key works, so neither the profile nor a question is needed.
  profile::Settings finish = profile::DefaultSettings();
  finish.AccountID = kAccount;
  finish.Region = "eu-north-1";
  s_ = finish;
  std::filesystem::remove(home_.Join(".aws/credentials"));
  awsops::Client app = Run(false);
  EXPECT_EQ(Out(), kStepMark + "AWS credentials\n" + kDoneMark + "Authenticated as " + app.Identity(ctx_).value() +
                       ", from a file only you can read in " + home_.Join("secrets") + "\n");
  EXPECT_EQ(s_, finish) << "nothing else is filled on this path";

  // A deployment recorded before the wake role trusted the application user:
  // the Keychain path adds the user, so that the next deployment lets this
  // key wake the gateway.
  finish.AppPrincipalArn = "arn:aws:iam::123456789012:user/deployer";
  s_ = finish;
  Run(false);
  EXPECT_EQ(s_.AppPrincipalArn, "arn:aws:iam::123456789012:user/deployer arn:aws:iam::123456789012:user/ferrowick-app");

  // The application user's rights cover only stacks under the deploy
  // identity's prefix: a stack named outside it is warned about up front.
  for (const std::string stack : {"mine", "ferrowick-mine"}) {
    SCOPED_TRACE(stack);
    finish.StackName = stack;
    s_ = finish;
    Run(false);
    const std::string warning = kWarnMark + stack + " does not start with \"ferrowick-\": ferrowick-app may run only "
                                "stacks whose names start with the deploy identity's StackNamePrefix (\"ferrowick-\" "
                                "unless it was deployed with another), so AWS may refuse this one\n";
    EXPECT_EQ(Out().find(warning) != std::string::npos, stack == "mine") << Out();
  }

  // A profile run that finds the key stored says so and makes no new one.
  s_ = profile::DefaultSettings();
  s_.Profile = "dev";
  s_.StackName = "mine";
  CredentialsFile("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = devsecret\n");
  Run(false);
  EXPECT_NE(Out().find(kDoneMark + "Using the application's own AWS credentials\n"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("Deploying as"), std::string::npos) << "a stack name of one's own is kept";
  EXPECT_EQ(awsops::LoadAppCredentials(store_, kAccount).value(), stored);
  AppUser(false);
}

// The application user's place among the principals the wake role trusts
// follows the account; the principals recorded before are kept.
TEST_F(InstallCredentials, TheWakeRoleTrustsTheApplicationUserWhileItExists) {
  CredentialsFile("[dev]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = devsecret\n");
  const std::string app = "arn:aws:iam::123456789012:user/ferrowick-app";
  const std::string caller = awsops::TrustablePrincipal(CallerArn());
  struct Case {
    std::string name, stored;
    bool appUser;
    std::string want;
  };
  const Case cases[] = {
      {"first run, no application user", "", false, caller},
      {"an earlier install's principal gains the user", "arn:aws:iam::123456789012:role/Admin", true,
       "arn:aws:iam::123456789012:role/Admin " + app},
      {"already trusted: not named twice", "arn:aws:iam::123456789012:role/Admin " + app, true,
       "arn:aws:iam::123456789012:role/Admin " + app},
      {"a deleted user is dropped, at any path", "arn:aws:iam::123456789012:role/Admin "
       "arn:aws:iam::123456789012:user/apps/ferrowick-app", false, "arn:aws:iam::123456789012:role/Admin"},
      {"only the deleted user was trusted: the deploying identity is", app, false, caller},
      {"a user merely named like it is not the application user", "arn:aws:iam::123456789012:user/my-ferrowick-app",
       false, "arn:aws:iam::123456789012:user/my-ferrowick-app"},
      {"a comma is part of an IAM name, not a separator", "arn:aws:iam::123456789012:user/ops,admin", true,
       "arn:aws:iam::123456789012:user/ops,admin " + app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUser(c.appUser);
    (void)store_.Forget(kAccount);
    s_ = profile::DefaultSettings();
    s_.Profile = "dev";
    s_.Region = "eu-west-1";
    s_.StackName = "kept";
    s_.AppPrincipalArn = c.stored;
    Run(false);
    EXPECT_EQ(s_.AppPrincipalArn, c.want);
  }
  AppUser(false);
}

// An IAM Identity Center session: the wake role's trust names the session's
// role with the path IAM keeps it under, or no policy would accept it.
TEST_F(InstallCredentials, AnAssumedRoleIsTrustedWithItsPath) {
  AppUser(false);
  auto iam = Bootstrap().Make(aws::services::kIAM);
  const std::string path = "/aws-reserved/sso.amazonaws.com/eu-west-1/";
  auto made = iam->Query(ctx_, "CreateRole", {{"RoleName", "AWSReservedSSO_Admin_0123"}, {"Path", path},
                                              {"AssumeRolePolicyDocument", R"({"Version":"2012-10-17","Statement":[]})"}});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const std::string role = aws::XmlText(**made, "Arn");
  ASSERT_EQ(role, "arn:aws:iam::123456789012:role" + path + "AWSReservedSSO_Admin_0123");
  auto session = Bootstrap().STS->Query(ctx_, "AssumeRole", {{"RoleArn", role}, {"RoleSessionName", "alice@example.com"}});
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  CredentialsFile("[sso]\naws_access_key_id = " + aws::XmlText(**session, "AccessKeyId") + "\naws_secret_access_key = " +
                  aws::XmlText(**session, "SecretAccessKey") + "\naws_session_token = " +
                  aws::XmlText(**session, "SessionToken") + "\nregion = eu-west-1\n");
  s_.Profile = "sso";
  Run(false);
  EXPECT_NE(Out().find("Authenticated as arn:aws:sts::123456789012:assumed-role/AWSReservedSSO_Admin_0123/alice@example.com"),
            std::string::npos)
      << Out();
  EXPECT_EQ(s_.AppPrincipalArn, role);
}

TEST_F(InstallCredentials, StaticKeysAreSavedAsAProfileAndNeverShown) {
  AppUser(false);
  struct Case {
    std::string name, profile, region, input, written, expectRegion;
    bool interactive;
  };
  const Case cases[] = {
      {"no profile, region given", "", "eu-west-3", "", "ferrowick", "eu-west-3", false},
      {"named profile, region asked", "ci", "", "\n", "ci", "us-east-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsFile("[old]\naws_access_key_id = A\naws_secret_access_key = B\n");
    s_ = profile::DefaultSettings();
    s_.Profile = c.profile;
    s_.Region = c.region;
    Run(c.interactive, "AKIAIOSFODNN7EXAMPLE", kSecret, c.input);
    EXPECT_EQ(s_.Profile, c.written);
    EXPECT_EQ(s_.Region, c.expectRegion);
    EXPECT_EQ(ReadFile(home_.Join(".aws/credentials")),
              "[old]\naws_access_key_id = A\naws_secret_access_key = B\n\n[" + c.written +
                  "]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = " + kSecret +
                  "\nregion = " + c.expectRegion + "\n");
    std::string prompt = c.interactive ? "  Region [us-east-1]: " : "";
    EXPECT_TRUE(Out().starts_with(kStepMark + "AWS credentials\n" + prompt + kDoneMark + "Profile " + c.written +
                                  " written to ~/.aws/credentials\n"))
        << Out();
    EXPECT_EQ(Out().find(kSecret), std::string::npos);
    EXPECT_EQ(base::EncodeIndented(profile::ToJson(s_)).find(kSecret), std::string::npos);
  }
}

TEST_F(InstallCredentials, ChoosingAnExistingProfile) {
  CredentialsFile("[work]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = s\n"
                  "[alpha]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = s\n");
  // An access key id without its secret is ignored.
  Run(true, "AKIAIGNORED", "", "\neu-south-1\n");
  EXPECT_EQ(s_.Profile, "alpha");
  EXPECT_EQ(s_.Region, "eu-south-1");
  EXPECT_TRUE(Out().starts_with(kStepMark + "AWS credentials\n" + "  Existing profiles: alpha, work\n" +
                                "  Profile [alpha]: " + "  Region [us-east-1]: " + kDoneMark + "Authenticated as "))
      << Out();
}

TEST_F(InstallCredentials, AProfileWithoutARegionLeavesTheStackNameEmpty) {
  CredentialsFile("[bare]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = s\n");
  s_.Profile = "bare";
  Run(false);
  EXPECT_EQ(s_.Region, "");
  EXPECT_EQ(s_.StackName, "");
  EXPECT_EQ(s_.AccountID, kAccount);
  EXPECT_TRUE(Out().ends_with("  Deploying as \n")) << Out();
}

TEST_F(InstallCredentials, DeadEnds) {
  struct Case {
    std::string name, profile, keyID, input, fail;
    bool interactive;
  };
  const Case cases[] = {
      {"nothing given, may not ask", "", "AKIAONLYTHEID", "", "No AWS profile given. Pass --profile, or --access-key-id with "
                                                             "--secret-access-key.", false},
      {"no key id typed", "", "", "\n\n", "An access key id is required.", true},
      {"a profile that does not work", "broken", "", "",
       "the credentials for \"broken\" do not work: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.profile.empty()) std::filesystem::remove(home_.Join(".aws/config"));
    else Config("[profile broken]\nregion = eu-west-1\ncredential_process = /nonexistent/tool\n");
    s_ = profile::DefaultSettings();
    s_.Profile = c.profile;
    console_ = std::make_unique<ConsoleCapture>(c.input);
    env_.Sys.Console = console_->Console();
    auto client = ObtainClient(ctx_, s_, c.interactive, c.keyID, "", env_);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().Text().starts_with(c.fail)) << client.error().Text();
    EXPECT_EQ(Err(), "") << "the command reports the failure";
    EXPECT_FALSE(std::filesystem::exists(home_.Join(".aws/credentials"))) << "nothing written";
  }
}

// An answer that never comes is the console's to report: it ends the process.
TEST_F(InstallCredentials, InputThatEndsWhileAskingEndsTheProcess) {
  console_ = std::make_unique<ConsoleCapture>("mine");
  env_.Sys.Console = console_->Console();
  EXPECT_EXIT((void)ObtainClient(ctx_, s_, true, "", "", env_), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Err(), kFailMark + "Could not read input: EOF\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".aws/credentials"))) << "nothing written";
}

// A new profile typed in at a terminal: the secret is read from the terminal
// itself and never shown.
class TypedProfile : public InstallCredentials {
 protected:
  void SetUp() override {
    InstallCredentials::SetUp();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  void Type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  int master_ = -1, slave_ = -1;
};

TEST_F(TypedProfile, CreatedFromTheAnswers) {
  AppUser(false);
  Type("\nAKIAIOSFODNN7EXAMPLE\n" + kSecret + "\neu-west-2\n");
  console_ = std::make_unique<ConsoleCapture>(slave_, true);
  env_.Sys.Console = console_->Console();
  auto client = ObtainClient(ctx_, s_, true, "", "", env_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(s_.Profile, "ferrowick");
  EXPECT_EQ(s_.Region, "eu-west-2");
  EXPECT_EQ(ReadFile(home_.Join(".aws/credentials")), "[ferrowick]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n"
                                                      "aws_secret_access_key = " + kSecret + "\nregion = eu-west-2\n");
  EXPECT_TRUE(Out().starts_with(kStepMark + "AWS credentials\n" + "  Name for the new profile [ferrowick]: " +
                                "  AWS access key id []: " + "  AWS secret access key (hidden): \n" +
                                "  Region []: " + kDoneMark + "Profile ferrowick written to ~/.aws/credentials\n" +
                                kDoneMark + "Authenticated as "))
      << Out();
  EXPECT_EQ(Out().find(kSecret), std::string::npos);
  EXPECT_EQ(base::EncodeIndented(profile::ToJson(s_)).find(kSecret), std::string::npos);
}

TEST_F(TypedProfile, AnEmptySecretStops) {
  Type("\nAKIAIOSFODNN7EXAMPLE\n\n");
  console_ = std::make_unique<ConsoleCapture>(slave_, true);
  env_.Sys.Console = console_->Console();
  auto client = ObtainClient(ctx_, s_, true, "", "", env_);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Text(), "A secret access key is required.");
  EXPECT_EQ(Err(), "");
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".aws/credentials")));
}

// Application keys that were revoked: the fake AWS checks signatures here.
// The dead key is not reported as in use: it is replaced by a new one when the
// account has the application user, and forgotten when it has none.
TEST(StoredApplicationKey, RevokedFallsBackToTheProfileAndIsReplaced) {
  FakeAws strict({"INITIAL_NO_AUTH_ACTION_COUNT=3"});
  ASSERT_TRUE(strict.Ok()) << strict.Problem();
  TempDir home;
  ScopedEnv endpoint("AWS_ENDPOINT_URL", strict.Url().c_str()), h("HOME", home.Path().c_str()),
      p("AWS_PROFILE", nullptr), k("AWS_ACCESS_KEY_ID", nullptr), sk("AWS_SECRET_ACCESS_KEY", nullptr),
      r("AWS_REGION", nullptr), d("AWS_DEFAULT_REGION", nullptr), cf("AWS_CONFIG_FILE", nullptr),
      sf("AWS_SHARED_CREDENTIALS_FILE", nullptr);
  base::Context ctx;
  auto iam = awsops::LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "x", "us-east-1").value().Make(aws::services::kIAM);
  ASSERT_TRUE(iam->Query(ctx, "CreateUser", {{"UserName", "deployer"}}).has_value());
  ASSERT_TRUE(iam->Query(ctx, "PutUserPolicy", {{"UserName", "deployer"}, {"PolicyName", "all"},
                                                {"PolicyDocument", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})"}})
                  .has_value());
  auto key = iam->Query(ctx, "CreateAccessKey", {{"UserName", "deployer"}});
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  std::filesystem::create_directories(home.Join(".aws"));
  WriteFile(home.Join(".aws/credentials"), "[deployer]\naws_access_key_id = " + aws::XmlText(**key, "AccessKeyId") +
                                               "\naws_secret_access_key = " + aws::XmlText(**key, "SecretAccessKey") + "\n",
            0600);
  // The deployer's own key from here on: the bootstrap key is spent.
  iam = awsops::LoadProfile(ctx, "deployer", "us-east-1").value().Make(aws::services::kIAM);

  sys::FileSecretStore store(home.Join("secrets"));
  const awsops::AppCredentials dead{"AKIAREVOKEDKEY000000", "gone"};
  const std::string fallback = kStepMark + "AWS credentials\n" + kWarnMark +
                               "The stored application credentials did not work; falling back to deployer.\n" +
                               kDoneMark + "Authenticated as arn:aws:iam::123456789012:user/deployer\n";
  struct Case {
    std::string name;
    bool appUser;
    std::string then;
  };
  const Case cases[] = {
      {"no application user: the dead key is forgotten", false, ""},
      {"an application user: a new key replaces it", true,
       kDoneMark + "Created ferrowick-app and stored its key in a file only you can read in " + home.Join("secrets") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.appUser) {
      ASSERT_TRUE(iam->Query(ctx, "CreateUser", {{"UserName", awsops::kAppUser}}).has_value());
    }
    ASSERT_TRUE(awsops::StoreAppCredentials(store, kAccount, dead).has_value());
    ConsoleCapture console;
    StageEnv env;
    env.Sys.Console = console.Console();
    env.Secrets = &store;
    profile::Settings s = profile::DefaultSettings();
    s.Profile = "deployer";
    s.Region = "eu-west-1";
    s.AccountID = kAccount;
    s.StackName = "kept";
    auto client = ObtainClient(ctx, s, false, "", "", env);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ(console.Out(), fallback + c.then);
    EXPECT_EQ(client->Identity(ctx).value(), "arn:aws:iam::123456789012:user/deployer");
    auto now = awsops::LoadAppCredentials(store, kAccount).value();
    EXPECT_EQ(now.has_value(), c.appUser);
    if (now) {
      EXPECT_NE(*now, dead);
      auto app = awsops::LoadStatic(ctx, now->AccessKeyID, now->SecretAccessKey, "eu-west-1").value();
      EXPECT_EQ(app.Identity(ctx).value(), "arn:aws:iam::123456789012:user/ferrowick-app") << "the new key works";
    }
  }
}

}  // namespace
}  // namespace ferrowick::install
