#include "setup/settings.h"

#include <climits>
#include <unistd.h>

namespace ferrowick::setup {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "workstation";
  std::string name = buf;
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "workstation";
  return name;
}

}  // namespace ferrowick::setup
