// The profile model read from and written to a throw-away profile store, the
// process runner against /bin/sh, and the quoting helpers.
#include "model.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "support.h"

namespace ferrowick::app {
namespace {

using testing::fileMode;
using testing::readText;
using testing::writeText;

class ProfileStore : public ::testing::Test {
 protected:
  QTemporaryDir home;
  AppPlatform platform = LinuxAppPlatform(home.path(), "");
  QString dir(const QString& name) { return platform.profilesDirectory() + "/" + name; }
  void config(const QString& name, const QByteArray& json) { writeText(dir(name) + "/config.json", json); }
};

TEST(AppPlatformTest, StoreAndHelperLocations) {
  EXPECT_EQ(MacAppPlatform("/Users/u").profilesDirectory(), "/Users/u/Library/Application Support/Ferrowick/profiles");
  EXPECT_EQ(LinuxAppPlatform("/home/u", "").profilesDirectory(), "/home/u/.local/share/ferrowick/profiles");
  EXPECT_EQ(LinuxAppPlatform("/home/u", "/data").profilesDirectory(), "/data/ferrowick/profiles");
  EXPECT_EQ(MacAppPlatform("/Users/u").helperPath, "/Library/PrivilegedHelperTools/quenby.ferrowick.helper");
  EXPECT_EQ(LinuxAppPlatform("/home/u", "").helperPath, "/usr/local/libexec/ferrowick/quenby.ferrowick.helper");
}

TEST_F(ProfileStore, NoProfilesDirectoryListsNothing) { EXPECT_TRUE(installed(platform).isEmpty()); }

TEST_F(ProfileStore, ListsInNameOrderAndSkipsWhatIsNoProfile) {
  for (const char* name : {"work", "lab", "default", ".hidden"}) {
    config(name, "{\"profileName\": \"" + QByteArray(name) + "\"}");
  }
  writeText(dir("a-file"), "{}");                       // a file, not a directory
  writeText(dir("b-settings-only") + "/settings.json", "{}");  // no config.json
  QStringList names;
  for (const Tunnel& t : installed(platform)) names.append(t.profileName);
  EXPECT_EQ(names, QStringList({".hidden", "default", "lab", "work"}));
}

TEST_F(ProfileStore, EmptyObjectGivesEveryDefault) {
  config("lab", "{}");
  auto list = installed(platform);
  ASSERT_EQ(list.size(), 1);
  const Tunnel& t = list[0];
  EXPECT_EQ(t.profileName, "default");
  EXPECT_EQ(t.interfaceName, "wg0");
  EXPECT_EQ(t.clientAddress, "10.100.0.2");
  EXPECT_EQ(t.gatewayAddress, "10.100.0.1");
  EXPECT_EQ(t.helperPath, platform.helperPath);
  EXPECT_EQ(t.healthCheckUrl, "");
  EXPECT_FALSE(t.healthCheckURL().has_value());
  EXPECT_FALSE(t.supervised);
  // Every profile without the key shares the default profile's file.
  EXPECT_EQ(t.desiredStatePath, platform.profilesDirectory() + "/default/desired-state");
  EXPECT_TRUE(t.tcpPorts.isEmpty());
  EXPECT_EQ(t.idleTimeoutMinutes, 0);
}

TEST_F(ProfileStore, DecodingTypeRules) {
  struct Case {
    const char* name;
    QByteArray json;
    bool listed;
    std::function<void(const Tunnel&)> check;
  };
  const Case cases[] = {
      {"idle timeout as a number", R"({"idleTimeoutMinutes": 30})", true,
       [](const Tunnel& t) { EXPECT_EQ(t.idleTimeoutMinutes, 30); }},
      {"idle timeout as text", R"({"idleTimeoutMinutes": "30"})", false, {}},
      {"idle timeout with a fraction", R"({"idleTimeoutMinutes": 30.5})", false, {}},
      {"negative idle timeout", R"({"idleTimeoutMinutes": -5})", true,
       [](const Tunnel& t) { EXPECT_EQ(t.idleTimeoutMinutes, -5); }},
      {"name as a number", R"({"profileName": 7})", false, {}},
      {"supervised as text", R"({"supervised": "true"})", false, {}},
      {"supervised as a number", R"({"supervised": 1})", false, {}},
      {"ports holding a number", R"({"tcpPorts": ["5432", 3000]})", false, {}},
      {"ports as text", R"({"tcpPorts": "5432"})", false, {}},
      {"nulls keep the defaults", R"({"interfaceName": null, "tcpPorts": null, "supervised": null})", true,
       [](const Tunnel& t) {
         EXPECT_EQ(t.interfaceName, "wg0");
         EXPECT_TRUE(t.tcpPorts.isEmpty());
       }},
      {"other keys of any type are ignored", R"({"region": 5, "servicePort": [1], "stackName": {}})", true, {}},
      {"every key read", R"({"profileName": "lab", "interfaceName": "wg1", "clientAddress": "10.9.0.2",
        "gatewayAddress": "10.9.0.1", "helperPath": "/h", "healthCheckUrl": "https://x.example.com/hc",
        "serviceUrl": "https://x.example.com", "supervised": true, "desiredStatePath": "/d/desired-state",
        "tcpPorts": ["5432", "3000:8080"], "idleTimeoutMinutes": 15})",
       true,
       [](const Tunnel& t) {
         EXPECT_EQ(t.profileName, "lab");
         EXPECT_EQ(t.interfaceName, "wg1");
         EXPECT_EQ(t.clientAddress, "10.9.0.2");
         EXPECT_EQ(t.gatewayAddress, "10.9.0.1");
         EXPECT_EQ(t.helperPath, "/h");
         ASSERT_TRUE(t.healthCheckURL().has_value());
         EXPECT_EQ(t.healthCheckURL()->toString(), "https://x.example.com/hc");
         EXPECT_EQ(t.serviceUrl, "https://x.example.com");
         EXPECT_TRUE(t.supervised);
         EXPECT_EQ(t.desiredStatePath, "/d/desired-state");
         EXPECT_EQ(t.tcpPorts, QStringList({"5432", "3000:8080"}));
         EXPECT_EQ(t.idleTimeoutMinutes, 15);
       }},
      {"a JSON array", "[]", false, {}},
      {"not JSON", "{\"profileName\": ", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = decodeTunnel(c.json, platform);
    EXPECT_EQ(t.has_value(), c.listed);
    if (t && c.check) c.check(*t);
  }
}

TEST_F(ProfileStore, WrongTypeSkipsOnlyThatProfile) {
  config("default", R"({"profileName": "default"})");
  config("lab", R"({"profileName": "lab", "idleTimeoutMinutes": "30"})");
  config("work", R"({"profileName": ""})");
  QStringList names;
  for (const Tunnel& t : installed(platform)) names.append(t.profileName);
  // An empty name takes the directory's.
  EXPECT_EQ(names, QStringList({"default", "work"}));
}

TEST_F(ProfileStore, ReconnectWithoutSettingsRewritesConfigKeepingOtherKeys) {
  const QByteArray original =
      R"({"profileName": "lab", "supervised": false, "region": "eu-west-1", "tcpPorts": ["5432"],
          "idleTimeoutMinutes": 30, "nested": {"a": [1, 2.5, null, "x"]}, "big": 9007199254740993,
          "text": "<a&b> \u00e9"})";
  config("lab", original);
  Tunnel t = *decodeTunnel(original, platform);
  EXPECT_EQ(setReconnectAtLogin(t, true, platform), std::nullopt);

  QJsonObject before = QJsonDocument::fromJson(original).object();
  QJsonObject after = QJsonDocument::fromJson(readText(dir("lab") + "/config.json")).object();
  EXPECT_EQ(after.value("supervised"), QJsonValue(true));
  before.remove("supervised");
  after.remove("supervised");
  EXPECT_EQ(after, before);
  EXPECT_NE(readText(dir("lab") + "/config.json").indexOf("9007199254740993"), -1) << "a large integer was rounded";
  EXPECT_FALSE(QFileInfo::exists(dir("lab") + "/settings.json"));
  EXPECT_EQ(QDir(dir("lab")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"config.json"}))
      << "a temporary file was left behind";
}

TEST_F(ProfileStore, ReconnectSetsBothFilesAndKeepsTheirModes) {
  config("lab", R"({"profileName": "lab"})");
  writeText(dir("lab") + "/settings.json", R"({"ProfileName": "lab", "supervise": true, "region": "x"})", 0600);
  Tunnel t = *decodeTunnel(readText(dir("lab") + "/config.json"), platform);
  EXPECT_EQ(setReconnectAtLogin(t, false, platform), std::nullopt);
  auto settings = QJsonDocument::fromJson(readText(dir("lab") + "/settings.json")).object();
  EXPECT_EQ(settings.value("supervise"), QJsonValue(false));
  EXPECT_EQ(settings.value("region"), QJsonValue("x"));
  EXPECT_EQ(QJsonDocument::fromJson(readText(dir("lab") + "/config.json")).object().value("supervised"),
            QJsonValue(false));
  EXPECT_EQ(fileMode(dir("lab") + "/settings.json"), 0600);
  EXPECT_EQ(fileMode(dir("lab") + "/config.json"), 0644);
}

TEST_F(ProfileStore, ReconnectSkipsFilesThatAreNoObject) {
  const QByteArray array = "[1, 2]\n";
  const QByteArray garbage = "not json";
  config("lab", array);
  writeText(dir("lab") + "/settings.json", garbage);
  Tunnel t;
  t.profileName = "lab";
  EXPECT_EQ(setReconnectAtLogin(t, true, platform), std::nullopt);
  EXPECT_EQ(readText(dir("lab") + "/config.json"), array);
  EXPECT_EQ(readText(dir("lab") + "/settings.json"), garbage);
}

TEST_F(ProfileStore, ReconnectStopsAtTheFirstFileItCannotWrite) {
  const QByteArray settings = R"({"supervise": false, "padding": ")" + QByteArray(4096, 'x') + "\"}";
  const QByteArray cfg = R"({"supervised": false})";
  writeText(dir("lab") + "/settings.json", settings);
  config("lab", cfg);
  Tunnel t;
  t.profileName = "lab";
  // A file size limit makes writes fail even for root.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto error = setReconnectAtLogin(t, true, platform);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(error, "Could not write " + dir("lab") + "/settings.json");
  EXPECT_EQ(readText(dir("lab") + "/settings.json"), settings);
  EXPECT_EQ(readText(dir("lab") + "/config.json"), cfg) << "the file after the failed one was changed";
  EXPECT_EQ(QDir(dir("lab")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2)
      << "a temporary file was left behind";
}

TEST_F(ProfileStore, DesiredStateBytes) {
  Tunnel t;
  t.desiredStatePath = dir("lab") + "/deeper/desired-state";  // missing parents are made
  EXPECT_EQ(recordDesiredState(t, false), std::nullopt);
  EXPECT_EQ(readText(t.desiredStatePath), QByteArray("down\n", 5));
  EXPECT_EQ(fileMode(t.desiredStatePath), 0644);
  EXPECT_EQ(recordDesiredState(t, true), std::nullopt);
  EXPECT_EQ(readText(t.desiredStatePath), QByteArray("up\n"));
  // Unwritable (a file where its folder should be): said, with what follows
  // from it, and the state before stays.
  t.profileName = "lab";
  t.desiredStatePath = dir("lab") + "/deeper/desired-state/x";
  auto error = recordDesiredState(t, false);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->startsWith("Could not write " + t.desiredStatePath + " (")) << error->toStdString();
  EXPECT_TRUE(error->endsWith("the background service keeps lab up if it was set to reconnect it."))
      << error->toStdString();
  EXPECT_EQ(readText(dir("lab") + "/deeper/desired-state"), QByteArray("up\n"));
}

TEST(AppVersionTest, ShortVersionAndCommit) {
  EXPECT_EQ(appVersionFrom(std::nullopt, std::nullopt), "dev");
  EXPECT_EQ(appVersionFrom(QString("1.3.1"), std::nullopt), "1.3.1");
  EXPECT_EQ(appVersionFrom(QString("1.3.1"), QString("a1b2c3d")), "1.3.1 (a1b2c3d)");
  EXPECT_EQ(appVersionFrom(QString("1.3.1"), QString("")), "1.3.1");
  EXPECT_EQ(appVersionFrom(std::nullopt, QString("a1b2c3d")), "dev (a1b2c3d)");
  // This build carries the project's version.
  EXPECT_TRUE(appVersion().startsWith("1.")) << appVersion().toStdString();
}

TEST(RunTest, StatusAndOutput) {
  struct Case {
    const char* name;
    QString script;
    int status;
    QString trimmed;
    QString untrimmed;
  };
  const Case cases[] = {
      {"trimmed by run only", "printf '  ok\\n\\n'; exit 3", 3, "ok", "  ok\n\n"},
      {"both streams in one text, in order", "echo a; echo b >&2; echo c", 0, "a\nb\nc", "a\nb\nc\n"},
      {"not UTF-8 reads as nothing", "printf 'a\\377b'; exit 1", 1, "", ""},
      {"a signal is a failure", "kill -9 $$", 9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.trimmed);
    EXPECT_EQ(r.succeeded(), c.status == 0);
    CommandResult u = runCommand("/bin/sh", {"-c", c.script});
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.output, c.untrimmed);
  }
}

TEST(RunTest, OutputLargerThanAPipeHolds) {
  CommandResult r = run("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x; exit 4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.output.size(), 1000000);
}

TEST(RunTest, MissingProgram) {
  CommandResult r = run("/nonexistent/tool", {});
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.output.startsWith("/nonexistent/tool: ")) << r.output.toStdString();
  EXPECT_GT(r.output.size(), QString("/nonexistent/tool: ").size());
  CommandResult u = runCommand("/nonexistent/tool", {});
  EXPECT_EQ(u.status, -1);
  EXPECT_FALSE(u.output.isEmpty());
  EXPECT_FALSE(u.output.startsWith("/nonexistent")) << u.output.toStdString();
  Uncaptured n = runUncaptured("/nonexistent/tool", {});
  EXPECT_FALSE(n.started);
  EXPECT_FALSE(n.error.isEmpty());
}

TEST(RunTest, UncapturedStatus) {
  Uncaptured r = runUncaptured("/bin/sh", {"-c", "exit 5"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 5);
}

TEST(QuotingTest, Cases) {
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(appleScriptQuote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(appleScriptQuote("\\\""), "\"\\\\\\\"\"");
}

TEST(QuotingTest, ShellQuoteIsOneWordForTheShell) {
  const QString words[] = {"it's", "", " lead and trail ", "$(touch /tmp/x) `id` $HOME", "a\"b\\c", "'", "''",
                           "new\nline", "*", "~root", "-n"};
  for (const QString& w : words) {
    SCOPED_TRACE(w.toStdString());
    CommandResult r = runCommand("/bin/sh", {"-c", "printf '%s|' " + shellQuote(w) + "; printf '%s' $#", "sh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, w + "|0");
  }
}

TEST(AdministratorTest, CommandLines) {
  const QString line = "'/h' uninstall --vpn-profile 'a\"b\\c'";
  AppPlatform macPlatform = MacAppPlatform("/Users/u", "/p");
  macPlatform.uid = 501;
  CommandLine mac = macPlatform.administrator(line);
  EXPECT_EQ(mac.program, "/p/usr/bin/osascript");
  // The prompt names no user: the line names the app's own.
  EXPECT_EQ(mac.arguments, QStringList({"-e", "do shell script \"FERROWICK_INVOKING_UID=501 '/h' uninstall --vpn-profile "
                                              "'a\\\"b\\\\c'\" with administrator privileges"}));
  CommandLine linux = LinuxAppPlatform("/home/u", "", "/p").administrator(line);
  EXPECT_EQ(linux.program, "/p/usr/bin/pkexec");
  EXPECT_EQ(linux.arguments, QStringList({"/bin/sh", "-c", line}));
}

// The machine's addresses, read without a process, are the ones the system's
// own listing shows: every IPv4 and IPv6 address of every interface.
TEST(LocalAddressesTest, TheSystemsOwnListing) {
  const QSet<QString> local = LocalAddresses();
  EXPECT_TRUE(local.contains("127.0.0.1"));
  QString ip;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (QFileInfo(candidate).isExecutable()) ip = candidate;
  }
  if (ip.isEmpty()) GTEST_SKIP() << "no ip to compare with";
  CommandResult listing = run(ip, {"-o", "address"});
  ASSERT_EQ(listing.status, 0) << listing.output.toStdString();
  QSet<QString> listed;
  for (const QString& line : listing.output.split('\n')) {
    const QStringList fields = line.simplified().split(' ');
    const qsizetype at = std::max(fields.indexOf("inet"), fields.indexOf("inet6"));
    if (at >= 0 && at + 1 < fields.size()) listed.insert(fields[at + 1].section('/', 0, 0));
  }
  ASSERT_FALSE(listed.isEmpty()) << listing.output.toStdString();
  EXPECT_EQ(local, listed);
}

}  // namespace
}  // namespace ferrowick::app
