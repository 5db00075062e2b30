// The application's own key against IAM in the fake AWS, kept in a file store.
#include <gtest/gtest.h>

#include "awsops/appidentity.h"
#include "support/aws_env.h"
#include "sys/secrets.h"

namespace ferrowick::awsops {
namespace {

using ferrowick::testing::AwsFixture;

class AppIdentity : public AwsFixture {
 protected:
  void SetUp() override {
    AwsFixture::SetUp();
    client_ = LoadStatic(ctx_, "AKIAIOSFODNN7EXAMPLE", "secret", "eu-west-1").value();
    iam_ = client_.Make(aws::services::kIAM);
  }
  std::vector<std::string> Keys() {
    auto doc = iam_->Query(ctx_, "ListAccessKeys", {{"UserName", kAppUser}});
    std::vector<std::string> ids;
    if (doc) for (const auto& n : (*doc)->select_nodes("//AccessKeyMetadata/member/AccessKeyId")) ids.push_back(n.node().text().get());
    return ids;
  }
  Client client_;
  std::shared_ptr<aws::Service> iam_;
  sys::FileSecretStore store_{home_.Join("secrets")};
};

TEST_F(AppIdentity, NoApplicationUserMeansNothing) {
  auto r = EnsureAppCredentials(client_, ctx_, store_, "123456789012");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(store_.Load("123456789012").has_value()) << "nothing written";
}

TEST_F(AppIdentity, MakesRoomCreatesAndStores) {
  ASSERT_TRUE(iam_->Query(ctx_, "CreateUser", {{"UserName", kAppUser}}).has_value());
  ASSERT_TRUE(iam_->Query(ctx_, "CreateAccessKey", {{"UserName", kAppUser}}).has_value());
  ASSERT_TRUE(iam_->Query(ctx_, "CreateAccessKey", {{"UserName", kAppUser}}).has_value());
  auto before = Keys();
  ASSERT_EQ(before.size(), 2u);

  auto made = EnsureAppCredentials(client_, ctx_, store_, "123456789012");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_TRUE(made->has_value());
  auto after = Keys();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[0]), 0) << "the first listed key made room";
  EXPECT_EQ(std::count(after.begin(), after.end(), (*made)->AccessKeyID), 1);
  EXPECT_EQ(LoadAppCredentials(store_, "123456789012").value(), *made);

  // Stored now: returned as it is, nothing asked of IAM.
  auto again = EnsureAppCredentials(client_, ctx_, store_, "123456789012");
  EXPECT_EQ(again.value(), *made);
  EXPECT_EQ(Keys(), after);

  ASSERT_TRUE(DeleteAppAccessKey(client_, ctx_, (*made)->AccessKeyID).has_value());
  EXPECT_TRUE(DeleteAppAccessKey(client_, ctx_, (*made)->AccessKeyID).has_value()) << "already gone";
  EXPECT_TRUE(DeleteAppAccessKey(client_, ctx_, "").has_value());
  ASSERT_TRUE(ForgetAppCredentials(store_, "123456789012").has_value());
  EXPECT_FALSE(LoadAppCredentials(store_, "123456789012").value().has_value());
}

TEST_F(AppIdentity, StoredDataMustBeAKeyPair) {
  EXPECT_EQ(StoreAppCredentials(store_, "1", AppCredentials{"AKID", ""}).error().Text(),
            "refusing to store an incomplete credential");
  EXPECT_EQ(StoreAppCredentials(store_, "1", std::nullopt).error().Text(), "refusing to store an incomplete credential");
  for (const char* bad : {"no-colon", ":secret", "AKID:"}) {
    ASSERT_TRUE(store_.Store("1", bad).has_value());
    auto r = LoadAppCredentials(store_, "1");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "the stored credential is not a key pair");
  }
}

}  // namespace
}  // namespace ferrowick::awsops
