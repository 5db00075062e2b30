#include "app_platform.h"

#include <QDir>
#include <QRegularExpression>

#include "model.h"

namespace ferrowick::app {

CommandLine AppPlatform::ping(const QString& address) const {
  if (os == Os::kMac) return {toolPrefix + "/sbin/ping", {"-c", "1", "-t", "3", address}};
  // iputils: -t is the TTL here; -w bounds the whole run.
  return {toolPrefix + "/bin/ping", {"-c", "1", "-w", "3", address}};
}

CommandLine AppPlatform::addressList() const {
  if (os == Os::kMac) return {toolPrefix + "/sbin/ifconfig", {}};
  return {toolPrefix + "/sbin/ip", {"-4", "-o", "address"}};
}

bool AppPlatform::addressListHas(const QString& listing, const QString& address) const {
  if (address.isEmpty()) return false;
  static const QRegularExpression blanks("\\s+");
  // ifconfig prints "inet 10.100.0.2 --> …", ip prints "inet 10.100.0.2/32 …":
  // the field after "inet", up to a prefix length, must be the address itself.
  for (const QString& line : listing.split('\n')) {
    const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] != "inet") continue;
      QString value = fields[i + 1];
      if (os == Os::kLinux) value = value.section('/', 0, 0);
      if (value == address) return true;
    }
  }
  return false;
}

CommandLine AppPlatform::administrator(const QString& commandLine) const {
  if (os == Os::kMac) {
    return {toolPrefix + "/usr/bin/osascript",
            {"-e", "do shell script " + appleScriptQuote(commandLine) + " with administrator privileges"}};
  }
  return {toolPrefix + "/usr/bin/pkexec", {"/bin/sh", "-c", commandLine}};
}

AppPlatform MacAppPlatform(const QString& home, const QString& toolPrefix) {
  AppPlatform p;
  p.os = AppPlatform::Os::kMac;
  p.supportDirectory = home + "/Library/Application Support/Ferrowick";
  p.helperPath = "/Library/PrivilegedHelperTools/quenby.ferrowick.helper";
  p.supervisorJobPath = "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist";
  p.toolPrefix = toolPrefix;
  return p;
}

AppPlatform LinuxAppPlatform(const QString& home, const QString& xdgDataHome, const QString& toolPrefix) {
  AppPlatform p;
  p.os = AppPlatform::Os::kLinux;
  p.supportDirectory = (xdgDataHome.isEmpty() ? home + "/.local/share" : xdgDataHome) + "/ferrowick";
  p.helperPath = "/usr/local/libexec/ferrowick/quenby.ferrowick.helper";
  p.supervisorJobPath = "/etc/systemd/system/quenby.ferrowick.supervisor.service";
  p.toolPrefix = toolPrefix;
  return p;
}

const AppPlatform& CurrentAppPlatform() {
  static const AppPlatform current = [] {
#ifdef Q_OS_MACOS
    return MacAppPlatform(QDir::homePath());
#else
    return LinuxAppPlatform(QDir::homePath(), qEnvironmentVariable("XDG_DATA_HOME"));
#endif
  }();
  return current;
}

}  // namespace ferrowick::app
