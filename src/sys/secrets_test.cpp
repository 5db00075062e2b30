#include "sys/secrets.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.h"
#include "support/test_support.h"

namespace ferrowick::sys {
namespace {

using ferrowick::testing::FakeToolLog;
using ferrowick::testing::InstallFakeTool;
using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;
using Lines = std::vector<std::string>;

const std::string kSecret = "AKIAIOSFODNN7EXAMPLE:wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(KeychainStore, CommandLinesAndTheSecretOnStandardInput) {
  TempDir tools;
  InstallFakeTool(tools.Path(), "/usr/bin/security",
                  "cat >> '" + tools.Join("stdin") + "'\n"
                  "case \"$1\" in find-generic-password) echo '" + kSecret + "';; "
                  "delete-generic-password) echo 'security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.'; exit 44;; esac");
  platform::MacPlatform mac(tools.Path());
  KeychainStore store(mac);
  ASSERT_TRUE(store.Store("123456789012", kSecret).has_value());
  EXPECT_EQ(store.Load("123456789012"), kSecret);
  EXPECT_TRUE(store.Forget("123456789012").has_value()) << "an item that is not there is forgotten";

  Lines log = FakeToolLog(tools.Path());
  EXPECT_EQ(log, (Lines{"security", "-i",
                        "security", "find-generic-password", "-a", "123456789012", "-s", "quenby.ferrowick.aws", "-w",
                        "security", "delete-generic-password", "-a", "123456789012", "-s", "quenby.ferrowick.aws"}));
  for (const auto& arg : log) EXPECT_EQ(arg.find("wJalr"), std::string::npos) << "the secret is in no argument list";
  EXPECT_EQ(ReadFile(tools.Join("stdin")),
            "add-generic-password -a \"123456789012\" -s \"quenby.ferrowick.aws\" -w \"" + kSecret +
                "\" -U -D \"Ferrowick AWS credentials\" -j \"Created by Ferrowick. Deleting this makes the app ask for AWS "
                "credentials again.\"\n");
}

TEST(KeychainStore, Failures) {
  TempDir tools;
  InstallFakeTool(tools.Path(), "/usr/bin/security", "echo '  User interaction is not allowed.  '; exit 36");
  platform::MacPlatform mac(tools.Path());
  KeychainStore locked(mac);
  EXPECT_EQ(locked.Store("1", "a:b").error().Text(), "security add-generic-password: User interaction is not allowed.");
  EXPECT_FALSE(locked.Load("1").has_value());
  EXPECT_EQ(locked.Forget("1").error().Text(), "security delete-generic-password: User interaction is not allowed.");
}

TEST(FileSecretStore, PrivateFiles) {
  TempDir home;
  FileSecretStore store(home.Join("ferrowick/secrets"));
  EXPECT_FALSE(store.Load("123456789012").has_value());
  ASSERT_TRUE(store.Store("123456789012", "old:one").has_value());
  ASSERT_TRUE(store.Store("123456789012", kSecret).has_value());
  EXPECT_EQ(store.Load("123456789012"), kSecret);
  struct stat st;
  ASSERT_EQ(::stat(home.Join("ferrowick/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.Join("ferrowick/secrets/quenby.ferrowick.aws.123456789012").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(store.Load("../123456789012") == std::nullopt) << "an account cannot name a path outside the directory";
  ASSERT_TRUE(store.Forget("123456789012").has_value());
  EXPECT_FALSE(store.Load("123456789012").has_value());
  EXPECT_TRUE(store.Forget("123456789012").has_value());
}

// Each platform's own store: the Keychain through security on macOS, files
// beside the profile store on Linux.
TEST(DefaultSecretStore, EachPlatformsStore) {
  TempDir tools, data;
  ferrowick::testing::ScopedEnv xdg("XDG_DATA_HOME", data.Path().c_str());
  InstallFakeTool(tools.Path(), "/usr/bin/security", "cat > /dev/null");
  platform::MacPlatform mac(tools.Path());
  platform::LinuxPlatform linux(tools.Path());

  ASSERT_TRUE(DefaultSecretStore(mac)->Store("1", "a:b").has_value());
  EXPECT_EQ(FakeToolLog(tools.Path()), (Lines{"security", "-i"}));
  EXPECT_FALSE(std::filesystem::exists(data.Join("ferrowick")));

  ASSERT_TRUE(DefaultSecretStore(linux)->Store("1", "a:b").has_value());
  EXPECT_EQ(ReadFile(data.Join("ferrowick/secrets/quenby.ferrowick.aws.1")), "a:b\n");
  EXPECT_EQ(FakeToolLog(tools.Path()), (Lines{"security", "-i"})) << "no tool run for the file store";
}

}  // namespace
}  // namespace ferrowick::sys
