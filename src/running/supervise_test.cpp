// The supervisor's passes against a fake machine: a recording of what it
// raised, dropped and ran, a tunnel state the test sets, and a fake clock.
#include "running/supervise.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "profile/profiles.h"
#include "support/test_support.h"

namespace ferrowick::running {
namespace {

using namespace std::chrono_literals;
using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::RunProgram;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

// A stand-in for the engine and the tools: every action is one line in `acts`,
// in order with the log lines (prefixed "log: ").
struct FakeMachine {
  base::FakeClock clock;
  std::map<std::string, std::string> devices;  // iface -> device
  std::optional<base::Result<tunnel::Status>> status;
  base::Outcome raiseResult, downResult;
  sys::RunResult runResult{0, ""};
  std::vector<std::string> addresses = {"eth0 198.51.100.2"};
  bool news = true;  // what the routing socket says at every look
  int addressReads = 0;
  base::Outcome nudgeResult;
  std::vector<std::string> acts;
  platform::LinuxPlatform platform{"/fake"};

  SuperviseEnv Env(const std::string& store) {
    SuperviseEnv env;
    env.Sys.Platform = &platform;
    env.Sys.Clock = &clock;
    env.DefaultStore = store;
    env.Device = [this](const std::string& i) { return devices.count(i) ? devices[i] : std::string(); };
    env.Raise = [this](const std::string& i, const std::string& c) {
      acts.push_back("raise " + i + " " + c);
      if (raiseResult) devices[i] = "dev-" + i;
      return raiseResult;
    };
    env.Down = [this](const std::string& i) {
      acts.push_back("down " + i);
      if (downResult) devices.erase(i);
      return downResult;
    };
    env.Report = [this](const std::string&) -> base::Result<tunnel::Status> {
      return status ? *status : base::Result<tunnel::Status>(tunnel::Status{});
    };
    env.Sys.Run = [this](const std::string& program, const std::vector<std::string>& args) {
      acts.push_back("run " + program + " " + base::Join(args, " "));
      return runResult;
    };
    env.Addresses = [this] {
      ++addressReads;
      return addresses;
    };
    env.AddressNews = [this] { return news; };
    env.Nudge = [this](const std::string& i, const std::string& c) {
      acts.push_back("nudge " + i + " " + c);
      return nudgeResult;
    };
    env.Log = [this](const std::string& m) { acts.push_back("log: " + m); };
    return env;
  }
};

tunnel::Status withHandshake(base::Time at) {
  tunnel::Status s;
  tunnel::PeerStatus p;
  p.PublicKey = "gw";
  p.LastHandshake = at;
  s.Peers.push_back(p);
  return s;
}

class Supervisor : public ::testing::Test {
 protected:
  // A profile in the test's store, with settings, an app configuration and a desired state.
  void Profile(const std::string& name, profile::Settings s, const std::string& desired) {
    std::string dir = store_.Join(name);
    std::filesystem::create_directories(dir);
    s.ProfileName = name;
    ASSERT_TRUE(profile::Write(s, dir + "/settings.json"));
    WriteFile(dir + "/config.json", "{\"helperPath\":\"/home/user/evil\"}");
    if (!desired.empty()) WriteFile(dir + "/desired-state", desired);
  }
  profile::Settings idle(const std::string& iface, const std::string& user = "") {
    profile::Settings s;
    s.InterfaceName = iface;
    s.Supervise = true;
    s.IdleTimeoutMinutes = 30;
    s.GatewayGroupName = "gw-group";
    s.Username = user;
    return s;
  }
  superviseTarget target(const std::string& name, const std::string& iface, const std::string& wakeUser = "alice") {
    return {name, store_.Join(name) + "/desired-state", iface, "/etc/wireguard/" + iface + ".conf", wakeUser};
  }

  TempDir store_;
  FakeMachine m_;
};

TEST_F(Supervisor, ReconcilesTowardsTheDesiredState) {
  const std::string wake =
      "run /fake/usr/bin/sudo -u alice /usr/local/libexec/ferrowick/quenby.ferrowick.helper wake --vpn-profile p --quiet";
  struct Case {
    std::string name;
    std::string desired;  // "" for no file
    bool running;
    std::optional<base::Result<tunnel::Status>> status;
    std::vector<std::string> acts;
  };
  base::Time now = m_.clock.Now();
  const Case cases[] = {
      {"up with newline, down", "up\n", false, {}, {"log: bringing wg0 up", "raise wg0 /etc/wireguard/wg0.conf"}},
      {"spaces around up", "  up \n", false, {}, {"log: bringing wg0 up", "raise wg0 /etc/wireguard/wg0.conf"}},
      {"UP is not up", "UP", false, {}, {}},
      {"no file, running", "", true, {}, {"log: bringing wg0 down", "down wg0"}},
      {"down, running", "down\n", true, {}, {"log: bringing wg0 down", "down wg0"}},
      {"down, not running", "down\n", false, {}, {}},
      {"up, fresh handshake", "up\n", true, withHandshake(now - 179s), {}},
      {"up, no peers", "up\n", true, tunnel::Status{}, {}},
      {"up, stale handshake", "up\n", true, withHandshake(now - 181s),
       {"log: waking the gateway for p", wake, "log: no handshake on wg0 for 3m0s; re-pinning", "down wg0",
        "raise wg0 /etc/wireguard/wg0.conf"}},
      {"up, never handshaken", "up\n", true, withHandshake(base::Time{}),
       {"log: waking the gateway for p", wake, "log: no handshake on wg0 for 3m0s; re-pinning", "down wg0",
        "raise wg0 /etc/wireguard/wg0.conf"}},
      {"up, status unreadable", "up\n", true, base::Result<tunnel::Status>(base::Err(base::Error("permission denied"))),
       {"log: could not read wg0: permission denied"}},
      // The engine was killed outright: its files remain, nobody answers.
      {"up, engine killed", "up\n", true,
       base::Result<tunnel::Status>(base::Err(
           base::Errorf("dial unix /var/run/wireguard/wg0.sock: %w", base::CallError("connect", ECONNREFUSED)))),
       {"log: bringing wg0 up", "raise wg0 /etc/wireguard/wg0.conf"}},
      // Killed while it answered: its socket took the request, and the end
      // of the process dropped the connection. It is gone as surely.
      {"up, engine killed while reading", "up\n", true,
       base::Result<tunnel::Status>(base::Err(
           base::Errorf("reading from /var/run/wireguard/wg0.sock: %w", base::CallError("read", ECONNRESET)))),
       {"log: bringing wg0 up", "raise wg0 /etc/wireguard/wg0.conf"}},
      {"up, engine killed while writing", "up\n", true,
       base::Result<tunnel::Status>(base::Err(
           base::Errorf("writing to /var/run/wireguard/wg0.sock: %w", base::CallError("write", EPIPE)))),
       {"log: bringing wg0 up", "raise wg0 /etc/wireguard/wg0.conf"}},
      // A slow engine is not a dead one: a read that timed out leaves it be.
      {"up, engine slow to answer", "up\n", true,
       base::Result<tunnel::Status>(base::Err(base::Error("reading from /var/run/wireguard/wg0.sock: i/o timeout"))),
       {"log: could not read wg0: reading from /var/run/wireguard/wg0.sock: i/o timeout"}},
      // Only the errno tells: words alike in the text are not the engine's end.
      {"up, refusal only in the words", "up\n", true,
       base::Result<tunnel::Status>(base::Err(base::Error("the interface reported: connection refused"))),
       {"log: could not read wg0: the interface reported: connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_.Join("p"));
    Profile("p", idle("wg0"), c.desired);
    m_.acts.clear();
    m_.devices.clear();
    if (c.running) m_.devices["wg0"] = "dev0";
    m_.status = c.status;
    reconcileTunnel(target("p", "wg0"), store_.Path(), m_.Env(store_.Path()));
    EXPECT_EQ(m_.acts, c.acts);
  }
}

TEST_F(Supervisor, FailuresAreLoggedAndStopTheStep) {
  base::Time now = m_.clock.Now();
  struct Case {
    std::string name;
    std::string desired;
    bool running;
    bool raiseFails, downFails;
    std::vector<std::string> acts;
  };
  const Case cases[] = {
      {"raise fails", "up", false, true, false,
       {"log: bringing wg1 up", "raise wg1 /etc/wireguard/wg1.conf", "log: could not raise wg1: boom"}},
      {"drop fails", "down", true, false, true, {"log: bringing wg1 down", "down wg1", "log: could not drop wg1: boom"}},
      {"drop before re-pin fails", "up", true, false, true,
       {"log: no handshake on wg1 for 3m0s; re-pinning", "down wg1",
        "log: could not drop wg1 before re-pinning: boom"}},
      {"re-pin raise fails", "up", true, true, false,
       {"log: no handshake on wg1 for 3m0s; re-pinning", "down wg1", "raise wg1 /etc/wireguard/wg1.conf",
        "log: re-pin failed: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Settings s = idle("wg1");
    s.IdleTimeoutMinutes = 0;  // no wake: a gateway that is never switched off
    std::filesystem::remove_all(store_.Join("q"));
    Profile("q", s, c.desired);
    m_.acts.clear();
    m_.devices.clear();
    if (c.running) m_.devices["wg1"] = "dev1";
    m_.status = withHandshake(now - 10min);
    m_.raiseResult = c.raiseFails ? base::Outcome(base::Err(base::Error("boom"))) : base::Outcome();
    m_.downResult = c.downFails ? base::Outcome(base::Err(base::Error("boom"))) : base::Outcome();
    reconcileTunnel(target("q", "wg1"), store_.Path(), m_.Env(store_.Path()));
    EXPECT_EQ(m_.acts, c.acts);
  }
}

// Who the wake command runs as, and when it does not run at all.
TEST_F(Supervisor, WakesAsAnUnprivilegedUserOnly) {
  const std::string helper = "/usr/local/libexec/ferrowick/quenby.ferrowick.helper";
  struct Case {
    std::string name;
    profile::Settings settings;
    std::string wakeUser;
    int runCode;
    std::vector<std::string> acts;
  };
  profile::Settings noGroup = idle("wg0");
  noGroup.GatewayGroupName = "";
  profile::Settings noIdle = idle("wg0");
  noIdle.IdleTimeoutMinutes = 0;
  const Case cases[] = {
      {"wake user given", idle("wg0", "bob"), "alice", 0,
       {"log: waking the gateway for p", "run /fake/usr/bin/sudo -u alice " + helper + " wake --vpn-profile p --quiet"}},
      {"wake user root", idle("wg0", "bob"), "root", 0,
       {"log: not waking p: no unprivileged user to read the AWS profile as"}},
      {"settings name root", idle("wg0", "root"), "", 0,
       {"log: not waking p: no unprivileged user to read the AWS profile as"}},
      {"nobody named", idle("wg0", ""), "", 0, {"log: not waking p: no unprivileged user to read the AWS profile as"}},
      // The settings file is the test's (root's or the runner's), not bob's.
      {"settings name another owner", idle("wg0", "bob"), "", 0,
       {"log: not waking p: its settings name bob, who does not own them"}},
      {"no idle timeout", noIdle, "alice", 0, {}},
      {"no group", noGroup, "alice", 0, {}},
      {"wake fails", idle("wg0"), "alice", 1,
       {"log: waking the gateway for p", "run /fake/usr/bin/sudo -u alice " + helper + " wake --vpn-profile p --quiet",
        "log: could not wake the gateway for p: no credentials"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_.Join("p"));
    Profile("p", c.settings, "up");
    m_.acts.clear();
    m_.runResult = {c.runCode, c.runCode == 0 ? "" : "  no credentials\n"};
    wakeGateway(target("p", "wg0", c.wakeUser), store_.Path(), m_.Env(store_.Path()));
    EXPECT_EQ(m_.acts, c.acts);
  }
  // Settings without a readable file: nothing runs.
  m_.acts.clear();
  wakeGateway(target("missing", "wg0"), store_.Path(), m_.Env(store_.Path()));
  EXPECT_TRUE(m_.acts.empty());
}

TEST_F(Supervisor, SettingsOwnerMayBeTheWakeUser) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to give the settings to another user";
  Profile("p", idle("wg0", "nobody"), "up");
  ASSERT_EQ(::chown(store_.Join("p/settings.json").c_str(), 65534, 65534), 0);
  wakeGateway(target("p", "wg0", ""), store_.Path(), m_.Env(store_.Path()));
  ASSERT_EQ(m_.acts.size(), 2u);
  EXPECT_EQ(m_.acts[1], "run /fake/usr/bin/sudo -u nobody /usr/local/libexec/ferrowick/quenby.ferrowick.helper wake "
                        "--vpn-profile p --quiet");
}

TEST_F(Supervisor, TargetsAreTheSupervisedProfilesOfTheStore) {
  profile::Settings off = idle("wg2");
  off.Supervise = false;
  profile::Settings noIface = idle("");
  Profile("b", idle("wg1"), "up");
  Profile("a", idle("wg0"), "up");
  Profile("c", off, "up");
  Profile("d", noIface, "up");
  std::filesystem::create_directories(store_.Join("e"));  // no config.json: not a profile
  WriteFile(store_.Join("e/settings.json"), "{\"supervise\":true,\"interfaceName\":\"wg5\"}");
  // Settings naming another profile: the directory is the profile.
  std::filesystem::create_directories(store_.Join("f"));
  WriteFile(store_.Join("f/config.json"), "{}");
  WriteFile(store_.Join("f/settings.json"), "{\"profileName\":\"../../x\",\"supervise\":true,\"interfaceName\":\"wg6\"}");
  // No settings: the app configuration tells, with the built-in interface.
  std::filesystem::create_directories(store_.Join("g"));
  WriteFile(store_.Join("g/config.json"), "{\"supervised\":true}");

  SuperviseOptions o;
  o.Profiles = store_.Path();
  o.WakeUser = "alice";
  auto targets = superviseTargets(o, m_.Env(store_.Path()));
  std::vector<superviseTarget> want = {
      {"a", store_.Join("a/desired-state"), "wg0", "/etc/wireguard/wg0.conf", "alice"},
      {"b", store_.Join("b/desired-state"), "wg1", "/etc/wireguard/wg1.conf", "alice"},
      {"f", store_.Join("f/desired-state"), "wg6", "/etc/wireguard/wg6.conf", "alice"},
      {"g", store_.Join("g/desired-state"), "wg0", "/etc/wireguard/wg0.conf", "alice"},
  };
  EXPECT_EQ(targets, want);

  SuperviseOptions single;
  single.StatePath = "/tmp/state";
  single.ConfigPath = "/tmp/wg.conf";
  EXPECT_EQ(superviseTargets(single, m_.Env(store_.Path())),
            (std::vector<superviseTarget>{{"default", "/tmp/state", "wg0", "/tmp/wg.conf", ""}}));
}

struct Stop {};
// A fake clock whose every sleep calls back, numbered from 1: where the test
// changes the world between passes.
class StoppingClock : public base::FakeClock {
 public:
  std::function<void(int)> onSleep;
  int n = 0;
  void Sleep(base::Duration d) override {
    FakeClock::Sleep(d);
    onSleep(++n);
  }
};

// The loop: a pass, 15 s of waiting from its end (in one-second looks at the
// machine's addresses), a list rebuilt for the next pass. Addresses that do
// not change make nothing happen.
TEST_F(Supervisor, PassesFollowTheStoreEvery15Seconds) {
  Profile("a", idle("wg0"), "up");
  Profile("u", [&] { profile::Settings s = idle("wg3"); s.Supervise = false; return s; }(), "up");
  StoppingClock clock;
  clock.onSleep = [&](int n) {
    if (n == 1) Profile("b", idle("wg1"), "up");  // installed while the supervisor runs
    if (n == 30) throw Stop{};
  };
  SuperviseEnv env = m_.Env(store_.Path());
  env.Sys.Clock = &clock;
  SuperviseOptions o;
  o.Profiles = store_.Path();
  EXPECT_THROW(Supervise(o, env), Stop);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(30, 1s));
  std::vector<std::string> want = {
      "log: supervisor started for every profile under " + store_.Path(),
      "log: bringing wg0 up",
      "raise wg0 /etc/wireguard/wg0.conf",
      "log: bringing wg1 up",
      "raise wg1 /etc/wireguard/wg1.conf",
  };
  EXPECT_EQ(m_.acts, want);  // wg3 is never touched

  m_.acts.clear();
  SuperviseOptions single;
  single.StatePath = store_.Join("a/desired-state");
  single.Once = true;
  Supervise(single, m_.Env(store_.Path()));
  EXPECT_EQ(m_.acts, (std::vector<std::string>{"log: supervisor started for wg0, watching " + single.StatePath}));
}

// A laptop moving to another network: when the machine's addresses change
// between passes, every running tunnel of the last pass sends a keepalive at
// once and again one look later (one that is not running is left alone), and
// then no more; a failure is logged and the loop goes on. Between passes the
// addresses are read again only when the routing socket has news.
TEST_F(Supervisor, AnAddressChangeNudgesTheRunningTunnels) {
  struct Case {
    std::string name;
    base::Outcome nudge;
    std::vector<std::string> after;
    bool news = true;
  };
  std::vector<Case> cases = {
      {"no news from the routing socket: the addresses are not read", {}, {}, false},
      {"nudged, and again one look later",
       {},
       {"log: this machine's addresses changed; wg0 tells its gateway", "nudge wg0 /etc/wireguard/wg0.conf",
        "nudge wg0 /etc/wireguard/wg0.conf"}},
      {"engine gone",
       base::Err(base::Error("connection refused")),
       {"log: this machine's addresses changed; wg0 tells its gateway", "nudge wg0 /etc/wireguard/wg0.conf",
        "log: could not reach wg0: connection refused", "nudge wg0 /etc/wireguard/wg0.conf",
        "log: could not reach wg0: connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.acts.clear();
    m_.devices.clear();
    m_.addresses = {"eth0 198.51.100.2"};
    Profile("a", idle("wg0"), "up");
    Profile("d", idle("wg2"), "down");
    m_.nudgeResult = c.nudge;
    m_.news = c.news;
    m_.addressReads = 0;
    StoppingClock clock;
    std::size_t mark = 0;
    clock.onSleep = [&](int n) {
      if (n == 3) {
        mark = m_.acts.size();
        m_.addresses = {"eth0 198.51.100.3"};  // the old address gone, a new one there
      }
      if (n == 6) throw Stop{};  // two looks after the one that saw the change
    };
    SuperviseEnv env = m_.Env(store_.Path());
    env.Sys.Clock = &clock;
    SuperviseOptions o;
    o.Profiles = store_.Path();
    EXPECT_THROW(Supervise(o, env), Stop);
    EXPECT_EQ(std::vector<std::string>(m_.acts.begin() + mark, m_.acts.end()), c.after);
    if (!c.news) {
      EXPECT_EQ(m_.addressReads, 1);  // once before the first wait, for what the looks compare with
    }
  }
}

// What a look found is kept from one wait to the next: with no news for three
// passes the addresses are read once in all, and news that came during a pass
// is acted on at the first look after it.
TEST_F(Supervisor, AddressesAreReadOnceWhileNothingMoves) {
  Profile("a", idle("wg0"), "up");
  m_.addressReads = 0;
  StoppingClock clock;
  std::size_t mark = 0;
  clock.onSleep = [&](int n) {
    if (n == 45) {  // the last look of the third wait: the fourth pass runs next
      EXPECT_EQ(m_.addressReads, 1);
      m_.addresses = {"eth0 198.51.100.3"};
      m_.news = true;
      mark = m_.acts.size();
    }
    if (n == 46) throw Stop{};
  };
  m_.news = false;
  SuperviseEnv env = m_.Env(store_.Path());
  env.Sys.Clock = &clock;
  SuperviseOptions o;
  o.Profiles = store_.Path();
  EXPECT_THROW(Supervise(o, env), Stop);
  EXPECT_EQ(m_.addressReads, 2);
  std::vector<std::string> after(m_.acts.begin() + mark, m_.acts.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "nudge wg0 /etc/wireguard/wg0.conf"), after.end()) << base::Join(after, "\n");
}

// The command as the service manager runs it: the default store when no
// store is named, one pass with --once, time-stamped lines.
TEST(SuperviseCommand, OnceReconcilesTheDefaultStoreAndExits) {
  TempDir home;
  std::string store = home.Path() + "/ferrowick/profiles";
  std::filesystem::create_directories(store + "/p");
  profile::Settings s;
  s.ProfileName = "p";
  s.InterfaceName = "wgsupt0";
  s.Supervise = true;
  ASSERT_TRUE(profile::Write(s, store + "/p/settings.json"));
  WriteFile(store + "/p/config.json", "{}");
  WriteFile(store + "/p/desired-state", "down\n");
  std::vector<std::string> env = {"XDG_DATA_HOME=" + home.Path(), "HOME=" + home.Path(), "TZ=UTC"};

  auto o = RunProgram(FerrowickBinary(), {"supervise", "--once"}, "", env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ supervisor started for "
                                                 "every profile under " + store + "\n")))
      << o.out;

  auto single = RunProgram(FerrowickBinary(), {"supervise", "--once", "--state", store + "/p/desired-state", "--interface", "wgsupt0"}, "", env);
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_NE(single.out.find("Z supervisor started for wgsupt0, watching " + store + "/p/desired-state\n"), std::string::npos)
      << single.out;

  auto bad = RunProgram(FerrowickBinary(), {"supervise", "--bogus"}, "", env);
  EXPECT_EQ(bad.status, 2);
}

}  // namespace
}  // namespace ferrowick::running
