// The status item's menu as plain data: every title, key, enabled state and
// check mark, derived from the app's state. The widgets only copy it into a
// real menu, so the rules are tested without a display.
#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include "app_platform.h"
#include "model.h"

namespace ferrowick::app {

enum class Action {
  kNone,  // a label
  kOpenNewProfile,
  kOpenSetup,
  kUninstall,
  kCheckForUpdates,
  kQuit,
  kToggleTunnel,
  kToggleReconnect,
  kTestTunnel,
  kWakeGateway,
  kOpenHealthCheck,
};

struct MenuEntry {
  bool separator = false;
  QString title;
  QString key;  // the key equivalent with the platform's command modifier; empty for none
  Action action = Action::kNone;
  bool enabled = false;
  bool checked = false;
  QString profile;  // the profile an action item acts on (its represented object)

  bool operator==(const MenuEntry&) const = default;
};

// What the menu is drawn from; the fields of the same names on the delegate.
struct MenuState {
  QList<Tunnel> profiles;
  QSet<QString> connected;
  QSet<QString> busy;
  QMap<QString, QString> lastError;
  bool hasUpdater = false;
  QString version;
};

// The whole menu, top to bottom.
QList<MenuEntry> menuEntries(const MenuState& state);
// One profile's section (without the separator before it).
QList<MenuEntry> profileEntries(const Tunnel& profile, const MenuState& state);

// The profiles whose tunnel address is one of the machine's addresses, whole
// (10.100.0.2 is not up because 10.100.0.20 is).
QSet<QString> connectedProfiles(const QList<Tunnel>& profiles, const QSet<QString>& addresses);

// The profile an action acts on: the one named by the item's represented
// object when it names text, else the first profile; nothing when none fits.
std::optional<Tunnel> profileFor(const QList<Tunnel>& profiles, const std::optional<QString>& representedObject);

}  // namespace ferrowick::app
