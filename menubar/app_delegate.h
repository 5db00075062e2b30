// The application delegate: the status item with its padlock shield, the
// 3-second poll of which tunnels are up, the menu rebuilt each time it opens,
// and the actions behind its entries. All bookkeeping runs on the main
// thread; child processes of the switches, tests and wakes run on the thread
// pool and hand their results back to the main thread.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "alerts.h"
#include "app_platform.h"
#include "menu.h"
#include "model.h"

namespace ferrowick::app {

// What the delegate reaches outside itself. Tests replace the parts that
// would show something, open something or end the process.
struct AppEnvironment {
  AppPlatform platform = CurrentAppPlatform();
  // The machine's addresses, read on every poll.
  std::function<QSet<QString>()> localAddresses = LocalAddresses;
  AlertPresenter alert = ShowAlert;
  std::function<void(const QUrl&)> openUrl;  // default: the user's default handler
  std::function<void()> quit;                // default: ends the application
  // Makes the setup window; without one "Setup…" has nothing to open.
  std::function<QWidget*()> makeSetupWindow;
  // Asks an existing setup window to start a new profile.
  std::function<void(QWidget*)> startNewProfile;
  bool hasUpdater = false;
  std::function<void()> checkForUpdates;
};

// How the status item looks, as last drawn.
struct StatusLook {
  bool filled = false;
  bool dimmed = false;
  QString description;
};

class AppDelegate : public QObject {
 public:
  explicit AppDelegate(AppEnvironment environment = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Makes the menu, reads the state, shows the status item, starts the poll
  // and opens the setup window when nothing is installed yet.
  void applicationDidFinishLaunching();
  // Rereads the profiles and which tunnels are up, then redraws the image.
  void refreshState();
  // Redraws the image from `connected` and `busy`.
  void updateStatusItemImage();
  // Rebuilds the menu from a fresh state; called each time it is about to open.
  void menuNeedsUpdate();
  // The profile an action started from `sender` acts on (the first profile
  // for no sender or one that names no profile).
  std::optional<Tunnel> profile(const QAction* sender) const;

  void toggleTunnel(const QAction* sender);
  void testTunnel(const QAction* sender);
  void wakeGateway(const QAction* sender);
  void toggleReconnect(const QAction* sender);
  void openHealthCheck(const QAction* sender);
  void uninstall();
  void quit();
  void openSetup();
  void openNewProfile();

  MenuState menuState() const;
  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  QTimer* pollTimer() const { return pollTimer_; }
  const StatusLook& statusLook() const { return look_; }
  const QList<Tunnel>& profiles() const { return profiles_; }
  const QSet<QString>& connected() const { return connected_; }
  const QSet<QString>& busy() const { return busy_; }
  const QMap<QString, QString>& lastError() const { return lastError_; }
  QWidget* setupController() const { return setupController_; }

 private:
  void trigger(Action action, const QAction* sender);
  // Runs `work` on the thread pool and `done` with its result on the main
  // thread, unless the delegate is gone by then.
  void inBackground(std::function<CommandResult()> work, std::function<void(const CommandResult&)> done);
  void alert(const QString& message, const QString& informative, AlertStyle style = AlertStyle::kInformational);

  AppEnvironment env_;
  QSystemTrayIcon* statusItem_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QList<Tunnel> profiles_;
  QSet<QString> connected_;
  QSet<QString> busy_;
  QMap<QString, QString> lastError_;
  QPointer<QWidget> setupController_;
  QMenu* menu_ = nullptr;
  StatusLook look_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ferrowick::app
