#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/utsname.h>

namespace ferrowick::platform {

std::vector<std::string> MacPlatform::ConsoleUserCommand() const {
  return {Tool("/usr/bin/stat"), "-f%Su", "/dev/console"};
}

std::optional<std::string> LinuxPlatform::ConsoleUserFromEnvironment() const {
  // pkexec, the administrator prompt here, records who asked for the rights.
  const char* uid = std::getenv("PKEXEC_UID");
  if (uid == nullptr || *uid == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(uid, &end, 10);
  if (*end != '\0') return std::nullopt;
  struct passwd* pw = ::getpwuid(static_cast<uid_t>(n));
  if (pw == nullptr || pw->pw_name == nullptr) return std::nullopt;
  return std::string(pw->pw_name);
}

const Platform& Current() {
  static const Platform* current = [] () -> const Platform* {
    struct utsname u;
    if (::uname(&u) == 0 && std::strcmp(u.sysname, "Darwin") == 0) return new MacPlatform();
    return new LinuxPlatform();
  }();
  return *current;
}

}  // namespace ferrowick::platform
