// The installer's finish stage: putting the menu bar app in its place,
// opening it at login, and proving the whole path from this machine through
// the tunnel, the gateway and the load balancer to the public hostname.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "awsops/client.h"
#include "awsops/stack.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/platform.h"
#include "profile/settings.h"
#include "sys/process.h"
#include "sys/services.h"

namespace ferrowick::install {

// The source tree a program at `executable` sits in: its directory or one of
// up to three ancestors, nearest first, holding both "menubar" and "infra".
// Symbolic links are resolved first (kept as they are when that fails); a
// relative path is taken against `workingDir`. Empty when there is none.
std::string RepoRootOf(const std::string& executable, const std::string& workingDir);
// The app bundle a program at `executable` sits in (symbolic links kept): its
// directory or one of up to three ancestors whose name ends in ".app",
// stopping at the root. Empty when there is none.
std::string EnclosingBundleOf(const std::string& executable, const std::string& workingDir);

// The same for the running program.
std::string RepoRoot();
std::string enclosingBundle();

// What the finish stage acts through: the machine's services (the app is
// copied and built with Sys.Run and Sys.RunInteractive, the login item's file
// written with Sys.Files) and a few of its own; tests replace each piece.
struct FinishTools {
  sys::Services Sys;
  std::function<bool()> IsRoot;
  // The user at the console and their uid, for what a root process must do
  // as that user (the login item); nothing when there is none but root.
  struct User {
    std::string Name;
    unsigned Uid = 0;
  };
  std::function<std::optional<User>()> ConsoleUser;
  std::string Executable;  // the running program; empty means "ask the system"

  FinishTools();
};

// Puts the menu bar app at the platform's place: copied from the bundle the
// program runs from, or built from `sourceTree`'s "menubar" directory and
// copied. An app already in place is kept when there are no sources, and when
// this user may not write its place (an app that is missing then ends the run
// with the command that puts it there). The error's text is the message that
// ends the run; a root process never builds.
base::Outcome InstallApp(const std::string& sourceTree, const FinishTools& tools = FinishTools());

// Whether InstallApp could put the app in its place, asked before anything is
// deployed so that a run that would end there ends at once: an error, with
// InstallApp's message, when the app is missing and neither sources nor the
// bundle the program runs from can provide it, or when the sources are there
// but this user may not write the place. Changes nothing.
base::Outcome CheckAppPlace(const std::string& sourceTree, const FinishTools& tools = FinishTools());

// Registers the app to open at login; a failure only warns, with a hint.
// Registering twice leaves one item.
void RegisterLoginItem(const FinishTools& tools = FinishTools());

// The legs of the path that Verify checks, one function each.
struct VerifyTools {
  FinishTools Finish;
  // Raising the tunnel in this process, when the helper would not.
  std::function<base::Outcome(const std::string& iface, const std::string& configPath)> Raise;
  std::function<base::Outcome(const base::Context&, const std::string& roleArn, const std::string& group,
                             base::Duration wait, const awsops::Progress&)>
      Wake;
  std::function<base::Result<std::string>(const base::Context&, const std::string& targetGroup,
                                          const std::string& id)>
      TargetHealth;
  // An HTTPS GET within `limit`, following redirects and checking
  // certificates; the final status, or the transport's error.
  std::function<base::Result<long>(const std::string& url, base::Duration limit)> Get;
};
// The production legs, talking to AWS through `c`.
VerifyTools DefaultVerifyTools(const awsops::Client& c);

// Checks the path leg by leg, reporting each one as it passes, and stops at
// the first one that fails: the error's text names it and ends the run. Its
// waits (20 s between pings and between health queries) run on ctx's clock.
base::Outcome Verify(const base::Context& ctx, const profile::Settings& s, const VerifyTools& tools);
base::Outcome Verify(const base::Context& ctx, const awsops::Client& c, const profile::Settings& s);

}  // namespace ferrowick::install
