/*
 * Finishes an install on the local machine: puts the menu bar app in place, registers its login
 * item, then proves the network path from this machine to the service. File access, commands and
 * console output go through the Sys member of the tools struct passed in, so callers can
 * substitute them. CheckAppPlace tests whether the app can be put in place without changing
 * anything, and InstallApp does the work using the same source, bundle and error helpers. Verify
 * comes last, since its interrupt note already says the deployment, root files and app
 * configuration are in place. Its legs run in dependency order, and a failed tunnel, ping, health
 * or HTTP leg ends it.
 */
#include "install/finish.h"

#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "aws/http.h"
#include "awsops/peers.h"
#include "awsops/wake.h"
#include "base/format.h"
#include "base/io.h"
#include "platform/layout.h"
#include "sys/process.h"
#include "tunnel/raise.h"
#include "ui/console.h"

namespace ferrowick::install {
namespace fs = std::filesystem;

namespace {

// Both retry loops pause after each miss, so six unanswered pings add 6 x 20 = 120 seconds of
// pauses and ten unhealthy reports add 200, besides the time the calls take.
constexpr int kPingAttempts = 6;
constexpr int kHealthAttempts = 10;
constexpr auto kLegPause = std::chrono::seconds(20);
constexpr auto kWakeLimit = std::chrono::seconds(240);
constexpr auto kGetLimit = std::chrono::seconds(15);

// Drops one leading "./" and joins a relative path to workingDir: "./bin/tool" in "/w" gives
// "/w/bin/tool". With an empty workingDir the path stays relative, so callers must cope with a
// parent that becomes empty.
fs::path absoluteFrom(const std::string& executable, const std::string& workingDir) {
  std::string p = executable;
  if (p.starts_with("./")) p = p.substr(2);
  fs::path path(p);
  if (path.is_relative() && !workingDir.empty()) path = fs::path(workingDir) / path;
  return path;
}

// Looks at the entry itself without following links, so a symlink whose target is missing still
// counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string selfPath() { return platform::ExecutablePath(); }

// An unreadable current directory gives "", which absoluteFrom takes as nothing to join to.
std::string workingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

}  // namespace

// Walks up from the executable's directory through at most four directories, looking for one that
// holds both "menubar" and "infra". For /r/build/bin/tool it tries /r/build/bin, /r/build and then
// /r. Returns "" when none matches.
std::string RepoRootOf(const std::string& executable, const std::string& workingDir) {
  if (executable.empty()) return "";
  fs::path path = absoluteFrom(executable, workingDir);
  std::error_code ec;
  // Resolving links lets a link placed elsewhere lead back to the checkout it points into. If
  // resolution fails, for instance because the file is gone, the unresolved path is used.
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) path = resolved;
  fs::path dir = path.parent_path();
  for (int i = 0; i <= 3 && !dir.empty(); ++i) {
    if (present(dir / "menubar") && present(dir / "infra")) return dir.string();
    // The parent of the root is the root itself, so going on would only test it again.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return "";
}

// Climbs the same four levels, but by name alone and without resolving links: a link outside a
// bundle does not find the bundle it points into. /Applications/X.app/Contents/MacOS/x matches on
// the third directory and gives /Applications/X.app.
std::string EnclosingBundleOf(const std::string& executable, const std::string& workingDir) {
  if (executable.empty()) return "";
  fs::path dir = absoluteFrom(executable, workingDir).parent_path();
  for (int i = 0; i <= 3 && !dir.empty(); ++i) {
    if (dir.filename().string().ends_with(".app")) return dir.string();
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return "";
}

std::string RepoRoot() { return RepoRootOf(selfPath(), workingDir()); }
std::string enclosingBundle() { return EnclosingBundleOf(selfPath(), workingDir()); }

// Default probes of the real system. ConsoleUser yields nothing for an empty name, for root or for
// a name without a passwd entry, so a caller holding a value has an ordinary account. The uid is
// copied at once because getpwnam returns storage that later calls may overwrite.
FinishTools::FinishTools()
    : IsRoot([] { return ::geteuid() == 0; }),
      ConsoleUser([]() -> std::optional<User> {
        std::string name = sys::CurrentUsername();
        struct passwd* pw = name.empty() || name == "root" ? nullptr : ::getpwnam(name.c_str());
        if (pw == nullptr) return std::nullopt;
        return User{name, static_cast<unsigned>(pw->pw_uid)};
      }) {}

namespace {

// The app's sources under `sourceTree`, or "" when there are none.
std::string appSources(const std::string& sourceTree, const FinishTools& t) {
  // The empty check comes first because joining "menubar" to an empty path would give a relative
  // path, looked up in the current directory.
  std::string sources = sourceTree.empty() ? "" : (fs::path(sourceTree) / "menubar").string();
  return !sources.empty() && t.Sys.Files.Exists(sources) ? sources : "";
}

// A set Executable overrides the path of the running process.
std::string bundleOf(const FinishTools& t) {
  return t.Executable.empty() ? enclosingBundle() : EnclosingBundleOf(t.Executable, workingDir());
}

base::Error noSources(const std::string& installed) {
  return base::Errorf("%s is missing and there are no sources to build it from.", installed);
}

// Shared by the check and the install so both give the same advice; `sources` is the menubar
// directory that make is pointed at.
base::Error placeNotWritable(const std::string& installed, const std::string& place, const std::string& sources) {
  return base::Errorf("%s is missing and this user cannot write to %s. Run `sudo make -C %s install`, "
                      "then run the install again.",
                      installed, place, sources);
}

}  // namespace

// Passes at once if the app is already there or the process is root. Otherwise it needs either
// sources plus a writable parent directory, or an enclosing bundle, which InstallApp can copy
// without building.
base::Outcome CheckAppPlace(const std::string& sourceTree, const FinishTools& t) {
  const std::string installed = t.Sys.Platform->AppInstallPath();
  if (t.Sys.Files.Exists(installed) || t.IsRoot()) return {};
  std::string sources = appSources(sourceTree, t);
  if (sources.empty()) return bundleOf(t).empty() ? base::Err(noSources(installed)) : base::Outcome{};
  std::string place = fs::path(installed).parent_path().string();
  if (!t.Sys.Files.Writable(place)) return base::Err(placeNotWritable(installed, place, sources));
  return {};
}

// Three routes: without sources, keep the installed app or copy the enclosing bundle; as root,
// copy an earlier build; otherwise build and replace. Root gets a warning and a success result
// even when nothing was copied, and so does a user who cannot replace an existing app.
base::Outcome InstallApp(const std::string& sourceTree, const FinishTools& t) {
  const std::string installed = t.Sys.Platform->AppInstallPath();
  std::string sources = appSources(sourceTree, t);

  if (sources.empty()) {
    t.Sys.Step("Menu bar app");
    if (t.Sys.Files.Exists(installed)) {
      t.Sys.Done("Already installed at %s", installed);
      return {};
    }
    std::string bundle = bundleOf(t);
    if (!bundle.empty()) {
      auto argv = t.Sys.Platform->AppCopyCommand(bundle);
      // The first element of a platform command is the program and the rest are its arguments, so
      // the list must not be empty.
      if (t.Sys.Run(argv[0], {argv.begin() + 1, argv.end()}).code == 0) {
        t.Sys.Done("Copied %s to %s", bundle, installed);
        return {};
      }
    }
    return base::Err(noSources(installed));
  }

  std::string built = (fs::path(sources) / "build" / "Ferrowick.app").string();
  auto copy = t.Sys.Platform->AppCopyCommand(built);
  if (t.IsRoot()) {
    // Nothing is built as root: a bundle built earlier by the user is copied as it is.
    if (t.Sys.Files.Exists(built)) {
      t.Sys.Step("Menu bar app");
      if (t.Sys.Run(copy[0], {copy.begin() + 1, copy.end()}).code == 0) {
        t.Sys.Done("%s", installed);
        return {};
      }
    }
    t.Sys.Warn("Not building the app as root; run `make -C menubar install` as yourself.");
    return {};
  }

  // A place only root may write (Linux's /opt; /Applications for a user who
  // is no administrator): building would end in a copy that cannot be made.
  std::string place = fs::path(installed).parent_path().string();
  // Tests the parent directory, because replacing the app means removing and creating an entry
  // there.
  if (!t.Sys.Files.Writable(place)) {
    if (t.Sys.Files.Exists(installed)) {
      t.Sys.Step("Menu bar app");
      t.Sys.Warn("Keeping the app at %s: this user cannot replace it. Run `sudo make -C %s install` to update it.",
                 installed, sources);
      return {};
    }
    return base::Err(placeNotWritable(installed, place, sources));
  }

  t.Sys.Step("Building the menu bar app");
  // Building comes before the running app is stopped and the old copy removed, so a failed build
  // leaves both untouched.
  if (t.Sys.RunInteractive("make", {"-C", sources, "app"}) != 0) return base::Err(base::Error("The app did not build."));
  // The result is ignored: pkill also exits non-zero when no process matched, which is normal on a
  // first install.
  t.Sys.Run("/usr/bin/pkill", {"-f", t.Sys.Platform->AppProcessPattern()});
  (void)t.Sys.Files.RemoveAll(installed);  // a copy that cannot be removed makes the copy below fail and say why
  auto r = t.Sys.Run(copy[0], {copy.begin() + 1, copy.end()});
  if (r.code != 0) return base::Err(base::Errorf("Could not copy the app into %s: %s", fs::path(installed).parent_path().string(), r.output));
  t.Sys.Done("%s", installed);
  return {};
}

// Registers through commands if the platform supplies any, otherwise by writing a file. Failure is
// only reported with a hint, never returned, so callers cannot act on it.
void RegisterLoginItem(const FinishTools& t) {
  auto item = t.Sys.Platform->LoginItemRegistration();
  std::string failure;
  bool failed = false;
  // The login items are the user's, kept by their session (System Events),
  // which asks that user for consent: a root process makes them as the user.
  std::optional<FinishTools::User> asUser;
  if (!item.Commands.empty() && t.IsRoot()) {
    asUser = t.ConsoleUser();
    if (!asUser) {
      t.Sys.Warn("Could not register the login item: there is no user at the console to register it for");
      t.Sys.Info("%s", item.Hint);
      return;
    }
  }
  if (!item.Commands.empty()) {
    for (std::size_t i = 0; i < item.Commands.size(); ++i) {
      auto argv = asUser ? t.Sys.Platform->AsUser(asUser->Name, asUser->Uid, item.Commands[i]) : item.Commands[i];
      auto r = t.Sys.Run(argv[0], {argv.begin() + 1, argv.end()});
      // Only the last command decides the outcome; earlier ones may fail without stopping the
      // sequence.
      if (i + 1 == item.Commands.size() && r.code != 0) {
        failed = true;
        failure = r.output;
      }
    }
  } else if (item.File.empty()) {
    failed = true;
    failure = "no home directory to register it in";
  } else if (auto st = t.Sys.Files.WriteFile(item.File, item.Content); !st) {
    failed = true;
    failure = st.error().Text();
  }
  if (failed) {
    t.Sys.Warn("Could not register the login item: %s", failure);
    // When the failure text contains the platform's refusal marker, the hint for a refusal
    // replaces the general one. An empty marker is excluded because find would match it in any
    // text.
    bool refused = !item.Refused.empty() && failure.find(item.Refused) != std::string::npos;
    t.Sys.Info("%s", refused ? item.RefusedHint : item.Hint);
    return;
  }
  t.Sys.Done("Registered");
}

// Wake and TargetHealth hold the client by reference, so it must outlive the returned tools. Get
// cuts its limit to whole seconds: 1500 ms would become 1.
VerifyTools DefaultVerifyTools(const awsops::Client& c) {
  VerifyTools t;
  t.Raise = [](const std::string& iface, const std::string& path) { return tunnel::RaiseTunnel(iface, path); };
  t.Wake = [&c](const base::Context& ctx, const std::string& role, const std::string& group, base::Duration wait,
                const awsops::Progress& progress) { return awsops::WakeGateway(c, ctx, role, group, wait, progress); };
  t.TargetHealth = [&c](const base::Context& ctx, const std::string& tg, const std::string& id) {
    return awsops::TargetHealthOf(c, ctx, tg, id);
  };
  t.Get = [](const std::string& url, base::Duration limit) {
    return aws::GetStatus(url, std::chrono::duration_cast<std::chrono::seconds>(limit));
  };
  return t;
}

base::Outcome Verify(const base::Context& ctx, const profile::Settings& s, const VerifyTools& t) {
  t.Finish.Sys.Step("Verifying the whole path");
  ui::InterruptNote waiting(*t.Finish.Sys.Console,
                            "the deployment, the root files and the app configuration are in place; the path is "
                            "not proven yet");

  // Waking applies only with an idle timeout and a named group. Failure here just warns, since the
  // ping below shows whether the gateway is reachable.
  if (s.IdleTimeoutMinutes > 0 && !s.GatewayGroupName.empty()) {
    auto woke = t.Wake(ctx, s.WakeRoleARN, s.GatewayGroupName, kWakeLimit,
                       [&t](const std::string& text) { t.Finish.Sys.Info("%s", text); });
    if (!woke) t.Finish.Sys.Warn("Could not confirm the gateway is running: %v", woke.error());
  }

  // The helper raises the tunnel through the sudoers rule without a password;
  // a root process can raise it itself.
  auto viaHelper = t.Finish.Sys.Run(t.Finish.Sys.Platform->Tool("/usr/bin/sudo"),
                                    {"-n", t.Finish.Sys.Platform->HelperPath(), "tunnel", "up", s.InterfaceName});
  // A non-zero exit from either sudo or the helper leads to a direct attempt. If that fails too,
  // the error carries both its reason and the helper's output.
  if (viaHelper.code != 0) {
    auto direct = t.Raise(s.InterfaceName, platform::layout::TunnelConfig(s.InterfaceName));
    if (!direct)
      return base::Err(base::Errorf("The tunnel would not come up: %v\n%s", direct.error(), viaHelper.output));
  }
  t.Finish.Sys.Done("Tunnel is up");

  auto ping = t.Finish.Sys.Platform->PingCommand(s.GatewayAddress);
  bool answered = false;
  for (int attempt = 0; attempt < kPingAttempts && !answered; ++attempt) {
    if (t.Finish.Sys.Run(ping[0], {ping.begin() + 1, ping.end()}).code == 0) {
      answered = true;
      break;
    }
    t.Finish.Sys.Info("waiting for the gateway to pick up this peer");
    // A sleep that fails ends Verify with its own outcome instead of the message about an
    // unanswered ping.
    if (auto st = ctx.Sleep(kLegPause); !st) return st;
  }
  if (!answered)
    return base::Err(base::Errorf("The gateway at %s did not answer. Its peer list is %s.", s.GatewayAddress,
                                  s.PeersParameter()));
  t.Finish.Sys.Done("Gateway %s answers", s.GatewayAddress);

  // Kept outside the loop so the final error can quote the last state reported.
  std::string state;
  bool healthy = false;
  for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
    auto h = t.TargetHealth(ctx, s.TargetGroupARN, s.ClientAddress);
    // A failed query ends the wait at once; only a state other than "healthy" is retried.
    if (!h) return base::Err(h.error());
    state = *h;
    if (state == "healthy") {
      healthy = true;
      break;
    }
    t.Finish.Sys.Info("target %s", state);
    if (auto st = ctx.Sleep(kLegPause); !st) return st;
  }
  if (!healthy)
    return base::Err(base::Errorf(
        "The load balancer still reports this machine as %q. Check that the service is listening on 0.0.0.0:%s.",
        state, s.ServicePort));
  t.Finish.Sys.Done("Load balancer target is healthy");

  std::string url = s.ServiceURL() + s.HealthCheckPath;
  auto status = t.Get(url, kGetLimit);
  if (!status) return base::Err(base::Errorf("%s did not answer: %v", url, status.error()));
  // Exactly 200 is required, so even a 204 fails.
  if (*status != 200) return base::Err(base::Errorf("%s returned %d.", url, *status));
  t.Finish.Sys.Done("%s returns 200", url);
  return {};
}

// The temporary tools live until the inner call returns, and the caller's client outlasts them.
base::Outcome Verify(const base::Context& ctx, const awsops::Client& c, const profile::Settings& s) {
  return Verify(ctx, s, DefaultVerifyTools(c));
}

}  // namespace ferrowick::install
