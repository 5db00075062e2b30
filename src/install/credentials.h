// The installer's AWS credentials: which source it signs in with, in a fixed
// order, what it asks for when it may ask, and the account-dependent settings
// it fills. The order: the application's own key from the secret store (only
// when the account is already known and no static key was given); static keys
// from the command line, saved as a named profile first; the named profile;
// and, when asking is allowed, a profile chosen or created interactively.
#pragma once

#include <string>

#include "awsops/client.h"
#include "base/context.h"
#include "base/error.h"
#include "install/stage.h"
#include "profile/settings.h"

namespace ferrowick::install {

// An AWS client for s.Region, filling Profile, Region, AccountID,
// AppPrincipalArn and (when empty) StackName where they are unknown; on a
// profile's path the application user, when the account has one, is kept among
// the principals in AppPrincipalArn (separated by blanks). The
// static pair is used only when both halves are given; the secret reaches
// only the user's AWS credentials file and is never stored in the settings,
// printed or put in an argument list. Typed keys are read with the secret
// hidden.
//
// Fails with the message for the user at every dead end: "No AWS profile
// given. …" (no profile, and asking is not allowed), "An access key id is
// required." or "A secret access key is required." (an empty answer), "Could
// not save the credentials: …", "Could not load AWS credentials: …", the
// explanation of credentials that do not work, or "Could not read the account
// id, so the default stack name cannot be built: …". The settings keep what
// was filled before, and a profile written before stays in the AWS files.
// Input that ends while asking ends the process through the console.
base::Result<awsops::Client> ObtainClient(const base::Context& ctx, profile::Settings& s, bool interactive,
                                          const std::string& accessKeyID, const std::string& secretAccessKey,
                                          const StageEnv& env = StageEnv());

}  // namespace ferrowick::install
