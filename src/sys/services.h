// The machine services every command acts through: the platform (its tools
// and places), the clock that waits sleep on, the console that reports and
// asks, the programs run, and the file system. Left at their defaults they
// are the running system's; a test replaces the parts it watches. A
// command's own environment holds one of these and adds its few extras.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "sys/process.h"
#include "ui/console.h"

namespace ferrowick::sys {

// The file operations a command makes on the user's own files.
struct FileSystem {
  std::function<bool(const std::string& path)> Exists;
  // Whether this user may write into a directory.
  std::function<bool(const std::string& dir)> Writable;
  std::function<base::Outcome(const std::string& path)> RemoveAll;
  // Puts `content` at `path` (mode 0644, replaced whole), making its
  // directories first.
  std::function<base::Outcome(const std::string& path, const std::string& content)> WriteFile;

  FileSystem();
};

using Runner = std::function<RunResult(const std::string& program, const std::vector<std::string>& args)>;
// A program run with the user's own terminal; its exit status.
using InteractiveRunner = std::function<int(const std::string& program, const std::vector<std::string>& args)>;

struct Services {
  const platform::Platform* Platform = &platform::Current();
  base::Clock* Clock = &base::RealClock();
  ui::Console* Console = &ui::Default();
  Runner Run = sys::Run;
  InteractiveRunner RunInteractive = sys::RunInteractive;
  FileSystem Files;

  // A context whose waits sleep on Clock.
  base::Context Ctx() const { return base::Context(*Clock); }

  template <class... A>
  void Step(std::string_view format, const A&... args) const { Console->Report(ui::Kind::kStep, base::Sprintf(format, args...)); }
  template <class... A>
  void Done(std::string_view format, const A&... args) const { Console->Report(ui::Kind::kDone, base::Sprintf(format, args...)); }
  template <class... A>
  void Warn(std::string_view format, const A&... args) const { Console->Report(ui::Kind::kWarn, base::Sprintf(format, args...)); }
  template <class... A>
  void Info(std::string_view format, const A&... args) const { Console->Report(ui::Kind::kInfo, base::Sprintf(format, args...)); }
};

}  // namespace ferrowick::sys
