#include "platform/layout.h"

#include <cstdlib>

namespace ferrowick::platform::layout {

std::string TunnelConfig(std::string_view iface) { return std::string(kTunnelDir) + "/" + std::string(iface) + ".conf"; }
std::string TunnelKey(std::string_view iface) { return std::string(kTunnelDir) + "/" + std::string(iface) + ".key"; }

std::string StagingDir(std::string_view profile) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/ferrowick-staging/" + (profile.empty() ? std::string("default") : std::string(profile));
}

std::string StagedKey(std::string_view profile) { return StagingDir(profile) + "/client.key"; }

}  // namespace ferrowick::platform::layout
