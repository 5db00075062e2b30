// The app's view of the profile store the installer writes, the two small
// writes it makes there, its version text, and the helpers that run child
// processes and quote command lines. Nothing here draws or needs a display.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "app_platform.h"

namespace ferrowick::app {

// One installed profile, as its config.json describes it. Every key is
// optional; a missing key or a JSON null leaves the default below.
struct Tunnel {
  QString profileName = "default";
  QString interfaceName = "wg0";
  QString clientAddress = "10.100.0.2";
  QString gatewayAddress = "10.100.0.1";
  QString helperPath;        // default: the platform's installed helper
  QString healthCheckUrl;
  QString serviceUrl;
  bool supervised = false;
  QString desiredStatePath;  // default: "default/desired-state" under the profiles directory
  QStringList tcpPorts;
  qint64 idleTimeoutMinutes = 0;

  // The health check address, when there is one and it parses as a URL.
  std::optional<QUrl> healthCheckURL() const;
};

// Decodes one config.json. Nothing when the text is not a JSON object or a
// key the app reads holds a value of another JSON type (a number where text
// is expected, text where a number is): such a profile is left out.
std::optional<Tunnel> decodeTunnel(const QByteArray& json, const AppPlatform& platform);

// The installed profiles: every entry of the profiles directory whose
// config.json reads and decodes, in name order. Empty when the directory is
// missing. A profile whose name is empty takes its directory's name.
QList<Tunnel> installed(const AppPlatform& platform = CurrentAppPlatform());

// Sets the reconnect-at-login flag: "supervise" in settings.json, then
// "supervised" in config.json, each rewritten atomically with its other keys
// kept. A file that is missing, unreadable or not a JSON object is skipped.
// Returns "Could not write " and the path of the first file that could not
// be written (a later file is then left alone); nothing on success.
std::optional<QString> setReconnectAtLogin(const Tunnel& tunnel, bool on,
                                           const AppPlatform& platform = CurrentAppPlatform());

// Writes "up\n" or "down\n" to the profile's desired-state file atomically,
// creating its directory. On failure (a full disk, say) the file before
// stays, and the supervisor keeps working toward the state it records: the
// message returned says so.
std::optional<QString> recordDesiredState(const Tunnel& tunnel, bool up);

// Replaces `path` in one step with `content`: a reader sees the old or the
// new file, never a torn one. An existing file keeps its mode; a new one gets
// `newMode`. False when anything failed (the old file is then untouched).
bool writeFileAtomically(const QString& path, const QByteArray& content, unsigned newMode = 0644);

// "1.3.1 (a1b2c3d)": the short version, or "dev" when there is none, and the
// build's commit in parentheses when there is one.
QString appVersionFrom(const std::optional<QString>& shortVersion, const std::optional<QString>& commit);
// The running app's version, from its bundle (its build on Linux).
QString appVersion();

struct CommandResult {
  int status = -1;  // the exit status; -1 when the process could not be started
  QString output;   // standard output and error, interleaved
  bool succeeded() const { return status == 0; }
};

// Runs `path` with `arguments` (no shell) and waits for it. Output is the
// child's standard output and error in one text, trimmed at both ends, or
// empty when it is not UTF-8. A child that cannot be started gives -1 and
// "PATH: " followed by the system's reason. A child killed by a signal gives
// the signal's number.
CommandResult run(const QString& path, const QStringList& arguments);
inline CommandResult run(const CommandLine& c) { return run(c.program, c.arguments); }
// As `run`, but the output is untrimmed and a start failure gives only the reason.
CommandResult runCommand(const QString& path, const QStringList& arguments);

// Runs `path` with the app's own standard output and error and waits for it.
// `error` holds the system's reason when it could not be started.
struct Uncaptured {
  bool started = false;
  QString error;
  int status = -1;
};
Uncaptured runUncaptured(const QString& path, const QStringList& arguments);

// The command-line program: the copy the app carries when it has one, else
// /usr/local/bin/ferrowick. Looked up afresh on each call.
QString binaryPath();
// The command-line program's trimmed output; its exit status is not looked at.
QString runBinary(const QStringList& arguments);

// One single-quoted word for a POSIX shell, whatever `text` holds.
QString shellQuote(const QString& text);
// One double-quoted AppleScript string literal.
QString appleScriptQuote(const QString& text);

}  // namespace ferrowick::app
