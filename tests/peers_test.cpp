// The peer registry and load balancer targets against the fake AWS.
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

#include "awsops/peers.h"
#include "base/text.h"
#include "support/aws_env.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;

class PeerRegistry : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    client_ = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    name_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/wireguard/peers";
  }
  std::string Stored() {
    auto got = client_.SSM->Json(ctx_, "GetParameter", {{"Name", name_}});
    return got ? (*got)["Parameter"]["Value"].get<std::string>() : "(missing)";
  }
  std::int64_t Version() {
    auto got = client_.SSM->Json(ctx_, "GetParameter", {{"Name", name_}});
    return got ? (*got)["Parameter"].value("Version", std::int64_t{-1}) : -1;
  }
  Client client_;
  std::string name_;
  // The pause before reading a written list back runs on a fake clock here.
  base::FakeClock clock_;
  base::Context fake_{clock_};
  // What UpsertPeer warned about.
  std::vector<std::string> warnings_;
  std::function<void(const std::string&)> warn_ = [this](const std::string& line) { warnings_.push_back(line); };
};

// A clock whose every pause lets another workstation write its own copy of
// the list, without this machine's entry, as a steady stream of writers would.
class RivalWriterClock : public base::FakeClock {
 public:
  RivalWriterClock(const Client& c, std::string parameter) : client_(c), parameter_(std::move(parameter)) {}
  void Sleep(base::Duration d) override {
    base::FakeClock::Sleep(d);
    base::Context ctx;
    (void)PutPeers(client_, ctx, parameter_, {{"RIVAL=", "10.100.0.9", "rival"}});
  }

 private:
  const Client& client_;
  std::string parameter_;
};

TEST(PeerList, StoredForm) {
  EXPECT_EQ(EncodePeers({}), "[]");
  EXPECT_EQ(EncodePeers({{"k2", "10.100.0.2", "mac"}, {"k10", "10.100.0.10", ""}, {"k3", "10.100.0.3", "a<b"}}),
            R"([{"publicKey":"k10","address":"10.100.0.10"},{"publicKey":"k2","address":"10.100.0.2","label":"mac"},)"
            R"({"publicKey":"k3","address":"10.100.0.3","label":"a\u003cb"}])");
}

TEST_F(PeerRegistry, UpsertAndRemove) {
  auto first = UpsertPeer(client_, fake_, name_, "KEY1=", "10.100.0.2", "studio", warn_);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Stored(), R"([{"publicKey":"KEY1=","address":"10.100.0.2","label":"studio"}])");

  ASSERT_TRUE(UpsertPeer(client_, fake_, name_, "KEY2=", "10.100.0.10", "", warn_).has_value());
  ASSERT_TRUE(UpsertPeer(client_, fake_, name_, "KEY3=", "10.100.0.3", "laptop", warn_).has_value());
  EXPECT_EQ(Stored(), R"([{"publicKey":"KEY2=","address":"10.100.0.10"},)"
                      R"({"publicKey":"KEY1=","address":"10.100.0.2","label":"studio"},)"
                      R"({"publicKey":"KEY3=","address":"10.100.0.3","label":"laptop"}])");
  // Same address, new key (a reinstall); same key, new address (a move).
  ASSERT_TRUE(UpsertPeer(client_, fake_, name_, "KEY1b=", "10.100.0.2", "studio", warn_).has_value());
  auto moved = UpsertPeer(client_, fake_, name_, "KEY3=", "10.100.0.4", "laptop", warn_);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (std::vector<Peer>{{"KEY2=", "10.100.0.10", ""}, {"KEY1b=", "10.100.0.2", "studio"},
                                       {"KEY3=", "10.100.0.4", "laptop"}}));

  std::int64_t before = Version();
  ASSERT_TRUE(RemovePeer(client_, ctx_, name_, "10.100.0.99").has_value());
  EXPECT_EQ(Version(), before) << "nothing to remove, nothing written";
  for (const char* a : {"10.100.0.10", "10.100.0.2", "10.100.0.4"}) ASSERT_TRUE(RemovePeer(client_, ctx_, name_, a).has_value());
  EXPECT_EQ(Stored(), "[]");
  EXPECT_TRUE(Peers(client_, ctx_, name_).value().empty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The read-back never finds the entry: the upsert gives up after five writes,
// still succeeds with what it wrote, and says which list to check.
TEST_F(PeerRegistry, AnEntryPushedOutEveryTimeIsReported) {
  RivalWriterClock clock(client_, name_);
  base::Context ctx(clock);
  auto got = UpsertPeer(client_, ctx, name_, "KEY1=", "10.100.0.2", "studio", warn_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Peer>{{"KEY1=", "10.100.0.2", "studio"}, {"RIVAL=", "10.100.0.9", "rival"}}))
      << "the list as this call last wrote it";
  EXPECT_EQ(clock.Sleeps().size(), 5u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], name_ + " still lacks this machine after 5 writes: another workstation kept writing its own "
                                  "copy. Run the install again to add it.");
}

// A move counts as landed only when the key is read back at its new address:
// another writer that puts back the old entry (same key, old address) during
// the pause makes the upsert run again.
TEST_F(PeerRegistry, ReadBackWantsTheNewAddress) {
  ASSERT_TRUE(PutPeers(client_, ctx_, name_, {{"KEY3=", "10.100.0.3", "laptop"}}).has_value());
  struct StaleWriter : base::FakeClock {
    std::function<void()> once;
    void Sleep(base::Duration d) override {
      if (auto f = std::exchange(once, nullptr)) f();
      FakeClock::Sleep(d);
    }
  } clock;
  clock.once = [&] { ASSERT_TRUE(PutPeers(client_, ctx_, name_, {{"KEY3=", "10.100.0.3", "laptop"}}).has_value()); };
  auto moved = UpsertPeer(client_, base::Context(clock), name_, "KEY3=", "10.100.0.4", "laptop", warn_);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(*moved, (std::vector<Peer>{{"KEY3=", "10.100.0.4", "laptop"}}));
  EXPECT_EQ(Stored(), R"([{"publicKey":"KEY3=","address":"10.100.0.4","label":"laptop"}])");
}

TEST_F(PeerRegistry, ReadingOddValues) {
  EXPECT_TRUE(Peers(client_, ctx_, name_).value().empty()) << "a missing parameter is an empty list";
  ASSERT_TRUE(client_.SSM->Json(ctx_, "PutParameter", {{"Name", name_}, {"Value", "{oops"}, {"Type", "String"}}).has_value());
  auto bad = Peers(client_, ctx_, name_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with(name_ + " does not hold a peer list: ")) << bad.error().Text();
  ASSERT_TRUE(client_.SSM->Json(ctx_, "PutParameter", {{"Name", name_}, {"Value", R"([{"publicKey":"K","address":"A","x":1}])"},
                                                       {"Type", "String"}, {"Overwrite", true}})
                  .has_value());
  EXPECT_EQ(Peers(client_, ctx_, name_).value(), (std::vector<Peer>{{"K", "A", ""}}));
}

// Two workstations installing at the same moment both end up in the list
// (without the read-back every round here lost one of them). Real threads and
// real pauses: this is the race itself.
TEST_F(PeerRegistry, ConcurrentUpsertsBothLand) {
  for (int round = 0; round < 5; ++round) {
    std::string name = name_ + std::to_string(round);
    auto upsert = [&](std::string key, std::string address) {
      base::Context ctx;
      Client own = LoadStatic(ctx, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
      EXPECT_TRUE(UpsertPeer(own, ctx, name, key, address, "", nullptr).has_value());
    };
    std::thread a(upsert, "KEYA=", "10.100.0.2"), b(upsert, "KEYB=", "10.100.0.3");
    a.join();
    b.join();
    auto peers = Peers(client_, ctx_, name).value();
    EXPECT_EQ(peers.size(), 2u) << "round " << round;
  }
}

TEST_F(PeerRegistry, DeletesEveryParameterInBatches) {
  for (int i = 0; i < 23; ++i)
    ASSERT_TRUE(client_.SSM->Json(ctx_, "PutParameter", {{"Name", "/stack23/wireguard/p" + std::to_string(i)},
                                                        {"Value", "v"}, {"Type", "String"}})
                    .has_value());
  auto deleted = DeleteParametersByPath(client_, ctx_, "/stack23/wireguard");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(deleted->size(), 23u);
  auto left = client_.SSM->Json(ctx_, "GetParametersByPath", {{"Path", "/stack23/wireguard"}, {"Recursive", true}});
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE((*left)["Parameters"].empty());
  EXPECT_EQ(DeleteParametersByPath(client_, ctx_, "/nothing/here").value(), std::vector<std::string>{});
}

TEST_F(PeerRegistry, DeletionBatchesOfTen) {
  std::string log = home_.Join("deletes.log");
  ferrowick::testing::StubServer ssm({"ssm-path", "23", log});
  ferrowick::testing::ScopedEnv endpoint("AWS_ENDPOINT_URL_SSM", ssm.Url().c_str());
  Client c = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
  ASSERT_TRUE(DeleteParametersByPath(c, ctx_, "/stack/wireguard").has_value());
  auto batches = base::Split(std::string(base::TrimSpace(ferrowick::testing::ReadFile(log))), "\n");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(base::Split(batches[0], " ").size(), 10u);
  EXPECT_EQ(base::Split(batches[1], " ").size(), 10u);
  EXPECT_EQ(batches[2], "/stack/wireguard/p20 /stack/wireguard/p21 /stack/wireguard/p22");
}

TEST_F(PeerRegistry, Targets) {
  auto vpc = client_.EC2->Query(ctx_, "CreateVpc", {{"CidrBlock", "172.31.0.0/16"}});
  ASSERT_TRUE(vpc.has_value());
  auto tg = client_.ELB->Query(ctx_, "CreateTargetGroup", {{"Name", "svc"}, {"Protocol", "TCP"}, {"Port", "3000"},
                                                          {"VpcId", aws::XmlText(**vpc, "vpcId")}, {"TargetType", "ip"}});
  ASSERT_TRUE(tg.has_value()) << tg.error().Text();
  std::string arn = aws::XmlText(**tg, "TargetGroupArn");
  EXPECT_EQ(TargetHealthOf(client_, ctx_, arn, "10.100.0.2").value(), "not registered");
  ASSERT_TRUE(RegisterTarget(client_, ctx_, arn, "10.100.0.2", 3000).has_value());
  auto health = TargetHealthOf(client_, ctx_, arn, "10.100.0.2");
  ASSERT_TRUE(health.has_value()) << health.error().Text();
  EXPECT_NE(*health, "not registered");
  ASSERT_TRUE(DeregisterTarget(client_, ctx_, arn, "10.100.0.2", 3000).has_value());
  EXPECT_TRUE(DeregisterTarget(client_, ctx_, arn, "10.100.0.9", 3000).has_value()) << "not registered: already gone";
}

}  // namespace
}  // namespace ferrowick::awsops
