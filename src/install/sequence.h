// The installer's stages in the order one installation runs them: the
// opening checks, the deployment, the root files through sudo and the
// finish, or the root stage alone when run as root by the setup window.
// Each step reports its progress on the console (prose or --json events)
// and returns what stops the installation; the install command reports
// that and ends the process.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/finish.h"
#include "awsops/client.h"
#include "install/stage.h"
#include "profile/settings.h"

namespace ferrowick::install {

struct Installation {
  profile::Settings Settings;
  // The program's version, as the opening banner shows it.
  std::string Version;
  // Whether the user may be asked; prompts are in prose only, never in --json.
  bool Interactive = true;
  // Static credentials given on the command line or by the setup window.
  std::string AccessKeyID, SecretAccessKey;
  // A known public key to register instead of reading or generating one.
  std::string ClientPublicKey;
  // Where the settings are carried between stages; empty: nowhere.
  std::string CarriedSettings;
  // Register the app to open at login without asking.
  bool LoginItem = false;
  // Move the gateway to the latest Amazon Linux image (--new-image).
  bool NewImage = false;
  // Check that the DNS leads to the hosted zone (off: --skip-delegation-check).
  bool CheckDelegation = true;
  // Whether the run ends with the finish stage alone (an app's place
  // that could not be filled matters only to the other stages).
  bool FinishOnly = false;
  base::Context Ctx;
  // The machine's services every stage reports and acts through.
  StageEnv Env;

  // The banner (interactive prose only), the engine's presence and, unless
  // only finishing, whether the app's place can be filled.
  base::Outcome Open();
  // Credentials, checks, discovery, the summary to confirm (interactive
  // prose), the client key, the stack and this workstation's peer; then the
  // settings are carried and recorded, and the result event is sent.
  base::Outcome Deploy();
  // The root files, written as the user through sudo.
  base::Outcome WriteRootFiles();
  // The app's configuration and place, the login item, the check that the
  // service answers, and the app opened.
  base::Outcome Finish();
  // The root stage, run as root: the root files for the installing user.
  base::Outcome RootStage();

 private:
  bool askingInProse() const;
  FinishTools finishTools() const;
  base::Outcome confirmSummary(const awsops::Client& client);
};

}  // namespace ferrowick::install
