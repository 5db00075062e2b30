// The root stage: tunnel configuration, key, sudoers rule, privileged helper
// and supervisor job. In root mode some of its inputs (the settings file, the
// staged key's path, the profile store) are files the user can write, so
// nothing from them reaches the sudoers rule unchecked and the staged key is
// only touched as a file the user owns.
#include "install/root_stage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "sys/process.h"
#include "sys/root_only.h"
#include "tunnel/conf.h"

namespace ferrowick::install {
namespace {

namespace fs = std::filesystem;

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string root = (t != nullptr && *t != '\0') ? t : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A user name that sudoers reads as one plain user: no syntax characters,
// no leading "-" or ".", and not written like an alias (upper case, digits
// and "_" only, which also covers ALL).
bool plainUserName(const std::string& u) {
  if (u.empty() || u.size() > 255 || u[0] == '-' || u[0] == '.') return false;
  bool aliasLike = u[0] >= 'A' && u[0] <= 'Z';
  for (char c : u) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    if (!lower && !upper && !digit && c != '_' && c != '.' && c != '-') return false;
    if (lower || c == '.' || c == '-') aliasLike = false;
  }
  return !aliasLike;
}

bool plainInterfaceName(const std::string& n) {
  if (n.empty() || n.size() > 15 || n[0] < 'a' || n[0] > 'z') return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The interfaces the rule names: non-empty, each once, in byte order.
std::vector<std::string> ruleInterfaces(const std::vector<profile::Settings>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) {
    if (!p.InterfaceName.empty()) names.push_back(p.InterfaceName);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Everything in the rule that came from a file the user can write must stay
// one word of sudoers syntax; otherwise it could widen the rule.
base::Outcome checkRuleNames(const std::vector<profile::Settings>& profiles, const std::string& user) {
  if (!plainUserName(user))
    return base::Err(base::Errorf("refusing to name the user %q in the sudoers rule: it is not a plain user name", user));
  for (const auto& name : ruleInterfaces(profiles)) {
    if (!plainInterfaceName(name))
      return base::Err(base::Errorf("refusing to name the interface %q in the sudoers rule: it is not a usable interface name", name));
  }
  return {};
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One word of a unit's command line: double-quoted, with "\" and "\"" escaped,
// control characters as \xNN, and "%" and "$" doubled so systemd expands
// neither specifiers nor variables.
std::string unitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (u < 0x20 || u == 0x7f) {
      out += base::Sprintf("\\x%02x", static_cast<int>(u));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string basename(const std::string& path) { return fs::path(path).filename().string(); }

std::vector<std::string> withSudo(const platform::Platform& p, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {p.Tool("/usr/bin/sudo")};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

sys::RunResult run(const RootTarget& host, const std::vector<std::string>& argv) {
  return host.Sys.Run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

int runInteractive(const RootTarget& host, const std::vector<std::string>& argv) {
  return host.Sys.RunInteractive(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file only root can change: owned by root and not writable by group or
// others. The same test decides which engine root runs.
bool rootOnly(const struct stat& st) { return sys::RootOnly(st); }

std::optional<uid_t> uidOf(const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

// The key the deployment stage generated. In root mode its path comes from
// a file the user writes, so the key is looked at, read and removed through
// its directory, opened once, and only as a plain file owned by that user:
// a path swapped for a link elsewhere cannot make root read or delete
// anything of someone else's.
class StagedKey {
 public:
  StagedKey() = default;
  StagedKey(const StagedKey&) = delete;
  StagedKey& operator=(const StagedKey&) = delete;
  ~StagedKey() {
    if (dir_ >= 0) ::close(dir_);
  }

  base::Outcome Open(const std::string& path, std::optional<uid_t> owner) {
    path_ = path;
    owner_ = owner;
    fs::path p(path);
    name_ = p.filename().string();
    std::string parent = p.parent_path().string();
    if (parent.empty()) parent = ".";
    dir_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 || name_.empty()) return {};  // no directory, no key
    struct stat st;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    exists_ = true;
    if (!acceptable(st)) return base::Err(refusal());
    return {};
  }

  bool Exists() const { return exists_; }

  // The content, or nothing when it cannot be read.
  std::optional<std::string> Read() const {
    if (!exists_) return std::nullopt;
    int fd = ::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::string content;
    bool ok = ::fstat(fd, &st) == 0 && acceptable(st);
    char buf[4096];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return content;
  }

  // Errors are ignored: a key left behind is the deployment stage's to replace.
  void Remove() {
    if (exists_) ::unlinkat(dir_, name_.c_str(), 0);
    exists_ = false;
  }

 private:
  bool acceptable(const struct stat& st) const {
    if (!owner_) return true;
    return S_ISREG(st.st_mode) && st.st_uid == *owner_;
  }
  base::Error refusal() const {
    return base::Errorf("the staged key %s is not a plain file of the installing user; it was not used", path_);
  }

  std::string path_, name_;
  std::optional<uid_t> owner_;
  int dir_ = -1;
  bool exists_ = false;
};

// In root mode, every directory from the top of the machine down to `dir`
// must be one only root can change; missing ones are made that way (0755).
base::Outcome rootOnlyDirectory(const RootTarget& host, const std::string& dir) {
  std::string path = host.Root;
  for (const auto& part : fs::path(dir).relative_path()) {
    path += "/" + part.string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Err(base::SysError("stat", path, errno));
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", path, errno));
      if (::chmod(path.c_str(), 0755) != 0) return base::Err(base::SysError("chmod", path, errno));
      if (::chown(path.c_str(), 0, 0) != 0) return base::Err(base::SysError("chown", path, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !rootOnly(st))
      return base::Err(base::Errorf("%s is not a directory that only root can change, so the privileged helper cannot live below it", path));
  }
  return {};
}

// The directories from the top of the machine down to `dir` that do not
// exist yet, top first, with the target's prefix.
std::vector<std::string> missingDirectories(const RootTarget& host, const std::string& dir) {
  std::vector<std::string> missing;
  std::string path = host.Root;
  for (const auto& part : fs::path(dir).relative_path()) {
    path += "/" + part.string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) missing.push_back(path);
  }
  return missing;
}

// Whether `path` already holds exactly `content` as a root-owned 0755 file.
bool copyCurrent(const std::string& path, const std::string& content) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0755) return false;
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  auto current = base::ReadFile(path);
  return current && *current == content;
}

std::string supervisorJob(const platform::Platform& p, const std::string& store, const std::string& user) {
  if (p.SupervisorJobFormat() == platform::Platform::JobFormat::kSystemdUnit) return SupervisorUnit(p.HelperPath(), store, user);
  return SupervisorPlist(p.HelperPath(), store, user);
}

// `sudo install` makes no directories, and a fresh machine has no
// /etc/wireguard: a missing parent is made first, root-only as the direct
// writer makes it (an existing one keeps its mode).
base::Outcome writeWithSudo(const std::string& content, const std::string& path, const std::string& mode,
                           const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  std::string dir = fs::path(path).parent_path().string();
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    int code = runInteractive(host, withSudo(p, {"install", "-d", "-m", "0700", "-o", "root", "-g", p.RootGroup(), dir}));
    if (code != 0) return base::Err(base::Errorf("sudo install to %s exited %d", dir, code));
  }
  return sys::WriteAsRoot(content, path, mode, p);
}

using namespace std::chrono_literals;
constexpr auto kUnloadPoll = 500ms;
constexpr int kUnloadPolls = 20;  // 10 s
constexpr auto kLoadRetry = 1s;
constexpr int kLoadAttempts = 5;

// launchctl bootout returns while launchd is still draining the job, and a
// bootstrap of the same label meanwhile fails: wait until the service
// manager no longer knows the job, or 10 s have passed. launchctl print
// needs no root for a job of the system domain.
void waitForUnload(const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  if (!p.SupervisorUnloadDrains()) return;
  const auto cmd = p.SupervisorStateCommand();
  for (int i = 0; i < kUnloadPolls; ++i) {
    auto r = run(host, cmd);
    if (!p.SupervisorState(r.code, r.output).Loaded) return;
    if (!host.Sys.Ctx().Sleep(kUnloadPoll)) return;
  }
}

// Runs one load command through `attempt`, again while the service manager
// refuses it only because the old job is still draining.
template <class Attempt>
sys::RunResult loadWithRetries(const RootTarget& host, Attempt attempt) {
  const auto& p = *host.Sys.Platform;
  for (int i = 1;; ++i) {
    sys::RunResult r = attempt();
    if (r.code == 0 || i >= kLoadAttempts || !p.SupervisorLoadRefusedWhileDraining(r.code, r.output)) return r;
    if (!host.Sys.Ctx().Sleep(kLoadRetry)) return r;
  }
}

// The supervisor's job in sudo mode: the file through sudo, then the service
// manager through sudo, attached to the terminal.
base::Outcome installSupervisorWithSudo(const std::string& store, const std::string& user, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  std::string job = host.Path(p.SupervisorJobPath());
  if (auto s = writeWithSudo(supervisorJob(p, store, user), job, "0644", host); !s) return s;
  runInteractive(host, withSudo(p, p.SupervisorUnloadCommand()));
  waitForUnload(host);
  for (const auto& cmd : p.SupervisorLoadCommands(job)) {
    // Its output went to the terminal: only the exit status tells.
    auto r = loadWithRetries(host, [&] { return sys::RunResult{.code = runInteractive(host, withSudo(p, cmd))}; });
    if (r.code != 0) return base::Err(base::Errorf("%s refused the supervisor", basename(cmd[0])));
  }
  return {};
}

}  // namespace

std::string TunnelConfig(const profile::Settings& s) {
  tunnel::Peer gateway{.PublicKey = s.ServerPublicKey, .Endpoint = s.Endpoint + ":51820", .PersistentKeepalive = 25};
  // An empty network would leave a dangling ", " in the list.
  for (const auto& net : {s.VpnCidr, s.VpcCidr}) {
    if (!net.empty()) gateway.AllowedIPs.push_back(net);
  }
  tunnel::ConfigFile c{.Address = s.ClientAddress, .MTU = 1380, .KeyFile = s.ClientKeyPath()};
  c.Config.Peers.push_back(gateway);
  return tunnel::Marshal(c);
}

std::string SudoersFile(const std::vector<profile::Settings>& profiles, const std::string& user) {
  return SudoersFile(profiles, user, platform::Current().HelperPath());
}

std::string SudoersFile(const std::vector<profile::Settings>& profiles, const std::string& user, const std::string& helper) {
  std::vector<std::string> lines = {
      "# Installed by Ferrowick. Lets the menu bar app raise and drop the",
      "# tunnels without a password prompt on every toggle.",
      "#",
      "# Scope: these exact command lines only, two per VPN profile. This is not",
      "# a general root shell. Its safety rests on two things:",
      "#",
      "#   \u00B7 " + helper + " is root-owned,",
      "#     in a directory no package manager takes ownership of. A NOPASSWD rule",
      "#     pointing into a user-writable directory \u2014 /opt/homebrew/bin, say \u2014 is",
      "#     a password-free root shell for the user it names.",
      "#   \u00B7 each /etc/wireguard/<interface>.conf stays root-owned and mode 0600,",
      "#     because it names the key the helper loads and the peer it trusts.",
  };
  for (const auto& name : ruleInterfaces(profiles)) {
    lines.push_back(base::Sprintf("%s ALL=(root) NOPASSWD: %s tunnel up %s, %s tunnel down %s", user, helper, name, helper, name));
  }
  return base::Join(lines, "\n") + "\n";
}

base::Outcome ValidateSudoers(const std::string& text) { return ValidateSudoers(text, platform::Current()); }

base::Outcome ValidateSudoers(const std::string& text, const platform::Platform& platform) {
  std::string dir = tempRoot() + "/ferrow-sudoers-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return base::Err(base::SysError("mkdtemp", dir, errno));
  struct Remove {
    const std::string& path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{dir};

  std::string file = dir + "/ferrowick";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::SysError("open", file, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Err(base::SysError("write", file, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return base::Err(base::SysError("close", file, errno));

  auto r = sys::Run(platform.Tool("/usr/sbin/visudo"), {"-c", "-f", file});
  if (r.code != 0) return base::Err(base::Errorf("visudo rejected the generated rule:\n%s", r.output));
  return {};
}

base::Outcome InstallHelper(RootMode mode, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  if (host.Program.empty())
    return base::Err(base::Error("the path of the running program is unknown, so the privileged helper cannot be installed"));
  auto program = base::ReadFile(host.Program);
  if (!program) return base::Err(base::Errorf("reading the program to install it as the privileged helper: %w", program.error()));

  std::string helper = host.Path(p.HelperPath());
  if (copyCurrent(helper, *program)) return {};
  std::string dir = fs::path(p.HelperPath()).parent_path().string();
  if (mode == RootMode::kRoot) {
    if (auto s = rootOnlyDirectory(host, dir); !s) return s;
    if (auto s = sys::WriteAsRootNonInteractive(*program, helper, 0755); !s) return s;
  } else {
    // Only what is missing is made: `install -d -m` would also reset the mode
    // of a system folder that is already there (/Library/PrivilegedHelperTools).
    for (const auto& missing : missingDirectories(host, dir)) {
      int code = runInteractive(host, withSudo(p, {"install", "-d", "-m", "0755", "-o", "root", "-g", p.RootGroup(), missing}));
      if (code != 0) return base::Err(base::Errorf("sudo install to %s exited %d", missing, code));
    }
    if (auto s = sys::WriteAsRoot(*program, helper, "0755", p); !s) return s;
  }
  host.Sys.Done("Privileged helper installed at %s", p.HelperPath());
  return {};
}

base::Outcome InstallEngine(RootMode mode, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  if (host.Engine.empty())
    return base::Err(base::Error("wireguard-go is missing. A packaged install ships it; in a checkout, run `make wireguard`"));
  auto engine = base::ReadFile(host.Engine);
  if (!engine) return base::Err(base::Errorf("reading the engine to install it beside the privileged helper: %w", engine.error()));
  std::string target = host.Path(p.HelperEnginePath());
  if (copyCurrent(target, *engine)) return {};
  auto written = mode == RootMode::kRoot ? sys::WriteAsRootNonInteractive(*engine, target, 0755)
                                         : sys::WriteAsRoot(*engine, target, "0755", p);
  if (!written) return written;
  host.Sys.Done("Engine installed at %s", p.HelperEnginePath());
  return {};
}

base::Outcome CheckRuleNames(const std::vector<profile::Settings>& profiles, const std::string& user) {
  return checkRuleNames(profiles, user);
}

base::Outcome WriteRootFiles(const std::string& user, RootMode mode, const profile::Settings& s, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  auto& console = *host.Sys.Console;

  // The rule covers every profile, this one as given rather than as stored.
  auto profilesForRule = [&] {
    std::vector<profile::Settings> profiles;
    for (auto& other : profile::AllProfileSettings()) {
      if (other.ProfileName != s.ProfileName) profiles.push_back(std::move(other));
    }
    profiles.push_back(s);
    return profiles;
  };
  auto profiles = profilesForRule();
  if (auto c = checkRuleNames(profiles, user); !c) return c;
  std::string rule = SudoersFile(profiles, user, p.HelperPath());
  if (auto v = ValidateSudoers(rule, p); !v) return v;
  // Without an engine to put beside the helper no tunnel could come up: say so before anything is written.
  if (host.Engine.empty()) return InstallEngine(mode, host);

  std::string stagedPath = s.StagedKeyPath.empty() ? platform::layout::StagedKey(s.ProfileName) : s.StagedKeyPath;
  std::string keyName = s.ClientKeyPath();
  std::string keyPath = host.Path(keyName);

  StagedKey staged;
  std::optional<uid_t> owner;
  if (mode == RootMode::kRoot) {
    owner = uidOf(user);
    if (!owner) return base::Err(base::Errorf("there is no user %q on this machine to take the staged key from", user));
  }
  if (auto o = staged.Open(stagedPath, owner); !o) return o;

  if (mode == RootMode::kRoot) {
    std::string oldPath = host.Path(platform::layout::kOldKey);
    if (keyName != platform::layout::kOldKey && !present(keyPath) && present(oldPath) && !staged.Exists()) {
      if (::rename(oldPath.c_str(), keyPath.c_str()) != 0)
        return base::Err(base::Errorf("moving %s to %s: %w", oldPath, keyPath, base::Error(base::ErrnoText(errno))));
      console.Report(ui::Kind::kDone, base::Sprintf("Moved the existing key to %s", keyPath));
    }
    if (present(keyPath) && staged.Exists()) {
      staged.Remove();
      console.Report(ui::Kind::kWarn, base::Sprintf("Keeping the existing %s; the newly generated key was discarded.", keyPath));
    }
    if (!present(keyPath) && !staged.Exists()) {
      return base::Err(base::Errorf(
          "there is no private key at %s and none was staged at %s.\n\n"
          "  The deployment stage reused a public key it had recorded, so it never\n"
          "  generated one. Delete %s and run the deployment stage again; it will\n"
          "  mint a fresh key and register it with the gateway.",
          keyPath, stagedPath, profile::PublicKeyPath(s.ProfileName)));
    }
  }

  struct File {
    std::string path, content;
    mode_t perm;
    const char* modeText;
  };
  std::vector<File> files = {
      {host.Path(s.TunnelConfigPath()), TunnelConfig(s), 0600, "0600"},
      {host.Path(platform::layout::kSudoers), rule, 0440, "0440"},
  };
  if (auto key = staged.Read()) files.push_back({keyPath, *key, 0600, "0600"});

  // The rule and the supervisor name the helper, so it is in place before them.
  if (auto h = InstallHelper(mode, host); !h) return h;
  if (auto e = InstallEngine(mode, host); !e) return e;
  for (const auto& f : files) {
    auto w = mode == RootMode::kRoot ? sys::WriteAsRootNonInteractive(f.content, f.path, f.perm)
                                     : writeWithSudo(f.content, f.path, f.modeText, host);
    if (!w) return w;
  }
  staged.Remove();

  auto again = profilesForRule();
  bool supervised = std::any_of(again.begin(), again.end(), [](const profile::Settings& x) { return x.Supervise; });
  if (!supervised) {
    RemoveSupervisor(mode, host);
    return {};
  }
  if (mode == RootMode::kRoot) return InstallSupervisor(profile::ProfilesDir(), user, host);
  return installSupervisorWithSudo(profile::ProfilesDir(), user, host);
}

std::string SupervisorPlist(const std::string& helper, const std::string& storeDir, const std::string& user) {
  std::vector<std::string> lines = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
      "<plist version=\"1.0\">",
      "<dict>",
      "  <key>Label</key>",
      "  <string>quenby.ferrowick.supervisor</string>",
      "  <key>ProgramArguments</key>",
      "  <array>",
      "    <string>" + xmlEscape(helper) + "</string>",
      "    <string>supervise</string>",
      "    <string>--profiles</string>",
      "    <string>" + xmlEscape(storeDir) + "</string>",
      "    <string>--wake-user</string>",
      "    <string>" + xmlEscape(user) + "</string>",
      "  </array>",
      "  <key>RunAtLoad</key>",
      "  <true/>",
      "  <key>KeepAlive</key>",
      "  <true/>",
      // The engines it raises live on their own, as they do when raised by
      // hand: launchd ends a stopped job's whole process group unless told
      // not to, which would take every tunnel down with the supervisor.
      "  <key>AbandonProcessGroup</key>",
      "  <true/>",
      "  <key>StandardOutPath</key>",
      std::string("  <string>") + platform::layout::kSupervisorLog + "</string>",
      "  <key>StandardErrorPath</key>",
      std::string("  <string>") + platform::layout::kSupervisorLog + "</string>",
      "</dict>",
      "</plist>",
  };
  return base::Join(lines, "\n") + "\n";
}

std::string SupervisorUnit(const std::string& helper, const std::string& storeDir, const std::string& user) {
  std::vector<std::string> words;
  for (const auto& w : {helper, std::string("supervise"), std::string("--profiles"), storeDir, std::string("--wake-user"), user})
    words.push_back(unitWord(w));
  std::vector<std::string> lines = {
      "# Installed by Ferrowick: keeps every supervised tunnel at its desired state.",
      "[Unit]",
      "Description=Ferrowick supervisor",
      "Wants=network-online.target",
      "After=network-online.target",
      // Like launchd's KeepAlive: never give up restarting it.
      "StartLimitIntervalSec=0",
      "",
      "[Service]",
      "ExecStart=" + base::Join(words, " "),
      "Restart=always",
      "RestartSec=10",
      // The engines it raises live on their own, as they do when raised by
      // hand: stopping or restarting the supervisor must not take them down.
      "KillMode=process",
      std::string("StandardOutput=append:") + platform::layout::kSupervisorLog,
      std::string("StandardError=append:") + platform::layout::kSupervisorLog,
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  return base::Join(lines, "\n") + "\n";
}

base::Outcome InstallSupervisor(const std::string& storeDir, const std::string& wakeUser, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  if (storeDir.empty()) return base::Err(base::Error("the supervisor needs the path of the profile store"));

  // A job that runs as root at every boot names nothing but the root-owned helper.
  std::string helper = host.Path(p.HelperPath());
  struct stat st;
  if (::lstat(helper.c_str(), &st) != 0)
    return base::Err(base::Errorf("the privileged helper is not installed at %s, and the supervisor runs nothing else", helper));
  if (!S_ISREG(st.st_mode) || !rootOnly(st))
    return base::Err(base::Errorf("%s is not a file that only root can change, so the supervisor will not run it", helper));

  std::string job = host.Path(p.SupervisorJobPath());
  if (auto s = sys::WriteAsRootNonInteractive(supervisorJob(p, storeDir, wakeUser), job, 0644); !s) return s;
  run(host, p.SupervisorUnloadCommand());
  waitForUnload(host);
  for (const auto& cmd : p.SupervisorLoadCommands(job)) {
    auto r = loadWithRetries(host, [&] { return run(host, cmd); });
    if (r.code != 0) return base::Err(base::Errorf("%s refused the supervisor: %s", basename(cmd[0]), r.output));
  }
  return {};
}

base::Outcome InstallSupervisor(RootMode mode, const std::string& storeDir, const std::string& wakeUser,
                                const RootTarget& host) {
  if (mode == RootMode::kRoot) return InstallSupervisor(storeDir, wakeUser, host);
  if (storeDir.empty()) return base::Err(base::Error("the supervisor needs the path of the profile store"));
  return installSupervisorWithSudo(storeDir, wakeUser, host);
}

void RemoveSupervisor(RootMode mode, const RootTarget& host) {
  const auto& p = *host.Sys.Platform;
  std::string job = host.Path(p.SupervisorJobPath());
  if (!present(job)) return;
  if (mode == RootMode::kRoot) {
    run(host, p.SupervisorRemoveCommand());
    ::unlink(job.c_str());
    for (const auto& cmd : p.SupervisorAfterRemoveCommands()) run(host, cmd);
  } else {
    runInteractive(host, withSudo(p, p.SupervisorRemoveCommand()));
    runInteractive(host, withSudo(p, {"rm", "-f", job}));
    for (const auto& cmd : p.SupervisorAfterRemoveCommands()) runInteractive(host, withSudo(p, cmd));
  }
  host.Sys.Done("Supervisor removed");
}

}  // namespace ferrowick::install
