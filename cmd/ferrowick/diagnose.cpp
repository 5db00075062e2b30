// diagnose: the support report for one VPN profile.
#include <sys/stat.h>
#include <unistd.h>

#include "base/flags.h"
#include "base/io.h"
#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "running/diagnose.h"
#include "ui/console.h"

namespace ferrowick::cmd {

int RunDiagnose(Args args) {
  base::FlagSet fs("diagnose");
  std::string* profile = fs.String("vpn-profile", "default", "which deployment on this machine");
  std::string* stackFlag = fs.String("stack", "", "CloudFormation stack name");
  std::string* awsProfile = fs.String("profile", "", "AWS profile");
  std::string* regionFlag = fs.String("region", "", "AWS region; taken from the profile when empty");
  bool* noAws = fs.Bool("no-aws", false, "skip the parts that need AWS credentials");
  std::string* outPath = fs.String("o", "", "write to this file instead of the terminal");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  if (auto st = profile::CheckProfileName(*profile); !st) ui::Fail("%v", st.error());
  // The report's own advice is to run it again with sudo, which hands this
  // process root's home (sudo resets HOME on Linux): the profile it describes
  // is still the one of the user who asked.
  UseInvokingUsersStore();
  // Checked before the report is gathered: a directory is no place for one
  // file, and the rename that writes it would only say "permission denied".
  if (struct stat st; !outPath->empty() && ::stat(outPath->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string dir = *outPath;
    while (dir.size() > 1 && dir.ends_with("/")) dir.pop_back();
    ui::Fail("%s is a directory: give the report a file name, like %s/ferrowick-report.txt", *outPath,
             dir == "/" ? "" : dir);
  }

  profile::Settings s = profile::LoadProfileSettings(*profile).value_or(profile::Settings{});
  running::DiagnoseOptions o;
  o.ProfileName = *profile;
  o.StackName = !stackFlag->empty() ? *stackFlag : s.StackName;
  o.AWSProfile = !awsProfile->empty() ? *awsProfile : (!s.Profile.empty() ? s.Profile : "default");
  o.Region = !regionFlag->empty() ? *regionFlag : s.Region;
  o.SkipAWS = *noAws;
  o.Version = base::VersionString(base::kBuildCommit);

  base::Context ctx;
  running::DiagnoseEnv env(ctx);
  std::string report = running::Diagnose(ctx, o, env);
  if (outPath->empty()) {
    base::WriteAll(STDOUT_FILENO, report);
    return 0;
  }
  if (auto st = base::ReplaceFile(*outPath, report, 0644, false); !st) ui::Fail("Could not write %s: %v", *outPath, st.error());
  base::WriteAll(STDOUT_FILENO, base::Sprintf("Written to %s\n", *outPath));
  return 0;
}

}  // namespace ferrowick::cmd
