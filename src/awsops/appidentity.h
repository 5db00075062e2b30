// The application's own IAM key: when the account has the user
// "ferrowick-app", this machine gets a key of that user, kept in the user's
// secret store, so later runs need not use the deploying identity.
#pragma once

#include <optional>
#include <string>

#include "awsops/client.h"
#include "base/secret_store.h"

namespace ferrowick::awsops {

inline constexpr char kAppUser[] = "ferrowick-app";

struct AppCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool operator==(const AppCredentials&) const = default;
};

// The application user's ARN; nothing when the account has no such user.
base::Result<std::optional<std::string>> AppUserArn(const Client& c, const base::Context& ctx);

// The deploy identity's CloudFormation service role (infra/deploy-role.yaml
// names it so), with which every change set is created and every stack
// deleted when the account has it, and the permissions boundary the stack's
// roles must then carry.
inline constexpr char kServiceRole[] = "ferrowick-cloudformation";
inline constexpr char kGatewayBoundary[] = "ferrowick-gateway-boundary";

struct ServiceRole {
  std::string Arn;
  std::string Boundary;  // the boundary policy's ARN, in the role's partition and account
  bool operator==(const ServiceRole&) const = default;
};

// The service role; nothing when the account has none (an administrator's
// account without the identity stack), or when the caller may not read it:
// then the stack is built with the caller's own rights, as CloudFormation
// does without a role.
base::Result<std::optional<ServiceRole>> FindServiceRole(const Client& c, const base::Context& ctx);

// The stored key, else a new key of the application user (deleting the
// oldest when the user already has two), stored. Nothing when the account
// has no application user.
base::Result<std::optional<AppCredentials>> EnsureAppCredentials(const Client& c, const base::Context& ctx,
                                                                 base::SecretStore& store, const std::string& account);
// The same for a caller that has already asked IAM for the application user:
// `user` is AppUserArn's answer, which is not asked again.
base::Result<std::optional<AppCredentials>> EnsureAppCredentials(const Client& c, const base::Context& ctx,
                                                                 base::SecretStore& store, const std::string& account,
                                                                 const std::optional<std::string>& user);
base::Outcome StoreAppCredentials(base::SecretStore& store, const std::string& account,
                                 const std::optional<AppCredentials>& creds);
base::Result<std::optional<AppCredentials>> LoadAppCredentials(base::SecretStore& store, const std::string& account);
base::Outcome ForgetAppCredentials(base::SecretStore& store, const std::string& account);
// Deletes the key in IAM; one that IAM no longer has is already deleted.
base::Outcome DeleteAppAccessKey(const Client& c, const base::Context& ctx, const std::string& accessKeyID);

}  // namespace ferrowick::awsops
