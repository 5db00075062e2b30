// The profile store on a filesystem that fills up: each write fails and says
// why, the file it would have replaced stays whole and readable, nothing half
// written is left to take the little space there is, and the next write after
// space comes back succeeds. A small tmpfs, mounted in this test's own mount
// namespace, stands in for the full disk.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "profile/profiles.h"
#include "profile/settings.h"
#include "support/env.h"
#include "support/test_support.h"

namespace ferrowick {
namespace {

namespace fs = std::filesystem;
using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to mount a small filesystem";
    // Each test runs in a process of its own: the namespace goes with it.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
  }

  // The small filesystem goes before the folder it covers is removed.
  void TearDown() override {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }

  // Takes every byte the filesystem has left.
  void Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(4096, 'x');
    for (std::size_t size = block.size(); size > 0;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == ENOSPC) {
        size /= 2;  // the last partial block, down to the last byte
        continue;
      }
      ASSERT_GT(n, 0) << std::strerror(errno);
    }
    ::close(fd);
  }
  void Free() { fs::remove(filler()); }
  std::string filler() const { return dir_.Join("filler"); }

  // Whatever a write left beside its file (a temporary copy) in `d`.
  static std::vector<std::string> Leftovers(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      std::string name = e.path().filename().string();
      if (name.find("tmp") != std::string::npos || name.front() == '.') out.push_back(e.path().string());
    }
    return out;
  }

  TempDir dir_;
  bool mounted_ = false;
};

profile::Settings Profile(const std::string& domain) {
  profile::Settings s = profile::DefaultSettings();
  s.ProfileName = "default";
  s.Region = "eu-west-1";
  s.StackName = "ferrowick-demo";
  s.DomainName = domain;
  return s;
}

TEST_F(FullDisk, EachWriteFailsSayingWhyAndKeepsTheFileBefore) {
  ScopedEnv data("XDG_DATA_HOME", dir_.Join("data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", dir_.Join("config").c_str());
  // A long hostname makes each version of the settings larger than what a
  // write could slip into the space a full filesystem still has.
  const std::string first(200, 'a'), second(200, 'b');
  struct Case {
    std::string what, path;
    std::function<base::Outcome(bool later)> write;
    std::string before, after;  // a part of the text each version holds
  };
  const std::string settings = dir_.Join("data/ferrowick/profiles/default/settings.json");
  const Case cases[] = {
      {"the profile's settings", settings,
       [&](bool later) { return profile::Write(Profile((later ? second : first) + ".example.com"), settings); },
       first, second},
      {"the app's configuration", profile::ProfileConfigPath("default"),
       [&](bool later) { return profile::WriteAppConfig(Profile((later ? second : first) + ".example.com")); },
       first, second},
      {"the desired state", profile::DesiredStatePathFor("default"),
       [&](bool later) { return profile::SetDesiredState("default", later); }, "down", "up"},
  };
  fs::create_directories(fs::path(settings).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write(false)) << "with space";
    ASSERT_NE(ReadFile(c.path).find(c.before), std::string::npos);

    Fill();
    auto full = c.write(true);
    ASSERT_FALSE(full) << "a write to a full filesystem reported success";
    EXPECT_NE(full.error().Text().find("no space left on device"), std::string::npos) << full.error().Text();
    EXPECT_NE(full.error().Text().find(c.path), std::string::npos) << "names the file: " << full.error().Text();
    EXPECT_NE(ReadFile(c.path).find(c.before), std::string::npos) << "the file before is intact";
    EXPECT_EQ(Leftovers(dir_.Join("data")), std::vector<std::string>{}) << "nothing half written is left";

    Free();
    ASSERT_TRUE(c.write(true)) << "once there is space again";
    EXPECT_NE(ReadFile(c.path).find(c.after), std::string::npos);
  }
  // What the settings hold is read back whole after all of it.
  auto read = profile::ReadSettings(settings);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->DomainName, second + ".example.com");
}

}  // namespace
}  // namespace ferrowick
