#include "awsops/wake.h"

#include "base/format.h"

namespace ferrowick::awsops {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 10s;

struct GroupState {
  int inService = 0;
  int desired = 0;
};

base::Result<std::shared_ptr<aws::Service>> autoScaling(const Client& c, const base::Context& ctx,
                                                        const std::string& roleArn) {
  if (roleArn.empty()) return c.Make(aws::services::kAutoScaling);
  auto creds = aws::AssumeRoleSource(c.cfg.Credentials, roleArn, "ferrowick-wake", c.Region);
  // Fetched once now, so that a refusal is reported at once.
  if (auto first = creds(ctx); !first) {
    if (first.error().IsAwsCode("AccessDenied"))
      return base::Err(base::Errorf("this AWS profile may not assume %s: %w", roleArn, first.error()));
    return base::Err(base::Errorf("assuming %s: %w", roleArn, first.error()));
  }
  return std::make_shared<aws::Service>(aws::services::kAutoScaling, c.Region, creds);
}

base::Result<GroupState> groupState(const base::Context& ctx, aws::Service& asg, const std::string& group) {
  auto doc = asg.Query(ctx, "DescribeAutoScalingGroups", {{"AutoScalingGroupNames.member.1", group}});
  if (!doc) return base::Err(base::Errorf("reading the Auto Scaling group: %w", doc.error()));
  auto groups = (*doc)->select_nodes("//AutoScalingGroups/member");
  if (groups.empty()) return base::Err(base::Errorf("no Auto Scaling group called %s", group));
  pugi::xml_node g = groups.first().node();
  GroupState s;
  s.desired = g.child("DesiredCapacity").text().as_int(0);
  for (const auto& i : g.child("Instances").children("member")) {
    if (std::string(i.child("LifecycleState").text().get()) == "InService") ++s.inService;
  }
  return s;
}

}  // namespace

base::Outcome WakeGateway(const Client& c, const base::Context& ctx, const std::string& roleArn,
                         const std::string& groupName, base::Duration wait, const Progress& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  if (groupName.empty())
    return base::Err(base::Error("no Auto Scaling group: this deployment predates the idle timeout, or its outputs were not recorded"));
  auto asg = autoScaling(c, ctx, roleArn);
  if (!asg) return base::Err(asg.error());
  auto state = groupState(ctx, **asg, groupName);
  if (!state) return base::Err(state.error());
  if (state->inService > 0) {
    say("the gateway is already running");
    return {};
  }
  auto ask = [&]() -> base::Outcome {
    auto set = (*asg)->Query(ctx, "SetDesiredCapacity",
                             {{"AutoScalingGroupName", groupName}, {"DesiredCapacity", "1"}, {"HonorCooldown", "false"}});
    if (!set) return base::Err(base::Errorf("asking for a gateway instance: %w", set.error()));
    return {};
  };
  if (state->desired <= 0) {
    if (auto s = ask(); !s) return s;
  }
  say("asked for a gateway instance");
  if (wait <= base::Duration::zero()) return {};
  base::Time deadline = ctx.Now() + std::chrono::duration_cast<base::Time::duration>(wait);
  while (ctx.Now() < deadline) {
    if (auto slept = ctx.Sleep(kPoll); !slept) return slept;
    auto again = groupState(ctx, **asg, groupName);
    if (!again) return base::Err(again.error());
    if (again->inService > 0) {
      say("the gateway is in service");
      return {};
    }
    if (again->desired <= 0) {
      // After the gateway stopped, its idle alarm stays in ALARM for a minute
      // or two, and its scaling action repeats every minute while it does:
      // it can set the group back to zero under a wake. Asked again until an
      // instance is in service.
      if (auto s = ask(); !s) return s;
      say("the idle stop set the gateway back to zero; asked again");
      continue;
    }
    say("waiting for the gateway to boot");
  }
  return base::Err(base::Errorf("the gateway did not come back within %s", wait));
}

}  // namespace ferrowick::awsops
