// The menu's contents from the app's state, and the real menu and status
// item the delegate builds from them (offscreen).
#include "menu.h"

#include <QAction>
#include <QKeySequence>
#include <gtest/gtest.h>

#include "app_delegate.h"
#include "support.h"

namespace ferrowick::app {
namespace {

using testing::StandIns;
using testing::writeText;

Tunnel profile(const QString& name, const QString& address = "10.100.0.2") {
  Tunnel t;
  t.profileName = name;
  t.clientAddress = address;
  t.healthCheckUrl = "https://" + name + ".example.com/hc";
  return t;
}

// The entries of one profile's section, by title, for readable checks.
const MenuEntry* find(const QList<MenuEntry>& entries, const QString& profile, const QString& title) {
  for (const MenuEntry& e : entries) {
    if (e.title == title && e.profile == profile) return &e;
  }
  return nullptr;
}

QStringList titles(const QList<MenuEntry>& entries) {
  QStringList out;
  for (const MenuEntry& e : entries) out.append(e.separator ? QString("---") : e.title);
  return out;
}

TEST(MenuTest, FirstLaunch) {
  MenuState s;
  s.version = "1.3.1 (a1b2c3d)";
  const QList<MenuEntry> entries = menuEntries(s);
  const QList<MenuEntry> expected = {
      {.title = "VPN Profiles"},
      {.title = "  none yet \u2014 Setup\u2026 creates the first"},
      {.separator = true},
      {.title = "New VPN Profile\u2026", .key = "n", .action = Action::kOpenNewProfile, .enabled = true},
      {.title = "Setup\u2026", .key = ",", .action = Action::kOpenSetup, .enabled = true},
      {.title = "Uninstall\u2026", .action = Action::kUninstall, .enabled = true},
      {.separator = true},
      {.title = "Ferrowick 1.3.1 (a1b2c3d)"},
      {.title = "Built without an update feed"},
      {.title = "Quit", .key = "q", .action = Action::kQuit, .enabled = true},
  };
  EXPECT_EQ(titles(entries), titles(expected));
  EXPECT_EQ(entries, expected);
}

TEST(MenuTest, UpdateFeed) {
  MenuState s;
  s.version = "1.3.1";
  s.hasUpdater = true;
  QStringList t = titles(menuEntries(s));
  EXPECT_TRUE(t.contains("Check for Updates\u2026"));
  EXPECT_FALSE(t.contains("Built without an update feed"));
  EXPECT_EQ(t.indexOf("Check for Updates\u2026"), t.indexOf("Uninstall\u2026") + 1);
}

TEST(MenuTest, TwoProfilesUpAndDown) {
  MenuState s;
  s.profiles = {profile("default"), profile("lab", "10.100.1.2")};
  s.profiles[1].healthCheckUrl = "";
  s.profiles[1].supervised = true;
  s.connected = {"default"};
  const QList<MenuEntry> entries = menuEntries(s);
  EXPECT_EQ(titles(entries), QStringList({"VPN Profiles", "---", "default", "  Connected \u2014 10.100.0.2",
                                          "Disconnect", "Reconnect at login", "Test tunnel", "Open health check",
                                          "---", "lab", "  Disconnected", "Connect", "Reconnect at login",
                                          "Test tunnel", "Open health check", "---", "New VPN Profile\u2026",
                                          "Setup\u2026", "Uninstall\u2026", "---", "Ferrowick ",
                                          "Built without an update feed", "Quit"}));
  struct Expect {
    QString profile, title, key;
    Action action;
    bool enabled, checked;
  };
  const Expect expects[] = {
      {"default", "Disconnect", "c", Action::kToggleTunnel, true, false},
      {"default", "Reconnect at login", "", Action::kToggleReconnect, true, false},
      {"default", "Test tunnel", "t", Action::kTestTunnel, true, false},
      {"default", "Open health check", "h", Action::kOpenHealthCheck, true, false},
      {"lab", "Connect", "", Action::kToggleTunnel, true, false},
      {"lab", "Reconnect at login", "", Action::kToggleReconnect, true, true},
      {"lab", "Test tunnel", "", Action::kTestTunnel, false, false},      // not up
      {"lab", "Open health check", "", Action::kOpenHealthCheck, false, false},  // no address
  };
  for (const Expect& x : expects) {
    SCOPED_TRACE((x.profile + " " + x.title).toStdString());
    const MenuEntry* e = find(entries, x.profile, x.title);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, x.key);
    EXPECT_EQ(e->action, x.action);
    EXPECT_EQ(e->enabled, x.enabled);
    EXPECT_EQ(e->checked, x.checked);
  }
}

TEST(MenuTest, LastErrorShowsFourNonEmptyLines) {
  MenuState s;
  s.profiles = {profile("lab")};
  s.lastError["lab"] = "one\ntwo\n\nthree\nfour\nfive\nsix";
  s.lastError["gone"] = "a profile that is no longer installed";
  QStringList t = titles(profileEntries(s.profiles[0], s));
  EXPECT_EQ(t.mid(0, 7), QStringList({"lab", "  Disconnected", "Last error:", "  one", "  two", "  three", "  four"}));
  EXPECT_EQ(t[7], "Connect");
  EXPECT_FALSE(titles(menuEntries(s)).join("|").contains("no longer installed"));
}

TEST(MenuTest, IdleTimeoutAndPortLines) {
  MenuState s;
  Tunnel sleepy = profile("lab");
  sleepy.idleTimeoutMinutes = 30;
  sleepy.tcpPorts = {"5432", "3000:8080"};
  s.profiles = {profile("default"), sleepy};
  QStringList t = titles(profileEntries(sleepy, s));
  EXPECT_EQ(t.mid(0, 4), QStringList({"lab", "  Disconnected", "  Gateway sleeps after 30 idle minutes",
                                      "  Also published: TCP 5432, 3000:8080"}));
  EXPECT_EQ(t.mid(4), QStringList({"Connect", "Reconnect at login", "Test tunnel", "Wake gateway", "Open health check"}));
  const MenuEntry* wake = find(profileEntries(sleepy, s), "lab", "Wake gateway");
  ASSERT_NE(wake, nullptr);
  EXPECT_EQ(wake->action, Action::kWakeGateway);
  EXPECT_TRUE(wake->enabled);

  QStringList plain = titles(profileEntries(s.profiles[0], s));
  EXPECT_EQ(plain, QStringList({"default", "  Disconnected", "Connect", "Reconnect at login", "Test tunnel",
                                "Open health check"}));
}

TEST(MenuTest, BusyProfileDimsItsItemsAndTheAppWideOnes) {
  MenuState s;
  Tunnel lab = profile("lab");
  lab.idleTimeoutMinutes = 10;
  s.profiles = {profile("default"), lab};
  s.connected = {"default", "lab"};
  s.busy = {"lab"};
  const QList<MenuEntry> entries = menuEntries(s);
  EXPECT_NE(titles(entries).indexOf("  Working\u2026"), -1);
  for (const MenuEntry& e : entries) {
    if (e.action == Action::kNone) continue;
    SCOPED_TRACE((e.profile + " " + e.title).toStdString());
    bool expected = true;
    if (e.profile == "lab") expected = e.action == Action::kOpenHealthCheck;
    if (e.action == Action::kOpenNewProfile || e.action == Action::kOpenSetup || e.action == Action::kUninstall) {
      expected = false;
    }
    EXPECT_EQ(e.enabled, expected);
  }
  // The other profile's section is what it is when nothing runs.
  MenuState idle = s;
  idle.busy.clear();
  EXPECT_EQ(profileEntries(s.profiles[0], s), profileEntries(idle.profiles[0], idle));
}

TEST(MenuTest, ConnectedMatchesTheWholeAddress) {
  Tunnel blank = profile("blank");
  blank.clientAddress = "";
  QList<Tunnel> profiles = {profile("default", "10.100.0.2"), profile("lab", "10.100.0.20"), blank};
  EXPECT_EQ(connectedProfiles(profiles, {"127.0.0.1", "10.100.0.20", "fe80::1"}), QSet<QString>({"lab"}));
  EXPECT_EQ(connectedProfiles(profiles, {"10.100.0.2", "10.100.0.20"}), QSet<QString>({"default", "lab"}));
  EXPECT_EQ(connectedProfiles(profiles, {}), QSet<QString>());
}

TEST(MenuTest, ProfileForSender) {
  QList<Tunnel> profiles = {profile("default"), profile("lab")};
  EXPECT_EQ(profileFor(profiles, std::nullopt)->profileName, "default");
  EXPECT_EQ(profileFor(profiles, QString("lab"))->profileName, "lab");
  EXPECT_FALSE(profileFor(profiles, QString("gone")).has_value());
  EXPECT_FALSE(profileFor({}, std::nullopt).has_value());
}

// The delegate against a throw-away store, with the address listing from a stand-in.
class DelegateMenu : public ::testing::Test {
 protected:
  QTemporaryDir home;
  StandIns tools;
  AppPlatform platform = LinuxAppPlatform(home.path(), "", tools.root());
  int setupOpened = 0;
  QSet<QString> addresses = {"127.0.0.1"};  // what the machine carries
  void install(const QString& name, const QByteArray& json) {
    writeText(platform.profilesDirectory() + "/" + name + "/config.json", json);
  }
  AppEnvironment environment() {
    AppEnvironment env;
    env.platform = platform;
    env.localAddresses = [this] { return addresses; };
    env.alert = [](const Alert&) { return 0; };
    env.openUrl = [](const QUrl&) {};
    env.quit = [] {};
    env.makeSetupWindow = [this] {
      ++setupOpened;
      return new QWidget();
    };
    return env;
  }
};

TEST_F(DelegateMenu, FirstLaunchOpensSetupAndPolls) {
  AppDelegate d(environment());
  d.applicationDidFinishLaunching();
  EXPECT_EQ(setupOpened, 1);
  ASSERT_NE(d.pollTimer(), nullptr);
  EXPECT_TRUE(d.pollTimer()->isActive());
  EXPECT_EQ(d.pollTimer()->interval(), 3000);
  EXPECT_FALSE(d.statusLook().filled);
  EXPECT_EQ(d.statusLook().description, "Ferrowick disconnected");
  EXPECT_EQ(d.statusItem()->toolTip(), "Ferrowick disconnected");
  EXPECT_FALSE(d.statusItem()->icon().isNull());
  // A second "Setup…" reuses the window.
  d.openSetup();
  EXPECT_EQ(setupOpened, 1);
}

TEST_F(DelegateMenu, RealMenuFollowsTheEntriesAndIsRebuiltOnOpening) {
  install("default", R"({"profileName": "default", "clientAddress": "10.100.0.2",
                         "healthCheckUrl": "https://a.example.com/hc", "supervised": true})");
  install("lab", R"({"profileName": "lab", "clientAddress": "10.100.1.2"})");
  addresses.insert("10.100.0.2");
  AppDelegate d(environment());
  d.applicationDidFinishLaunching();
  EXPECT_EQ(setupOpened, 0);
  EXPECT_TRUE(d.statusLook().filled);
  EXPECT_EQ(d.statusItem()->toolTip(), "Ferrowick connected");

  emit d.menu()->aboutToShow();
  const QList<MenuEntry> entries = menuEntries(d.menuState());
  const QList<QAction*> actions = d.menu()->actions();
  ASSERT_EQ(actions.size(), entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const MenuEntry& e = entries[i];
    QAction* a = actions[i];
    SCOPED_TRACE(e.title.toStdString());
    EXPECT_EQ(a->isSeparator(), e.separator);
    if (e.separator) continue;
    EXPECT_EQ(a->text(), e.title);
    EXPECT_EQ(a->isEnabled(), e.enabled);
    EXPECT_EQ(a->isChecked(), e.checked);
    EXPECT_EQ(a->shortcut(), e.key.isEmpty() ? QKeySequence() : QKeySequence(Qt::CTRL | QKeySequence(e.key)[0].key()));
    EXPECT_EQ(a->data().toString(), e.profile);
  }
  // The tunnel goes down between two openings: the next opening shows it.
  addresses.remove("10.100.0.2");
  emit d.menu()->aboutToShow();
  QStringList texts;
  for (QAction* a : d.menu()->actions()) texts.append(a->text());
  EXPECT_FALSE(texts.contains("Disconnect"));
  EXPECT_EQ(texts.count("Connect"), 2);
  EXPECT_FALSE(d.statusLook().filled);
}

}  // namespace
}  // namespace ferrowick::app
