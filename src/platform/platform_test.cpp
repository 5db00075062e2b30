// Both backends answer on every machine: what each gives for the questions
// the diagnostics and the secret store ask, and how each reads its tools' output.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace ferrowick::platform {
namespace {

using ferrowick::testing::ScopedEnv;
using Argv = std::vector<std::string>;

TEST(Platform, DiagnosticCommandLines) {
  MacPlatform mac("/fake");
  LinuxPlatform linux("/fake");
  struct Case {
    const Platform& p;
    Argv owner, appVersion, supervisorState;
    std::string releaseLabel;
    Argv releaseCommand;
    std::string releaseFile;
  };
  const Case cases[] = {
      {mac,
       {"/fake/usr/bin/stat", "-f%Su:%Sg", "/r/x"},
       {"/fake/usr/libexec/PlistBuddy", "-c", "Print :CFBundleShortVersionString", "/r/A.app/Contents/Info.plist"},
       {"/fake/bin/launchctl", "print", "system/quenby.ferrowick.supervisor"},
       "macOS",
       {"/fake/usr/bin/sw_vers", "-productVersion"},
       ""},
      {linux,
       {"/fake/usr/bin/stat", "-c%U:%G", "/r/x"},
       {},
       {"/fake/usr/bin/systemctl", "show", "--property=LoadState", "--property=ActiveState", "--property=SubState",
        "quenby.ferrowick.supervisor.service"},
       "Linux",
       {},
       "/etc/os-release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.releaseLabel);
    EXPECT_EQ(c.p.FileOwnerCommand("/r/x"), c.owner);
    EXPECT_EQ(c.p.AppVersionCommand("/r/A.app"), c.appVersion);
    EXPECT_EQ(c.p.SupervisorStateCommand(), c.supervisorState);
    auto release = c.p.SystemRelease();
    EXPECT_EQ(release.Label, c.releaseLabel);
    EXPECT_EQ(release.Command, c.releaseCommand);
    EXPECT_EQ(release.File, c.releaseFile);
  }
}

TEST(Platform, SystemReleaseNames) {
  MacPlatform mac;
  LinuxPlatform linux;
  struct Case {
    const Platform& p;
    std::string text;
    Argv names;
  };
  const Case cases[] = {
      {mac, "14.5\n", {"14.5"}},
      {mac, "", {""}},
      {linux, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       {"Debian GNU/Linux 12 (bookworm)"}},
      {linux, "PRETTY_NAME='Arch Linux'", {"Arch Linux"}},
      {linux, "PRETTY_NAME=  Alpine  \n", {"Alpine"}},
      {linux, "PRETTY_NAME=\"half quoted'\n", {"\"half quoted'"}},
      {linux, "PRETTY_NAME=\"\"\n", {""}},
      {linux, "PRETTY_NAME=\"", {"\""}},
      {linux, "NAME=Fedora\n# PRETTY_NAME=\"x\"\n", {}},
      {linux, "PRETTY_NAME=one\nPRETTY_NAME=two\n", {"one", "two"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.SystemReleaseNames(c.text), c.names) << c.text;
}

TEST(Platform, SupervisorStateFromTheServiceManager) {
  MacPlatform mac;
  LinuxPlatform linux;
  struct Case {
    std::string name;
    const Platform& p;
    int code;
    std::string output;
    bool loaded;
    std::string state;
  };
  const Case cases[] = {
      {"launchd, running", mac, 0,
       "system/quenby.ferrowick.supervisor = {\n\tactive count = 1\n\tstate = running\n\tendpoints = {\n"
       "\t\tstate = waiting\n\t}\n}",
       true, "state = running"},
      {"launchd, no state line", mac, 0, "system/quenby.ferrowick.supervisor = {\n}", true, ""},
      {"launchd, not loaded", mac, 113, "Could not find service \"quenby.ferrowick.supervisor\" in domain for system",
       false, ""},
      {"systemd, running", linux, 0, "LoadState=loaded\nActiveState=active\nSubState=running\n", true,
       "active (running)"},
      {"systemd, failed", linux, 0, "ActiveState= failed \nSubState=failed\nLoadState=loaded", true, "failed (failed)"},
      {"systemd, no such unit", linux, 0, "LoadState=not-found\nActiveState=inactive\nSubState=dead\n", false, ""},
      {"systemd, not answering", linux, 1, "LoadState=loaded\n", false, ""},
      {"systemd, nothing said", linux, 0, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = c.p.SupervisorState(c.code, c.output);
    EXPECT_EQ(job.Loaded, c.loaded);
    EXPECT_EQ(job.State, c.state);
  }
}

// Where root's engine goes, and how root reaches into the user's session.
TEST(Platform, RootsEngineAndTheUsersSession) {
  MacPlatform mac("/fake");
  LinuxPlatform linux("/fake");
  EXPECT_EQ(mac.HelperEnginePath(), "/Library/PrivilegedHelperTools/wireguard-go");
  EXPECT_EQ(linux.HelperEnginePath(), "/usr/local/libexec/ferrowick/wireguard-go");
  EXPECT_EQ(mac.AsUser("alice", 501, {"osascript", "-e", "x"}),
            (Argv{"/fake/bin/launchctl", "asuser", "501", "/fake/usr/bin/sudo", "-u", "alice", "osascript", "-e", "x"}));
  EXPECT_EQ(linux.AsUser("alice", 1000, {"true"}), (Argv{"/fake/usr/bin/sudo", "-u", "alice", "true"}));
}

// launchd drains a booted-out job after bootout returns; systemd's stop waits.
TEST(Platform, ALoadRefusedWhileTheOldJobDrains) {
  MacPlatform mac;
  LinuxPlatform linux;
  EXPECT_TRUE(mac.SupervisorUnloadDrains());
  EXPECT_FALSE(linux.SupervisorUnloadDrains());
  struct Case {
    int code;
    std::string output;
    bool mac, linux;
  } cases[] = {
      {5, "Bootstrap failed: 5: Input/output error", true, false},
      {5, "", true, false},  // through sudo, the output went to the terminal
      {1, "Bootstrap failed: 5: Input/output error", true, false},
      {37, "Bootstrap failed: 37: Operation already in progress", false, false},
      {1, "Load failed: 1: Operation not permitted", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac.SupervisorLoadRefusedWhileDraining(c.code, c.output), c.mac) << c.code << " " << c.output;
    EXPECT_EQ(linux.SupervisorLoadRefusedWhileDraining(c.code, c.output), c.linux) << c.code << " " << c.output;
  }
}

TEST(Platform, SecretFileDir) {
  EXPECT_EQ(MacPlatform().SecretFileDir(), std::nullopt) << "the login Keychain keeps them";
  struct Case {
    const char* xdgDataHome;
    const char* home;
    std::string dir;
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/ferrowick/secrets"},
      {nullptr, "/home/u", "/home/u/.local/share/ferrowick/secrets"},
      {"", "/home/u", "/home/u/.local/share/ferrowick/secrets"},
      {nullptr, nullptr, "./secrets"},
  };
  for (const Case& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.xdgDataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(LinuxPlatform().SecretFileDir(), c.dir);
  }
}

}  // namespace
}  // namespace ferrowick::platform
