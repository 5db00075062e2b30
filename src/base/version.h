// The program's version and the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace ferrowick::base {

inline constexpr std::string_view kVersion = "1.3.1";

// "1.3.1" when the commit is empty, otherwise "1.3.1 (abcdef0)" with the
// first seven characters of the commit (all of a shorter one).
std::string VersionString(std::string_view commit);

}  // namespace ferrowick::base
