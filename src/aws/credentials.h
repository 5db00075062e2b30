// The credential chain as the AWS tools resolve it: a named profile (from
// the argument or AWS_PROFILE) with static keys, credential_process, an IAM
// Identity Center session, or a role assumed from another profile; else the
// environment's keys; else the "default" profile. Temporary credentials are
// cached and fetched again shortly before they expire.
#pragma once

#include <string>

#include "aws/service.h"
#include "aws/shared_files.h"
#include "base/error.h"

namespace ferrowick::aws {

struct Config {
  std::string Region;   // may be empty when nothing names one
  std::string Profile;  // the profile the credentials come from; empty for keys
  CredentialSource Credentials;
};

// Resolves region and credentials for `profile` (empty: the chain decides).
// Contacts nobody: credentials that do not work fail on the first request.
// An unknown profile fails with "failed to get shared config profile, NAME".
base::Result<Config> LoadDefaultConfig(const std::string& profile, const std::string& region);

// A fixed key pair (no session token), in `region` (or the chain's region when empty).
Config StaticConfig(const std::string& accessKeyID, const std::string& secretAccessKey, const std::string& region);

// The region the chain yields for a profile: AWS_REGION, AWS_DEFAULT_REGION,
// then the profile's "region"; empty when none.
std::string ChainRegion(const SharedFiles& files, const std::string& profile);

// "2024-05-01T12:00:00Z", with fractions of a second, an offset or "UTC".
base::Result<base::Time> ParseTimestamp(std::string_view text);

// Splits a command line into words as a POSIX shell would (quotes and
// backslashes), without running a shell.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// Credentials of `roleArn`, assumed through STS in `region` with the
// `source` credentials; cached. Empty optional fields are not sent.
CredentialSource AssumeRoleSource(CredentialSource source, const std::string& roleArn, const std::string& sessionName,
                                  const std::string& region, const std::string& externalId = "",
                                  const std::string& durationSeconds = "");

// Caches what `source` returns until five minutes before it expires.
CredentialSource Cached(CredentialSource source);

}  // namespace ferrowick::aws
