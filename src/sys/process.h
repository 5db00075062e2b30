// Running the system's own tools, writing root-owned files, and knowing whose
// installation this is. Nothing here prints; callers get exit codes and text.
// Arguments never pass through a shell: each one reaches the program as one word.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace ferrowick::sys {

struct RunResult {
  // 0 for success, the exit status otherwise; -1 when the program could not
  // start, was ended by a signal, or the run failed in some other way.
  int code = -1;
  // Standard output and standard error together, in the order written,
  // trimmed of white space at both ends; kept whatever the code.
  std::string output;
};

// Runs `program` (a bare name is looked up in PATH; a name with a slash is used
// as given) with standard input on the null device; waits without a limit.
RunResult Run(const std::string& program, const std::vector<std::string>& args);

// Like Run, with `input` (a few lines) on the program's standard input: the
// way to hand a program a secret without putting it in an argument list.
RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input);

// The same with the caller's own standard input, output and error, so the
// child talks to the user (sudo's password prompt, make's progress).
int RunInteractive(const std::string& program, const std::vector<std::string>& args);

// Installs `content` at `destination` owned by root with `mode` ("0644"),
// through `sudo install` from a private staging directory that is removed on
// every way out. Fails with "sudo install to DEST exited N" when sudo or
// install fails (N is -1 when sudo could not run).
base::Outcome WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode);
base::Outcome WriteAsRoot(const std::string& content, const std::string& destination, const std::string& mode,
                         const platform::Platform& platform);

// For a process that already runs as root: creates missing parent
// directories (0700), and puts `content` at `destination` with exactly `perm`
// and owner 0:0. The new file is prepared beside the destination and renamed
// over it, so a reader sees the old or the new file and the content is never
// readable under an older, wider mode. The first failing step's error is
// returned ("chown DEST: operation not permitted"); the destination is then untouched.
base::Outcome WriteAsRootNonInteractive(const std::string& content, const std::string& destination, mode_t perm);

// Appends ":/opt/homebrew/bin" and then ":/usr/local/bin" to PATH, each only
// when its text occurs nowhere in PATH. Runs first at start-up.
void ExtendPath();

// The ordinary user the installation belongs to, also when running as root:
// SUDO_USER (unless "root"); for root, the console user; the process's own
// login name (unless "root"); else USER, whatever it holds.
std::string CurrentUsername();
std::string CurrentUsername(const platform::Platform& platform);

}  // namespace ferrowick::sys
