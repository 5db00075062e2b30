// What differs between macOS and Linux, behind one small interface. Code above
// this seam asks the platform and never tests the operating system itself.
// Both implementations exist on every machine: tests construct either one,
// with a prefix that points its fixed tool paths at recording fake tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowick::platform {

enum class Os { kMac, kLinux };

class Platform {
 public:
  explicit Platform(std::string toolPrefix = "") : prefix_(std::move(toolPrefix)) {}
  virtual ~Platform() = default;

  virtual Os Kind() const = 0;
  // The group that owns root's files: "wheel" on macOS, "root" on Linux.
  virtual std::string RootGroup() const = 0;
  // The command that names the user at the console, for a root process that
  // sudo did not start; empty when the platform has none.
  virtual std::vector<std::string> ConsoleUserCommand() const = 0;
  // The user behind a root process, as its environment tells it without
  // running anything (pkexec's PKEXEC_UID on Linux); nullopt when unknown.
  virtual std::optional<std::string> ConsoleUserFromEnvironment() const = 0;

  // A tool at a fixed absolute path ("/usr/bin/sudo"), behind the prefix.
  std::string Tool(std::string_view absolutePath) const { return prefix_ + std::string(absolutePath); }

 protected:
  std::string prefix_;
};

class MacPlatform : public Platform {
 public:
  using Platform::Platform;
  Os Kind() const override { return Os::kMac; }
  std::string RootGroup() const override { return "wheel"; }
  std::vector<std::string> ConsoleUserCommand() const override;
  std::optional<std::string> ConsoleUserFromEnvironment() const override { return std::nullopt; }
};

class LinuxPlatform : public Platform {
 public:
  using Platform::Platform;
  Os Kind() const override { return Os::kLinux; }
  std::string RootGroup() const override { return "root"; }
  std::vector<std::string> ConsoleUserCommand() const override { return {}; }
  std::optional<std::string> ConsoleUserFromEnvironment() const override;
};

// The platform of the running system, chosen once from uname.
const Platform& Current();

}  // namespace ferrowick::platform
