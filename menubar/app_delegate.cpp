#include "app_delegate.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeySequence>
#include <QThreadPool>

#include "shield_icon.h"

namespace ferrowick::app {

AppDelegate::AppDelegate(AppEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
  if (!env_.openUrl) env_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!env_.quit) env_.quit = [] { QCoreApplication::quit(); };
  statusItem_ = new QSystemTrayIcon(this);
}

AppDelegate::~AppDelegate() {
  *alive_ = false;
  delete menu_;
  delete setupController_;
}

void AppDelegate::applicationDidFinishLaunching() {
  // No Dock icon: Info.plist's LSUIElement. Alerts closing must not end the app.
  QApplication::setQuitOnLastWindowClosed(false);
  menu_ = new QMenu();
  QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(); });
  statusItem_->setContextMenu(menu_);
  // Where the tray shows the menu only for the other button, a click opens it too.
  QObject::connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
  refreshState();
  statusItem_->show();
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(3000);
  QObject::connect(pollTimer_, &QTimer::timeout, this, [this] { refreshState(); });
  pollTimer_->start();
  if (profiles_.isEmpty()) openSetup();
}

void AppDelegate::refreshState() {
  profiles_ = installed(env_.platform);
  connected_ = connectedProfiles(profiles_, env_.localAddresses());
  updateStatusItemImage();
}

void AppDelegate::updateStatusItemImage() {
  const bool filled = !connected_.isEmpty();
  const bool dimmed = !busy_.isEmpty();
  const QString description = filled ? "Ferrowick connected" : "Ferrowick disconnected";
  if (look_.filled == filled && look_.dimmed == dimmed && look_.description == description &&
      !statusItem_->icon().isNull()) {
    return;
  }
  look_ = {filled, dimmed, description};
  statusItem_->setIcon(ShieldIcon(filled, dimmed, env_.platform.os));
  statusItem_->setToolTip(description);
}

MenuState AppDelegate::menuState() const {
  return {profiles_, connected_, busy_, lastError_, env_.hasUpdater, appVersion()};
}

void AppDelegate::menuNeedsUpdate() {
  refreshState();
  menu_->clear();
  for (const MenuEntry& e : menuEntries(menuState())) {
    if (e.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(e.title);
    a->setEnabled(e.enabled);
    if (e.action == Action::kToggleReconnect) {
      a->setCheckable(true);
      a->setChecked(e.checked);
    }
    if (!e.key.isEmpty()) a->setShortcut(QKeySequence(QKeySequence(Qt::CTRL).toString() + e.key));
    if (!e.profile.isEmpty()) a->setData(e.profile);
    if (e.action != Action::kNone) {
      const Action action = e.action;
      QObject::connect(a, &QAction::triggered, this, [this, action, a] { trigger(action, a); });
    }
  }
}

void AppDelegate::trigger(Action action, const QAction* sender) {
  switch (action) {
    case Action::kNone: break;
    case Action::kOpenNewProfile: openNewProfile(); break;
    case Action::kOpenSetup: openSetup(); break;
    case Action::kUninstall: uninstall(); break;
    case Action::kCheckForUpdates:
      if (env_.checkForUpdates) env_.checkForUpdates();
      break;
    case Action::kQuit: quit(); break;
    case Action::kToggleTunnel: toggleTunnel(sender); break;
    case Action::kToggleReconnect: toggleReconnect(sender); break;
    case Action::kTestTunnel: testTunnel(sender); break;
    case Action::kWakeGateway: wakeGateway(sender); break;
    case Action::kOpenHealthCheck: openHealthCheck(sender); break;
  }
}

std::optional<Tunnel> AppDelegate::profile(const QAction* sender) const {
  if (sender != nullptr && sender->data().typeId() == QMetaType::QString) {
    return profileFor(profiles_, sender->data().toString());
  }
  return profileFor(profiles_, std::nullopt);
}

void AppDelegate::inBackground(std::function<CommandResult()> work, std::function<void(const CommandResult&)> done) {
  std::weak_ptr<bool> alive = alive_;
  QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done), alive] {
    CommandResult result = work();
    // Back on the main thread; the application object outlives the delegate.
    QMetaObject::invokeMethod(qApp, [result, done, alive] {
      if (auto a = alive.lock(); a && *a) done(result);
    }, Qt::QueuedConnection);
  });
}

void AppDelegate::alert(const QString& message, const QString& informative, AlertStyle style) {
  env_.alert({style, message, informative, {}});
}

void AppDelegate::toggleTunnel(const QAction* sender) {
  auto found = profile(sender);
  if (!found) return;
  const Tunnel p = *found;
  const bool raising = !connected_.contains(p.profileName);
  const QString verb = raising ? "up" : "down";
  busy_.insert(p.profileName);
  lastError_.remove(p.profileName);
  updateStatusItemImage();
  // The record of intent comes first and stays if the switch fails: the
  // supervisor keeps working toward it. One that cannot be written (a full
  // disk) is said, and the switch is made all the same.
  if (auto error = recordDesiredState(p, raising)) alert("Could not record that " + p.profileName + " is to be " + verb, *error);
  const QString sudo = env_.platform.sudo();
  // Through sudo always the helper the installer put in its fixed place (the
  // one the sudoers rule names): the path in config.json is the user's to edit.
  const QString helper = env_.platform.helperPath;
  inBackground(
      [p, raising, verb, sudo, helper] {
        // A gateway that its idle timeout switched off is woken first; how
        // that goes shows in the switch itself.
        if (raising && p.idleTimeoutMinutes > 0) run(p.helperPath, {"wake", "--vpn-profile", p.profileName, "--quiet"});
        return run(sudo, {"-n", helper, "tunnel", verb, p.interfaceName});
      },
      [this, p, verb, helper](const CommandResult& r) {
        busy_.remove(p.profileName);
        if (r.succeeded()) {
          lastError_.remove(p.profileName);
          refreshState();
          return;
        }
        lastError_[p.profileName] = r.output;
        refreshState();
        alert("Could not bring " + p.profileName + " " + verb,
              !r.output.isEmpty() ? r.output
                                  : "The helper at " + helper + " did not run. Re-run setup to reinstall it.");
      });
}

void AppDelegate::testTunnel(const QAction* sender) {
  auto found = profile(sender);
  if (!found) return;
  const Tunnel p = *found;
  busy_.insert(p.profileName);
  updateStatusItemImage();
  const CommandLine ping = env_.platform.ping(p.gatewayAddress);
  inBackground([ping] { return run(ping); },
               [this, p](const CommandResult& r) {
                 busy_.remove(p.profileName);
                 updateStatusItemImage();
                 if (r.succeeded()) {
                   alert(p.profileName + " is up", "Gateway " + p.gatewayAddress + " answered.");
                   return;
                 }
                 lastError_[p.profileName] = r.output;
                 alert("Gateway did not answer",
                       "The interface exists but " + p.gatewayAddress + " is unreachable. " +
                           (p.idleTimeoutMinutes > 0 ? "Try \"Wake gateway\", then reconnect."
                                                     : "Reconnect to re-pin the tunnel after an address change."));
               });
}

void AppDelegate::wakeGateway(const QAction* sender) {
  auto found = profile(sender);
  if (!found) return;
  const Tunnel p = *found;
  busy_.insert(p.profileName);
  updateStatusItemImage();
  inBackground([p] { return run(p.helperPath, {"wake", "--vpn-profile", p.profileName}); },
               [this, p](const CommandResult& r) {
                 busy_.remove(p.profileName);
                 updateStatusItemImage();
                 if (r.succeeded()) {
                   alert("Gateway for " + p.profileName + " is up",
                         r.output.isEmpty() ? QString("The gateway is running.") : r.output);
                   return;
                 }
                 lastError_[p.profileName] = r.output;
                 alert("Could not wake the gateway", r.output);
               });
}

void AppDelegate::toggleReconnect(const QAction* sender) {
  auto found = profile(sender);
  if (!found) return;
  const Tunnel p = *found;
  const bool on = !p.supervised;
  if (auto error = setReconnectAtLogin(p, on, env_.platform)) {
    alert("Could not change that", *error);
    return;
  }
  refreshState();
  if (on && !QFileInfo::exists(env_.platform.supervisorJobPath)) {
    alert("Recorded, but nothing is watching yet",
          p.profileName + " will reconnect at login once the background " +
              "service is installed. Run Setup\u2026 for this profile and tick " +
              "\"Reconnect this profile at login\"; that is the step that installs it.");
  }
}

void AppDelegate::openHealthCheck(const QAction* sender) {
  auto found = profile(sender);
  if (!found) return;
  if (auto url = found->healthCheckURL()) env_.openUrl(*url);
}

void AppDelegate::quit() { env_.quit(); }

void AppDelegate::uninstall() {
  const QString name = profiles_.isEmpty() ? QString("default") : profiles_.first().profileName;
  Alert first;
  first.style = AlertStyle::kWarning;
  const QString machine = env_.platform.machine();
  first.message = profiles_.size() < 2 ? "Remove Ferrowick from this " + machine + "?"
                                       : "Remove the " + name + " profile from this " + machine + "?";
  first.informative =
      "This drops the tunnel and removes the configuration for " + name +
      ". The app and the background service go too when it is the last profile left.\n\n"
      "It leaves your private key at /etc/wireguard.\n\n"
      "\"Remove\" leaves the AWS stack running: the hostname keeps answering from any other " + machine +
      " registered to it, "
      "and keeps costing money. \"Remove and delete the AWS stack\" takes the deployment down as well.\n\n"
      "To remove a different profile, run this in a terminal instead:\n"
      "    ferrowick uninstall --vpn-profile NAME --delete-stack --delete-keys";
  first.buttons = {"Remove", "Remove and delete the AWS stack", "Cancel"};
  const int choice = env_.alert(first);
  if (choice != 0 && choice != 1) return;
  const bool deleteStack = choice == 1;
  if (deleteStack) {
    Alert second;
    second.style = AlertStyle::kCritical;
    second.message = "Delete the AWS deployment for " + name + "?";
    second.informative =
        "The load balancer, the gateway, the certificate and the DNS record go with it. Any other " + machine +
        " serving this hostname stops working, and the name stops resolving.\n\nThis cannot be undone.";
    second.buttons = {"Delete it", "Cancel"};
    if (env_.alert(second) != 0) return;
  }
  // Always the helper the installer put in its fixed place: the path in
  // config.json is the user's to edit, and this runs as root.
  const QString commandLine = shellQuote(env_.platform.helperPath) + " uninstall --non-interactive --vpn-profile " +
                              shellQuote(name) + (deleteStack ? " --delete-stack" : "");
  const CommandLine admin = env_.platform.administrator(commandLine);
  const Uncaptured r = runUncaptured(admin.program, admin.arguments);
  if (!r.started) {
    alert("Could not start the uninstall", r.error);
    return;
  }
  if (r.status == 0) {
    env_.quit();  // the uninstall may have removed the app itself
    return;
  }
  alert("Uninstall did not finish",
        "Nothing was removed, or only part of it was. Run `ferrowick uninstall` in a terminal to see why.");
}

void AppDelegate::openSetup() {
  if (setupController_ == nullptr && env_.makeSetupWindow) setupController_ = env_.makeSetupWindow();
  if (setupController_ == nullptr) return;
  setupController_->show();
  setupController_->raise();
  setupController_->activateWindow();
}

void AppDelegate::openNewProfile() {
  openSetup();
  if (setupController_ != nullptr && env_.startNewProfile) env_.startNewProfile(setupController_);
}

}  // namespace ferrowick::app
