// The Linux backend's part that is chosen when compiling.
#ifdef __linux__

#include <filesystem>

#include "platform/platform.h"

namespace ferrowick::platform {

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace ferrowick::platform

#endif
