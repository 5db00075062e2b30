// The credential chain as the AWS tools resolve it. A profile named by the
// caller is the only place looked at. Otherwise the environment's keys come
// first, even when AWS_PROFILE (or AWS_DEFAULT_PROFILE) names a profile; then
// that profile, or "default". Within a profile: a role (assumed with the
// credentials of its source_profile or credential_source), an IAM Identity
// Center account and role, the keys of the credentials file, a
// credential_process, the keys of the config file. Temporary credentials are
// cached and fetched again shortly before they expire.
#pragma once

#include <memory>
#include <string>

#include "aws/service.h"
#include "aws/shared_files.h"
#include "base/duration.h"
#include "base/error.h"

namespace ferrowick::aws {

struct Config {
  std::string Region;   // may be empty when nothing names one
  std::string Profile;  // the profile the credentials come from; empty for keys
  CredentialSource Credentials;
  // Where the chain found them, in the AWS tools' words: "env",
  // "shared-credentials-file", "config-file", "custom-process", "sso" or
  // "assume-role" ("explicit" for a key pair handed over).
  std::string Method;
  // For "assume-role": the role, and where the credentials it is assumed
  // with come from.
  std::string RoleArn;
  std::shared_ptr<const Config> RoleSource;
};

// Resolves region and credentials for `profile` (empty: the chain decides).
// Contacts nobody: credentials that do not work fail on the first request.
// A named profile that neither file has (from the argument or AWS_PROFILE)
// fails with "failed to get shared config profile, NAME".
base::Result<Config> LoadDefaultConfig(const std::string& profile, const std::string& region);

// How long a credential_process may print nothing before it is stopped:
// minutes, since it may be waiting for a sign-in in the browser.
inline constexpr base::Duration kCredentialProcessSilence = std::chrono::minutes(5);

// Runs a credential_process command line (split as a shell would, run
// without one) and reads the credentials it prints. The process and what it
// starts are stopped when it stays silent for `silence`, and when this
// program is stopped by a signal.
base::Result<Credentials> RunCredentialProcess(const std::string& commandLine,
                                               base::Duration silence = kCredentialProcessSilence);

// For a process running as root on behalf of `user`, whose AWS files it
// reads: every credential_process named there runs as that user (through
// sudo), never as root. Empty runs them as this process is.
void RunCredentialProcessesAs(const std::string& user);

// The argument list a credential_process's words run with.
std::vector<std::string> CredentialProcessArgv(const std::vector<std::string>& words);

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
