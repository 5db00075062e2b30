// The setup window's logic without its widgets: the new-profile suggestions,
// a stored profile as the form shows it, the installer's argument lists, and
// the reading of the installer's event stream.
#include <QFileInfo>
#include <gtest/gtest.h>
#include <unistd.h>

#include "setup_form.h"

namespace ferrowick::app {
namespace {

TEST(SetupForm, SuggestsANameAndSubnetForANewProfile) {
  QStringList sixteen;
  for (int i = 0; i < 16; ++i) sixteen.append("p" + QString::number(i));
  struct Case {
    const char* what;
    QStringList installed;
    QString typed;
    QString name;
    std::optional<QString> cidr;
  } cases[] = {
      {"nothing installed, empty field", {}, "", "default", std::nullopt},
      {"nothing installed, a name typed stays", {}, "lab", "lab", std::nullopt},
      {"one profile called lab", {"lab"}, "typed", "default", "10.110.0.0/24"},
      {"default and lab", {"default", "lab"}, "", "profile2", "10.120.0.0/24"},
      {"default and profile2", {"default", "profile2"}, "", "profile3", "10.120.0.0/24"},
      {"a gap in the numbering is filled", {"default", "profile3", "x"}, "", "profile2", "10.130.0.0/24"},
      {"sixteen: not range-checked", sixteen, "", "default", "10.260.0.0/24"},
  };
  for (const Case& c : cases) {
    const NewProfileSuggestion s = SuggestNewProfile(c.installed, c.typed);
    EXPECT_EQ(s.name, c.name) << c.what;
    EXPECT_EQ(s.vpnCidr, c.cidr) << c.what;
  }
}

TEST(SetupForm, ShowsTheServicePortWithThePublishedOneUnlessItIs443) {
  // Equal ports are shown in full: a lone port is sent as published on 443.
  struct Case {
    const char* published;
    const char* shown;
  } cases[] = {{"443", "3000"}, {"8443", "3000:8443"}, {"3000", "3000:3000"}, {"", "3000"}};
  for (const Case& c : cases) {
    const auto f = FormFromSettings(QByteArray(R"({"servicePort": "3000", "publishedPort": ")") + c.published + "\"}");
    ASSERT_TRUE(f) << c.published;
    EXPECT_EQ(f->port, c.shown) << c.published;
  }
}

TEST(SetupForm, ReadsAStoredProfile) {
  const auto f = FormFromSettings(R"({"region": "eu-west-1", "stackName": "s", "domainName": "app.example.com",
    "servicePort": "8080", "publishedPort": "443", "healthCheckPath": "/up", "vpnCidr": "10.110.0.0/24",
    "alarmEmail": "ops@example.com", "tcpPorts": ["5432", "3000:8080"], "idleTimeoutMinutes": 30,
    "allowFrom": ["198.51.100.0/24", "2001:db8::/32"],
    "supervise": true, "profile": "work", "unknown": 1})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->region, "eu-west-1");
  EXPECT_EQ(f->stackName, "s");
  EXPECT_EQ(f->domainName, "app.example.com");
  EXPECT_EQ(f->port, "8080");
  EXPECT_EQ(f->healthPath, "/up");
  EXPECT_EQ(f->vpnCidr, "10.110.0.0/24");
  EXPECT_EQ(f->alarmEmail, "ops@example.com");
  EXPECT_EQ(f->tcpPorts, "5432, 3000:8080");
  EXPECT_EQ(f->allowFrom, "198.51.100.0/24, 2001:db8::/32");
  EXPECT_EQ(f->idleTimeout, "30");
  EXPECT_TRUE(f->supervise);
  EXPECT_EQ(f->awsProfile, "work");

  // Values of the wrong type read as empty, zero or off.
  const auto odd = FormFromSettings(R"({"region": 5, "tcpPorts": ["5432", 80], "idleTimeoutMinutes": 1.5,
    "allowFrom": "198.51.100.0/24",
    "supervise": "true", "profile": null})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->region, "");
  EXPECT_EQ(odd->tcpPorts, "");
  EXPECT_EQ(odd->allowFrom, "") << "everyone";
  EXPECT_EQ(odd->idleTimeout, "0");
  EXPECT_FALSE(odd->supervise);
  EXPECT_EQ(odd->awsProfile, "");

  EXPECT_FALSE(FormFromSettings("[1, 2]"));
  EXPECT_FALSE(FormFromSettings("{\"region\": "));
}

TEST(SetupForm, TrimsBlanksAndTabsOnly) {
  EXPECT_EQ(trimmed(" \t lab \t"), "lab");
  EXPECT_EQ(trimmed(" a b "), "a b");
  EXPECT_EQ(trimmed("\nlab\n"), "\nlab\n");  // line breaks are not blanks
  EXPECT_EQ(trimmed(" \t ", "default"), "default");
  EXPECT_EQ(trimmed("", "0"), "0");
}

TEST(SetupForm, KeepsTheRegionAndTheTypedStackName) {
  const QStringList items = {kFromAwsProfile, "", "eu-west-1", "us-east-1"};
  EXPECT_EQ(RegionToSelect(items, "eu-west-1"), "eu-west-1");
  EXPECT_EQ(RegionToSelect(items, "ap-east-1"), kFromAwsProfile);
  EXPECT_EQ(RegionToSelect(items, ""), kFromAwsProfile);

  EXPECT_FALSE(RegionsFromOutput("eu-west-1\n"));
  EXPECT_FALSE(RegionsFromOutput("could not load the profile\n\n"));
  EXPECT_EQ(RegionsFromOutput("\neu-west-1\n\nus-east-1\n"), QStringList({"eu-west-1", "us-east-1"}));

  EXPECT_EQ(StackNameAfterLookup("", "ferrowick-1-eu-west-1"), "ferrowick-1-eu-west-1");
  EXPECT_EQ(StackNameAfterLookup("mine", "ferrowick-1-eu-west-1"), "mine");
  EXPECT_EQ(StackNameAfterLookup("", ""), "");
}

TEST(SetupForm, AcceptsOnlyAQualifiedHostname) {
  for (const char* bad : {"example", ".example.com", "updates.example.com.", ""}) {
    EXPECT_FALSE(HostnameAcceptable(trimmed(bad))) << bad;
  }
  EXPECT_TRUE(HostnameAcceptable(trimmed(" \tupdates.example.com \t")));
}

InstallForm sample() {
  InstallForm f;
  f.awsProfile = "work";
  f.vpnProfile = " lab ";
  f.domain = "\t app.example.com ";
  f.port = "3000:8443";
  f.healthPath = "/hc";
  f.idleTimeout = " ";
  f.vpnCidr = "10.100.0.0/24";
  return f;
}

TEST(SetupForm, DeploymentStageInProfileMode) {
  InstallForm f = sample();
  f.region = "eu-west-1";
  f.stack = " my stack ";
  f.tcpPorts = "5432, 3000:8080";
  f.allowFrom = "198.51.100.0/24, 2001:db8::/32";
  f.alarmEmail = " ops@example.com";
  f.supervise = true;
  EXPECT_EQ(DeployArguments(f, "/t/ferrow-setup.json"),
            QStringList({"install", "--json", "--non-interactive", "--settings", "/t/ferrow-setup.json", "--vpn-profile",
                         "lab", "--domain", "app.example.com", "--port", "3000:8443", "--health-path", "/hc",
                         "--idle-timeout", "0", "--stack", " my stack ", "--tcp-ports", "5432, 3000:8080",
                         "--allow-from", "198.51.100.0/24, 2001:db8::/32", "--vpn-cidr", "10.100.0.0/24",
                         "--region", "eu-west-1", "--alarm-email", " ops@example.com",
                         "--supervise", "--profile", "work", "--stage", "deploy"}));
  EXPECT_FALSE(SecretEnvironment(f));
  EXPECT_EQ(FinishArguments(f, "/t/s.json"),
            QStringList({"install", "--json", "--non-interactive", "--stage", "finish", "--settings", "/t/s.json",
                         "--login-item", "--vpn-profile", "lab", "--supervise", "--profile", "work"}));
}

TEST(SetupForm, DeploymentStageInAccessKeyModeKeepsTheSecretOffTheArguments) {
  InstallForm f = sample();
  f.accessKeyMode = true;
  f.accessKeyId = "AKIAEXAMPLE";
  f.secretAccessKey = "wJalr/secret/KEY";
  const QStringList deploy = DeployArguments(f, "/t/s.json");
  EXPECT_EQ(deploy, QStringList({"install", "--json", "--non-interactive", "--settings", "/t/s.json", "--vpn-profile",
                                 "lab", "--domain", "app.example.com", "--port", "3000:8443", "--health-path", "/hc",
                                 "--idle-timeout", "0", "--tcp-ports", "", "--allow-from", "0.0.0.0/0,::/0",
                                 "--vpn-cidr", "10.100.0.0/24",
                                 "--alarm-email", "", "--supervise=false", "--access-key-id", "AKIAEXAMPLE", "--stage",
                                 "deploy"}));
  EXPECT_FALSE(deploy.join(' ').contains("secret")) << deploy.join(' ').toStdString();
  EXPECT_EQ(SecretEnvironment(f), std::pair(QString("FERROWICK_SECRET_ACCESS_KEY"), QString("wJalr/secret/KEY")));
  EXPECT_EQ(FinishArguments(f, "/t/s.json"), QStringList({"install", "--json", "--non-interactive", "--stage", "finish",
                                                          "--settings", "/t/s.json", "--login-item", "--vpn-profile",
                                                          "lab"}));
}

TEST(SetupForm, OptionalFlagsStayOffWhenTheirFieldsAreBlank) {
  InstallForm f = sample();
  f.newProfile = true;  // an installed profile always gets the fields that clear (below)
  f.stack = " \t ";
  f.tcpPorts = "  ";
  f.allowFrom = " ";
  f.vpnCidr = "";
  f.alarmEmail = "  ";
  f.region = "";  // "From the AWS profile"
  f.awsProfile = "";
  const QStringList a = DeployArguments(f, "/s");
  for (const char* flag : {"--stack", "--tcp-ports", "--allow-from", "--vpn-cidr", "--region", "--alarm-email",
                           "--supervise"}) {
    EXPECT_FALSE(a.contains(flag)) << flag;
  }
  // No profile selected: the default one.
  EXPECT_EQ(a.mid(a.indexOf("--profile"), 2), QStringList({"--profile", "default"}));
}

TEST(SetupForm, ANewProfileInItsOwnSubnetGetsAddressesInsideIt) {
  InstallForm f = sample();
  f.newProfile = true;
  f.vpnCidr = "10.110.0.0/24";
  const QStringList a = DeployArguments(f, "/s");
  const qsizetype at = a.indexOf("--vpn-cidr");
  ASSERT_GE(at, 0);
  EXPECT_EQ(a.mid(at, 6), QStringList({"--vpn-cidr", "10.110.0.0/24", "--client-ip", "10.110.0.2", "--gateway-ip",
                                       "10.110.0.1"}));
  // The built-in subnet, an existing profile, or a subnet that does not parse: the installer decides.
  f.vpnCidr = "10.100.0.0/24";
  EXPECT_FALSE(DeployArguments(f, "/s").contains("--client-ip"));
  f.vpnCidr = "10.260.0.0/24";
  EXPECT_FALSE(DeployArguments(f, "/s").contains("--client-ip"));
  f.vpnCidr = "10.110.0.0/24";
  f.newProfile = false;
  EXPECT_FALSE(DeployArguments(f, "/s").contains("--client-ip"));
}

// The value after `flag`, or nothing when the flag is absent. A flag given
// twice is reported as such.
std::optional<QString> valueOf(const QStringList& a, const QString& flag) {
  const qsizetype at = a.indexOf(flag);
  if (at < 0) return std::nullopt;
  if (a.indexOf(flag, at + 1) >= 0) return "<given twice>";
  return at + 1 < a.size() ? a.at(at + 1) : "<missing>";
}

TEST(SetupForm, ANewProfileAsksTheInstallerForAFreeInterface) {
  // "--interface" and an empty value as two items: given, and empty, which
  // makes the installer pick the next free interface instead of keeping wg0.
  for (bool accessKeyMode : {false, true}) {
    InstallForm f = sample();
    f.accessKeyMode = accessKeyMode;
    f.newProfile = true;
    const QStringList a = DeployArguments(f, "/s");
    EXPECT_EQ(valueOf(a, "--interface"), QString("")) << accessKeyMode;
    EXPECT_EQ(a.last(), "deploy");
    // The finish stage reads the picked interface from the carried settings.
    EXPECT_FALSE(FinishArguments(f, "/s").contains("--interface"));
    // An installed profile keeps its own.
    f.newProfile = false;
    EXPECT_FALSE(DeployArguments(f, "/s").contains("--interface")) << accessKeyMode;
  }
}

TEST(SetupForm, AnInstalledProfileSendsEmptiedFieldsSoTheyClear) {
  // For an installed profile a flag left out keeps the stored value, so the
  // form's blank fields are sent empty and an unticked box as false. A new
  // profile starts from nothing stored and gets only what is filled in.
  struct Case {
    const char* what;
    bool newProfile;
    const char* tcpPorts;
    const char* alarmEmail;
    bool supervise;
    std::optional<QString> sentPorts, sentEmail;
    bool plainSupervise, supervisedFalse;
  } cases[] = {
      {"installed, all cleared", false, "", "", false, QString(""), QString(""), false, true},
      {"installed, blanks only", false, " 	", "  ", false, QString(""), QString(""), false, true},
      {"installed, all set", false, "5432, 3000:8080", " ops@example.com", true, QString("5432, 3000:8080"),
       QString(" ops@example.com"), true, false},
      {"new, all blank", true, "", " ", false, std::nullopt, std::nullopt, false, false},
      {"new, all set", true, "5432", "ops@example.com", true, QString("5432"), QString("ops@example.com"), true, false},
  };
  for (const Case& c : cases) {
    InstallForm f = sample();
    f.newProfile = c.newProfile;
    f.tcpPorts = c.tcpPorts;
    f.alarmEmail = c.alarmEmail;
    f.supervise = c.supervise;
    const QStringList a = DeployArguments(f, "/s");
    EXPECT_EQ(valueOf(a, "--tcp-ports"), c.sentPorts) << c.what;
    EXPECT_EQ(valueOf(a, "--alarm-email"), c.sentEmail) << c.what;
    EXPECT_EQ(a.count("--supervise"), c.plainSupervise ? 1 : 0) << c.what;
    EXPECT_EQ(a.count("--supervise=false"), c.supervisedFalse ? 1 : 0) << c.what;
    EXPECT_EQ(a.mid(a.size() - 2), QStringList({"--stage", "deploy"})) << c.what;
  }
}

TEST(SetupForm, ADerivedStackNameTakenByAnInstalledProfileGetsTheNewName) {
  const QStringList installed = {"ferrowick-123456789012-eu-west-1", "lab-stack"};
  struct Case {
    const char* derived;
    const char* profile;
    const char* offered;
  } cases[] = {
      {"ferrowick-123456789012-eu-west-1", "profile2", "ferrowick-123456789012-eu-west-1-profile2"},
      {"ferrowick-123456789012-us-east-1", "profile2", "ferrowick-123456789012-us-east-1"},
      {"ferrowick-123456789012-eu-west-1", " lab_2 ", "ferrowick-123456789012-eu-west-1-lab-2"},
      {"ferrowick-123456789012-eu-west-1", "", "ferrowick-123456789012-eu-west-1-default"},
      {"", "profile2", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StackNameForNewProfile(c.derived, installed, c.profile), c.offered) << c.derived << " " << c.profile;
  }
  EXPECT_EQ(StackNameForNewProfile("ferrowick-1-eu-west-1", {}, "lab"), "ferrowick-1-eu-west-1");
}

TEST(SetupForm, ALonePortIsPublishedOn443) {
  struct Case {
    const char* typed;
    const char* sent;
  } cases[] = {{"3000", "3000:443"}, {" 8080\t", "8080:443"}, {"3000:8443", "3000:8443"},
               {"8080:8080", "8080:8080"}, {"", ""}, {"abc", "abc:443"}};
  for (const Case& c : cases) {
    InstallForm f = sample();
    f.port = c.typed;
    const QStringList a = DeployArguments(f, "/s");
    EXPECT_EQ(a.at(a.indexOf("--port") + 1), c.sent) << c.typed;
  }
  // What a stored profile shows is sent back unchanged in meaning.
  for (const char* published : {"443", "8443", "3000"}) {
    InstallForm f = sample();
    f.port = FormFromSettings(QByteArray(R"({"servicePort": "3000", "publishedPort": ")") + published + "\"}")->port;
    const QStringList a = DeployArguments(f, "/s");
    EXPECT_EQ(a.at(a.indexOf("--port") + 1), QString("3000:") + published);
  }
}

TEST(SetupForm, RootStageCommandLineQuotesEachPath) {
  EXPECT_EQ(RootStageCommandLine("/Applications/Ferrowick.app/Contents/Resources/ferrowick", "/tmp/it's/s.json"),
            "'/Applications/Ferrowick.app/Contents/Resources/ferrowick' install --stage root --settings "
            "'/tmp/it'\\''s/s.json'");
}

TEST(SetupForm, SettingsFileIsInADirectoryOnlyTheUserWrites) {
  const QString path = SettingsFilePath();
  EXPECT_TRUE(path.endsWith("/ferrow-setup.json")) << path.toStdString();
  const QFileInfo dir(QFileInfo(path).absolutePath());
  EXPECT_TRUE(dir.isDir());
  EXPECT_FALSE(dir.isSymLink());
  EXPECT_EQ(dir.ownerId(), ::getuid());
  EXPECT_FALSE(dir.permissions() & (QFile::WriteGroup | QFile::WriteOther)) << dir.filePath().toStdString();
}

TEST(LineBuffer, CutsChunksIntoLines) {
  LineBuffer b;
  // Two events in one chunk.
  EXPECT_EQ(b.feed("{\"kind\":\"step\"}\n{\"kind\":\"done\"}\n"),
            QStringList({"{\"kind\":\"step\"}", "{\"kind\":\"done\"}"}));
  // An event split across two chunks shows once, after its second part.
  EXPECT_EQ(b.feed("{\"kind\":\"st"), QStringList());
  EXPECT_EQ(b.feed("ep\"}\nnext"), QStringList({"{\"kind\":\"step\"}"}));
  // A last line without a line feed stays pending.
  EXPECT_EQ(b.pending(), "next");
  EXPECT_EQ(b.feed(""), QStringList());
}

TEST(LineBuffer, JoinsACharacterSplitBetweenChunks) {
  LineBuffer b;
  const QByteArray line = "{\"kind\":\"done\",\"message\":\"Stack ready \xe2\x9c\x93\"}\n";
  const qsizetype cut = line.indexOf('\xe2') + 1;  // inside the three bytes of ✓
  EXPECT_EQ(b.feed(line.left(cut)), QStringList());
  const QStringList lines = b.feed(line.mid(cut) + "{\"kind\":\"step\"}\n");
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(RenderEvent(lines[0]), QString("  \u2713 Stack ready \u2713"));
  EXPECT_EQ(lines[1], "{\"kind\":\"step\"}");
}

TEST(LineBuffer, DropsALineThatIsNotUtf8) {
  LineBuffer b;
  EXPECT_EQ(b.feed("bad \xff\xfe line\nfine\n"), QStringList({"fine"}));
}

TEST(RenderEvent, ShowsEachKind) {
  struct Case {
    const char* line;
    std::optional<QString> shown;
  } cases[] = {
      {R"({"kind":"step","message":"Deploying the stack"})", QString("\u25b8 Deploying the stack")},
      {R"({"kind":"done","message":"Stack ready"})", QString("  \u2713 Stack ready")},
      {R"({"kind":"warn","message":"slow"})", QString("  ! slow")},
      {R"({"kind":"fail","message":"no zone"})", QString("  \u2717 no zone")},
      {R"({"kind":"info","message":"x"})", QString("  x")},
      {R"({"kind":"novel","message":"y"})", QString("  y")},
      {R"({"kind":"step"})", QString("\u25b8 ")},
      {R"({"kind":"done","message":7})", QString("  \u2713 ")},
      {R"({"data":{"stackName":"s"},"kind":"result"})", std::nullopt},
      {"sudo: a password is required", QString("sudo: a password is required")},
      {R"({"kind":5,"message":"m"})", QString(R"({"kind":5,"message":"m"})")},
      {R"(["kind","step"])", QString(R"(["kind","step"])")},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderEvent(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace ferrowick::app
