// The Linux backend's part that is chosen when compiling.
#ifdef __linux__

#include <filesystem>
#include <sys/socket.h>

#include "platform/platform.h"

namespace ferrowick::platform {

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

int NoSignalSendFlags() { return MSG_NOSIGNAL; }

}  // namespace ferrowick::platform

#endif
