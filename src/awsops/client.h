// The AWS service clients of one region for one identity, and the account
// questions asked before anything else: who am I, which account, which
// regions, which profiles exist, and what a failed credential check means.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/service.h"
#include "base/context.h"
#include "base/error.h"

namespace ferrowick::awsops {

struct Client {
  aws::Config cfg;
  std::string Region;
  std::shared_ptr<aws::Service> CFN, SSM, ELB, STS, EC2, Route53;

  // A further client from the same identity (IAM, Auto Scaling).
  std::shared_ptr<aws::Service> Make(const aws::ServiceInfo& service) const;

  // STS GetCallerIdentity: the caller's ARN, and its account.
  base::Result<std::string> Identity(const base::Context& ctx) const;
  base::Result<std::string> AccountID(const base::Context& ctx) const;
  // The regions enabled for the account, sorted.
  base::Result<std::vector<std::string>> Regions(const base::Context& ctx) const;
};

// Builds the clients for a named profile (empty region: the chain's). Contacts nobody.
base::Result<Client> LoadProfile(const base::Context& ctx, const std::string& profile, const std::string& region);
// Builds the clients for a static key pair.
base::Result<Client> LoadStatic(const base::Context& ctx, const std::string& accessKeyID,
                                const std::string& secretAccessKey, const std::string& region);

// The region the chain yields for a profile; empty on any failure.
std::string ProfileRegion(const base::Context& ctx, const std::string& profile);
// The profile names of both shared files, sorted; empty on any failure.
std::vector<std::string> Profiles();
// Whether the config file's section for the profile has an sso_ or sso-session line.
bool IsSSOProfile(const std::string& profile);
// A failed credential check in words a user can act on.
std::string ExplainCredentialFailure(const std::string& profile, const base::Error& err);
// Puts [NAME] with the key pair and region last in the credentials file,
// replacing an earlier section of that name.
base::Outcome WriteProfile(const std::string& profile, const std::string& accessKeyID,
                          const std::string& secretAccessKey, const std::string& region);
// An assumed-role session ARN becomes its role's ARN; others pass unchanged.
std::string TrustablePrincipal(const std::string& arn);
// The same with the role's path, which the session ARN leaves out and a trust
// policy needs (IAM Identity Center's roles live under one), when IAM will tell
// it; TrustablePrincipal's answer otherwise.
std::string TrustablePrincipalWithPath(const Client& c, const base::Context& ctx, const std::string& arn);

}  // namespace ferrowick::awsops
