// peers and wake: the deployment's workstations, and an idle gateway brought back.
#include <unistd.h>

#include "awsops/peers.h"
#include "awsops/stack.h"
#include "awsops/wake.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

using namespace std::chrono_literals;

void out(const std::string& text) { base::WriteAll(STDOUT_FILENO, text); }

}  // namespace

int RunWake(Args args) {
  base::FlagSet fs("wake");
  std::string* profile = fs.String("vpn-profile", "default", "which deployment on this machine");
  base::Duration* wait = fs.DurationFlag("wait", 4min, "how long to wait for the gateway to come back; 0 does not wait");
  bool* quiet = fs.Bool("quiet", false, "say nothing unless something goes wrong");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  if (auto st = profile::CheckProfileName(*profile); !st) ui::Fail("%v", st.error());

  auto s = profile::LoadProfileSettings(*profile);
  if (!s) ui::Fail("No profile called %q: %v", *profile, s.error());
  base::Context ctx;
  auto client = awsops::LoadProfile(ctx, s->Profile, s->Region);
  if (!client) ui::Fail("Could not load AWS credentials: %v", client.error());
  auto st = awsops::WakeGateway(*client, ctx, s->WakeRoleARN, s->GatewayGroupName, *wait, [&](const std::string& line) {
    if (!*quiet) out(line + "\n");
  });
  if (!st) ui::Fail("Could not wake the gateway for %s: %v", *profile, st.error());
  return 0;
}

int RunPeers(Args args) {
  base::FlagSet fs("peers");
  std::string* profile = fs.String("vpn-profile", "default", "which deployment on this machine");
  std::string* stackFlag = fs.String("stack", "", "CloudFormation stack name");
  std::string* awsProfile = fs.String("profile", "", "AWS profile");
  std::string* regionFlag = fs.String("region", "", "AWS region");
  std::string* remove = fs.String("remove", "", "tunnel address of a workstation to retire");
  if (auto stop = ParseFlags(fs, args)) return *stop;
  if (auto st = profile::CheckProfileName(*profile); !st) ui::Fail("%v", st.error());
  UseInvokingUsersStore();

  profile::Settings s = profile::LoadProfileSettings(*profile).value_or(profile::Settings{});
  std::string stack = !stackFlag->empty() ? *stackFlag : s.StackName;
  if (stack.empty()) ui::Fail("No stack: profile %q is not installed here, so pass --stack.", *profile);
  // Neither naming one, the AWS tools' chain chooses ("default" unless the environment says otherwise).
  std::string aws = !awsProfile->empty() ? *awsProfile : s.Profile;
  base::Context ctx;
  std::string region = !regionFlag->empty() ? *regionFlag : (!s.Region.empty() ? s.Region : awsops::ProfileRegion(ctx, aws));
  auto client = awsops::LoadProfile(ctx, aws, region);
  if (!client) ui::Fail("Could not load AWS credentials: %v", client.error());
  std::string parameter = "/" + stack + "/wireguard/peers";

  if (remove->empty()) {
    auto peers = awsops::Peers(*client, ctx, parameter);
    if (!peers) ui::Fail("Could not read %s: %v", parameter, peers.error());
    if (peers->empty()) {
      out(base::Sprintf("No workstation is registered for %s.\n", base::EscapeUnprintable(stack)));
      return 0;
    }
    // Every workstation of the deployment writes this list: what it holds is
    // shown with its control characters escaped, never sent to the terminal.
    std::string text;
    for (const auto& p : *peers)
      text += base::Sprintf("%-16s %-24s %s\n", base::EscapeUnprintable(p.Address),
                            p.Label.empty() ? "(unnamed)" : base::EscapeUnprintable(p.Label),
                            base::EscapeUnprintable(p.PublicKey));
    out(text);
    return 0;
  }

  if (auto st = awsops::RemovePeer(*client, ctx, parameter, *remove); !st) ui::Fail("Could not remove %s: %v", *remove, st.error());
  // The load balancer's groups come from the stack, whatever this machine recorded.
  auto outputs = awsops::StackOutputs(*client, ctx, stack);
  if (outputs && !(*outputs)["TargetGroupArn"].empty()) {
    // A stack that cannot be read here names no port: its group is left as it is.
    if (auto port = awsops::StackParameter(*client, ctx, stack, "ServicePort"); port && *port) {
      if (auto st = awsops::DeregisterTarget(*client, ctx, (*outputs)["TargetGroupArn"], *remove,
                                             static_cast<int>(base::Atoi(**port).value_or(0)));
          !st)
        ui::Warn("Removed from the peer list, but not from the load balancer: %v", st.error());
    }
    for (const auto& mapping : awsops::TcpTargetGroups(*outputs)) {
      auto m = profile::ParsePortMapping(mapping.first);
      if (!m) continue;
      if (auto st = awsops::DeregisterTarget(*client, ctx, mapping.second, *remove, m->Local); !st)
        ui::Warn("Still registered on TCP %s: %v", mapping.first, st.error());
    }
  }
  out(base::Sprintf("Removed %s from %s.\n", base::EscapeUnprintable(*remove), base::EscapeUnprintable(stack)));
  return 0;
}

}  // namespace ferrowick::cmd
