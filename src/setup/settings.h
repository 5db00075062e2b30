// Values of one deployment profile.
#pragma once

#include <string>

namespace ferrowick::setup {

// This machine's host name with a trailing ".local" removed; "workstation"
// when the system reports an error or an empty name.
std::string Hostname();

}  // namespace ferrowick::setup
