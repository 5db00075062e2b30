// The setup window against a recording stand-in for the command-line
// program: the form filled from lookups and stored profiles, and the install
// pipeline's three stages with their exact child processes, the log, the
// status and the end of a run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>

#include "setup_window.h"
#include "support.h"

namespace ferrowick::app {
namespace {

using testing::readText;
using testing::StandIns;
using testing::writeText;

// A stand-in for the program: it records its arguments and the secret it was
// handed in its environment, answers each lookup from a file of its own
// (profiles.out, regions.out, stack.out) and each install stage from
// STAGE.out with the status in STAGE.status.
struct Rig {
  // Roots the app's own directories, so profiles written by install() land here and vanish with
  // the Rig instead of touching the user's real ones.
  QTemporaryDir home;
  StandIns tools;  // the administrator prompt
  AppPlatform platform;
  // The window reads this through a lambda that returns the current value, so a test can point it
  // elsewhere after open() and the next run uses the new path.
  QString program;
  QList<Alert> alerts;
  QList<QUrl> opened;
  int relaunches = 0;
  // Declared last so that it is destroyed first: the callbacks handed to the window capture this
  // Rig and use the members above.
  std::unique_ptr<SetupWindowController> window;

  Rig() {
    // The platform has to be set before the next statement asks it which administrator program to
    // imitate, and before any test asks it for the profiles directory.
    platform = LinuxAppPlatform(home.path(), "", tools.root());
    // pkexec's stand-in runs the command line it is given, as pkexec would.
    tools.add(platform.administrator("").program, "admin", StandIns::kRecordAndRun);
    program = tools.root() + "/bin/ferrowick";
    const QByteArray d = tools.root().toUtf8();
    // Each run's record is built whole in `rec` and appended with one printf, so that lookups
    // running side by side do not mix their lines. `${...-<unset>}` tells an unset secret from an
    // empty one. For install, the word after --stage picks the files: STAGE.sh is sourced in the
    // same shell, so an `exit` in it ends the run before STAGE.out is printed, and without a
    // STAGE.status file the exit code is 0.
    writeText(program,
              "#!/bin/sh\n"
              "rec=$(printf '%s\\n' \"$@\"; printf 'secret=%s\\n' \"${FERROWICK_SECRET_ACCESS_KEY-<unset>}\"; echo --)\n"
              "printf '%s\\n' \"$rec\" >> '" + d + "/program.log'\n"
              "case \"$1\" in\n"
              "version) echo 'ferrowick 1.2.3 (abc)' ;;\n"
              "profiles) cat '" + d + "/profiles.out' 2>/dev/null ;;\n"
              "regions) cat '" + d + "/regions.out' 2>/dev/null ;;\n"
              "default-stack) cat '" + d + "/stack.out' 2>/dev/null ;;\n"
              "install) stage=all; prev=''; for a in \"$@\"; do [ \"$prev\" = --stage ] && stage=$a; prev=$a; done\n"
              "  [ -f '" + d + "/'$stage.sh ] && . '" + d + "/'$stage.sh\n"
              "  cat '" + d + "/'$stage.out 2>/dev/null; exit \"$(cat '" + d + "/'$stage.status 2>/dev/null || echo 0)\" ;;\n"
              "esac\n",
              0755);
  }
  // The program reads these files afresh on each run, so a test may change an answer between two
  // runs. Writing again replaces the earlier content.
  void answer(const QString& file, const QByteArray& content) { writeText(tools.root() + "/" + file, content); }
  // A config.json alone makes the profile count as installed. With no settings given,
  // settings.json is not written at all, which is a different case from an empty or damaged one.
  void install(const QString& name, const QJsonObject& settings = {}) {
    const QString dir = platform.profilesDirectory() + "/" + name;
    writeText(dir + "/config.json", QJsonDocument(QJsonObject{{"profileName", name}}).toJson());
    if (!settings.isEmpty()) writeText(dir + "/settings.json", QJsonDocument(settings).toJson());
  }

  // Lookups start as the window is built and are finished on return, so answers and installed
  // profiles that the opening form should show must be written beforehand. The reference is good
  // until the next open() or the end of the Rig.
  SetupWindowController& open() {
    SetupEnvironment env;
    env.platform = platform;
    env.binary = [this] { return program; };
    env.alert = [this](const Alert& a) {
      // The alert is recorded and answered at once, so no modal dialog can hold up the test.
      alerts.append(a);
      return 0;
    };
    env.openUrl = [this](const QUrl& u) { opened.append(u); };
    env.relaunch = [this] { ++relaunches; };
    env.settingsPath = tools.root() + "/ferrow-setup.json";
    // A fixed screen makes the window's height the same on every machine; 900 is tall enough to
    // give the full 660.
    env.screenHeight = [] { return std::optional<int>(900); };
    window = std::make_unique<SetupWindowController>(env);
    settle();
    return *window;
  }
  // Lets the lookups and stages in flight finish and hand back their results.
  void settle() {
    // Results come back through the event loop, so waiting has to pump events rather than sleep.
    // The 30 seconds only bound a hang; a normal run leaves as soon as the count reaches zero.
    QElapsedTimer t;
    t.start();
    while (window->inFlight() > 0 && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // An ASSERT leaves only the function it stands in, so a timeout marks the test as failed but
    // the test body carries on after settle().
    ASSERT_EQ(window->inFlight(), 0) << "a lookup or stage never finished";
    QCoreApplication::processEvents();
  }
  // The program's runs whose first argument is `command`, each as its
  // arguments followed by "secret=…".
  QList<QStringList> runs(const QString& command) {
    // The log is never cleared within a Rig, so the list covers all presses and lookups so far,
    // oldest first. Tests use last() for the newest lookup and add up the stages of earlier
    // presses.
    QList<QStringList> out;
    QStringList current;
    const QByteArray text = readText(tools.root() + "/program.log");
    for (const QString& line : QString::fromUtf8(text == "<missing>" ? QByteArray() : text).split('\n')) {
      if (line == "--") {
        if (!current.isEmpty() && current.first() == command) out.append(current);
        // An empty line inside a block is an empty argument and is kept, as the value in
        // `--interface ""` must be. An empty line with no block begun, such as the piece after the
        // final line feed, is skipped.
        current.clear();
      } else if (!line.isEmpty() || !current.isEmpty()) {
        current.append(line);
      }
    }
    return out;
  }
  // An entry without text, such as a separator, comes out as "", which is why the expected lists
  // contain empty strings and why separators count towards the size.
  QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out.append(box->itemText(i));
    return out;
  }
  QString log() { return window->logView->toPlainText(); }
};

// None of the answer files exist here, so each list lookup prints nothing and the form has to fall
// back on its own defaults; only the version is answered.
TEST(SetupWindow, FirstRunWithNothingInstalledAndNoAwsProfiles) {
  Rig rig;
  SetupWindowController& w = rig.open();
  EXPECT_EQ(w.windowTitle(), "Ferrowick Setup");
  EXPECT_EQ(w.subtitle->text(), "ferrowick 1.2.3 (abc)");
  EXPECT_EQ(w.height(), 660);
  ASSERT_NE(w.firstRun, nullptr);
  EXPECT_FALSE(w.firstRun->isHidden());
  EXPECT_EQ(rig.items(w.profileField), QStringList({"No profiles found"}));
  EXPECT_FALSE(w.profileField->isEnabled());
  EXPECT_EQ(w.credentialMode->currentText(), "Enter an access key");
  // The window has not been shown yet, so isVisible() would be false for everything. isHidden()
  // reports only a widget's own flag, hence the look at the parent row as well as at the field.
  EXPECT_FALSE(w.accessKeyField->isHidden() || w.accessKeyField->parentWidget()->isHidden());
  EXPECT_FALSE(w.secretKeyField->parentWidget()->isHidden());
  EXPECT_TRUE(w.profileField->parentWidget()->isHidden());
  EXPECT_EQ(rig.items(w.vpnProfilePicker), QStringList({kNewVpnProfile}));
  EXPECT_TRUE(w.vpnProfileField->isEnabled());
  EXPECT_EQ(w.vpnProfileField->text(), "default");
  EXPECT_EQ(w.vpnCidrField->text(), "10.100.0.0/24");
  EXPECT_EQ(w.portField->text(), "3000");
  EXPECT_EQ(w.portField->placeholderText(), "3000, or 3000:8443 to publish it elsewhere");
  EXPECT_EQ(w.stackField->placeholderText(), "ferrowick-<account-id>-<region>");
  EXPECT_EQ(w.installButton->text(), "Deploy CloudFormation");
  EXPECT_TRUE(w.logView->isHidden());
  // The built-in regions stay: the lookup gave nothing.
  EXPECT_EQ(rig.items(w.regionPicker).size(), 2 + 29);
  // An empty region means the first entry, the profile's own region. In the pipeline tests this
  // choice leaves --region off the command line.
  EXPECT_EQ(w.selectedRegion(), "");

  // The two first-run buttons open the two fixed addresses.
  for (QPushButton* b : w.firstRun->findChildren<QPushButton*>()) b->click();
  ASSERT_EQ(rig.opened.size(), 2);
  // Compared fully encoded because the template address is itself a value inside the fragment: its
  // colon and slashes must stay as %3A and %2F.
  EXPECT_EQ(rig.opened[0].fragment(QUrl::FullyEncoded),
            "/stacks/create/review?templateURL=https%3A%2F%2Fferrowick-releases.s3.amazonaws.com%2Flaunch%2Fdeploy-"
            "role.yaml&stackName=ferrowick-deploy-role");
  EXPECT_EQ(rig.opened[0].path(), "/cloudformation/home");
  EXPECT_EQ(rig.opened[0].query(), "region=us-east-1");
  EXPECT_EQ(rig.opened[1].fragment(), "install");

  // The form scrolls rather than squeezing its wrapped texts.
  w.show();
  QCoreApplication::processEvents();
  int wrapped = 0;
  for (QLabel* label : w.findChildren<QLabel*>()) {
    if (!label->wordWrap() || !label->isVisible()) continue;
    ++wrapped;
    // heightForWidth() is the height the wrapped text needs at the width the label really got;
    // anything less would cut off lines.
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().left(40).toStdString();
  }
  // The exact count keeps the loop from passing on no labels at all. A new wrapped label in the
  // form changes this number.
  EXPECT_EQ(wrapped, 4);  // the steps, the ports text, the cost text, the subtitle
}

// A screen of 700 gives 620, 80 less than the screen. 1200 meets the ceiling of 660, and 300 meets
// the floor of 420 even though that is taller than the screen. An unknown screen gets the ceiling.
TEST(SetupWindow, WindowHeightFollowsTheScreen) {
  EXPECT_EQ(SetupWindowHeight(700), 620);
  EXPECT_EQ(SetupWindowHeight(1200), 660);
  EXPECT_EQ(SetupWindowHeight(300), 420);
  EXPECT_EQ(SetupWindowHeight(std::nullopt), 660);
}

TEST(SetupWindow, ProfilesRegionsAndTheDerivedStackName) {
  Rig rig;
  rig.answer("profiles.out", "default\nwork\n");
  rig.answer("regions.out", "eu-west-1\nus-east-1\n");
  rig.answer("stack.out", "ferrowick-123456789012-eu-west-1\n");
  SetupWindowController& w = rig.open();
  EXPECT_EQ(rig.items(w.profileField), QStringList({"default", "work"}));
  EXPECT_EQ(w.credentialMode->currentIndex(), 0);
  EXPECT_TRUE(w.accessKeyField->parentWidget()->isHidden());
  EXPECT_EQ(rig.items(w.regionPicker), QStringList({kFromAwsProfile, "", "eu-west-1", "us-east-1"}));
  EXPECT_EQ(w.stackField->text(), "ferrowick-123456789012-eu-west-1");
  // No --region appears while the profile's own region is selected; the lookup then names the
  // profile alone.
  EXPECT_EQ(rig.runs("default-stack").last(),
            QStringList({"default-stack", "--profile", "default", "secret=<unset>"}));

  // Another profile and a region: the lookups name them.
  w.profileField->setCurrentIndex(1);
  w.selectRegion("us-east-1");
  // An emptied field is open to a new derived name, whereas text in it could be the user's own and
  // has to stay.
  w.stackField->clear();
  w.regionChanged();
  rig.settle();
  EXPECT_EQ(rig.runs("default-stack").last(),
            QStringList({"default-stack", "--profile", "work", "--region", "us-east-1", "secret=<unset>"}));

  // A typed stack name is never replaced, not even after another region.
  w.stackField->setText("mine");
  w.selectRegion("eu-west-1");
  w.regionChanged();
  rig.settle();
  EXPECT_EQ(w.stackField->text(), "mine");

  // The region stays selected when the list is refreshed with it, and the
  // list stays when the lookup gives a single line.
  rig.answer("regions.out", "ap-east-1\neu-west-1\n");
  w.refreshRegions();
  rig.settle();
  EXPECT_EQ(rig.items(w.regionPicker), QStringList({kFromAwsProfile, "", "ap-east-1", "eu-west-1"}));
  EXPECT_EQ(w.selectedRegion(), "eu-west-1");
  // The region lookup names the profile but not the selected region, since it asks for the whole
  // list.
  EXPECT_EQ(rig.runs("regions").last(), QStringList({"regions", "--profile", "work", "secret=<unset>"}));
  rig.answer("regions.out", "sa-east-1\n");
  w.refreshRegions();
  rig.settle();
  EXPECT_EQ(rig.items(w.regionPicker), QStringList({kFromAwsProfile, "", "ap-east-1", "eu-west-1"}));
  // A region the new list lacks falls back to the profile's own.
  rig.answer("regions.out", "sa-east-1\nus-west-2\n");
  w.refreshRegions();
  rig.settle();
  EXPECT_EQ(w.selectedRegion(), "");
}

TEST(SetupWindow, AnInstalledProfileFillsTheFormAndANewOneGetsSuggestions) {
  Rig rig;
  rig.answer("profiles.out", "default\nwork\n");
  rig.answer("stack.out", "derived-stack\n");
  rig.install("default", {{"servicePort", "3000"}, {"publishedPort", "443"}, {"domainName", "a.example.com"}});
  rig.install("lab", {{"servicePort", "3000"}, {"publishedPort", "8443"}, {"domainName", "lab.example.com"},
                      {"stackName", "lab-stack"}, {"region", "eu-west-1"}, {"profile", "work"},
                      {"tcpPorts", QJsonArray{"5432"}}, {"idleTimeoutMinutes", 30}, {"supervise", true},
                      {"vpnCidr", "10.110.0.0/24"}, {"allowFrom", QJsonArray{"198.51.100.0/24", "2001:db8::/32"}}});
  SetupWindowController& w = rig.open();
  EXPECT_EQ(w.firstRun, nullptr);
  EXPECT_EQ(rig.items(w.vpnProfilePicker), QStringList({"default", "lab", "", kNewVpnProfile}));
  EXPECT_EQ(w.vpnProfilePicker->currentText(), "default");
  EXPECT_FALSE(w.vpnProfileField->isEnabled());
  // 443 is the usual published port and is left out of the field, so 3000 with 443 reads "3000".
  // The lab profile below publishes on 8443 and reads "3000:8443".
  EXPECT_EQ(w.portField->text(), "3000");
  EXPECT_EQ(w.domainField->text(), "a.example.com");
  EXPECT_EQ(w.allowFromField->text(), "") << "open to everyone";

  // Index 1 is "lab". The test then calls the change handler itself, which loads the stored
  // settings and starts the lookups that settle() waits for.
  w.vpnProfilePicker->setCurrentIndex(1);
  w.vpnProfileChanged();
  rig.settle();
  EXPECT_EQ(w.vpnProfileField->text(), "lab");
  EXPECT_FALSE(w.vpnProfileField->isEnabled());
  EXPECT_EQ(w.portField->text(), "3000:8443");
  EXPECT_EQ(w.stackField->text(), "lab-stack");
  EXPECT_EQ(w.selectedRegion(), "eu-west-1");
  EXPECT_EQ(w.profileField->currentText(), "work");
  EXPECT_EQ(w.tcpPortsField->text(), "5432");
  // The stored array is joined with a comma and a space, IPv4 and IPv6 alike, and the form hands
  // the installer the same text.
  EXPECT_EQ(w.allowFromField->text(), "198.51.100.0/24, 2001:db8::/32");
  EXPECT_EQ(w.installForm().allowFrom, "198.51.100.0/24, 2001:db8::/32");
  EXPECT_EQ(w.idleTimeoutField->text(), "30");
  EXPECT_TRUE(w.superviseCheckbox->isChecked());

  w.startNewProfile();
  rig.settle();
  EXPECT_EQ(w.vpnProfilePicker->currentText(), kNewVpnProfile);
  EXPECT_TRUE(w.vpnProfileField->isEnabled());
  EXPECT_EQ(w.vpnProfileField->text(), "profile2");
  EXPECT_EQ(w.vpnCidrField->text(), "10.120.0.0/24");
  // The hostname is emptied rather than carried over from lab, and the stack name below comes from
  // the lookup instead of staying "lab-stack".
  EXPECT_EQ(w.domainField->text(), "");
  EXPECT_EQ(w.stackField->text(), "derived-stack");
}

TEST(SetupWindow, ANewProfileIsOfferedAStackNameNoInstalledProfileHas) {
  Rig rig;
  rig.answer("profiles.out", "default\n");
  rig.answer("stack.out", "ferrowick-123456789012-eu-west-1\n");
  rig.install("default", {{"stackName", "ferrowick-123456789012-eu-west-1"}, {"region", "eu-west-1"},
                          {"domainName", "a.example.com"}});
  rig.install("lab");  // no settings.json: it holds no stack name
  SetupWindowController& w = rig.open();
  // The installed profile shows its own stack name, unchanged.
  EXPECT_EQ(w.stackField->text(), "ferrowick-123456789012-eu-west-1");

  w.startNewProfile();
  rig.settle();
  EXPECT_EQ(w.vpnProfileField->text(), "profile2");
  // The lookup derives the name from account and region, so a second profile in the same region
  // would be offered the first one's stack. Because "default" already holds that name, the new
  // profile's name is appended.
  EXPECT_EQ(w.stackField->text(), "ferrowick-123456789012-eu-west-1-profile2");

  // A derived name no profile has is offered as it is.
  rig.answer("stack.out", "ferrowick-123456789012-us-east-1\n");
  w.stackField->clear();
  w.regionChanged();
  rig.settle();
  EXPECT_EQ(w.stackField->text(), "ferrowick-123456789012-us-east-1");

  // A name the user typed goes to the installer as typed, taken or not.
  w.stackField->setText("ferrowick-123456789012-eu-west-1");
  w.domainField->setText("b.example.com");
  w.startInstall();
  rig.settle();
  ASSERT_FALSE(rig.runs("install").isEmpty());
  const QStringList deploy = rig.runs("install").first();
  // Taking two entries from the option's position checks the value together with its option,
  // without fixing the rest of the command line.
  EXPECT_EQ(deploy.mid(deploy.indexOf("--stack"), 2), QStringList({"--stack", "ferrowick-123456789012-eu-west-1"}));
}

TEST(SetupWindow, ADamagedStoredProfileLeavesTheFormAsItWas) {
  Rig rig;
  // The readable config.json still lists the profile as installed; only its settings fail to
  // parse, so the fields keep their built-in values.
  rig.install("default");
  writeText(rig.platform.profilesDirectory() + "/default/settings.json", "{not json");
  SetupWindowController& w = rig.open();
  EXPECT_EQ(w.vpnProfileField->text(), "default");
  EXPECT_EQ(w.portField->text(), "3000");
  EXPECT_EQ(w.healthPathField->text(), "/hc");
}

// ---- The install pipeline ------------------------------------------------------------------------

const QByteArray kDeployEvents =
    "{\"kind\":\"step\",\"message\":\"Deploying the stack\"}\n"
    "{\"kind\":\"info\",\"message\":\"x\"}\n"
    "{\"kind\":\"warn\",\"message\":\"slow\"}\n"
    "{\"kind\":\"done\",\"message\":\"Stack ready\"}\n"
    "{\"data\":{\"stackName\":\"s\"},\"kind\":\"result\"}\n";

TEST(SetupPipeline, RefusesAHostnameWithoutRunningAnything) {
  Rig rig;
  SetupWindowController& w = rig.open();
  // The three shapes are a name with no dot, one with a leading dot and one with a trailing dot.
  // Each press raises one alert, hence three below.
  for (const char* bad : {"example", ".example.com", "updates.example.com."}) {
    w.domainField->setText(bad);
    w.startInstall();
    rig.settle();
  }
  ASSERT_EQ(rig.alerts.size(), 3);
  EXPECT_EQ(rig.alerts[0].message, "A public hostname is needed");
  EXPECT_TRUE(rig.runs("install").isEmpty());
  EXPECT_FALSE(w.isRunning());
  EXPECT_TRUE(w.logView->isHidden());
  EXPECT_EQ(w.statusLabel->text(), "");
}

TEST(SetupPipeline, ThreeStagesInAccessKeyMode) {
  Rig rig;
  rig.answer("deploy.out", kDeployEvents);
  rig.answer("root.out", "Tunnel configuration and sudoers rule written\n");
  rig.answer("finish.out", "{\"kind\":\"done\",\"message\":\"Installed\"}\n");
  SetupWindowController& w = rig.open();
  ASSERT_EQ(w.credentialMode->currentIndex(), 1);
  w.accessKeyField->setText("AKIAEXAMPLE");
  w.secretKeyField->setText("wJalr/secret/KEY");
  // The surrounding blanks are trimmed from the --domain argument, and the stack name of blanks
  // alone counts as empty, so no --stack is passed below.
  w.domainField->setText("  updates.example.com\t");
  w.stackField->setText("   ");
  w.startInstall();
  // These checks come before settle(): startInstall() returns with the first stage still in
  // flight, and its end can only be noticed once events are processed.
  EXPECT_TRUE(w.isRunning());
  EXPECT_FALSE(w.installButton->isEnabled());
  EXPECT_FALSE(w.formScroll->isEnabled()) << "the form can change under a running install";
  EXPECT_EQ(w.statusLabel->text(), "Deploying\u2026");
  EXPECT_FALSE(w.logView->isHidden());
  EXPECT_EQ(w.logView->height(), 160);
  w.startInstall();  // a press while running does nothing
  rig.settle();

  const QString s = w.settingsPath();
  // One run for each stage also proves that the second press started nothing.
  ASSERT_EQ(rig.runs("install").size(), 3);
  // The secret key travels in the environment alone and must not show up among the arguments,
  // where other processes could read it. The access key's id is an ordinary argument.
  EXPECT_EQ(rig.runs("install")[0],
            QStringList({"install", "--json", "--non-interactive", "--settings", s, "--vpn-profile", "default",
                         "--interface", "", "--domain", "updates.example.com", "--port", "3000:443", "--health-path", "/hc",
                         "--idle-timeout", "0", "--vpn-cidr", "10.100.0.0/24", "--access-key-id", "AKIAEXAMPLE",
                         "--stage", "deploy", "secret=wJalr/secret/KEY"}));
  // The root stage through the administrator prompt, which saw no secret.
  const QList<QStringList> admin = rig.tools.calls();
  ASSERT_EQ(admin.size(), 1);
  EXPECT_EQ(admin[0], QStringList({"admin", "/bin/sh", "-c", RootStageCommandLine(rig.program, s)}));
  EXPECT_EQ(rig.runs("install")[1],
            QStringList({"install", "--stage", "root", "--settings", s, "secret=<unset>"}));
  // The finish stage gets the profile and login item options but neither the key id nor the
  // secret; those went to the deployment stage only.
  EXPECT_EQ(rig.runs("install")[2],
            QStringList({"install", "--json", "--non-interactive", "--stage", "finish", "--settings", s,
                         "--login-item", "--vpn-profile", "default", "secret=<unset>"}));

  // A step becomes a line with a triangle, and the other kinds are indented beneath it with their
  // mark. The closing "result" event adds no line. The root stage runs without --json, so its
  // plain text appears as one ticked line.
  EXPECT_EQ(rig.log(),
            "\u25b8 Deploying the stack\n  x\n  ! slow\n  \u2713 Stack ready\n"
            "\u25b8 Authorising the privileged step\n  \u2713 Tunnel configuration and sudoers rule written\n"
            "  \u2713 Installed\n");
  EXPECT_EQ(w.statusLabel->text(), "Installed");
  EXPECT_FALSE(w.isRunning());
  EXPECT_TRUE(w.installButton->isEnabled());
  EXPECT_TRUE(w.formScroll->isEnabled());
  ASSERT_EQ(rig.alerts.size(), 1);
  EXPECT_EQ(rig.alerts[0].message, "Setup complete");
  EXPECT_EQ(rig.alerts[0].informative,
            "The padlock shield in the menu bar now toggles   updates.example.com\t. The app will restart to load the "
            "new configuration.");
  EXPECT_EQ(rig.relaunches, 1);
}

TEST(SetupPipeline, ProfileModeNamesTheProfileInBothStages) {
  Rig rig;
  rig.answer("profiles.out", "default\nwork\n");
  rig.answer("regions.out", "eu-west-1\nus-east-1\n");
  SetupWindowController& w = rig.open();
  w.profileField->setCurrentIndex(1);
  w.selectRegion("eu-west-1");
  w.domainField->setText("app.example.com");
  w.stackField->setText(" my-stack ");
  w.superviseCheckbox->setChecked(true);
  w.startInstall();
  rig.settle();
  const QString s = w.settingsPath();
  ASSERT_EQ(rig.runs("install").size(), 3);
  // With a stored AWS profile the command carries --profile in place of the access key options,
  // and the environment holds no secret.
  EXPECT_EQ(rig.runs("install")[0],
            QStringList({"install", "--json", "--non-interactive", "--settings", s, "--vpn-profile", "default",
                         "--interface", "", "--domain", "app.example.com", "--port", "3000:443", "--health-path", "/hc",
                         "--idle-timeout",
                         "0", "--stack", " my-stack ", "--vpn-cidr", "10.100.0.0/24", "--region", "eu-west-1",
                         "--supervise", "--profile", "work", "--stage", "deploy", "secret=<unset>"}));
  EXPECT_EQ(rig.runs("install")[2],
            QStringList({"install", "--json", "--non-interactive", "--stage", "finish", "--settings", s,
                         "--login-item", "--vpn-profile", "default", "--supervise", "--profile", "work",
                         "secret=<unset>"}));
}

TEST(SetupPipeline, EachStageFailingEndsTheRunWhereItFailed) {
  Rig rig;
  rig.answer("deploy.out", "{\"kind\":\"step\",\"message\":\"Finding the zone\"}\n"
                           "{\"kind\":\"fail\",\"message\":\"No hosted zone\"}\n");
  rig.answer("deploy.status", "1");
  SetupWindowController& w = rig.open();
  w.domainField->setText("app.example.com");
  w.startInstall();
  rig.settle();
  EXPECT_EQ(w.statusLabel->text(), "Deployment failed");
  EXPECT_EQ(rig.log(), "\u25b8 Finding the zone\n  \u2717 No hosted zone\n");
  EXPECT_TRUE(w.installButton->isEnabled());
  EXPECT_FALSE(w.isRunning());
  EXPECT_EQ(rig.runs("install").size(), 1);

  // The administrator prompt cancelled: the finish stage never runs, and the
  // next press starts again from the deployment stage with an empty log.
  rig.answer("deploy.status", "0");
  rig.answer("deploy.out", "{\"kind\":\"done\",\"message\":\"Registered\"}\n");
  rig.answer("root.sh", "echo 'Request dismissed'; exit 126\n");
  w.startInstall();
  rig.settle();
  EXPECT_EQ(w.statusLabel->text(), "Authorisation failed");
  // Output of a failed root stage is shown as it came, without a tick.
  EXPECT_EQ(rig.log(), "  \u2713 Registered\n\u25b8 Authorising the privileged step\nRequest dismissed\n\n");
  EXPECT_TRUE(w.installButton->isEnabled());
  EXPECT_EQ(rig.runs("install").size(), 3);  // deploy, deploy, root

  // The emptied script still exists and is sourced, but does nothing, so the root stage falls
  // through to exit status 0.
  rig.answer("root.sh", "");
  rig.answer("finish.out", "{\"kind\":\"fail\",\"message\":\"https://app.example.com/hc returned 503.\"}\n");
  rig.answer("finish.status", "1");
  w.startInstall();
  rig.settle();
  EXPECT_EQ(w.statusLabel->text(), "Verification failed");
  EXPECT_TRUE(rig.log().endsWith("  \u2717 https://app.example.com/hc returned 503.\n"));
  // A failed stage is reported in the log and the status only; the completion alert and the
  // restart belong to a full run.
  EXPECT_TRUE(rig.alerts.isEmpty());
  EXPECT_EQ(rig.relaunches, 0);
}

TEST(SetupPipeline, ClearedFieldsOfAnInstalledProfileReachTheInstaller) {
  Rig rig;
  rig.answer("profiles.out", "default\n");
  rig.install("default", {{"servicePort", "3000"}, {"domainName", "a.example.com"}, {"stackName", "s"},
                          {"tcpPorts", QJsonArray{"5432"}}, {"alarmEmail", "ops@example.com"}, {"supervise", true}});
  SetupWindowController& w = rig.open();
  ASSERT_EQ(w.tcpPortsField->text(), "5432");
  w.tcpPortsField->clear();
  w.alarmEmailField->clear();
  w.superviseCheckbox->setChecked(false);
  w.startInstall();
  rig.settle();
  ASSERT_EQ(rig.runs("install").size(), 3);
  const QStringList deploy = rig.runs("install")[0];
  // A cleared field is sent as an option with an empty value rather than left out, so that the
  // installer can tell "now empty" from "not mentioned". The unticked box likewise becomes
  // --supervise=false, while a new profile's command has no supervise option when the box is
  // unticked.
  EXPECT_EQ(deploy.mid(deploy.indexOf("--tcp-ports"), 2), QStringList({"--tcp-ports", ""}));
  EXPECT_EQ(deploy.mid(deploy.indexOf("--alarm-email"), 2), QStringList({"--alarm-email", ""}));
  EXPECT_TRUE(deploy.contains("--supervise=false"));
  EXPECT_FALSE(deploy.contains("--interface")) << "an installed profile keeps its interface";
}

// The deployment stage's stand-in notes whether the carried settings file
// (or a link in its place) was there when it started, then writes it, as the
// installer does; the later stages note whether they found it.
void recordCarriedSettings(Rig& rig) {
  const QByteArray s = (rig.tools.root() + "/ferrow-setup.json").toUtf8();
  const QByteArray seen = (rig.tools.root() + "/seen.log").toUtf8();
  for (const char* stage : {"deploy", "root", "finish"}) {
    // `-e` follows links and is false for one whose target is gone, so `-L` is needed to notice a
    // dangling link too. The look comes before the deployment stage's own write, so "present"
    // there can only mean a leftover.
    QByteArray script = "if [ -e '" + s + "' ] || [ -L '" + s + "' ]; then echo " + stage + " present; else echo " +
                        stage + " absent; fi >> '" + seen + "'\n";
    if (QByteArray(stage) == "deploy") script += "printf '{\"profileName\":\"default\"}' > '" + s + "' || exit 9\n";
    rig.answer(QString(stage) + ".sh", script);
  }
}

TEST(SetupPipeline, TheCarriedSettingsLastOneRun) {
  // A file left by an earlier run is gone before the deployment stage
  // starts; the root and finish stages find the one it wrote; however the
  // run ends, nothing is left for the next one.
  struct Case {
    const char* failing;  // the stage that fails, or "" for none
    QString status;
    QByteArray seen;
  } cases[] = {
      {"", "Installed", "deploy absent\nroot present\nfinish present\n"},
      {"deploy", "Deployment failed", "deploy absent\n"},
      {"root", "Authorisation failed", "deploy absent\nroot present\n"},
      {"finish", "Verification failed", "deploy absent\nroot present\nfinish present\n"},
  };
  for (const Case& c : cases) {
    // A fresh Rig for each case keeps the seen.log, the stage statuses and the settings path of
    // one run out of the next.
    Rig rig;
    recordCarriedSettings(rig);
    // A failing stage still runs its script before exiting with 1, so it is the last one listed in
    // seen.log.
    if (*c.failing) rig.answer(QString(c.failing) + ".status", "1");
    SetupWindowController& w = rig.open();
    const QString path = w.settingsPath();
    writeText(path, R"({"profileName": "default", "interfaceName": "wg0", "stackName": "stale"})", 0600);
    w.domainField->setText("app.example.com");
    w.startInstall();
    rig.settle();
    EXPECT_EQ(w.statusLabel->text(), c.status) << c.failing;
    EXPECT_EQ(readText(rig.tools.root() + "/seen.log"), c.seen) << c.failing;
    EXPECT_FALSE(QFileInfo::exists(path)) << c.failing;
  }
}

TEST(SetupPipeline, ALinkInPlaceOfTheSettingsIsRemovedNotFollowed) {
  Rig rig;
  recordCarriedSettings(rig);
  SetupWindowController& w = rig.open();
  const QString path = w.settingsPath();
  const QString target = rig.home.path() + "/precious.json";
  writeText(target, "keep me");
  ASSERT_TRUE(QFile::link(target, path));
  w.domainField->setText("app.example.com");
  w.startInstall();
  rig.settle();
  EXPECT_EQ(readText(rig.tools.root() + "/seen.log"), "deploy absent\nroot present\nfinish present\n");
  // The deployment script writes with a plain redirection, which would go through a link left in
  // place and overwrite this file.
  EXPECT_EQ(readText(target), "keep me");

  // A link planted during the run goes at its end, and what it names stays.
  rig.answer("finish.sh", "rm -f '" + path.toUtf8() + "' && ln -s '" + target.toUtf8() + "' '" + path.toUtf8() + "'\n");
  // The finish stage is the last to run, so the link it leaves can be removed only by the clean-up
  // at the end of the run.
  w.startInstall();
  rig.settle();
  EXPECT_EQ(w.statusLabel->text(), "Installed");
  // exists() follows links and isSymLink() looks at the link itself, so the two together show that
  // neither a file nor a link is left.
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_EQ(readText(target), "keep me");
}

TEST(SetupPipeline, SettingsThatCannotBeRemovedStopTheRunBeforeTheInstaller) {
  Rig rig;
  SetupWindowController& w = rig.open();
  // A directory with something in it cannot be deleted the way a file can, so the removal is bound
  // to fail.
  writeText(w.settingsPath() + "/inside", "x");  // a directory in the file's place
  w.domainField->setText("app.example.com");
  w.startInstall();
  rig.settle();
  EXPECT_TRUE(rig.runs("install").isEmpty());
  // Only the beginning is compared, because the reason after the colon comes from the system.
  EXPECT_TRUE(rig.log().startsWith("Could not remove " + w.settingsPath() + ": ")) << rig.log().toStdString();
  EXPECT_EQ(w.statusLabel->text(), "Deployment failed");
  EXPECT_FALSE(w.isRunning());
  EXPECT_TRUE(w.installButton->isEnabled());
}

TEST(SetupPipeline, AProgramThatCannotStart) {
  Rig rig;
  SetupWindowController& w = rig.open();
  // Changed after open(), so the lookups succeeded and the failure falls on starting the
  // deployment stage.
  rig.program = rig.tools.root() + "/missing/ferrowick";
  w.domainField->setText("app.example.com");
  w.startInstall();
  rig.settle();
  EXPECT_TRUE(rig.log().startsWith("Could not run " + rig.program + ": ")) << rig.log().toStdString();
  EXPECT_EQ(w.statusLabel->text(), "Deployment failed");
  EXPECT_TRUE(w.installButton->isEnabled());
}

TEST(SetupPipeline, OutputArrivingInPiecesThroughThePipe) {
  Rig rig;
  // An event split across writes (inside its ✓), two events in one write, a
  // shell's prose line, and a last line without a line feed.
  rig.answer("deploy.sh",
             "printf '{\"kind\":\"done\",\"message\":\"ready \\342'; sleep 0.3\n"
             "printf '\\234\\223\"}\\n{\"kind\":\"step\",\"message\":\"a\"}\\n{\"kind\":\"step\",\"message\":\"b\"}\\n'\n"
             "sleep 0.3; echo 'sh: 1: aws: not found' >&2; printf '{\"kind\":\"step\",\"message\":\"cut'\n"
             "exit 1\n");
  SetupWindowController& w = rig.open();
  w.domainField->setText("app.example.com");
  w.startInstall();
  rig.settle();
  // The tick is three bytes in UTF-8, octal 342 234 223, and the first pause falls after 342, so
  // the pieces must be joined before decoding. The shell's line came through standard error and
  // appears as written. The unfinished event at the end is not shown.
  EXPECT_EQ(rig.log(), "  \u2713 ready \u2713\n\u25b8 a\n\u25b8 b\nsh: 1: aws: not found\n");
  EXPECT_EQ(w.statusLabel->text(), "Deployment failed");
}

}  // namespace
}  // namespace ferrowick::app
