// The setup window: one scrolling form that gathers the installer's answers,
// pre-filled from the machine's AWS profiles, the regions, a stored VPN
// profile and a derived stack name, with a first-run guide when nothing is
// installed; below it the log and the bar of the install pipeline, which runs
// the installer's three stages and renders their events. Every lookup is a
// run of the command-line program; the window never talks to AWS itself.
// Bookkeeping, drawing and alerts happen on the main thread; lookups and the
// root stage wait on the thread pool.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "alerts.h"
#include "app_platform.h"
#include "model.h"
#include "setup_form.h"

namespace ferrowick::app {

// What the window reaches outside itself; tests replace the parts that would
// show, open or end something, and point the program at a stand-in.
struct SetupEnvironment {
  AppPlatform platform = CurrentAppPlatform();
  std::function<QString()> binary = binaryPath;
  // The installed profiles (default: the profile store of `platform`).
  std::function<QList<Tunnel>()> installedProfiles;
  AlertPresenter alert = ShowAlert;
  std::function<void(const QUrl&)> openUrl;  // default: the user's default handler
  // Starts a new instance of the app and ends this one.
  std::function<void()> relaunch;
  QString settingsPath;  // default: SettingsFilePath()
  // The main screen's visible height; nothing when there is no screen (default: asked of Qt).
  std::function<std::optional<int>()> screenHeight;
};

// The window's height for a screen whose visible height is `visible`.
int SetupWindowHeight(std::optional<int> visible);

class SetupWindowController : public QWidget {
 public:
  explicit SetupWindowController(SetupEnvironment environment = {}, QWidget* parent = nullptr);
  ~SetupWindowController() override;

  // The form's handlers; the pickers call the first three when the user
  // changes them.
  void credentialModeChanged();
  void vpnProfileChanged();
  void regionChanged();
  void startNewProfile();
  void openDeployIdentity();
  void openGuide();
  void loadProfiles();
  void loadVpnProfiles(const std::optional<QString>& select = std::nullopt);
  void refreshRegions();
  void showDerivedStackName();
  void loadSettings(const QString& name);
  QString selectedRegion() const;
  void selectRegion(const QString& name);

  // The pipeline.
  void startInstall();
  void appendEvent(const QString& line);
  void append(const QString& text);
  // The form's answers as the stages get them.
  InstallForm installForm() const;

  // The controls, for the tests and the real run.
  QComboBox* credentialMode = nullptr;
  QComboBox* profileField = nullptr;
  QLineEdit* accessKeyField = nullptr;
  QLineEdit* secretKeyField = nullptr;
  QComboBox* regionPicker = nullptr;
  QComboBox* vpnProfilePicker = nullptr;
  QLineEdit* vpnProfileField = nullptr;
  QLineEdit* stackField = nullptr;
  QLineEdit* domainField = nullptr;
  QLineEdit* portField = nullptr;
  QLineEdit* tcpPortsField = nullptr;
  QLineEdit* allowFromField = nullptr;
  QLineEdit* healthPathField = nullptr;
  QLineEdit* vpnCidrField = nullptr;
  QLineEdit* idleTimeoutField = nullptr;
  QLineEdit* alarmEmailField = nullptr;
  QCheckBox* superviseCheckbox = nullptr;
  QPlainTextEdit* logView = nullptr;
  QProgressBar* progress = nullptr;
  QPushButton* installButton = nullptr;
  QLabel* statusLabel = nullptr;
  QLabel* subtitle = nullptr;
  QWidget* firstRun = nullptr;  // absent unless nothing was installed at creation
  QScrollArea* formScroll = nullptr;

  bool isRunning() const { return isRunning_; }
  const QString& settingsPath() const { return env_.settingsPath; }
  // Lookups and stages still in flight (tests wait for none).
  int inFlight() const { return inFlight_; }

 private:
  QWidget* labelled(const QString& title, QWidget* control);
  QString awsProfileInUse() const;
  QList<Tunnel> installedProfiles() const;
  // Runs `work` on the thread pool and `done` with its result on the main
  // thread, unless the window is gone by then.
  void inBackground(std::function<QString()> work, std::function<void(const QString&)> done);
  void stream(const QStringList& arguments, const std::optional<std::pair<QString, QString>>& extra,
              std::function<void(bool)> completion);
  void runRootStage();
  void runFinishStage();
  void finish(bool success, const QString& message);
  // Ends a run; the carried settings go with it.
  void stopRun(const QString& status);
  // Removes the settings file the stages share; the reason when it is there
  // and could not be removed.
  QString discardCarriedSettings();
  // A stored profile's settings as the form shows them; nothing when unreadable.
  std::optional<StoredForm> storedForm(const QString& name) const;
  // The stack names of the installed profiles.
  QStringList installedStackNames() const;

  SetupEnvironment env_;
  QList<QWidget*> credentialRows_;  // the rows of profile, access key id, secret
  bool isRunning_ = false;
  int inFlight_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ferrowick::app
