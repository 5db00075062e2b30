// profiles, regions and default-stack: the AWS questions the setup window asks.
// regions and default-stack print nothing when they cannot answer: the window
// shows an empty choice rather than a message it cannot place.
#include <unistd.h>

#include "awsops/client.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/ferrowick/commands.h"

namespace ferrowick::cmd {

int RunProfiles(Args args) {
  base::FlagSet fs("profiles");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  base::WriteAll(STDOUT_FILENO, base::Join(awsops::Profiles(), "\n") + "\n");
  return 0;
}

int RunRegions(Args args) {
  base::FlagSet fs("regions");
  std::string* profile = fs.String("profile", "default", "AWS profile");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  // Without the flag the AWS tools' chain chooses (the environment's keys, AWS_PROFILE, "default").
  std::string aws = fs.Given("profile") ? *profile : "";
  base::Context ctx;
  std::string region = awsops::ProfileRegion(ctx, aws);
  if (region.empty()) region = "us-east-1";
  auto client = awsops::LoadProfile(ctx, aws, region);
  if (!client) return 0;
  auto regions = client->Regions(ctx);
  if (!regions) return 0;
  base::WriteAll(STDOUT_FILENO, base::Join(*regions, "\n") + "\n");
  return 0;
}

int RunDefaultStack(Args args) {
  base::FlagSet fs("default-stack");
  std::string* profile = fs.String("profile", "default", "AWS profile");
  std::string* regionFlag = fs.String("region", "", "AWS region; taken from the profile when empty");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  std::string aws = fs.Given("profile") ? *profile : "";
  base::Context ctx;
  std::string region = regionFlag->empty() ? awsops::ProfileRegion(ctx, aws) : *regionFlag;
  if (region.empty()) return 0;
  auto client = awsops::LoadProfile(ctx, aws, region);
  if (!client) return 0;
  auto account = client->AccountID(ctx);
  if (!account) return 0;
  base::WriteAll(STDOUT_FILENO, account->empty() ? "\n" : "ferrowick-" + *account + "-" + region + "\n");
  return 0;
}

}  // namespace ferrowick::cmd
