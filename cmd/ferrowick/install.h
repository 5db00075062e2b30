// The installer's parsed flags and the settings it assembles from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "cmd/ferrowick/commands.h"
#include "profile/settings.h"

namespace ferrowick::cmd {

// The install flag set, defined from InstallFlags(), with each value by name.
class InstallOptions {
 public:
  InstallOptions();
  // As ParseFlags: a status to end with when the command should not run.
  std::optional<int> Parse(Args args);

  const std::string& Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  const std::string& Default(std::string_view name) const;
  bool Given(std::string_view name) const { return fs_.Given(std::string(name)); }

 private:
  base::FlagSet fs_{"install"};
  std::map<std::string, std::string*, std::less<>> text_;
  std::map<std::string, bool*, std::less<>> bool_;
  std::map<std::string, std::int64_t*, std::less<>> int_;
  std::map<std::string, std::string, std::less<>> def_;
};

// The run's settings: the built-in defaults, replaced by the stored profile,
// replaced by the carried settings file, then the flags (an explicit flag
// wins; a flag's default fills only an empty field). Username is always the
// current ordinary user; an empty interface becomes the next free one. Ends
// the process through Fail on a bad --port or --tcp-ports, or when every
// interface name is taken.
profile::Settings AssembleSettings(const InstallOptions& o);

}  // namespace ferrowick::cmd
