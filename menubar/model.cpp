/*
 * Reads the installed profiles from their JSON files, writes back the reconnect flag and the
 * wanted up or down state, and runs child processes. installed() walks the profiles directory and
 * hands each config.json to decodeTunnel, which gives a complete Tunnel or nothing. Both writers
 * go through writeFileAtomically, which swaps in a finished temporary file. run and runCommand
 * share spawnCollect, runBinary adds the lookup of the program, and runUncaptured spawns without a
 * pipe. The spawns share one mutex, held while a child is being started but not while it runs.
 */
#include "model.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef Q_OS_MACOS
#include <CoreFoundation/CoreFoundation.h>
#endif

extern char** environ;

namespace ferrowick::app {

// Written at build time: the version and commit that a macOS bundle carries
// in its Info.plist, for builds that have no bundle.
extern const char kAppShortVersion[];
extern const char kAppBuildCommit[];

std::optional<QUrl> Tunnel::healthCheckURL() const {
  if (healthCheckUrl.isEmpty()) return std::nullopt;
  // Strict mode refuses a malformed address, where QUrl's default tolerant mode would try to
  // repair it. The caller gets nothing both for a missing address and for one that does not parse.
  QUrl url(healthCheckUrl, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

namespace {

// Each reader answers false when the key holds a value of another type;
// a missing key or null leaves the field as it is.
bool readText(const QJsonObject& o, const char* key, QString& field) {
  QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isString()) return false;
  field = v.toString();
  return true;
}

bool readBool(const QJsonObject& o, const char* key, bool& field) {
  QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isBool()) return false;
  field = v.toBool();
  return true;
}

bool readInteger(const QJsonObject& o, const char* key, qint64& field) {
  QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isDouble()) return false;
  // 30 and 30.0 are whole numbers; 30.5 or 1e30 are not.
  double d = v.toDouble();
  if (d != static_cast<double>(static_cast<qint64>(d)) || d < -9.2e18 || d > 9.2e18) return false;
  // toInteger gives back a number that was parsed as an integer without passing through double, so
  // 9007199254740993 keeps its last digit. The cast value is only the fallback.
  field = v.toInteger(static_cast<qint64>(d));
  return true;
}

bool readTextList(const QJsonObject& o, const char* key, QStringList& field) {
  QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isArray()) return false;
  // The list is built aside and assigned at the end, so ["80", 443] answers false and leaves the
  // field as it was.
  QStringList out;
  for (const QJsonValue& item : v.toArray()) {
    if (!item.isString()) return false;
    out.append(item.toString());
  }
  field = out;
  return true;
}

std::optional<QByteArray> readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

QString decodeUtf8(const QByteArray& bytes) {
  // One malformed sequence anywhere empties the whole text: callers get all of a child's output or
  // none of it, never a text with replacement characters.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) return {};
  return text;
}

}  // namespace

std::optional<Tunnel> decodeTunnel(const QByteArray& json, const AppPlatform& platform) {
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  Tunnel t;
  // These two defaults depend on the platform, so they are set before the keys are read; a key
  // that is present then overwrites them, and a missing or null key leaves them.
  t.helperPath = platform.helperPath;
  t.desiredStatePath = platform.profilesDirectory() + "/default/desired-state";
  // The chain stops at the first key of a wrong type. The half-filled Tunnel is then dropped, so a
  // caller never sees a mix of read values and defaults caused by an error.
  bool ok = readText(o, "profileName", t.profileName) && readText(o, "interfaceName", t.interfaceName) &&
            readText(o, "clientAddress", t.clientAddress) && readText(o, "gatewayAddress", t.gatewayAddress) &&
            readText(o, "helperPath", t.helperPath) && readText(o, "healthCheckUrl", t.healthCheckUrl) &&
            readText(o, "serviceUrl", t.serviceUrl) && readBool(o, "supervised", t.supervised) &&
            readText(o, "desiredStatePath", t.desiredStatePath) && readTextList(o, "tcpPorts", t.tcpPorts) &&
            readInteger(o, "idleTimeoutMinutes", t.idleTimeoutMinutes);
  if (!ok) return std::nullopt;
  return t;
}

QList<Tunnel> installed(const AppPlatform& platform) {
  QDir dir(platform.profilesDirectory());
  if (!dir.exists()) return {};
  // Hidden entries are listed too, and plain files are not filtered out: for a plain file the path
  // below it cannot be opened, so the loop passes over it. Sorting is left to the next step.
  QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::NoSort);
  // Byte order of the UTF-8 names, which is code-point order.
  std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    // QString's own comparison goes by UTF-16 units, which puts U+1F600 (D83D DE00) before U+FF21.
    // Their UTF-8 bytes begin F0 and EF, which gives the opposite order, the one wanted here.
    return a.toUtf8() < b.toUtf8();
  });
  QList<Tunnel> out;
  for (const QString& name : names) {
    auto bytes = readFile(dir.filePath(name) + "/config.json");
    if (!bytes) continue;
    auto tunnel = decodeTunnel(*bytes, platform);
    if (!tunnel) continue;
    // This applies to a profileName that is present but "": in the directory "work" it becomes
    // "work". With the key missing, the name is already "default" from the struct.
    if (tunnel->profileName.isEmpty()) tunnel->profileName = name;
    out.append(*tunnel);
  }
  return out;
}

bool writeFileAtomically(const QString& path, const QByteArray& content, unsigned newMode) {
  const QByteArray target = QFile::encodeName(path);
  QFileInfo info(path);
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems. mkstemp replaces the X's in this buffer, so the rename and unlink below use the
  // finished name.
  QByteArray templ = QFile::encodeName(info.absolutePath() + "/." + info.fileName() + ".XXXXXX");
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return false;
  struct stat st;
  // The mask drops the file type bits and keeps the permissions. mkstemp creates its file as 0600,
  // so without the fchmod below a file that was 0644 would become unreadable to other users.
  mode_t mode = ::stat(target.constData(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(newMode);
  bool ok = ::fchmod(fd, mode) == 0;
  for (qsizetype done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.constData() + done, static_cast<size_t>(content.size() - done));
    // A write may be interrupted or take only part of the bytes; the loop goes on from done until
    // the whole content is out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += n;
  }
  // The data is flushed before the rename, so that a crash cannot leave the new name on a file
  // whose content never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left of && so that it runs even after an earlier failure; otherwise the
  // descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(templ.constData(), target.constData()) == 0;
  if (!ok) ::unlink(templ.constData());
  return ok;
}

std::optional<QString> setReconnectAtLogin(const Tunnel& tunnel, bool on, const AppPlatform& platform) {
  const QString dir = platform.profilesDirectory() + "/" + tunnel.profileName;
  const struct {
    const char* file;
    // The two files spell the flag differently. settings.json is written first, so a failure there
    // returns before config.json has been touched.
    const char* key;
  } edits[] = {{"settings.json", "supervise"}, {"config.json", "supervised"}};
  for (const auto& e : edits) {
    const QString path = dir + "/" + e.file;
    auto bytes = readFile(path);
    if (!bytes) continue;
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) continue;
    QJsonObject o = doc.object();  // keeps its keys sorted
    o.insert(QLatin1String(e.key), on);
    if (!writeFileAtomically(path, QJsonDocument(o).toJson(QJsonDocument::Indented))) {
      return "Could not write " + path;
    }
  }
  return std::nullopt;
}

std::optional<QString> recordDesiredState(const Tunnel& tunnel, bool up) {
  QDir().mkpath(QFileInfo(tunnel.desiredStatePath).absolutePath());
  if (writeFileAtomically(tunnel.desiredStatePath, up ? "up\n" : "down\n")) return std::nullopt;
  const int err = errno;
  // The message names the state opposite to the one asked for: when "up" cannot be written, the
  // file still holds the earlier state and the text says the profile is kept down.
  return "Could not write " + tunnel.desiredStatePath + " (" + QString::fromLocal8Bit(std::strerror(err)) +
         "). Until it can be written, the background service keeps " + tunnel.profileName + " " +
         (up ? "down" : "up") + " if it was set to reconnect it.";
}

QString appVersionFrom(const std::optional<QString>& shortVersion, const std::optional<QString>& commit) {
  QString version = shortVersion ? *shortVersion : QString("dev");
  // "1.3.1" with an empty commit stays "1.3.1"; no short version with commit "a1b2c3d" gives "dev
  // (a1b2c3d)".
  if (commit && !commit->isEmpty()) version += " (" + *commit + ")";
  return version;
}

namespace {

std::optional<QString> bundleText(const char* key, const char* builtIn) {
#ifdef Q_OS_MACOS
  (void)builtIn;
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (bundle == nullptr) return std::nullopt;
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, name);
  // Only the key string was created here and must be released. The bundle and the value come from
  // Get functions, which pass no ownership, so releasing them would be an error.
  CFRelease(name);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  return QString::fromCFString(static_cast<CFStringRef>(value));
#else
  (void)key;
  // An empty built-in text counts as absent, so that appVersionFrom can fall back to "dev".
  if (*builtIn == '\0') return std::nullopt;
  return QString::fromUtf8(builtIn);
#endif
}

}  // namespace

QString appVersion() {
  return appVersionFrom(bundleText("CFBundleShortVersionString", kAppShortVersion),
                        bundleText("FerrowickBuildCommit", kAppBuildCommit));
}

namespace {

// Pipes and spawns of this process are made one at a time, so no child
// started on another thread inherits a pipe end it must not hold (a child
// holding a write end would keep the reader below from seeing its end).
std::mutex spawnMutex;

// The null-terminated argument array that posix_spawn wants, with the program's path as its first
// element. The pointers lead into storage, so the object must stay in place until the spawn
// returns, and a copy would still point into the original.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  Argv(const QString& path, const QStringList& arguments) {
    storage.push_back(QFile::encodeName(path).toStdString());
    for (const QString& a : arguments) storage.push_back(a.toStdString());
    // Pointers are taken only after the last push_back: growing the vector moves the strings, and
    // short ones carry their characters inside the object.
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Turns the result of waitpid into one number: exit code 3 gives 3, and a child killed by signal 9
// gives 9, the same as an exit with 9. An interrupted wait is repeated, since giving up would
// leave the child unreaped.
int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

// Starts the child with one pipe as its standard output and error, reads the
// pipe to its end and only then waits. `launchError` is set when it could not start.
CommandResult spawnCollect(const QString& path, const QStringList& arguments, QString& launchError) {
  Argv argv(path, arguments);
  int fds[2];
  pid_t pid = 0;
  int rc = 0;
  {
    // The lock covers the pipe's creation, its close-on-exec marks and the closing of the write
    // end in this process. Reading and waiting happen outside it, so a long-running child does not
    // hold up other spawns.
    std::lock_guard lock(spawnMutex);
    if (::pipe(fds) != 0) {
      launchError = QString::fromLocal8Bit(std::strerror(errno));
      return {-1, {}};
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 1 and 2 do not inherit close-on-exec, so the child keeps them while the
    // original pipe ends close when it starts.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    rc = ::posix_spawn(&pid, argv.storage[0].c_str(), &actions, nullptr, argv.pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns the error number itself and is not required to set errno, hence rc here
    // and errno for the pipe above.
    launchError = QString::fromLocal8Bit(std::strerror(rc));
    return {-1, {}};
  }
  QByteArray bytes;
  char buf[8192];
  for (;;) {
    // Draining the pipe before waiting avoids a deadlock: a child with more output than the pipe
    // holds blocks until someone reads. The end comes when the last holder of the write end closes
    // it, which may be a process the child left running.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, n);
  }
  ::close(fds[0]);
  return {waitStatus(pid), decodeUtf8(bytes)};
}

}  // namespace

CommandResult run(const QString& path, const QStringList& arguments) {
  QString launchError;
  CommandResult r = spawnCollect(path, arguments, launchError);
  // A failed waitpid also gives -1 but sets no launchError, so the output already collected is
  // kept in that case.
  if (r.status == -1 && !launchError.isEmpty()) return {-1, path + ": " + launchError};
  r.output = r.output.trimmed();
  return r;
}

CommandResult runCommand(const QString& path, const QStringList& arguments) {
  QString launchError;
  CommandResult r = spawnCollect(path, arguments, launchError);
  if (r.status == -1 && !launchError.isEmpty()) return {-1, launchError};
  return r;
}

Uncaptured runUncaptured(const QString& path, const QStringList& arguments) {
  Argv argv(path, arguments);
  pid_t pid = 0;
  int rc = 0;
  {
    std::lock_guard lock(spawnMutex);
    // With no file actions the child writes straight to the app's own output and error.
    rc = ::posix_spawn(&pid, argv.storage[0].c_str(), nullptr, nullptr, argv.pointers.data(), environ);
  }
  if (rc != 0) return {false, QString::fromLocal8Bit(std::strerror(rc)), -1};
  return {true, {}, waitStatus(pid)};
}

QString binaryPath() {
#ifdef Q_OS_MACOS
  const QString carried = QCoreApplication::applicationDirPath() + "/../Resources/ferrowick";
#else
  // The Linux build keeps its resources beside the executable.
  const QString carried = QCoreApplication::applicationDirPath() + "/ferrowick";
#endif
  QFileInfo info(carried);
  if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
  return "/usr/local/bin/ferrowick";
}

// When the program cannot be started, the text returned is the system's reason, as runCommand puts
// it in output.
QString runBinary(const QStringList& arguments) { return runCommand(binaryPath(), arguments).output.trimmed(); }

QString shellQuote(const QString& text) {
  QString quoted = text;
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  quoted.replace("'", "'\\''");
  return "'" + quoted + "'";
}

QString appleScriptQuote(const QString& text) {
  QString quoted = text;
  // Backslashes are doubled first. In the other order the backslash just added before a quote
  // would be doubled too, and the quote would end the literal.
  quoted.replace("\\", "\\\\");
  quoted.replace("\"", "\\\"");
  return "\"" + quoted + "\"";
}

}  // namespace ferrowick::app
