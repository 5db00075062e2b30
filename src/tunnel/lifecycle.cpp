#include "tunnel/lifecycle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <filesystem>
#include <ifaddrs.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"
#include "base/ip.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/layout.h"
#include "sys/process.h"
#include "sys/root_only.h"

namespace ferrowick::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPoll = 100ms;
constexpr int kStartPolls = 150;  // 15 s
constexpr int kStopPolls = 50;    // 5 s

std::string nameFile(const Machine& host, std::string_view name) { return host.RunDir + "/" + std::string(name) + ".name"; }
std::string socketFile(const Machine& host, std::string_view device) { return host.RunDir + "/" + std::string(device) + ".sock"; }

// Whether nobody listens on the socket file at `path`: its engine was killed
// before it could remove it, and nothing will ever answer there again. A
// live engine accepts at once; a socket that is missing, or a connection that
// merely has to wait, is no refusal.
bool refusesConnections(const std::string& path) {
  struct sockaddr_un addr = {};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.Valid()) return false;
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  base::SetNonBlocking(fd.Get());  // never wait here: a busy engine is not a dead one
  return ::connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
}

// A tool's answer when asked to add what is already there: "File exists"
// (a route; an address, for older iproute2) or "Address already assigned"
// (iproute2, for an address this very device carries).
bool saysAlreadyThere(const std::string& output) {
  return output.find("File exists") != std::string::npos ||
         output.find("Address already assigned") != std::string::npos;
}

// The outcome of a finished command in the words of an exec error.
base::Error exitError(int code) {
  if (code == -1) return base::Error("the command could not run or was ended by a signal");
  return base::Errorf("exit status %d", code);
}

// Runs one tool; nullopt when it succeeded (or failed with "File exists"
// where the command accepts that), else the failed run.
std::optional<sys::RunResult> runCommand(const platform::Platform::Command& cmd) {
  sys::RunResult r = sys::Run(cmd.argv[0], std::vector<std::string>(cmd.argv.begin() + 1, cmd.argv.end()));
  if (r.code == 0 || (cmd.existsOK && saysAlreadyThere(r.output))) return std::nullopt;
  return r;
}

base::Outcome runStep(const platform::Platform::Command& cmd) {
  auto failed = runCommand(cmd);
  if (!failed) return {};
  std::vector<std::string> args(cmd.argv.begin() + 1, cmd.argv.end());
  return base::Err(base::Errorf("%s %s: %w\n%s", fs::path(cmd.argv[0]).filename().string(), base::Join(args, " "),
                                exitError(failed->code), failed->output));
}

bool executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> engineSearchPath(const Machine& host) {
  std::vector<std::string> out;
  std::string self = host.SelfPath;
  if (self.empty()) {
    self = platform::ExecutablePath();
  }
  if (!self.empty()) {
    std::error_code ec;
    fs::path resolved = fs::canonical(self, ec);
    fs::path dir = (ec ? fs::path(self) : resolved).parent_path();
    out.push_back((dir / "wireguard-go").string());
    out.push_back((dir / ".." / "Resources" / "wireguard-go").string());
    out.push_back((dir / ".." / "third_party" / "wireguard-go").string());
  }
  out.push_back(platform::layout::kEngine);
  out.push_back(host.Platform->AppEnginePath());
  return out;
}

base::Result<std::string> start(const InterfaceSpec& spec, const Machine& host) {
  auto engine = Engine(spec.Engine, host);
  if (!engine) return base::Err(engine.error());
  std::string names = nameFile(host, spec.Name);
  ::unlink(names.c_str());  // a device name left by an earlier run must not stand for the new one

  DetachedResult run = runDetached(*engine, {"WG_TUN_NAME_FILE=" + names, "LOG_LEVEL=error"},
                                   host.Platform->EngineArgs(spec.Name));
  if (!run.Outcome) return base::Err(base::Errorf("wireguard-go would not start: %w\n%s", run.Outcome.error(), run.Output));
  if (!host.Platform->EngineWritesNameFile()) {
    // Here the device carries the tunnel's own name, and the engine has made
    // its socket before its first process exits.
    auto s = sys::WriteAsRootNonInteractive(spec.Name + "\n", names, 0600);
    if (!s) return base::Err(s.error());
  }
  for (int i = 0; i < kStartPolls; ++i) {
    std::string device = Device(spec.Name, host.RunDir);
    if (!device.empty()) return device;
    if (auto slept = host.Ctx.Sleep(kPoll); !slept) return base::Err(slept.error());
  }
  return base::Err(base::Errorf("wireguard-go started but never created %s", names));
}

// Sends the set request built, and so checked, before anything was started.
base::Outcome configure(const std::string& device, const std::string& request, const Config& c, const Machine& host) {
  auto answer = ExchangeWithEngine(device, request, host.RunDir);
  if (!answer) return base::Err(answer.error());
  if (auto s = CheckSetAnswer(*answer, c); !s) return base::Err(base::Errorf("configuring %s: %w", device, s.error()));
  return {};
}

base::Outcome routes(const std::string& device, const Config& c, const Machine& host) {
  for (const Peer& p : c.Peers) {
    for (const auto& raw : p.AllowedIPs) {
      std::string net(base::TrimSpace(raw));
      if (net.empty()) continue;
      if (!base::ParseCIDR(net)) return base::Err(base::Errorf("%q is not a network this machine can route to", net));
      if (auto failed = runCommand(host.Platform->RouteCommand(net, device)))
        return base::Err(base::Errorf("routing %s to %s: %w\n%s", net, device, exitError(failed->code), failed->output));
    }
  }
  return {};
}

// Whether another program holds the UDP port `port`, on the IPv4 or the IPv6
// wildcard the engine binds. A fresh engine binds its port on its own time,
// after it has answered the set request, and then only logs a failure: so the
// port is tried here first, while nothing has started yet.
bool portHeld(int port) {
  auto held = [port](int family) {
    base::UniqueFd fd(::socket(family, SOCK_DGRAM, 0));
    if (!fd.Valid()) return false;  // no such family here: nothing can hold it
    int rc;
    if (family == AF_INET6) {
      int only = 1;
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_any;
      rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return rc != 0 && errno == EADDRINUSE;
  };
  return held(AF_INET) || held(AF_INET6);
}

base::Outcome checkPortFree(const InterfaceSpec& spec, const std::string& device) {
  if (device.empty() && spec.Config.ListenPort > 0 && portHeld(static_cast<int>(spec.Config.ListenPort)))
    return base::Err(base::Errorf("the listen port %d is already in use", spec.Config.ListenPort));
  return {};
}

}  // namespace

DetachedResult runDetached(const std::string& program, const std::vector<std::string>& env,
                           const std::vector<std::string>& args) {
  DetachedResult result;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::random_device rd;
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir + "/detached-" + std::to_string(rd());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    result.Outcome = base::Err(base::SysError("open", path, errno));
    return result;
  }

  // The engine's first process exits once the device is up and leaves its
  // daemon holding the output, so the output goes to a file, not a pipe
  // that would stay open as long as the daemon runs.
  base::UniqueFd out(fd);
  base::SpawnRequest request;
  request.Argv.push_back(program);
  request.Argv.insert(request.Argv.end(), args.begin(), args.end());
  request.Env = env;
  request.Stdout = base::SpawnRequest::Out::kToFd;
  request.OutputFd = out.Get();
  base::SpawnResult run = base::Spawn(request);
  if (!run.Started()) {
    result.Outcome = base::Err(base::Errorf("fork/exec %s: %s", program, base::ErrnoText(run.StartError)));
  } else if (run.Signal != 0) {
    result.Outcome = base::Err(base::Errorf("signal: %s", std::string(strsignal(run.Signal))));
  } else if (!run.Exited || run.ExitStatus != 0) {
    result.Outcome = base::Err(base::Errorf("exit status %d", run.Exited ? run.ExitStatus : -1));
  }
  out.Reset();
  auto text = base::ReadFile(path);
  // An output that cannot be read says so where the output would stand.
  result.Output = text ? std::string(base::TrimSpace(*text)) : text.error().Text();
  ::unlink(path.c_str());
  return result;
}

namespace {

const char kEngineMissing[] = "wireguard-go is missing. A packaged install ships it; in a checkout, run `make wireguard`";

// The first executable "wireguard-go" in the directories of PATH, or empty.
std::string onPath() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path != nullptr ? path : "", ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/wireguard-go";
    if (executable(candidate)) return candidate;
  }
  return "";
}

// What to do when root finds no engine it may run.
std::string rootEngineAdvice(const Machine& host) {
  return base::Sprintf(
      "  As root, only an engine that root owns, in directories only root can\n"
      "  change, is run, and never one from PATH: any other could be swapped by\n"
      "  another user and then run as root without a password. The installer\n"
      "  puts one at %s: run `ferrowick install` again,\n"
      "  or only its root stage, `sudo ferrowick install --stage root`.",
      host.Platform->HelperEnginePath());
}

base::Result<std::string> rootEngine(std::string_view explicitPath, const Machine& host) {
  if (!explicitPath.empty()) {
    std::string p(explicitPath);
    if (!executable(p)) return base::Err(base::Errorf("%s is not an executable file", p));
    auto trusted = sys::RootOnlyExecutable(fs::absolute(p).lexically_normal().string());
    if (!trusted) return base::Err(base::Errorf("refusing to run %s as root: %w\n\n%s", p, trusted.error(), rootEngineAdvice(host)));
    return *trusted;
  }
  std::vector<std::string> candidates = {host.Platform->HelperEnginePath()};
  for (auto& c : engineSearchPath(host)) candidates.push_back(fs::path(c).lexically_normal().string());
  std::vector<std::string> refused;
  for (const auto& candidate : candidates) {
    if (!executable(candidate)) continue;
    auto trusted = sys::RootOnlyExecutable(candidate);
    if (trusted) return *trusted;
    refused.push_back(base::Sprintf("%s: %s", candidate, trusted.error().Text()));
  }
  if (std::string found = onPath(); !found.empty()) refused.push_back(found + ": found on PATH, which root does not search");
  if (refused.empty()) return base::Err(base::Errorf("%s\n\n%s", kEngineMissing, rootEngineAdvice(host)));
  std::string lines;
  for (const auto& r : refused) lines += "\n  \xC2\xB7 " + r;
  return base::Err(base::Errorf("refusing to run wireguard-go as root: no engine found is root's alone:%s\n\n%s", lines,
                                rootEngineAdvice(host)));
}

}  // namespace

base::Result<std::string> Engine(std::string_view explicitPath, const Machine& host) {
  if (host.AsRoot) return rootEngine(explicitPath, host);
  if (!explicitPath.empty()) {
    std::string p(explicitPath);
    if (executable(p)) return p;
    return base::Err(base::Errorf("%s is not an executable file", p));
  }
  return EngineToInstall(host);
}

base::Result<std::string> EngineToInstall(const Machine& host) {
  for (const auto& candidate : engineSearchPath(host)) {
    if (executable(candidate)) return fs::path(candidate).lexically_normal().string();
  }
  if (!host.AsRoot) {
    if (std::string found = onPath(); !found.empty()) return found;
  }
  return base::Err(base::Error(kEngineMissing));
}

base::Outcome CheckInterfaceName(std::string_view name, const platform::Platform& p) {
  if (name.empty()) return base::Err(base::Error("the tunnel has no name"));
  if (!p.ValidInterfaceName(name))
    return base::Err(base::Errorf("%q is not a usable interface name: %s", name, p.InterfaceNameRule()));
  return {};
}

base::Outcome Check(const InterfaceSpec& spec, const platform::Platform& p) {
  if (auto s = CheckInterfaceName(spec.Name, p); !s) return s;
  if (auto request = UAPIRequest(spec.Config); !request) return base::Err(request.error());
  return CheckValues(spec.Address, spec.MTU, spec.Config);
}

base::Outcome CheckListenPort(const InterfaceSpec& spec, const Machine& host) {
  return checkPortFree(spec, Device(spec.Name, host.RunDir));
}

base::Result<TunnelLock> LockTunnel(std::string_view name, const Machine& host) {
  // The name becomes a path below: nothing is created for one that is not a name.
  if (auto s = CheckInterfaceName(name, *host.Platform); !s) return base::Err(s.error());
  std::error_code ec;
  if (!fs::is_directory(host.RunDir)) {
    fs::create_directories(host.RunDir, ec);
    if (!ec) fs::permissions(host.RunDir, fs::perms::owner_all, ec);
    if (ec) return base::Err(base::Errorf("creating %s: %w", host.RunDir, base::SysError("mkdir", host.RunDir, ec.value())));
  }
  // Close-on-exec: the engine started under the lock would otherwise hold it
  // for as long as it runs.
  std::string path = host.RunDir + "/" + std::string(name) + ".lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Err(base::Errorf("locking %s: %w", path, base::SysError("open", path, errno)));
  int held = fd.Get();
  TunnelLock lock(std::move(fd));
  while (::flock(held, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Err(base::Errorf("locking %s: %w", path, base::SysError("flock", path, errno)));
  }
  return lock;
}

base::Outcome Up(const InterfaceSpec& spec, const Machine& host) {
  // Checked before the lock, whose file would be the first thing made.
  if (auto s = Check(spec, *host.Platform); !s) return s;
  if (auto s = CheckListenPort(spec, host); !s) return s;
  auto lock = LockTunnel(spec.Name, host);
  if (!lock) return base::Err(lock.error());
  return Up(spec, *lock, host);
}

base::Outcome Up(const InterfaceSpec& spec, const TunnelLock&, const Machine& host) {
  // Everything that can be refused without the engine is refused before it
  // starts: a failure after that leaves a running engine behind.
  if (auto s = Check(spec, *host.Platform); !s) return s;
  auto request = UAPIRequest(spec.Config);
  if (!request) return base::Err(request.error());
  std::string device = Device(spec.Name, host.RunDir);
  if (!device.empty() && refusesConnections(socketFile(host, device))) {
    // Left by an engine that was killed outright: remove it and start afresh
    // (starting clears the name file).
    ::unlink(socketFile(host, device).c_str());
    device.clear();
  }
  bool held = false;
  if (device.empty()) {
    if (auto s = checkPortFree(spec, device); !s) return s;
    auto started = start(spec, host);
    if (!started) return base::Err(started.error());
    device = *started;
  } else {
    // A running engine that already holds this configuration is left as it
    // is: setting it again would drop its sessions and any handshake under
    // way (a second caller raising the same tunnel at once would lose the
    // first one's handshake, and the traffic would wait 5 s for a retry).
    auto answer = ExchangeWithEngine(device, "get=1\n\n", host.RunDir);
    held = answer && Holds(*answer, spec.Config);
  }
  if (!held) {
    if (auto s = configure(device, *request, spec.Config, host); !s) return s;
  }
  if (!spec.Address.empty()) {
    for (const auto& cmd : host.Platform->AddressCommands(device, spec.Address, static_cast<long>(spec.MTU))) {
      if (auto s = runStep(cmd); !s) return s;
    }
  }
  return routes(device, spec.Config, host);
}

base::Outcome Down(std::string_view name, const Machine& host) {
  if (auto s = CheckInterfaceName(name, *host.Platform); !s) return s;
  std::string names = nameFile(host, name);
  // Without the run directory nothing runs, and there is nothing to lock.
  if (!fs::is_directory(host.RunDir)) return {};
  auto lock = LockTunnel(name, host);
  if (!lock) return base::Err(lock.error());
  std::string device = Device(name, host.RunDir);
  if (device.empty()) {
    ::unlink(names.c_str());
    return {};
  }
  std::string socket = socketFile(host, device);
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    return base::Err(base::Errorf("removing %s: %w", socket, base::SysError("remove", socket, errno)));
  ::unlink(names.c_str());
  auto check = host.Platform->DeviceExistsCommand(device);
  std::vector<std::string> args(check.begin() + 1, check.end());
  for (int i = 0; i < kStopPolls; ++i) {
    if (sys::Run(check[0], args).code != 0) return {};
    if (auto slept = host.Ctx.Sleep(kPoll); !slept) return slept;
  }
  return base::Err(base::Errorf("%s still exists after wireguard-go was told to stop", device));
}

bool AddressPresent(std::string_view address) {
  if (address.empty()) return false;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const struct ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    found = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && address == text;
  }
  ::freeifaddrs(list);
  return found;
}

bool InterfaceExists(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  return ::if_nametoindex(std::string(name).c_str()) != 0;
}

bool ForeignInterface(std::string_view name, bool claimed, const Machine& host) {
  if (claimed || !InterfaceExists(name) || !Device(name, host.RunDir).empty()) return false;
  // A configuration of its own makes it ours even while its engine is down.
  struct stat st;
  return ::stat(platform::layout::TunnelConfig(std::string(name)).c_str(), &st) != 0;
}

}  // namespace ferrowick::tunnel
