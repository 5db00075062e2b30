// What the app needs to know about the system it runs on: where the profile
// store and the installed helper live, and the command lines of the few tools
// it starts. The app links nothing of the command-line program, so it keeps
// this small table of its own. Both tables exist on every machine; tests build
// either one with a prefix that points the fixed tool paths at stand-ins.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace ferrowick::app {

// An executable and its arguments; no shell is involved.
struct CommandLine {
  QString program;
  QStringList arguments;
};

struct AppPlatform {
  enum class Os { kMac, kLinux };
  Os os = Os::kMac;
  // Where the profile store lives ("Library/Application Support/Ferrowick"
  // under the home directory on macOS).
  QString supportDirectory;
  // The root-owned copy of the program that the installer puts in place and
  // the sudoers rule names.
  QString helperPath;
  // The supervisor's job file; present once the background service is installed.
  QString supervisorJobPath;
  // Prepended to every fixed tool path below.
  QString toolPrefix;
  // The app's user, whom a run as root through the administrator prompt
  // acts for.
  uint uid = 0;

  QString profilesDirectory() const { return supportDirectory + "/profiles"; }
  // What the alerts call this machine: "Mac" on macOS, "computer" elsewhere.
  QString machine() const { return os == Os::kMac ? QStringLiteral("Mac") : QStringLiteral("computer"); }
  QString sudo() const { return toolPrefix + "/usr/bin/sudo"; }
  // One echo request to `address`, giving up after 3 seconds.
  CommandLine ping(const QString& address) const;
  // The process that runs `commandLine` (words already shell-quoted) as root
  // after asking for an administrator's password: osascript's "do shell
  // script … with administrator privileges" on macOS, pkexec on Linux.
  CommandLine administrator(const QString& commandLine) const;
};

// `home` is the user's home directory; `xdgDataHome` the XDG data directory
// when the environment names one (Linux keeps the store there).
AppPlatform MacAppPlatform(const QString& home, const QString& toolPrefix = "");
AppPlatform LinuxAppPlatform(const QString& home, const QString& xdgDataHome, const QString& toolPrefix = "");

// The addresses on the machine's interfaces, IPv4 and IPv6, each in its
// usual text form ("10.100.0.2", "fe80::1"), read from the system's own
// interface list: no process is started. Empty when it cannot be read.
QSet<QString> LocalAddresses();

// The running system's table, computed once on first use and then kept.
const AppPlatform& CurrentAppPlatform();

}  // namespace ferrowick::app
