// The finish stage: where the program finds its source tree or bundle, how
// the app is put in place, the login item, and each leg of the verification
// failing on its own with the message that names it.
#include "install/finish.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "base/context.h"
#include "support/test_support.h"
#include "ui/console.h"

namespace ferrowick::install {
namespace {

namespace fs = std::filesystem;
using ferrowick::testing::TempDir;

// The prose lines a call wrote on standard output, blank lines dropped.
template <class F>
std::vector<std::string> proseOf(F&& f) {
  ui::SetEventMode(false);
  ::testing::internal::CaptureStdout();
  f();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

const std::string kStep = "\xE2\x96\xB8 ";
const std::string kDone = "  \xE2\x9C\x93 ";
const std::string kWarn = "  ! ";
const std::string kInfo = "  ";

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(RepoRoot, FindsTheCheckoutUpToThreeLevelsUp) {
  TempDir t;
  fs::path top = fs::path(t.Path()) / "checkout";
  fs::create_directories(top / "menubar");
  fs::create_directories(top / "infra");
  touch(top / "ferrowick");
  touch(top / "build" / "ferrowick");
  touch(top / "a" / "b" / "c" / "ferrowick");
  touch(top / "a" / "b" / "c" / "d" / "ferrowick");
  fs::create_directories(fs::path(t.Path()) / "elsewhere");
  fs::create_symlink(top / "build" / "ferrowick", fs::path(t.Path()) / "elsewhere" / "linked");
  touch(fs::path(t.Path()) / "elsewhere" / "ferrowick");
  fs::create_directories(fs::path(t.Path()) / "half" / "menubar");  // no infra beside it
  touch(fs::path(t.Path()) / "half" / "ferrowick");

  struct Case {
    std::string exe, cwd, want;
  } cases[] = {
      {(top / "ferrowick").string(), "", top.string()},
      {(top / "build" / "ferrowick").string(), "", top.string()},
      {(top / "a" / "b" / "c" / "ferrowick").string(), "", top.string()},
      {(top / "a" / "b" / "c" / "d" / "ferrowick").string(), "", ""},
      {"./build/ferrowick", top.string(), top.string()},
      {"build/ferrowick", top.string(), top.string()},
      {(fs::path(t.Path()) / "elsewhere" / "linked").string(), "", top.string()},
      {(fs::path(t.Path()) / "elsewhere" / "ferrowick").string(), "", ""},
      {(fs::path(t.Path()) / "half" / "ferrowick").string(), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoRootOf(c.exe, c.cwd), c.want) << c.exe;
}

TEST(EnclosingBundle, NamesTheNearestAppWithoutResolvingLinks) {
  TempDir t;
  fs::path app = fs::path(t.Path()) / "Ferrowick.app";
  touch(app / "Contents" / "MacOS" / "ferrowick");
  touch(app / "Contents" / "Resources" / "bin" / "x" / "ferrowick");
  fs::create_directories(fs::path(t.Path()) / "plain");
  fs::create_symlink(app / "Contents" / "MacOS" / "ferrowick", fs::path(t.Path()) / "plain" / "ferrowick");
  struct Case {
    std::string exe, cwd, want;
  } cases[] = {
      {(app / "Contents" / "MacOS" / "ferrowick").string(), "", app.string()},
      {"Contents/MacOS/ferrowick", app.string(), app.string()},
      {(app / "Contents" / "Resources" / "bin" / "x" / "ferrowick").string(), "", ""},
      {(fs::path(t.Path()) / "plain" / "ferrowick").string(), "", ""},
      {"/ferrowick", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EnclosingBundleOf(c.exe, c.cwd), c.want) << c.exe;
}

// The finish tools with every outside effect recorded instead of done.
struct Recorder {
  platform::MacPlatform mac{"/fake"};
  platform::LinuxPlatform linux_{"/fake"};
  std::vector<std::string> runs;             // each run as one line of words
  std::map<std::string, int> codes;          // program -> exit code (0 when absent)
  std::map<std::string, std::string> outputs;
  std::set<std::string> existing;
  std::set<std::string> readOnly;  // directories this user may not write
  std::map<std::string, std::string> written;
  bool root = false;
  std::optional<FinishTools::User> console;
  int makeCode = 0;

  FinishTools Tools(bool onLinux = false) {
    FinishTools t;
    t.Sys.Platform = onLinux ? static_cast<const platform::Platform*>(&linux_) : &mac;
    t.Sys.Run = [this](const std::string& prog, const std::vector<std::string>& args) {
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      runs.push_back(line);
      return sys::RunResult{codes.contains(prog) ? codes[prog] : 0, outputs[prog]};
    };
    t.Sys.RunInteractive = [this](const std::string& prog, const std::vector<std::string>& args) {
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      runs.push_back(line);
      return makeCode;
    };
    t.IsRoot = [this] { return root; };
    t.ConsoleUser = [this] { return console; };
    t.Sys.Files.Exists = [this](const std::string& p) { return existing.contains(p); };
    t.Sys.Files.Writable = [this](const std::string& p) { return !readOnly.contains(p); };
    t.Sys.Files.RemoveAll = [this](const std::string& p) -> base::Outcome {
      runs.push_back("remove " + p);
      return {};
    };
    t.Sys.Files.WriteFile = [this](const std::string& p, const std::string& c) -> base::Outcome {
      written[p] = c;
      return {};
    };
    return t;
  }
};

TEST(InstallApp, EachWayTheAppGetsInPlace) {
  struct Case {
    std::string name;
    std::function<void(Recorder&)> arrange;
    std::string tree, executable;
    std::string err;
    std::vector<std::string> runs, lines;
  };
  const std::string app = "/Applications/Ferrowick.app";
  const std::string built = "/src/menubar/build/Ferrowick.app";
  const Case cases[] = {
      {"kept when installed and no sources", [&](Recorder& r) { r.existing = {app}; }, "", "/usr/local/bin/ferrowick", "",
       {}, {kStep + "Menu bar app", kDone + "Already installed at " + app}},
      {"copied from the bundle it runs from", [](Recorder&) {}, "", "/Users/a/Ferrowick.app/Contents/MacOS/ferrowick", "",
       {"cp -R /Users/a/Ferrowick.app /Applications/"},
       {kStep + "Menu bar app", kDone + "Copied /Users/a/Ferrowick.app to " + app}},
      {"a tree without menubar has no sources", [](Recorder& r) { r.existing = {"/src"}; }, "/src",
       "/src/build/ferrowick", app + " is missing and there are no sources to build it from.", {},
       {kStep + "Menu bar app"}},
      {"a failed bundle copy leaves nothing to install", [](Recorder& r) { r.codes["cp"] = 1; }, "",
       "/Users/a/Ferrowick.app/Contents/MacOS/ferrowick",
       app + " is missing and there are no sources to build it from.",
       {"cp -R /Users/a/Ferrowick.app /Applications/"}, {kStep + "Menu bar app"}},
      {"built, the running copy stopped, replaced", [](Recorder& r) { r.existing = {"/src/menubar"}; }, "/src", "", "",
       {"make -C /src/menubar app", "/usr/bin/pkill -f Ferrowick.app/Contents/MacOS/Ferrowick", "remove " + app,
        "cp -R " + built + " /Applications/"},
       {kStep + "Building the menu bar app", kDone + app}},
      {"a failed build stops", [](Recorder& r) { r.existing = {"/src/menubar"}; r.makeCode = 2; }, "/src", "",
       "The app did not build.", {"make -C /src/menubar app"}, {kStep + "Building the menu bar app"}},
      {"a failed copy says why",
       [](Recorder& r) {
         r.existing = {"/src/menubar"};
         r.codes["cp"] = 1;
         r.outputs["cp"] = "cp: permission denied";
       },
       "/src", "", "Could not copy the app into /Applications: cp: permission denied",
       {"make -C /src/menubar app", "/usr/bin/pkill -f Ferrowick.app/Contents/MacOS/Ferrowick", "remove " + app,
        "cp -R " + built + " /Applications/"},
       {kStep + "Building the menu bar app"}},
      {"root copies a bundle built earlier, never builds",
       [&](Recorder& r) { r.existing = {"/src/menubar", built}; r.root = true; }, "/src", "", "",
       {"cp -R " + built + " /Applications/"}, {kStep + "Menu bar app", kDone + app}},
      {"root without a built bundle only warns", [](Recorder& r) { r.existing = {"/src/menubar"}; r.root = true; },
       "/src", "", "", {},
       {kWarn + "Not building the app as root; run `make -C menubar install` as yourself."}},
  };
  for (const auto& c : cases) {
    Recorder r;
    c.arrange(r);
    FinishTools t = r.Tools();
    t.Executable = c.executable.empty() ? "/src/build/ferrowick" : c.executable;
    base::Outcome st;
    auto lines = proseOf([&] { st = InstallApp(c.tree, t); });
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.name;
    EXPECT_EQ(r.runs, c.runs) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(InstallApp, LinuxCopiesIntoOpt) {
  Recorder r;
  r.existing = {"/src/menubar"};
  auto lines = proseOf([&] { ASSERT_TRUE(InstallApp("/src", r.Tools(true))); });
  EXPECT_EQ(r.runs, (std::vector<std::string>{"make -C /src/menubar app", "/usr/bin/pkill -f /opt/ferrowick/Ferrowick",
                                               "remove /opt/ferrowick",
                                               "cp -R -T /src/menubar/build/Ferrowick.app /opt/ferrowick"}));
}

// An ordinary user cannot write /opt: nothing is built, stopped or removed,
// an app in place is kept, and a missing one ends the run with the command
// that puts it there.
TEST(InstallApp, APlaceOnlyRootMayWrite) {
  {
    Recorder r;
    r.existing = {"/src/menubar", "/opt/ferrowick"};
    r.readOnly = {"/opt"};
    auto lines = proseOf([&] { ASSERT_TRUE(InstallApp("/src", r.Tools(true))); });
    EXPECT_TRUE(r.runs.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         kStep + "Menu bar app",
                         kWarn + "Keeping the app at /opt/ferrowick: this user cannot replace it. Run `sudo make -C "
                                 "/src/menubar install` to update it."}));
  }
  {
    Recorder r;
    r.existing = {"/src/menubar"};
    r.readOnly = {"/opt"};
    base::Outcome st;
    proseOf([&] { st = InstallApp("/src", r.Tools(true)); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "/opt/ferrowick is missing and this user cannot write to /opt. Run `sudo make -C /src/menubar install`, "
              "then run the install again.");
    EXPECT_TRUE(r.runs.empty());
  }
}

// Asked before anything is deployed: a run that InstallApp would end is
// ended at once, with the same message, and nothing is run or changed.
TEST(CheckAppPlace, RefusesWhatInstallAppCouldNotDo) {
  const std::string notWritable =
      "/opt/ferrowick is missing and this user cannot write to /opt. Run `sudo make -C /src/menubar install`, "
      "then run the install again.";
  struct Case {
    std::string name;
    std::set<std::string> existing, readOnly;
    bool root = false;
    std::string executable;  // the running program; its enclosing bundle, if any, can be copied
    std::string want;        // the error, or "" for none
  };
  const Case cases[] = {
      {"in place, its place read-only", {"/src/menubar", "/opt/ferrowick"}, {"/opt"}, false, "", ""},
      {"missing, sources, its place read-only", {"/src/menubar"}, {"/opt"}, false, "", notWritable},
      {"missing, sources, its place writable", {"/src/menubar"}, {}, false, "", ""},
      {"missing, root (never builds, only warns)", {"/src/menubar"}, {"/opt"}, true, "", ""},
      {"missing, no sources, no bundle", {}, {"/opt"}, false, "/usr/local/bin/ferrowick",
       "/opt/ferrowick is missing and there are no sources to build it from."},
      {"missing, no sources, run from a bundle", {}, {"/opt"}, false, "/x/Ferrowick.app/Contents/MacOS/ferrowick", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.existing = c.existing;
    r.readOnly = c.readOnly;
    r.root = c.root;
    FinishTools t = r.Tools(true);
    t.Executable = c.executable.empty() ? "/usr/local/bin/ferrowick" : c.executable;
    base::Outcome st;
    auto lines = proseOf([&] { st = CheckAppPlace("/src", t); });
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(r.runs.empty());
    // What the check refuses, the app's own installation refuses alike.
    if (!c.want.empty()) {
      base::Outcome install;
      proseOf([&] { install = InstallApp("/src", t); });
      ASSERT_FALSE(install);
      EXPECT_EQ(install.error().Text(), c.want);
    }
  }
}

TEST(RegisterLoginItem, MacDeletesThenAddsAsTheConsoleUserAndWarnsWithAHint) {
  const std::string del =
      "osascript -e tell application \"System Events\" to delete (every login item whose name is \"Ferrowick\")";
  const std::string add =
      "osascript -e tell application \"System Events\" to make login item at end with properties "
      "{path:\"/Applications/Ferrowick.app\", hidden:true}";
  const std::string asAlice = "/fake/bin/launchctl asuser 501 /fake/usr/bin/sudo -u alice ";
  const std::string settings = kInfo + "Add it under System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items.";
  const std::string consent =
      kInfo + "macOS did not let the install control System Events (error -1743). Allow it under System Settings "
              "\xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation, for the app you installed from (Terminal, or "
              "Ferrowick), then install again; or add Ferrowick yourself under System Settings \xE2\x80\xBA General "
              "\xE2\x80\xBA Login Items.";
  const std::string refused = "execution error: Not authorized to send Apple events to System Events. (-1743)";
  struct Case {
    const char* name;
    bool root;
    std::optional<FinishTools::User> console;
    std::string failingProgram, output;  // the program that fails, with this output
    std::vector<std::string> wantRuns, wantLines;
  } cases[] = {
      {"as the user", false, std::nullopt, "", "", {del, add}, {kDone + "Registered"}},
      {"as root: in the console user's session, with the user's rights", true, FinishTools::User{"alice", 501}, "", "",
       {asAlice + del, asAlice + add}, {kDone + "Registered"}},
      {"consent refused", false, std::nullopt, "osascript", refused, {del, add},
       {kWarn + "Could not register the login item: " + refused, consent}},
      {"consent refused, as root", true, FinishTools::User{"alice", 501}, "/fake/bin/launchctl", refused,
       {asAlice + del, asAlice + add}, {kWarn + "Could not register the login item: " + refused, consent}},
      {"another failure", false, std::nullopt, "osascript", "execution error: Application isn\u2019t running. (-600)", {del, add},
       {kWarn + "Could not register the login item: execution error: Application isn\u2019t running. (-600)", settings}},
      {"as root with nobody at the console", true, std::nullopt, "", "", {},
       {kWarn + "Could not register the login item: there is no user at the console to register it for", settings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.root = c.root;
    r.console = c.console;
    if (!c.failingProgram.empty()) {
      r.codes[c.failingProgram] = 1;
      r.outputs[c.failingProgram] = c.output;
    }
    auto lines = proseOf([&] { RegisterLoginItem(r.Tools()); });
    EXPECT_EQ(r.runs, c.wantRuns);
    EXPECT_EQ(lines, c.wantLines);
  }
}

TEST(RegisterLoginItem, LinuxWritesOneAutostartEntry) {
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home.Path() + "/config").c_str(), 1);
  FinishTools t;
  t.Sys.Platform = new platform::LinuxPlatform();
  proseOf([&] { RegisterLoginItem(t); });
  proseOf([&] { RegisterLoginItem(t); });
  ::unsetenv("XDG_CONFIG_HOME");
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(home.Path() + "/config/autostart")) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  std::ifstream in(entries[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=/opt/ferrowick/Ferrowick\n"), std::string::npos) << text;
  delete t.Sys.Platform;
}

profile::Settings verified() {
  profile::Settings s;
  s.InterfaceName = "wg0";
  s.GatewayAddress = "10.100.0.1";
  s.ClientAddress = "10.100.0.2";
  s.StackName = "ferrowick";
  s.DomainName = "dev.example.com";
  s.ServicePort = "3000";
  s.PublishedPort = "443";
  s.HealthCheckPath = "/hc";
  s.TargetGroupARN = "arn:tg";
  s.WakeRoleARN = "arn:role";
  s.GatewayGroupName = "gw";
  return s;
}

// Each leg scripted: how many pings fail first, the health states in turn, the GET's answer.
struct Legs {
  Recorder r;
  int pingFailures = 0;
  std::vector<std::string> states = {"healthy"};
  base::Result<long> get = 200L;
  base::Outcome raise = base::Err(base::Error("raising wg0 needs root"));
  base::Outcome wake;
  bool woken = false;
  std::size_t queried = 0;

  VerifyTools Tools() {
    VerifyTools t;
    t.Finish = r.Tools(true);
    auto run = t.Finish.Sys.Run;
    t.Finish.Sys.Run = [this, run](const std::string& prog, const std::vector<std::string>& args) {
      auto res = run(prog, args);
      if (prog == "ping") res.code = pingFailures-- > 0 ? 1 : 0;
      return res;
    };
    t.Raise = [this](const std::string&, const std::string&) { return raise; };
    t.Wake = [this](const base::Context&, const std::string&, const std::string&, base::Duration,
                    const awsops::Progress& p) {
      woken = true;
      p("asked for a gateway instance");
      return wake;
    };
    t.TargetHealth = [this](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      const std::string& s = states[std::min(queried, states.size() - 1)];
      ++queried;
      if (s.starts_with("error:")) return base::Err(base::Error(s.substr(6)));
      return s;
    };
    t.Get = [this](const std::string&, base::Duration) { return get; };
    return t;
  }
};

TEST(Verify, EachLegStopsTheRunNamingItself) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<void(Legs&, profile::Settings&)> arrange;
    std::string err;
    std::vector<std::string> tail;  // the last lines written
    int sleeps;
  };
  const Case cases[] = {
      {"every leg passes",
       [](Legs&, profile::Settings&) {}, "",
       {kDone + "Tunnel is up", kDone + "Gateway 10.100.0.1 answers", kDone + "Load balancer target is healthy",
        kDone + "https://dev.example.com/hc returns 200"},
       0},
      {"no sudoers rule and not root",
       [](Legs& l, profile::Settings&) {
         l.r.codes["/fake/usr/bin/sudo"] = 1;
         l.r.outputs["/fake/usr/bin/sudo"] = "sudo: a password is required";
       },
       "The tunnel would not come up: raising wg0 needs root\nsudo: a password is required",
       {kStep + "Verifying the whole path"}, 0},
      {"the direct raise rescues a refused helper",
       [](Legs& l, profile::Settings&) {
         l.r.codes["/fake/usr/bin/sudo"] = 1;
         l.raise = {};
       },
       "", {kDone + "https://dev.example.com/hc returns 200"}, 0},
      {"the gateway answers at the third ping",
       [](Legs& l, profile::Settings&) { l.pingFailures = 2; }, "",
       {kInfo + "waiting for the gateway to pick up this peer", kInfo + "waiting for the gateway to pick up this peer",
        kDone + "Gateway 10.100.0.1 answers", kDone + "Load balancer target is healthy",
        kDone + "https://dev.example.com/hc returns 200"},
       2},
      {"the gateway never answers", [](Legs& l, profile::Settings&) { l.pingFailures = 100; },
       "The gateway at 10.100.0.1 did not answer. Its peer list is /ferrowick/wireguard/peers.",
       {kInfo + "waiting for the gateway to pick up this peer"}, 6},
      {"unhealthy ten times", [](Legs& l, profile::Settings&) { l.states = {"unhealthy (Health checks failed)"}; },
       "The load balancer still reports this machine as \"unhealthy (Health checks failed)\". Check that the "
       "service is listening on 0.0.0.0:3000.",
       {kInfo + "target unhealthy (Health checks failed)"}, 10},
      {"healthy after two reports", [](Legs& l, profile::Settings&) { l.states = {"initial", "unhealthy", "healthy"}; }, "",
       {kInfo + "target initial", kInfo + "target unhealthy", kDone + "Load balancer target is healthy",
        kDone + "https://dev.example.com/hc returns 200"},
       2},
      {"the health query fails", [](Legs& l, profile::Settings&) { l.states = {"error:DescribeTargetHealth: AccessDenied"}; },
       "DescribeTargetHealth: AccessDenied", {kDone + "Gateway 10.100.0.1 answers"}, 0},
      {"the hostname answers 503", [](Legs& l, profile::Settings&) { l.get = 503L; }, "https://dev.example.com/hc returned 503.",
       {kDone + "Load balancer target is healthy"}, 0},
      {"the hostname does not answer",
       [](Legs& l, profile::Settings& s) {
         l.get = base::Err(base::Error("Couldn't resolve host name"));
         s.PublishedPort = "8443";
       },
       "https://dev.example.com:8443/hc did not answer: Couldn't resolve host name",
       {kDone + "Load balancer target is healthy"}, 0},
  };
  for (const auto& c : cases) {
    Legs legs;
    profile::Settings s = verified();
    c.arrange(legs, s);
    base::FakeClock clock;
    base::Context ctx(clock);
    base::Outcome st;
    auto lines = proseOf([&] { st = Verify(ctx, s, legs.Tools()); });
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.name;
    ASSERT_GE(lines.size(), c.tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << c.name;
    EXPECT_EQ(clock.Sleeps().size(), static_cast<std::size_t>(c.sleeps)) << c.name;
    for (auto d : clock.Sleeps()) EXPECT_EQ(d, base::Duration(20s)) << c.name;
    EXPECT_FALSE(legs.woken) << c.name << ": no idle timeout, no wake";
    if (c.name == "every leg passes") {
      EXPECT_EQ(legs.r.runs.front(), "/fake/usr/bin/sudo -n /usr/local/libexec/ferrowick/quenby.ferrowick.helper tunnel up wg0");
    }
  }
}

TEST(Verify, AnIdleTimeoutWakesTheGatewayFirstAndAFailedWakeOnlyWarns) {
  Legs legs;
  legs.wake = base::Err(base::Error("AccessDenied"));
  profile::Settings s = verified();
  s.IdleTimeoutMinutes = 30;
  base::FakeClock clock;
  base::Context ctx(clock);
  base::Outcome st;
  auto lines = proseOf([&] { st = Verify(ctx, s, legs.Tools()); });
  EXPECT_TRUE(st);
  EXPECT_TRUE(legs.woken);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], kInfo + "asked for a gateway instance");
  EXPECT_EQ(lines[2], kWarn + "Could not confirm the gateway is running: AccessDenied");
}

}  // namespace
}  // namespace ferrowick::install
