// The macOS backend's part that is chosen when compiling.
#ifdef __APPLE__

#include <cstdint>
#include <cstring>
#include <mach-o/dyld.h>

#include "platform/platform.h"

namespace ferrowick::platform {

std::string ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // fails, telling the size needed
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  return path;
}

// The socket carries SO_NOSIGPIPE instead.
int NoSignalSendFlags() { return 0; }

}  // namespace ferrowick::platform

#endif
