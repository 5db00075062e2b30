#include "app_platform.h"

#include <QDir>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "model.h"

namespace ferrowick::app {

CommandLine AppPlatform::ping(const QString& address) const {
  if (os == Os::kMac) return {toolPrefix + "/sbin/ping", {"-c", "1", "-t", "3", address}};
  // iputils: -t is the TTL here; -w bounds the whole run.
  return {toolPrefix + "/bin/ping", {"-c", "1", "-w", "3", address}};
}

QSet<QString> LocalAddresses() {
  QSet<QString> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      address = &reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      address = &reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    }
    if (address != nullptr && ::inet_ntop(i->ifa_addr->sa_family, address, text, sizeof text) != nullptr) {
      out.insert(QString::fromLatin1(text));
    }
  }
  ::freeifaddrs(list);
  return out;
}

CommandLine AppPlatform::administrator(const QString& commandLine) const {
  if (os == Os::kMac) {
    // The prompt runs the line as root and names no user (pkexec sets
    // PKEXEC_UID): the line names the app's own.
    const QString forUser = "FERROWICK_INVOKING_UID=" + QString::number(uid) + " " + commandLine;
    return {toolPrefix + "/usr/bin/osascript",
            {"-e", "do shell script " + appleScriptQuote(forUser) + " with administrator privileges"}};
  }
  return {toolPrefix + "/usr/bin/pkexec", {"/bin/sh", "-c", commandLine}};
}

AppPlatform MacAppPlatform(const QString& home, const QString& toolPrefix) {
  AppPlatform p;
  p.os = AppPlatform::Os::kMac;
  p.uid = ::getuid();
  p.supportDirectory = home + "/Library/Application Support/Ferrowick";
  p.helperPath = "/Library/PrivilegedHelperTools/quenby.ferrowick.helper";
  p.supervisorJobPath = "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist";
  p.toolPrefix = toolPrefix;
  return p;
}

AppPlatform LinuxAppPlatform(const QString& home, const QString& xdgDataHome, const QString& toolPrefix) {
  AppPlatform p;
  p.os = AppPlatform::Os::kLinux;
  p.uid = ::getuid();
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
