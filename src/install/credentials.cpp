#include "install/credentials.h"

#include <algorithm>

#include "awsops/appidentity.h"
#include "base/text.h"

namespace ferrowick::install {
namespace {

constexpr char kDefaultRegion[] = "us-east-1";
constexpr char kNewProfile[] = "ferrowick";

// Who the caller is can be asked in any region. A client without a region of
// its own asks STS in us-east-1, so a profile that names no region still signs
// in, and the missing region is reported by validation rather than as keys
// that do not work.
awsops::Client identityReady(awsops::Client c) {
  if (c.Region.empty()) c.STS = std::make_shared<aws::Service>(aws::services::kSTS, kDefaultRegion, c.cfg.Credentials);
  return c;
}

// Whether a trusted principal is the application user, at whatever IAM path.
bool isAppUser(const std::string& arn) {
  return arn.find(":user/") != std::string::npos && arn.ends_with(std::string("/") + awsops::kAppUser);
}

// The principals the wake role trusts: the identity that deployed the stack
// and, when the account has one, the application user, whose key later runs on
// this machine sign in with and wake the gateway with. The user's entry
// follows the account: added when the user exists, dropped once it is gone (a
// trust policy that names a deleted user fails the next stack update); the
// others are kept, and when none is left the deploying identity stands in.
// Principals are separated by a blank, the one character no IAM name or path
// may hold.
std::string withAppUser(const std::string& principals, const std::optional<std::string>& appUser,
                        const std::string& deployer) {
  std::vector<std::string> kept;
  for (const auto& p : base::Split(principals, " "))
    if (!p.empty() && !isAppUser(p)) kept.push_back(p);
  if (kept.empty()) kept.push_back(deployer);
  if (appUser && std::find(kept.begin(), kept.end(), *appUser) == kept.end()) kept.push_back(*appUser);
  return base::Join(kept, " ");
}

// The application's own key for an account already known here, when it still
// works; nothing (after a warning when a stored key failed, with `failed` set)
// otherwise. A deployment recorded before its wake role trusted the
// application user gets the user added, so that the next deployment lets this
// key wake the gateway.
std::optional<awsops::Client> storedAppClient(const base::Context& ctx, profile::Settings& s, const StageEnv& env,
                                              bool& failed) {
  auto stored = awsops::LoadAppCredentials(env.Store(), s.AccountID);
  if (!stored || !stored->has_value()) return std::nullopt;
  auto client = awsops::LoadStatic(ctx, (*stored)->AccessKeyID, (*stored)->SecretAccessKey, s.Region);
  if (client) {
    *client = identityReady(std::move(*client));
    if (auto arn = client->Identity(ctx)) {
      env.Done("Authenticated as %s, from %s", *arn, env.Store().Where());
      if (!s.AppPrincipalArn.empty() && isAppUser(*arn)) s.AppPrincipalArn = withAppUser(s.AppPrincipalArn, *arn, *arn);
      return std::move(*client);
    }
  }
  failed = true;
  env.Warn("The stored application credentials did not work; falling back to %s.", s.Profile);
  return std::nullopt;
}

base::Outcome saveProfile(const profile::Settings& s, const std::string& keyID, const std::string& secret, const StageEnv& env) {
  if (auto st = awsops::WriteProfile(s.Profile, keyID, secret, s.Region); !st)
    return base::Err(base::Errorf("Could not save the credentials: %w", st.error()));
  env.Done("Profile %s written to ~/.aws/credentials", s.Profile);
  return {};
}

// No profile was named: pick one of the user's, or make one from typed keys.
base::Outcome chooseProfile(profile::Settings& s, bool interactive, const StageEnv& env) {
  if (!interactive)
    return base::Err(base::Error("No AWS profile given. Pass --profile, or --access-key-id with --secret-access-key."));
  auto names = awsops::Profiles();
  if (!names.empty()) {
    env.Info("Existing profiles: %s", base::Join(names, ", "));
    s.Profile = env.Sys.Console->Ask("Profile", names.front());
    return {};
  }
  s.Profile = env.Sys.Console->Ask("Name for the new profile", kNewProfile);
  std::string keyID = env.Sys.Console->Ask("AWS access key id", "");
  if (keyID.empty()) return base::Err(base::Error("An access key id is required."));
  std::string secret = env.Sys.Console->AskSecret("AWS secret access key (hidden)");
  if (secret.empty()) return base::Err(base::Error("A secret access key is required."));
  s.Region = env.Sys.Console->Ask("Region", s.Region);
  auto saved = saveProfile(s, keyID, secret, env);
  std::fill(secret.begin(), secret.end(), '\0');
  return saved;
}

// Makes sure the account has given this machine the application's own key.
// A key stored for the account that did not work a moment ago (deleted in
// IAM, or by another machine making room for its own) is replaced rather than
// reported as in use. Nothing here stops the installation: the profile
// carries on without it.
// When it asks IAM for the application user, IAM's answer lands in `appUser`
// for the wake role's trust, which would otherwise ask again.
void ensureAppIdentity(const base::Context& ctx, const awsops::Client& client, profile::Settings& s, const StageEnv& env,
                       const std::string& deadKeyAccount, std::optional<base::Result<std::optional<std::string>>>& appUser) {
  auto account = client.AccountID(ctx);
  if (!account) return;
  s.AccountID = *account;
  auto stored = awsops::LoadAppCredentials(env.Store(), s.AccountID);
  if (stored && stored->has_value()) {
    if (deadKeyAccount != s.AccountID) {
      env.Done("Using the application's own AWS credentials");
      return;
    }
    if (auto forgot = awsops::ForgetAppCredentials(env.Store(), s.AccountID); !forgot) {
      env.Warn("Could not create the application's own AWS credentials: %v", forgot.error());
      env.Info("Carrying on with %s. Re-run setup to try again.", s.Profile);
      return;
    }
  }
  appUser = awsops::AppUserArn(client, ctx);
  auto made = *appUser ? awsops::EnsureAppCredentials(client, ctx, env.Store(), s.AccountID, **appUser)
                       : base::Result<std::optional<awsops::AppCredentials>>(base::Err(appUser->error()));
  if (!made) {
    env.Warn("Could not create the application's own AWS credentials: %v", made.error());
    env.Info("Carrying on with %s. Re-run setup to try again.", s.Profile);
  } else if (made->has_value()) {
    env.Done("Created %s and stored its key in %s", awsops::kAppUser, env.Store().Where());
  }
}

// The deploy identity's users may run only stacks whose name starts with its
// StackNamePrefix ("ferrowick-" unless its stack was given another): a name
// outside it is refused by AWS, late, halfway into the deployment.
void warnOutsideDeployPrefix(const profile::Settings& s, const std::string& arn, const StageEnv& env) {
  constexpr std::string_view kPrefix = "ferrowick-";
  bool deployIdentity = arn.ends_with(":user/ferrowick-installer") || arn.ends_with(":user/ferrowick-app");
  if (!deployIdentity || s.StackName.empty() || s.StackName.starts_with(kPrefix)) return;
  env.Warn("%s does not start with \"%s\": %s may run only stacks whose names start with the deploy identity's "
           "StackNamePrefix (\"%s\" unless it was deployed with another), so AWS may refuse this one",
           s.StackName, kPrefix, arn.substr(arn.rfind('/') + 1), kPrefix);
}

}  // namespace

base::Result<awsops::Client> ObtainClient(const base::Context& ctx, profile::Settings& s, bool interactive,
                                          const std::string& accessKeyID, const std::string& secretAccessKey,
                                          const StageEnv& env) {
  env.Step("AWS credentials");

  std::string deadKeyAccount;
  if (accessKeyID.empty() && !s.AccountID.empty()) {
    bool failed = false;
    if (auto client = storedAppClient(ctx, s, env, failed)) {
      warnOutsideDeployPrefix(s, ":user/ferrowick-app", env);
      return std::move(*client);
    }
    if (failed) deadKeyAccount = s.AccountID;
  }

  if (!accessKeyID.empty() && !secretAccessKey.empty()) {
    if (s.Profile.empty()) s.Profile = kNewProfile;
    if (s.Region.empty() && interactive) s.Region = env.Sys.Console->Ask("Region", kDefaultRegion);
    if (auto st = saveProfile(s, accessKeyID, secretAccessKey, env); !st) return base::Err(st.error());
  }

  if (s.Profile.empty()) {
    if (auto st = chooseProfile(s, interactive, env); !st) return base::Err(st.error());
  }

  if (s.Region.empty()) {
    std::string region = awsops::ProfileRegion(ctx, s.Profile);
    if (!region.empty()) {
      s.Region = region;
      env.Info("Using the region %s from profile %s", s.Region, s.Profile);
    } else if (interactive) {
      s.Region = env.Sys.Console->Ask("Region", kDefaultRegion);
    }
  }

  auto client = awsops::LoadProfile(ctx, s.Profile, s.Region);
  if (!client) return base::Err(base::Errorf("Could not load AWS credentials: %w", client.error()));
  *client = identityReady(std::move(*client));
  auto arn = client->Identity(ctx);
  if (!arn) return base::Err(base::Error(awsops::ExplainCredentialFailure(s.Profile, arn.error())));
  if (awsops::IsSSOProfile(s.Profile)) env.Info("%s signs in through IAM Identity Center; its session will expire.", s.Profile);
  env.Done("Authenticated as %s", *arn);

  std::optional<base::Result<std::optional<std::string>>> appUser;
  ensureAppIdentity(ctx, *client, s, env, deadKeyAccount, appUser);

  const std::string deployer = awsops::TrustablePrincipalWithPath(*client, ctx, *arn);
  if (s.AppPrincipalArn.empty()) s.AppPrincipalArn = deployer;
  // When IAM cannot be asked about the application user, the list stays as it was.
  if (!appUser) appUser = awsops::AppUserArn(*client, ctx);
  if (*appUser) s.AppPrincipalArn = withAppUser(s.AppPrincipalArn, **appUser, deployer);

  auto account = client->AccountID(ctx);
  if (account) {
    s.AccountID = *account;
    if (s.StackName.empty()) {
      s.StackName = s.Region.empty() ? "" : "ferrowick-" + *account + "-" + s.Region;
      env.Info("Deploying as %s", s.StackName);
    }
  } else if (s.StackName.empty()) {
    return base::Err(base::Errorf(
        "Could not read the account id, so the default stack name cannot be built: %w.\n  Pass --stack with a name of your own.",
        account.error()));
  }
  warnOutsideDeployPrefix(s, *arn, env);
  return std::move(*client);
}

}  // namespace ferrowick::install
