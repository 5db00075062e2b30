// Stack deployment against the fake AWS, with a small template of the
// suite's own (an SSM parameter for each of two stack parameters). Polls run
// on a fake clock, so every wait is instant.
#include <gtest/gtest.h>

#include <thread>

#include "awsops/stack.h"
#include "support/aws_env.h"
#include "support/env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;
using namespace std::chrono_literals;

class Stacks : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    client_ = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    template_ = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/small-stack.yaml");
  }
  base::Outcome Deploy(const std::string& stack, const std::map<std::string, std::string>& params) {
    progress_.clear();
    return DeployStack(client_, ctx_, stack, template_, params,
                       [this](const std::string& line) { progress_.push_back(line); });
  }
  std::string Value(const std::string& stack, const std::string& which = "value") {
    auto got = client_.SSM->Json(ctx_, "GetParameter", {{"Name", "/suite/" + stack + "/" + which}});
    return got ? (*got)["Parameter"]["Value"].get<std::string>() : "(missing)";
  }
  int ChangeSets(const std::string& stack) {
    auto doc = client_.CFN->Query(ctx_, "ListChangeSets", {{"StackName", stack}});
    return doc ? static_cast<int>((*doc)->select_nodes("//Summaries/member").size()) : -1;
  }

  base::FakeClock clock_;
  base::Context ctx_{clock_};
  Client client_;
  std::string template_;
  std::vector<std::string> progress_;
};

TEST_F(Stacks, CreateNoChangesUpdateAndDelete) {
  // Values the template does not declare are dropped without a word.
  ASSERT_TRUE(Deploy("suite-a", {{"Value", "one"}, {"Unknown", "x"}}).has_value());
  EXPECT_EQ(progress_, (std::vector<std::string>{"ValueParam", "ExtraParam"})) << "each completed resource once";
  EXPECT_EQ(Value("suite-a"), "one");
  EXPECT_EQ(Value("suite-a", "extra"), "x");
  auto outputs = StackOutputs(client_, ctx_, "suite-a");
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(outputs->at("ParamName"), "/suite/suite-a/value");
  EXPECT_EQ(StackParameter(client_, ctx_, "suite-a", "Value").value(), std::optional<std::string>("one"));
  EXPECT_EQ(StackParameter(client_, ctx_, "suite-a", "Nope").value(), std::nullopt);
  auto unreadable = StackParameter(client_, ctx_, "never-deployed", "Value");
  ASSERT_FALSE(unreadable.has_value()) << "a stack that cannot be read is an error, not a missing parameter";
  EXPECT_TRUE(unreadable.error().IsAwsCode("ValidationError"));
  // No name is no stack, not every stack of the account: a profile without a
  // recorded stack must not be shown suite-a's outputs.
  auto unnamed = StackOutputs(client_, ctx_, "");
  ASSERT_FALSE(unnamed.has_value()) << "read outputs " << unnamed->size() << " of some other stack";
  EXPECT_EQ(unnamed.error().Text(), "no stack name given");
  EXPECT_FALSE(StackParameter(client_, ctx_, "", "Value").has_value());

  // The same template and values: nothing to apply, and no change set left behind.
  auto same = Deploy("suite-a", {{"Value", "one"}});
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(progress_, (std::vector<std::string>{"No changes to apply"}));
  EXPECT_EQ(ChangeSets("suite-a"), 0);

  // An omitted parameter keeps its previous value.
  ASSERT_TRUE(Deploy("suite-a", {{"Extra", "y"}}).has_value());
  EXPECT_EQ(Value("suite-a"), "one");
  EXPECT_EQ(Value("suite-a", "extra"), "y");
  EXPECT_EQ(StackParameter(client_, ctx_, "suite-a", "Value").value(), std::optional<std::string>("one"));

  ASSERT_TRUE(DeleteStack(client_, ctx_, "suite-a").has_value());
  auto gone = StackOutputs(client_, ctx_, "suite-a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Contains("does not exist")) << gone.error().Text();
}

// The image parameter as earlier versions declared it: a Parameter Store name.
constexpr const char* kImageStack = R"(AWSTemplateFormatVersion: "2010-09-09"
Parameters:
  Image:
    Type: AWS::SSM::Parameter::Value<AWS::EC2::Image::Id>
    Default: /aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64
  Start:
    Type: String
    Default: 'none'
Resources:
  ImageParam:
    Type: AWS::SSM::Parameter
    Properties:
      Name: !Sub "/suite/${AWS::StackName}/image"
      Type: String
      Value: !Ref Image
  StartParam:
    Type: AWS::SSM::Parameter
    Properties:
      Name: !Sub "/suite/${AWS::StackName}/start"
      Type: String
      Value: !Ref Start
)";

TEST_F(Stacks, CreateOnlyValuesAndResolvedParameters) {
  const std::string name = "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64";
  auto latest = PublicParameter(client_, ctx_, name);
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_TRUE(latest->starts_with("ami-")) << *latest;
  auto missing = PublicParameter(client_, ctx_, "/aws/service/ami-amazon-linux-latest/no-such-image");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "/aws/service/ami-amazon-linux-latest/no-such-image does not exist in eu-west-1");

  auto created = DeployStack(client_, ctx_, "suite-i", kImageStack, {}, {{"Start", "1"}}, nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_TRUE(*created);
  EXPECT_EQ(Value("suite-i", "image"), *latest);
  EXPECT_EQ(Value("suite-i", "start"), "1") << "a create sends the create-only values";
  auto image = StackParameterEntry(client_, ctx_, "suite-i", "Image");
  ASSERT_TRUE(image.has_value() && image->has_value());
  EXPECT_EQ((*image)->Value, name);
  EXPECT_EQ((*image)->Resolved, *latest) << "DescribeStacks gives what the name stood for";
  EXPECT_EQ(StackParameterEntry(client_, ctx_, "suite-i", "Start").value()->Resolved, "");
  EXPECT_EQ(StackParameterEntry(client_, ctx_, "suite-i", "Nope").value(), std::nullopt);

  auto updated = DeployStack(client_, ctx_, "suite-i", kImageStack, {{"Start", "2"}}, {{"Start", "1"}}, nullptr);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_FALSE(*updated);
  EXPECT_EQ(Value("suite-i", "start"), "2") << "an update sends no create-only value";
  auto same = DeployStack(client_, ctx_, "suite-i", kImageStack, {{"Start", "2"}}, std::map<std::string, std::string>{}, nullptr);
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_FALSE(*same);
}

TEST_F(Stacks, AStackOnlyReviewedIsCreatedAgain) {
  // A change set created and never executed leaves the stack in REVIEW_IN_PROGRESS.
  ASSERT_TRUE(client_.CFN
                  ->Query(ctx_, "CreateChangeSet",
                          {{"StackName", "suite-b"}, {"ChangeSetName", "abandoned"}, {"ChangeSetType", "CREATE"},
                           {"TemplateBody", template_}, {"Parameters.member.1.ParameterKey", "Value"},
                           {"Parameters.member.1.ParameterValue", "old"}})
                  .has_value());
  auto again = Deploy("suite-b", {{"Value", "new"}});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(Value("suite-b"), "new");
}

TEST_F(Stacks, ARollbackNamesTheFailedResources) {
  std::string failing = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/failing-stack.yaml");
  auto st = DeployStack(client_, ctx_, "suite-d", failing, {}, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the stack ended in ROLLBACK_COMPLETE:\n  Subnet: VpcID vpc-doesnotexist does not exist.");
  EXPECT_EQ(FailureReasons(client_, ctx_, "suite-d"), (std::vector<std::string>{"  Subnet: VpcID vpc-doesnotexist does not exist."}));
}

TEST_F(Stacks, AFailedFirstCreateIsDeletedAndCreatedAnewWithoutWhatItLeft) {
  std::string failing = ferrowick::testing::ReadFile(FERROWICK_SOURCE_DIR "/tests/testdata/failing-stack.yaml");
  ASSERT_FALSE(DeployStack(client_, ctx_, "suite-e", failing, {}, nullptr).has_value());
  // What a gateway stored while the create ran, under its stack's prefix, and
  // something of another stack's whose name begins the same.
  auto put = [this](const std::string& name) {
    ASSERT_TRUE(client_.SSM->Json(ctx_, "PutParameter", {{"Name", name}, {"Value", "old"}, {"Type", "String"}}).has_value());
  };
  put("/suite-e/wireguard/server-private-key");
  put("/suite-e/wireguard/peers");
  put("/suite-e2/wireguard/peers");

  auto again = Deploy("suite-e", {{"Value", "one"}});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_[0], "suite-e was never created (its first create was rolled back): deleting it to create it anew");
  EXPECT_EQ(progress_[1],
            "Removed what an earlier stack of this name left: /suite-e/wireguard/peers, /suite-e/wireguard/server-private-key");
  EXPECT_EQ(Value("suite-e"), "one");
  auto left = [this](const std::string& name) { return client_.SSM->Json(ctx_, "GetParameter", {{"Name", name}}).has_value(); };
  EXPECT_FALSE(left("/suite-e/wireguard/server-private-key"));
  EXPECT_TRUE(left("/suite-e2/wireguard/peers")) << "another stack's parameter was removed";

  // An update keeps what the running stack's gateway stored.
  put("/suite-e/wireguard/server-private-key");
  ASSERT_TRUE(Deploy("suite-e", {{"Value", "two"}}).has_value());
  EXPECT_EQ(Value("suite-e"), "two");
  EXPECT_TRUE(left("/suite-e/wireguard/server-private-key")) << "an update removed the gateway's key";
  for (const auto& line : progress_) EXPECT_EQ(line.find("Removed"), std::string::npos) << line;
}

TEST_F(Stacks, FailuresAreWorded) {
  auto bad = DeployStack(client_, ctx_, "suite-c", "not: [a, template", {}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("reading the template's parameters: operation error CloudFormation: "
                                             "GetTemplateSummary, "))
      << bad.error().Text();
  auto del = DeleteStack(client_, ctx_, "never-existed");
  EXPECT_TRUE(del.has_value()) << "a stack that is already gone is deleted";
}

// A clock whose sleeps also pass for real, a hundredth of what was asked:
// the fake AWS, told to pace its stacks, works in real time.
class HurriedClock : public base::FakeClock {
 public:
  void Sleep(base::Duration d) override {
    base::FakeClock::Sleep(d);
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d) / 100);
  }
};

// A run stopped while CloudFormation worked (killed, or its wait given up)
// leaves the stack in progress; CloudFormation refuses a change set until
// the operation ends, so the next run waits for it first.
TEST_F(Stacks, AnOperationAnEarlierRunLeftUnderWayIsWaitedFor) {
  auto pace = [](const std::string& factor) {
    auto run = ferrowick::testing::RunProgram("/usr/bin/curl", {"-sSf", "-X", "POST", "--data", "{\"factor\": " + factor + "}",
                                                                ferrowick::testing::FakeAws::Shared().Url() + "/moto-api/fake/time-factor"});
    return run.status == 0;
  };
  // The small stack's two parameters take 5 s each on AWS: one second here.
  ASSERT_TRUE(pace("5"));
  struct Restore {
    std::function<bool(const std::string&)> pace;
    ~Restore() { pace("null"); }
  } restore{pace};
  HurriedClock clock;
  base::Context ctx(clock);
  auto query = [&](const char* action, aws::Pairs req) {
    auto got = client_.CFN->Query(ctx, action, req);
    EXPECT_TRUE(got.has_value()) << action << ": " << got.error().Text();
  };
  struct Case {
    std::string stack, operation, afterwards;
    std::function<void(const std::string&)> start;
  };
  const std::vector<Case> cases = {
      {"suite-w", "CREATE_IN_PROGRESS", "No changes to apply",
       [&](const std::string& stack) {
         query("CreateChangeSet", {{"StackName", stack}, {"ChangeSetName", "earlier"}, {"ChangeSetType", "CREATE"},
                                   {"TemplateBody", template_}, {"Parameters.member.1.ParameterKey", "Value"},
                                   {"Parameters.member.1.ParameterValue", "one"}});
         query("ExecuteChangeSet", {{"StackName", stack}, {"ChangeSetName", "earlier"}});
       }},
      {"suite-x", "DELETE_IN_PROGRESS", "ExtraParam",
       [&](const std::string& stack) {
         ASSERT_TRUE(DeployStack(client_, ctx, stack, template_, {{"Value", "one"}}, nullptr).has_value());
         query("DeleteStack", {{"StackName", stack}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    c.start(c.stack);
    std::vector<std::string> lines;
    auto deployed = DeployStack(client_, ctx, c.stack, template_, {{"Value", "one"}},
                                [&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(deployed.has_value()) << deployed.error().Text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.stack + " is " + c.operation + " from an earlier run: waiting for it to end");
    EXPECT_EQ(lines.back(), c.afterwards);
    EXPECT_EQ(Value(c.stack), "one");
  }
}

// A clock that publishes the parameter on its third sleep, as a booting gateway would.
class PublishingClock : public base::FakeClock {
 public:
  explicit PublishingClock(const Client* c) : client_(c) {}
  void Sleep(base::Duration d) override {
    base::FakeClock::Sleep(d);
    if (Sleeps().size() == 3) {
      base::Context ctx;
      (void)client_->SSM->Json(ctx, "PutParameter",
                               {{"Name", "/suite/wireguard/server-public-key"}, {"Value", "KEY="}, {"Type", "String"}});
    }
  }

 private:
  const Client* client_;
};

TEST_F(Stacks, WaitForParameter) {
  PublishingClock clock(&client_);
  base::Context ctx(clock);
  auto key = WaitForParameter(client_, ctx, "/suite/wireguard/server-public-key", 5min);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(*key, "KEY=");
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(3, 10s));

  auto never = WaitForParameter(client_, ctx_, "/suite/never", 1min);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(), "the gateway never published /suite/never");
  EXPECT_EQ(clock_.Sleeps().size(), 6u);
  auto zero = WaitForParameter(client_, ctx_, "/suite/wireguard/server-public-key", 0s);
  ASSERT_FALSE(zero.has_value()) << "a zero limit makes no request";
}

// Only a parameter not published yet is waited for: a refusal fails at once, with the cause.
TEST_F(Stacks, WaitForParameterStopsAtARefusal) {
  ferrowick::testing::StubServer denied({"denied"});
  ferrowick::testing::ScopedEnv ssm("AWS_ENDPOINT_URL_SSM", denied.Url().c_str());
  Client c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  auto key = WaitForParameter(c, ctx_, "/suite/wireguard/server-public-key", 5min);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().Text().starts_with("operation error SSM: GetParameter, https response error StatusCode: 400, "))
      << key.error().Text();
  EXPECT_TRUE(key.error().IsAwsCode("AccessDeniedException"));
  EXPECT_TRUE(clock_.Sleeps().empty()) << "no wait after a refusal";
}

// CloudFormation answers ValidationError both for a stack that does not
// exist and for a request it rejects; only the first means "no stack".
TEST_F(Stacks, OnlyAMissingStackIsAbsent) {
  struct Case {
    std::string message;
    bool absent;
  };
  const Case cases[] = {{"Stack with id suite-x does not exist", true},
                        {"1 validation error detected: Value at 'stackName' failed to satisfy constraint", false}};
  for (const Case& k : cases) {
    ferrowick::testing::StubServer cfn({"flaky", "-1", "400", "ValidationError", k.message});
    ferrowick::testing::ScopedEnv endpoint("AWS_ENDPOINT_URL_CLOUDFORMATION", cfn.Url().c_str());
    Client c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    // Deploying: an absent stack goes on to read the template, which fails here too.
    auto st = DeployStack(c, ctx_, "suite-x", template_, {}, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().starts_with("reading the template's parameters: "), k.absent) << st.error().Text();
    EXPECT_TRUE(st.error().Contains(k.message));
  }
}

}  // namespace
}  // namespace ferrowick::awsops
