#include "base/version.h"

namespace ferrowick::base {

std::string VersionString(std::string_view commit) {
  std::string out(kVersion);
  if (commit.empty()) return out;
  out += " (";
  out.append(commit.substr(0, 7));
  out += ")";
  return out;
}

}  // namespace ferrowick::base
