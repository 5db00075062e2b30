// Waking the gateway: the Auto Scaling conversation against a scripted group
// (the fake AWS puts instances in service at once, so the waits need a group
// that takes its time), and the wake role's refusal with request
// authentication switched on in the fake AWS.
#include <gtest/gtest.h>

#include "awsops/wake.h"
#include "base/text.h"
#include "support/aws_env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;
using ferrowick::testing::FakeAws;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::StubServer;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class WakeGroup : public AwsFixture {
 protected:
  struct Run {
    base::Outcome status;
    Lines messages, actions;
    std::size_t sleeps;
  };
  Run WakeUp(const std::string& desired, const std::string& states, base::Duration wait) {
    std::string log = home_.Join("asg.log");
    std::remove(log.c_str());
    StubServer asg({"asg", desired, states, log});
    ScopedEnv endpoint("AWS_ENDPOINT_URL_AUTO_SCALING", asg.Url().c_str());
    base::FakeClock clock;
    base::Context ctx(clock);
    Client c = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    Run r;
    r.status = WakeGateway(c, ctx, "", "gw", wait, [&](const std::string& m) { r.messages.push_back(m); });
    std::string text = ferrowick::testing::ReadFile(log);
    r.actions = base::Split(base::TrimSpace(text), "\n");
    r.sleeps = clock.Sleeps().size();
    return r;
  }
};

TEST_F(WakeGroup, AlreadyRunning) {
  auto r = WakeUp("1", "InService", 4min);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.messages, (Lines{"the gateway is already running"}));
  EXPECT_EQ(r.actions, (Lines{"DescribeAutoScalingGroups"})) << "nothing written";
}

TEST_F(WakeGroup, AtZeroAsksOnceThenWaits) {
  auto r = WakeUp("0", "none,none,Pending,InService", 4min);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.messages, (Lines{"asked for a gateway instance", "waiting for the gateway to boot",
                               "waiting for the gateway to boot", "the gateway is in service"}));
  EXPECT_EQ(r.actions, (Lines{"DescribeAutoScalingGroups", "SetDesiredCapacity 1", "DescribeAutoScalingGroups",
                              "DescribeAutoScalingGroups", "DescribeAutoScalingGroups"}));
  EXPECT_EQ(r.sleeps, 3u);
}

TEST_F(WakeGroup, AskedAgainWhenTheIdleStopUndoesTheWake) {
  auto r = WakeUp("0", "none,none,undone,none,Pending,InService", 4min);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.messages, (Lines{"asked for a gateway instance", "waiting for the gateway to boot",
                               "the idle stop set the gateway back to zero; asked again",
                               "waiting for the gateway to boot", "waiting for the gateway to boot",
                               "the gateway is in service"}));
  EXPECT_EQ(r.actions, (Lines{"DescribeAutoScalingGroups", "SetDesiredCapacity 1", "DescribeAutoScalingGroups",
                              "DescribeAutoScalingGroups", "SetDesiredCapacity 1", "DescribeAutoScalingGroups",
                              "DescribeAutoScalingGroups", "DescribeAutoScalingGroups"}));
}

TEST_F(WakeGroup, LaunchingAlreadyMeansNoWrite) {
  auto r = WakeUp("1", "Pending,InService", 4min);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(std::count(r.actions.begin(), r.actions.end(), "SetDesiredCapacity 1"), 0);
  EXPECT_EQ(r.messages.back(), "the gateway is in service");
}

TEST_F(WakeGroup, ZeroWaitAndTimeOut) {
  auto now = WakeUp("0", "none", 0s);
  ASSERT_TRUE(now.status.has_value());
  EXPECT_EQ(now.messages, (Lines{"asked for a gateway instance"}));
  EXPECT_EQ(now.sleeps, 0u);

  auto never = WakeUp("0", "Pending", 4min);
  ASSERT_FALSE(never.status.has_value());
  EXPECT_EQ(never.status.error().Text(), "the gateway did not come back within 4m0s");
  EXPECT_EQ(never.sleeps, 24u);
}

TEST_F(WakeGroup, Failures) {
  base::Context ctx;
  Client c = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  EXPECT_EQ(WakeGateway(c, ctx, "", "", 0s, nullptr).error().Text(),
            "no Auto Scaling group: this deployment predates the idle timeout, or its outputs were not recorded");
  auto missing = WakeGateway(c, ctx, "", "no-such-group", 0s, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "no Auto Scaling group called no-such-group");
}

TEST(WakeRole, ARoleTheProfileMayNotAssume) {
  FakeAws strict({"INITIAL_NO_AUTH_ACTION_COUNT=3"});
  ASSERT_TRUE(strict.Ok()) << strict.Problem();
  ScopedEnv endpoint("AWS_ENDPOINT_URL", strict.Url().c_str());
  base::Context ctx;
  auto iam = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "us-east-1").value().Make(aws::services::kIAM);
  ASSERT_TRUE(iam->Query(ctx, "CreateUser", {{"UserName", "laptop"}}).has_value());
  ASSERT_TRUE(iam->Query(ctx, "PutUserPolicy",
                         {{"UserName", "laptop"}, {"PolicyName", "asg"},
                          {"PolicyDocument", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"autoscaling:*","Resource":"*"}]})"}})
                  .has_value());
  auto key = iam->Query(ctx, "CreateAccessKey", {{"UserName", "laptop"}});
  ASSERT_TRUE(key.has_value());
  Client laptop = LoadStatic(ctx, aws::XmlText(**key, "AccessKeyId"), aws::XmlText(**key, "SecretAccessKey"), "eu-west-1").value();
  auto st = WakeGateway(laptop, ctx, "arn:aws:iam::123456789012:role/wake", "gw", 0s, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("this AWS profile may not assume arn:aws:iam::123456789012:role/wake: "))
      << st.error().Text();
  EXPECT_TRUE(st.error().Contains("AccessDenied"));
}

}  // namespace
}  // namespace ferrowick::awsops
