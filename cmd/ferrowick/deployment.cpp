// peers and wake: the deployment's workstations, and an idle gateway brought back.
#include <unistd.h>

#include "awsops/peers.h"
#include "awsops/stack.h"
#include "awsops/wake.h"
#include "base/codec.h"
#include "base/flags.h"
#include "base/ip.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/ferrowick/commands.h"
#include "profile/profiles.h"
#include "ui/console.h"

namespace ferrowick::cmd {
namespace {

using namespace std::chrono_literals;

void out(const std::string& text) { base::WriteAll(STDOUT_FILENO, text); }

// A public key as the peer list holds it: 32 bytes in padded base64.
bool isWireGuardKey(const std::string& text) {
  if (text.size() != 44) return false;
  auto bytes = base::Base64Decode(text);
  return bytes && bytes->size() == 32;
}

// Retiring this machine's own entry cuts its tunnel off at the gateway's next
// sync while the interface here stays up: say so, and what brings it back.
void warnIfOwnRegistration(const std::string& stack, const std::vector<awsops::Peer>& removed) {
  for (const auto& s : profile::AllProfileSettings()) {
    if (s.StackName != stack) continue;
    std::string ownKey;
    if (auto key = base::ReadFile(profile::PublicKeyPath(s.ProfileName))) ownKey = std::string(base::TrimSpace(*key));
    for (const auto& peer : removed) {
      bool own = (!s.ClientAddress.empty() && peer.Address == s.ClientAddress) || (!ownKey.empty() && peer.PublicKey == ownKey);
      if (!own) continue;
      ui::Warn("%s was this machine's own place in %s (profile %s). The gateway drops it within a minute and %s, "
               "though still up here, will carry nothing. Run \"ferrowick install --vpn-profile %s\" to register "
               "this machine again, or \"ferrowick uninstall --vpn-profile %s\" to take the profile off it.",
               base::EscapeUnprintable(peer.Address), base::EscapeUnprintable(stack), s.ProfileName,
               s.InterfaceName.empty() ? std::string("wg0") : s.InterfaceName, s.ProfileName, s.ProfileName);
      break;
    }
  }
}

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

  profile::Settings s;
  if (auto found = profile::FindProfileSettings(*profile); found && *found) {
    s = std::move(**found);
  } else if (!found && stackFlag->empty()) {
    ui::Fail("Profile %q is there, but its settings cannot be read: %s. Pass --stack to name the stack.", *profile,
             base::EscapeUnprintable(found.error().Text()));
  }
  std::string stack = !stackFlag->empty() ? *stackFlag : s.StackName;
  if (stack.empty()) ui::Fail("No stack: profile %q is not installed here, so pass --stack.", *profile);
  // What to retire is checked before any request: a typo costs no round trip.
  std::string target;
  bool byKey = false;
  if (!remove->empty()) {
    if (auto ip = base::ParseIP(*remove); ip && ip->Is4()) {
      target = ip->String();
    } else if (isWireGuardKey(*remove)) {
      target = *remove;
      byKey = true;
    } else {
      ui::Fail("%q is neither a tunnel address nor a WireGuard public key: pass a workstation's address or key as "
               "\"ferrowick peers\" lists them.",
               *remove);
    }
  }
  // Neither naming one, the AWS tools' chain chooses ("default" unless the environment says otherwise).
  std::string aws = !awsProfile->empty() ? *awsProfile : s.Profile;
  base::Context ctx;
  std::string region = !regionFlag->empty() ? *regionFlag : (!s.Region.empty() ? s.Region : awsops::ProfileRegion(ctx, aws));
  auto client = awsops::LoadProfile(ctx, aws, region);
  if (!client) ui::Fail("Could not load AWS credentials: %v", client.error());
  std::string parameter = "/" + stack + "/wireguard/peers";
  // An empty or missing list may mean the whole stack is gone: say that instead.
  auto failIfStackGone = [&] {
    if (auto outputs = awsops::StackOutputs(*client, ctx, stack); !outputs && awsops::StackMissing(outputs.error()))
      ui::Fail("There is no stack called %s in %s.", base::EscapeUnprintable(stack), region);
  };

  if (remove->empty()) {
    auto peers = awsops::Peers(*client, ctx, parameter);
    if (!peers) ui::Fail("Could not read %s: %v", parameter, peers.error());
    if (peers->empty()) {
      failIfStackGone();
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

  std::vector<awsops::Peer> removed;
  if (auto r = awsops::RemovePeer(*client, ctx, parameter, target); !r)
    ui::Fail("Could not remove %s: %v", target, r.error());
  else
    removed = std::move(*r);
  if (removed.empty()) failIfStackGone();
  if (removed.empty())
    ui::Fail("No workstation registered for %s has the %s %s: nothing was removed. \"ferrowick peers --stack %s\" lists "
             "them.",
             base::EscapeUnprintable(stack), byKey ? "public key" : "address", target, base::EscapeUnprintable(stack));
  // The load balancer's groups come from the stack, whatever this machine recorded.
  auto outputs = awsops::StackOutputs(*client, ctx, stack);
  for (const auto& peer : removed) {
    const std::string& address = peer.Address;
    if (!outputs || (*outputs)["TargetGroupArn"].empty() || address.empty()) break;
    // A stack that cannot be read here names no port: its group is left as it is.
    if (auto port = awsops::StackParameter(*client, ctx, stack, "ServicePort"); port && *port) {
      if (auto st = awsops::DeregisterTarget(*client, ctx, (*outputs)["TargetGroupArn"], address,
                                             static_cast<int>(base::Atoi(**port).value_or(0)));
          !st)
        ui::Warn("Removed from the peer list, but not from the load balancer: %v", st.error());
    }
    for (const auto& mapping : awsops::TcpTargetGroups(*outputs)) {
      auto m = profile::ParsePortMapping(mapping.first);
      if (!m) continue;
      if (auto st = awsops::DeregisterTarget(*client, ctx, mapping.second, address, m->Local); !st)
        ui::Warn("Still registered on TCP %s: %v", mapping.first, st.error());
    }
  }
  std::string text;
  for (const auto& peer : removed)
    text += base::Sprintf("Removed %s from %s.\n", base::EscapeUnprintable(peer.Address), base::EscapeUnprintable(stack));
  out(text);
  warnIfOwnRegistration(stack, removed);
  return 0;
}

}  // namespace ferrowick::cmd
