#include "sys/process.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/env.h"
#include "support/test_support.h"

namespace ferrowick::sys {
namespace {

using ferrowick::testing::FakeToolLog;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::InstallFakeTool;
using ferrowick::testing::IsRoot;
using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

TEST(Run, ExitCodesAndOutput) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {"/no/such/program", {}, -1, ""},
      {"no-such-program-anywhere", {}, -1, ""},
      {"sh", {"-c", "echo '  word  ' >&2; exit 3"}, 3, "word"},
      {"/bin/sh", {"-c", "kill -9 $$"}, -1, ""},
      {"sh", {"-c", "echo out; echo err >&2; echo out2"}, 0, "out\nerr\nout2"},
      // Each argument arrives as one word, whatever it holds.
      {"printf", {"[%s]", "a b", "$(id)", "'q'", ";", ""}, 0, "[a b][$(id)]['q'][;][]"},
      // Standard input is the null device.
      {"cat", {}, 0, ""},
  };
  for (const Case& c : cases) {
    RunResult r = sys::Run(c.program, c.args);
    EXPECT_EQ(r.code, c.code) << c.program;
    EXPECT_EQ(r.output, c.output) << c.program;
  }
}

TEST(RunInteractive, ReturnsTheExitCode) {
  EXPECT_EQ(RunInteractive("sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(RunInteractive("sh", {"-c", "exit 7"}), 7);
  EXPECT_EQ(RunInteractive("/no/such/program", {}), -1);
  EXPECT_EQ(RunInteractive("sh", {"-c", "kill -TERM $$"}), -1);
}

TEST(ExtendPath, AppendsMissingDirectoriesOnce) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"/usr/local/bin/extra:/bin", "/usr/local/bin/extra:/bin:/opt/homebrew/bin"},  // a substring counts
      {"/opt/homebrew/bin:/usr/local/bin", "/opt/homebrew/bin:/usr/local/bin"},
      {"", ":/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.before);
    ExtendPath();
    EXPECT_STREQ(std::getenv("PATH"), c.after);
    ExtendPath();
    EXPECT_STREQ(std::getenv("PATH"), c.after) << "a second run changes nothing";
  }
}

TEST(CurrentUsername, SudoUserComesFirst) {
  TempDir tools;
  InstallFakeTool(tools.Path(), "/usr/bin/stat", "echo console-user");
  platform::MacPlatform mac(tools.Path());
  ScopedEnv sudo("SUDO_USER", "alice");
  EXPECT_EQ(CurrentUsername(mac), "alice");
}

TEST(CurrentUsername, RootFindsTheConsoleUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: the console user is only asked for by a root process";
  TempDir tools;
  InstallFakeTool(tools.Path(), "/usr/bin/stat", "echo '  bob  '");
  platform::MacPlatform mac(tools.Path());
  ScopedEnv sudo("SUDO_USER", "root");  // sudo from a root shell says nothing
  EXPECT_EQ(CurrentUsername(mac), "bob");
  EXPECT_EQ(FakeToolLog(tools.Path()), (std::vector<std::string>{"stat", "-f%Su", "/dev/console"}));

  // pkexec on Linux records the asking user's id.
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScopedEnv pk("PKEXEC_UID", std::to_string(nobody->pw_uid).c_str());
  EXPECT_EQ(CurrentUsername(platform::LinuxPlatform()), "nobody");
}

TEST(CurrentUsername, RootWithNobodyElseFallsBackToUSER) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir tools;
  InstallFakeTool(tools.Path(), "/usr/bin/stat", "echo root");
  ScopedEnv sudo("SUDO_USER", nullptr), user("USER", "carol"), pk("PKEXEC_UID", nullptr);
  EXPECT_EQ(CurrentUsername(platform::MacPlatform(tools.Path())), "carol");
  InstallFakeTool(tools.Path(), "/usr/bin/stat", "exit 1");
  ScopedEnv noUser("USER", nullptr);
  EXPECT_EQ(CurrentUsername(platform::MacPlatform(tools.Path())), "");
}

// The staging directories WriteAsRoot left in `tmp`.
std::vector<std::string> leftovers(const std::string& tmp) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) found.push_back(e.path().filename().string());
  return found;
}

TEST(WriteAsRoot, RunsSudoInstallWithThePlatformsGroup) {
  for (bool mac : {true, false}) {
    TempDir tools, tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
    // The fake keeps a copy of what it was asked to install.
    InstallFakeTool(tools.Path(), "/usr/bin/sudo", "cp \"$8\" '" + tools.Path() + "/copy'; exit 0");
    std::unique_ptr<platform::Platform> p;
    if (mac) p = std::make_unique<platform::MacPlatform>(tools.Path());
    else p = std::make_unique<platform::LinuxPlatform>(tools.Path());

    auto s = WriteAsRoot("Defaults:x !requiretty\n", "/etc/sudoers.d/ferrowick", "0440", *p);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto log = FakeToolLog(tools.Path());
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 8),
              (std::vector<std::string>{"sudo", "install", "-m", "0440", "-o", "root", "-g", mac ? "wheel" : "root"}));
    EXPECT_TRUE(log[8].starts_with(tmp.Path() + "/ferrow-")) << log[8];
    EXPECT_TRUE(log[8].ends_with("/staged")) << log[8];
    EXPECT_EQ(log[9], "/etc/sudoers.d/ferrowick");
    EXPECT_EQ(ReadFile(tools.Join("copy")), "Defaults:x !requiretty\n");
    EXPECT_TRUE(leftovers(tmp.Path()).empty()) << "the staging directory must go";
  }
}

TEST(WriteAsRoot, ARefusedPasswordIsReportedWithTheExitCode) {
  TempDir tools, tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  InstallFakeTool(tools.Path(), "/usr/bin/sudo", "echo 'Sorry, try again.' >&2; exit 1");
  auto s = WriteAsRoot("x", "/etc/sudoers.d/ferrowick", "0440", platform::MacPlatform(tools.Path()));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "sudo install to /etc/sudoers.d/ferrowick exited 1");
  EXPECT_TRUE(leftovers(tmp.Path()).empty());

  // sudo that cannot run at all.
  auto missing = WriteAsRoot("x", "/etc/x", "0644", platform::MacPlatform(tools.Join("nowhere")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "sudo install to /etc/x exited -1");
  EXPECT_TRUE(leftovers(tmp.Path()).empty());
}

TEST(WriteAsRoot, ThroughTheRealSudo) {
  if (!IsRoot() || !std::filesystem::exists("/usr/bin/sudo"))
    GTEST_SKIP() << "needs root and /usr/bin/sudo (CI has both)";
  TempDir dest, tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  std::string path = dest.Join("ferrowick");
  WriteFile(path, "old", 0666);
  auto s = WriteAsRoot("line one\nline two\n", path, "0440", platform::LinuxPlatform());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadFile(path), "line one\nline two\n");
  EXPECT_TRUE(leftovers(tmp.Path()).empty());
}

TEST(WriteAsRootNonInteractive, ExactModeAndOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own files as 0:0";
  TempDir dir;
  std::string path = dir.Join("wg0.conf");
  WriteFile(path, "an older and longer content\n", 0666);
  ::chown(path.c_str(), 65534, 65534);
  mode_t oldMask = ::umask(077);
  auto s = WriteAsRootNonInteractive("[Interface]\n", path, 0644);
  ::umask(oldMask);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "exactly the bits asked for, whatever the umask";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadFile(path), "[Interface]\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no temporary file left";
}

TEST(WriteAsRootNonInteractive, CreatesMissingParentsPrivately) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own files as 0:0";
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  std::string path = dir.Join("a/b/key");
  auto s = WriteAsRootNonInteractive("secret\n", path, 0600);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing directory keeps its mode";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteAsRootNonInteractive, WithoutRootChownFailsAndNothingChanges) {
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  std::string path = dir.Join("wg0.conf");
  WriteFile(path, "kept\n", 0644);
  // An ordinary user cannot give a file to root; run that part as nobody when we are root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
    auto s = WriteAsRootNonInteractive("new\n", path, 0600);
    if (s.has_value()) ::_exit(11);
    std::string want = "chown " + path + ": operation not permitted";
    ::_exit(s.error().Text() == want ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), "kept\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no temporary file left";
}

}  // namespace
}  // namespace ferrowick::sys
