// uninstall: removes one VPN profile from this machine, and on request its stack.
#include <unistd.h>

#include "awsops/client.h"
#include "base/flags.h"
#include "base/io.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "running/uninstall.h"
#include "ui/console.h"

namespace ferrowick::cmd {

int RunUninstall(Args args) {
  base::FlagSet fs("uninstall");
  bool* json = fs.Bool("json", false, "emit NDJSON events");
  bool* deleteStack = fs.Bool("delete-stack", false, "also delete the CloudFormation stack");
  bool* deleteKeys = fs.Bool("delete-keys", false, "also delete /etc/wireguard");
  bool* nonInteractive = fs.Bool("non-interactive", false, "never prompt");
  std::string* profile = fs.String("vpn-profile", "default", "which deployment on this machine");
  std::string* stackFlag = fs.String("stack", "", "CloudFormation stack name");
  std::string* awsProfile = fs.String("profile", "", "AWS profile");
  std::string* regionFlag = fs.String("region", "", "AWS region");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  ui::SetEventMode(*json);
  ui::Default().CatchInterrupts();
  if (auto st = profile::CheckProfileName(*profile); !st) ui::Fail("%v", st.error());

  base::Context ctx;
  running::UninstallEnv env(ctx);
  // Run as root through the administrator prompt or sudo, this process has
  // root's home; the profile store is the user's who asked.
  env.Owner = running::InvokingUser(::geteuid() == 0);
  if (env.Owner) running::UseStoreOf(*env.Owner);

  profile::Settings s = profile::LoadProfileSettings(*profile).value_or(profile::Settings{});
  running::UninstallOptions o;
  o.ProfileName = *profile;
  o.DeleteStack = *deleteStack;
  o.DeleteKeys = *deleteKeys;
  o.NonInteractive = *nonInteractive;
  o.StackName = !stackFlag->empty() ? *stackFlag : s.StackName;
  o.AWSProfile = !awsProfile->empty() ? *awsProfile : (!s.Profile.empty() ? s.Profile : "default");
  o.Region = !regionFlag->empty() ? *regionFlag : (!s.Region.empty() ? s.Region : awsops::ProfileRegion(ctx, o.AWSProfile));

  if (!*nonInteractive && !*json) {
    base::WriteAll(STDOUT_FILENO, "Ferrowick uninstaller\n");
    running::AskUninstallQuestions(o, ui::Default());
  }

  auto found = running::Uninstall(ctx, o, env);
  if (!found) ui::Fail("%v", found.error());
  if (!*json)
    base::WriteAll(STDOUT_FILENO, *found ? "\n\u2713 Uninstalled.\n" : "\n\u2713 Nothing was left to uninstall.\n");
  return 0;
}

}  // namespace ferrowick::cmd
