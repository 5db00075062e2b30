// The menu's actions against recording stand-ins for sudo, ping, the helper
// and the administrator prompt: the exact child processes, what is recorded,
// the alerts and the state left behind.
#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>

#include "app_delegate.h"
#include "support.h"

namespace ferrowick::app {
namespace {

using testing::readText;
using testing::StandIns;
using testing::writeText;

// A delegate over a throw-away home, the machine's addresses as the test sets
// them, and stand-ins: sudo, ping, the administrator prompt, the helper named in
// config.json ("helper") and the helper installed at the fixed path ("installed-helper").
struct Rig {
  QTemporaryDir home;
  StandIns tools;
  AppPlatform platform;
  QString helper;  // the path config.json names
  QList<Alert> alerts;
  QList<int> answers;  // buttons chosen for alerts with buttons, in turn
  QList<QUrl> opened;
  QSet<QString> addresses;  // what the machine carries
  int quits = 0;
  std::unique_ptr<AppDelegate> delegate;

  explicit Rig(AppPlatform::Os os = AppPlatform::Os::kLinux) {
    platform = os == AppPlatform::Os::kMac ? MacAppPlatform(home.path(), tools.root())
                                           : LinuxAppPlatform(home.path(), "", tools.root());
    platform.helperPath = tools.root() + "/installed/quenby.ferrowick.helper";
    platform.supervisorJobPath = tools.root() + "/quenby.ferrowick.supervisor.service";
    helper = tools.root() + "/config-named/helper";
    tools.add(platform.sudo(), "sudo", StandIns::kAnswerAfterRelease);
    tools.release("sudo");
    tools.add(platform.ping("x").program, "ping");
    tools.add(platform.administrator("").program, "admin",
              os == AppPlatform::Os::kMac ? StandIns::kAnswer : StandIns::kRecordAndRun);
    tools.add(helper, "helper");
    tools.add(platform.helperPath, "installed-helper");
  }

  void install(const QString& name, QJsonObject config) {
    config.insert("profileName", name);
    config.insert("helperPath", helper);
    config.insert("desiredStatePath", platform.profilesDirectory() + "/" + name + "/desired-state");
    writeText(platform.profilesDirectory() + "/" + name + "/config.json", QJsonDocument(config).toJson());
  }
  QByteArray desiredState(const QString& name) {
    return readText(platform.profilesDirectory() + "/" + name + "/desired-state");
  }
  // Which tunnel addresses the machine carries.
  void up(const QStringList& tunnels) { addresses = QSet<QString>(tunnels.begin(), tunnels.end()) + QSet<QString>{"127.0.0.1"}; }

  AppDelegate& start() {
    AppEnvironment env;
    env.platform = platform;
    env.localAddresses = [this] { return addresses; };
    env.alert = [this](const Alert& a) {
      alerts.append(a);
      return a.buttons.isEmpty() || answers.isEmpty() ? 0 : answers.takeFirst();
    };
    env.openUrl = [this](const QUrl& u) { opened.append(u); };
    env.quit = [this] { ++quits; };
    env.makeSetupWindow = [] { return new QWidget(); };
    delegate = std::make_unique<AppDelegate>(env);
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }

  // The menu item a user would click, from a freshly opened menu.
  QAction* item(const QString& profile, const QString& title) {
    emit delegate->menu()->aboutToShow();
    for (QAction* a : delegate->menu()->actions()) {
      if (a->text() == title && a->data().toString() == profile) return a;
    }
    ADD_FAILURE() << "no item " << title.toStdString() << " for " << profile.toStdString();
    return nullptr;
  }
  void click(const QString& profile, const QString& title) {
    if (QAction* a = item(profile, title)) a->trigger();
  }
  // Lets background work finish and hand its result back.
  void settle() {
    QElapsedTimer t;
    t.start();
    while (!delegate->busy().isEmpty() && t.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(delegate->busy().isEmpty()) << "an action never finished";
  }
  // The child processes started so far; the poll starts none.
  QList<QStringList> calls() { return tools.calls(); }
};

QJsonObject lab(int idleMinutes = 0) {
  return {{"interfaceName", "wg1"}, {"clientAddress", "10.9.0.2"}, {"gatewayAddress", "10.9.0.1"},
          {"idleTimeoutMinutes", idleMinutes}, {"healthCheckUrl", "https://lab.example.com/hc"}};
}

TEST(ToggleTunnelTest, ChildProcessesAndDesiredState) {
  struct Case {
    const char* name;
    bool connected;
    int idle;
    QString item;
    QList<QStringList> calls;
    QByteArray desired;
  };
  // The helper path is filled in below.
  const Case cases[] = {
      {"connect with an idle timeout wakes first", false, 30, "Connect",
       {{"helper", "wake", "--vpn-profile", "lab", "--quiet"}, {"sudo", "-n", "HELPER", "tunnel", "up", "wg1"}},
       "up\n"},
      {"connect without an idle timeout", false, 0, "Connect", {{"sudo", "-n", "HELPER", "tunnel", "up", "wg1"}},
       "up\n"},
      {"disconnect never wakes", true, 30, "Disconnect", {{"sudo", "-n", "HELPER", "tunnel", "down", "wg1"}},
       "down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.install("lab", lab(c.idle));
    rig.up(c.connected ? QStringList{"10.9.0.2"} : QStringList{});
    rig.start();
    rig.click("lab", c.item);
    rig.settle();
    QList<QStringList> expected = c.calls;
    // sudo runs the installed helper, never the one config.json names.
    for (QStringList& call : expected) call.replaceInStrings("HELPER", rig.platform.helperPath);
    EXPECT_EQ(rig.calls(), expected);
    EXPECT_EQ(rig.desiredState("lab"), c.desired);
    EXPECT_TRUE(rig.alerts.isEmpty());
    EXPECT_FALSE(rig.delegate->lastError().contains("lab"));
    EXPECT_FALSE(rig.delegate->statusLook().dimmed);
  }
}

TEST(ToggleTunnelTest, FailedConnectKeepsTheRecordAndShowsTheError) {
  Rig rig;
  rig.install("lab", lab());
  rig.tools.answer("sudo", "sudo: a password is required\nline 2\n\nline 3\nline 4\nline 5\n", 1);
  rig.start();
  rig.click("lab", "Connect");
  rig.settle();
  EXPECT_EQ(rig.desiredState("lab"), "up\n");
  ASSERT_EQ(rig.alerts.size(), 1);
  EXPECT_EQ(rig.alerts[0].style, AlertStyle::kInformational);
  EXPECT_EQ(rig.alerts[0].message, "Could not bring lab up");
  EXPECT_EQ(rig.alerts[0].informative, "sudo: a password is required\nline 2\n\nline 3\nline 4\nline 5");
  EXPECT_EQ(rig.delegate->lastError().value("lab"), rig.alerts[0].informative);
  // The next menu shows the first four non-empty lines.
  QStringList texts;
  emit rig.delegate->menu()->aboutToShow();
  for (QAction* a : rig.delegate->menu()->actions()) texts.append(a->text());
  const qsizetype at = texts.indexOf("Last error:");
  ASSERT_NE(at, -1);
  EXPECT_EQ(texts.mid(at + 1, 5),
            QStringList({"  sudo: a password is required", "  line 2", "  line 3", "  line 4", "Connect"}));
  // A new switch clears the error when it starts.
  rig.tools.answer("sudo", "", 0);
  rig.click("lab", "Connect");
  EXPECT_FALSE(rig.delegate->lastError().contains("lab"));
  rig.settle();
}

TEST(ToggleTunnelTest, SilentFailureNamesTheHelper) {
  Rig rig;
  rig.install("lab", lab());
  rig.up({"10.9.0.2"});
  rig.tools.answer("sudo", "", 1);
  rig.start();
  rig.click("lab", "Disconnect");
  rig.settle();
  ASSERT_EQ(rig.alerts.size(), 1);
  EXPECT_EQ(rig.alerts[0].message, "Could not bring lab down");
  EXPECT_EQ(rig.alerts[0].informative,
            "The helper at " + rig.platform.helperPath + " did not run. Re-run setup to reinstall it.");
  EXPECT_EQ(rig.delegate->lastError().value("lab", "absent"), "");
  EXPECT_EQ(rig.desiredState("lab"), "down\n");
}

TEST(ToggleTunnelTest, BusyWhileTheSwitchRuns) {
  Rig rig;
  rig.install("default", lab());
  rig.install("lab", lab());
  rig.tools.answer("sudo", "", 0);
  QFile::remove(rig.tools.root() + "/sudo.release");
  rig.start();
  rig.click("lab", "Connect");
  EXPECT_TRUE(rig.delegate->busy().contains("lab"));
  EXPECT_TRUE(rig.delegate->statusLook().dimmed);
  QStringList texts;
  emit rig.delegate->menu()->aboutToShow();
  for (QAction* a : rig.delegate->menu()->actions()) {
    texts.append(a->text());
    if (a->text() == "Setup\u2026" || a->text() == "Uninstall\u2026") {
      EXPECT_FALSE(a->isEnabled());
    }
    if (a->data().toString() == "lab" && a->text() == "Connect") {
      EXPECT_FALSE(a->isEnabled());
    }
    if (a->data().toString() == "default" && a->text() == "Connect") {
      EXPECT_TRUE(a->isEnabled());
    }
  }
  EXPECT_TRUE(texts.contains("  Working\u2026"));
  rig.tools.release("sudo");
  rig.settle();
  EXPECT_FALSE(rig.delegate->statusLook().dimmed);
}

TEST(ToggleTunnelTest, SenderChoosesTheProfile) {
  Rig rig;
  rig.install("default", lab());
  rig.install("lab", lab());
  rig.start();
  // No sender: the first profile.
  rig.delegate->toggleTunnel(nullptr);
  rig.settle();
  EXPECT_EQ(rig.desiredState("default"), "up\n");
  EXPECT_EQ(rig.desiredState("lab"), "<missing>");
  // A sender naming no installed profile: nothing happens.
  QAction gone;
  gone.setData(QString("gone"));
  rig.delegate->toggleTunnel(&gone);
  EXPECT_TRUE(rig.delegate->busy().isEmpty());
  EXPECT_EQ(rig.calls().size(), 1);
}

TEST(TestTunnelTest, Outcomes) {
  struct Case {
    const char* name;
    AppPlatform::Os os;
    int idle;
    int status;
    QStringList pingArgs;
    QString message;
    QString informative;
  };
  const Case cases[] = {
      {"answered", AppPlatform::Os::kLinux, 0, 0, {"-c", "1", "-w", "3", "10.9.0.1"}, "lab is up",
       "Gateway 10.9.0.1 answered."},
      {"answered on macOS", AppPlatform::Os::kMac, 0, 0, {"-c", "1", "-t", "3", "10.9.0.1"}, "lab is up",
       "Gateway 10.9.0.1 answered."},
      {"no answer, no idle timeout", AppPlatform::Os::kLinux, 0, 1, {"-c", "1", "-w", "3", "10.9.0.1"},
       "Gateway did not answer",
       "The interface exists but 10.9.0.1 is unreachable. Reconnect to re-pin the tunnel after an address change."},
      {"no answer, idle timeout", AppPlatform::Os::kLinux, 15, 1, {"-c", "1", "-w", "3", "10.9.0.1"},
       "Gateway did not answer",
       "The interface exists but 10.9.0.1 is unreachable. Try \"Wake gateway\", then reconnect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.os);
    rig.install("lab", lab(c.idle));
    rig.up({"10.9.0.2"});
    rig.tools.answer("ping", "1 packets transmitted", c.status);
    rig.tools.answer("sudo", "earlier failure", 1);
    rig.start();
    rig.click("lab", "Disconnect");  // leaves a last error behind
    rig.settle();
    rig.alerts.clear();
    rig.click("lab", "Test tunnel");
    EXPECT_TRUE(rig.delegate->statusLook().dimmed || rig.delegate->busy().isEmpty());
    rig.settle();
    EXPECT_EQ(rig.calls().last(), QStringList({"ping"}) + c.pingArgs);
    ASSERT_EQ(rig.alerts.size(), 1);
    EXPECT_EQ(rig.alerts[0].message, c.message);
    EXPECT_EQ(rig.alerts[0].informative, c.informative);
    // A good test leaves the earlier error; a failed one replaces it.
    EXPECT_EQ(rig.delegate->lastError().value("lab"), c.status == 0 ? "earlier failure" : "1 packets transmitted");
  }
}

TEST(WakeGatewayTest, Outcomes) {
  struct Case {
    const char* name;
    QByteArray output;
    int status;
    QString message;
    QString informative;
    bool error;
  };
  const Case cases[] = {
      {"silent success", "", 0, "Gateway for lab is up", "The gateway is running.", false},
      {"success with a report", "Gateway is running (1 instance)\n", 0, "Gateway for lab is up",
       "Gateway is running (1 instance)", false},
      {"failure", "AccessDenied: not allowed\n", 1, "Could not wake the gateway", "AccessDenied: not allowed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.install("lab", lab(30));
    rig.tools.answer("helper", c.output, c.status);
    rig.start();
    rig.click("lab", "Wake gateway");
    rig.settle();
    EXPECT_EQ(rig.calls(), QList<QStringList>({{"helper", "wake", "--vpn-profile", "lab"}}));
    ASSERT_EQ(rig.alerts.size(), 1);
    EXPECT_EQ(rig.alerts[0].message, c.message);
    EXPECT_EQ(rig.alerts[0].informative, c.informative);
    EXPECT_EQ(rig.delegate->lastError().contains("lab"), c.error);
  }
}

TEST(ToggleReconnectTest, RecordsAndWarnsOnlyWhenNothingWatches) {
  struct Case {
    const char* name;
    bool supervised;
    bool jobInstalled;
    bool warned;
  };
  const Case cases[] = {
      {"on without the service", false, false, true},
      {"on with the service", false, true, false},
      {"off", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    QJsonObject config = lab();
    config.insert("supervised", c.supervised);
    rig.install("lab", config);
    writeText(rig.platform.profilesDirectory() + "/lab/settings.json", R"({"supervise": false, "region": "r"})", 0600);
    if (c.jobInstalled) writeText(rig.platform.supervisorJobPath, "[Unit]\n");
    rig.start();
    rig.click("lab", "Reconnect at login");
    const bool on = !c.supervised;
    auto settings = QJsonDocument::fromJson(readText(rig.platform.profilesDirectory() + "/lab/settings.json")).object();
    EXPECT_EQ(settings.value("supervise").toBool(), on);
    EXPECT_EQ(settings.value("region").toString(), "r");
    EXPECT_EQ(rig.delegate->profiles().first().supervised, on) << "the state was not refreshed";
    if (c.warned) {
      ASSERT_EQ(rig.alerts.size(), 1);
      EXPECT_EQ(rig.alerts[0].message, "Recorded, but nothing is watching yet");
      EXPECT_EQ(rig.alerts[0].informative,
                "lab will reconnect at login once the background service is installed. Run Setup\u2026 for this "
                "profile and tick \"Reconnect this profile at login\"; that is the step that installs it.");
    } else {
      EXPECT_TRUE(rig.alerts.isEmpty());
    }
  }
}

TEST(OpenHealthCheckTest, OpensOnlyAnAddress) {
  Rig rig;
  rig.install("lab", lab());
  rig.start();
  rig.delegate->openHealthCheck(rig.item("lab", "Open health check"));
  EXPECT_EQ(rig.opened, QList<QUrl>({QUrl("https://lab.example.com/hc")}));
  QJsonObject none = lab();
  none.insert("healthCheckUrl", "");
  rig.install("lab", none);
  rig.delegate->refreshState();
  rig.delegate->openHealthCheck(nullptr);
  EXPECT_EQ(rig.opened.size(), 1);
}

// The first confirmation's text; `machine` is what the platform calls this machine.
QString uninstallText(const QString& machine) {
  return "This drops the tunnel and removes the configuration for default. The app and the background service go too "
         "when it is the last profile left.\n\nIt leaves your private key at /etc/wireguard.\n\n\"Remove\" leaves the "
         "AWS stack running: the hostname keeps answering from any other " +
         machine +
         " registered to it, and keeps costing money. \"Remove and delete the AWS stack\" takes the deployment down as "
         "well.\n\nTo remove a different profile, run this in a terminal instead:\n    ferrowick uninstall "
         "--vpn-profile NAME --delete-stack --delete-keys";
}

TEST(UninstallTest, ConfirmationsAndTheCommandRun) {
  const QString firstText = uninstallText("computer");
  struct Case {
    const char* name;
    QStringList profiles;
    QList<int> answers;
    QString firstMessage;
    int alertsShown;
    QStringList helperArgs;  // empty: the helper must not run
  };
  const Case cases[] = {
      {"remove one of two profiles", {"default", "lab"}, {0}, "Remove the default profile from this computer?", 1,
       {"uninstall", "--non-interactive", "--vpn-profile", "default"}},
      {"remove and delete the stack", {"default"}, {1, 0}, "Remove Ferrowick from this computer?", 2,
       {"uninstall", "--non-interactive", "--vpn-profile", "default", "--delete-stack"}},
      {"nothing installed", {}, {0}, "Remove Ferrowick from this computer?", 1,
       {"uninstall", "--non-interactive", "--vpn-profile", "default"}},
      {"cancel the second confirmation", {"default"}, {1, 1}, "Remove Ferrowick from this computer?", 2, {}},
      {"cancel", {"default", "lab"}, {2}, "Remove the default profile from this computer?", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const QString& p : c.profiles) rig.install(p, lab());
    rig.answers = c.answers;
    rig.start();
    rig.alerts.clear();
    rig.click("", "Uninstall\u2026");
    ASSERT_EQ(rig.alerts.size(), c.alertsShown);
    EXPECT_EQ(rig.alerts[0].style, AlertStyle::kWarning);
    EXPECT_EQ(rig.alerts[0].message, c.firstMessage);
    if (!c.profiles.isEmpty()) {
      EXPECT_EQ(rig.alerts[0].informative, firstText);
    }
    EXPECT_EQ(rig.alerts[0].buttons, QStringList({"Remove", "Remove and delete the AWS stack", "Cancel"}));
    if (c.alertsShown == 2) {
      EXPECT_EQ(rig.alerts[1].style, AlertStyle::kCritical);
      EXPECT_EQ(rig.alerts[1].message, "Delete the AWS deployment for default?");
      EXPECT_EQ(rig.alerts[1].buttons, QStringList({"Delete it", "Cancel"}));
    }
    if (c.helperArgs.isEmpty()) {
      EXPECT_TRUE(rig.calls().isEmpty());
      EXPECT_EQ(rig.quits, 0);
      continue;
    }
    // The installed helper runs as root, never the one config.json names.
    QList<QStringList> calls = rig.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].mid(0, 3), QStringList({"admin", "/bin/sh", "-c"}));
    EXPECT_EQ(calls[1], QStringList({"installed-helper"}) + c.helperArgs);
    EXPECT_EQ(rig.quits, 1);
  }
}

// macOS keeps its texts to the byte; elsewhere the machine is a computer.
TEST(UninstallTest, ConfirmationsNameThePlatformsMachine) {
  struct Case {
    AppPlatform::Os os;
    QStringList profiles;
    QString message;
    QString machine;
  };
  const Case cases[] = {
      {AppPlatform::Os::kMac, {"default"}, "Remove Ferrowick from this Mac?", "Mac"},
      {AppPlatform::Os::kMac, {"default", "lab"}, "Remove the default profile from this Mac?", "Mac"},
      {AppPlatform::Os::kLinux, {"default"}, "Remove Ferrowick from this computer?", "computer"},
      {AppPlatform::Os::kLinux, {"default", "lab"}, "Remove the default profile from this computer?", "computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    Rig rig(c.os);
    for (const QString& p : c.profiles) rig.install(p, lab());
    rig.start();
    rig.answers = {1, 1};  // delete the stack, then cancel
    rig.delegate->uninstall();
    ASSERT_EQ(rig.alerts.size(), 2);
    EXPECT_EQ(rig.alerts[0].message, c.message);
    EXPECT_EQ(rig.alerts[0].informative, uninstallText(c.machine));
    EXPECT_EQ(rig.alerts[1].informative,
              "The load balancer, the gateway, the certificate and the DNS record go with it. Any other " + c.machine +
                  " serving this hostname stops working, and the name stops resolving.\n\nThis cannot be undone.");
    EXPECT_TRUE(rig.calls().isEmpty());
  }
}

// Undoes appleScriptQuote: what "do shell script" hands to the shell.
QString appleScriptLiteral(const QString& script) {
  const QString head = "do shell script \"", tail = "\" with administrator privileges";
  if (!script.startsWith(head) || !script.endsWith(tail)) return {};
  const QString body = script.mid(head.size(), script.size() - head.size() - tail.size());
  QString out;
  for (qsizetype i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

TEST(UninstallTest, OddNamesReachTheHelperAsOneWordEach) {
  const QString name = "it's \"odd\" \\ $(id) `id` name";
  for (AppPlatform::Os os : {AppPlatform::Os::kLinux, AppPlatform::Os::kMac}) {
    SCOPED_TRACE(os == AppPlatform::Os::kMac ? "macOS" : "Linux");
    Rig rig(os);
    rig.platform.helperPath = rig.tools.root() + "/it's \"a\" \\dir/quenby.ferrowick.helper";
    rig.tools.add(rig.platform.helperPath, "installed-helper");
    rig.install(name, lab());
    rig.start();
    rig.answers = {0};
    rig.delegate->uninstall();
    QList<QStringList> calls = rig.calls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls[0].first(), "admin");
    if (os == AppPlatform::Os::kMac) {
      // osascript's stand-in only records: hand its script to the shell as macOS would.
      ASSERT_EQ(calls[0].size(), 3);
      EXPECT_EQ(calls[0][1], "-e");
      const QString line = appleScriptLiteral(calls[0][2]);
      ASSERT_FALSE(line.isEmpty()) << calls[0][2].toStdString();
      EXPECT_EQ(run("/bin/sh", {"-c", line}).status, 0);
      calls = rig.calls();
    }
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1], QStringList({"installed-helper", "uninstall", "--non-interactive", "--vpn-profile", name}));
  }
}

TEST(UninstallTest, Failures) {
  struct Case {
    const char* name;
    bool promptMissing;
    int helperStatus;
    QString message;
    bool reasonShown;
  };
  const Case cases[] = {
      {"the uninstall fails", false, 1, "Uninstall did not finish", false},
      {"the prompt cannot start", true, 0, "Could not start the uninstall", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.install("default", lab());
    rig.tools.answer("installed-helper", "", c.helperStatus);
    if (c.promptMissing) QFile::remove(rig.platform.administrator("").program);
    rig.start();
    rig.answers = {0};
    rig.delegate->uninstall();
    ASSERT_EQ(rig.alerts.size(), 2);
    EXPECT_EQ(rig.alerts[1].message, c.message);
    if (c.reasonShown) {
      EXPECT_FALSE(rig.alerts[1].informative.isEmpty());
    } else {
      EXPECT_EQ(rig.alerts[1].informative,
                "Nothing was removed, or only part of it was. Run `ferrowick uninstall` in a terminal to see why.");
    }
    EXPECT_EQ(rig.quits, 0);
  }
}

}  // namespace
}  // namespace ferrowick::app
