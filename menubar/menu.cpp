#include "menu.h"

namespace ferrowick::app {

namespace {

MenuEntry label(const QString& title) { return {.title = title}; }
MenuEntry separator() { return {.separator = true}; }
MenuEntry item(const QString& title, const QString& key, Action action, bool enabled) {
  return {.title = title, .key = key, .action = action, .enabled = enabled};
}

}  // namespace

QList<MenuEntry> profileEntries(const Tunnel& p, const MenuState& s) {
  const QString& name = p.profileName;
  const bool busy = s.busy.contains(name);
  const bool up = s.connected.contains(name);
  const bool first = !s.profiles.isEmpty() && s.profiles.first().profileName == name;
  auto key = [first](const char* k) { return first ? QString(k) : QString(); };

  QList<MenuEntry> out;
  out.append(label(name));
  if (busy) out.append(label(QString::fromUtf8("  Working\u2026")));
  else if (up) out.append(label(QString::fromUtf8("  Connected \u2014 ") + p.clientAddress));
  else out.append(label("  Disconnected"));

  if (auto error = s.lastError.constFind(name); error != s.lastError.constEnd()) {
    out.append(label("Last error:"));
    int shown = 0;
    for (const QString& line : error->split('\n')) {
      if (line.isEmpty()) continue;
      if (shown++ == 4) break;
      out.append(label("  " + line));
    }
  }
  if (p.idleTimeoutMinutes > 0) {
    out.append(label("  Gateway sleeps after " + QString::number(p.idleTimeoutMinutes) + " idle minutes"));
  }
  if (!p.tcpPorts.isEmpty()) out.append(label("  Also published: TCP " + p.tcpPorts.join(", ")));

  QList<MenuEntry> actions;
  actions.append(item(up ? "Disconnect" : "Connect", key("c"), Action::kToggleTunnel, !busy));
  MenuEntry reconnect = item("Reconnect at login", "", Action::kToggleReconnect, !busy);
  reconnect.checked = p.supervised;
  actions.append(reconnect);
  actions.append(item("Test tunnel", key("t"), Action::kTestTunnel, up && !busy));
  if (p.idleTimeoutMinutes > 0) actions.append(item("Wake gateway", "", Action::kWakeGateway, !busy));
  actions.append(item("Open health check", key("h"), Action::kOpenHealthCheck, p.healthCheckURL().has_value()));
  for (MenuEntry& a : actions) {
    a.profile = name;
    out.append(a);
  }
  return out;
}

QList<MenuEntry> menuEntries(const MenuState& s) {
  const bool idle = s.busy.isEmpty();
  QList<MenuEntry> out;
  out.append(label("VPN Profiles"));
  if (s.profiles.isEmpty()) out.append(label(QString::fromUtf8("  none yet \u2014 Setup\u2026 creates the first")));
  for (const Tunnel& p : s.profiles) {
    out.append(separator());
    out.append(profileEntries(p, s));
  }
  out.append(separator());
  out.append(item(QString::fromUtf8("New VPN Profile\u2026"), "n", Action::kOpenNewProfile, idle));
  out.append(item(QString::fromUtf8("Setup\u2026"), ",", Action::kOpenSetup, idle));
  out.append(item(QString::fromUtf8("Uninstall\u2026"), "", Action::kUninstall, idle));
  if (s.hasUpdater) out.append(item(QString::fromUtf8("Check for Updates\u2026"), "", Action::kCheckForUpdates, true));
  out.append(separator());
  out.append(label("Ferrowick " + s.version));
  if (!s.hasUpdater) out.append(label("Built without an update feed"));
  out.append(item("Quit", "q", Action::kQuit, true));
  return out;
}

QSet<QString> connectedProfiles(const QList<Tunnel>& profiles, const QSet<QString>& addresses) {
  QSet<QString> out;
  for (const Tunnel& p : profiles) {
    if (!p.clientAddress.isEmpty() && addresses.contains(p.clientAddress)) out.insert(p.profileName);
  }
  return out;
}

std::optional<Tunnel> profileFor(const QList<Tunnel>& profiles, const std::optional<QString>& representedObject) {
  if (representedObject) {
    for (const Tunnel& p : profiles) {
      if (p.profileName == *representedObject) return p;
    }
    return std::nullopt;
  }
  if (profiles.isEmpty()) return std::nullopt;
  return profiles.first();
}

}  // namespace ferrowick::app
