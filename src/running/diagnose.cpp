// Every section reads, runs or asks one thing at a time and writes what it
// found, or why it could not, into its field; nothing here changes the
// machine. As a normal user it reports what it can and says what needs sudo.
#include "running/diagnose.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "aws/http.h"
#include "awsops/client.h"
#include "awsops/stack.h"
#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/layout.h"
#include "profile/profiles.h"
#include "profile/settings.h"
#include "tunnel/lifecycle.h"

namespace ferrowick::running {
namespace {

constexpr char kSupportAddress[] = "support@ferrowick.dev";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string orNone(const std::string& s) {
  std::string t = trimmed(s);
  return t.empty() ? "(none)" : t;
}
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
std::string firstLine(const base::Error& e) { return firstLine(base::Sprintf("%v", e)); }

// "-rw-------": the permission bits only, the kind of file left out.
std::string permissions(mode_t m) {
  std::string out = "-";
  const char rwx[] = "rwx";
  for (int shift = 6; shift >= 0; shift -= 3) {
    for (int bit = 0; bit < 3; ++bit) out += (m >> (shift + 2 - bit)) & 1 ? rwx[bit] : '-';
  }
  return out;
}

std::string localMinute(std::time_t t) {
  struct tm local;
  ::localtime_r(&t, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// The reason phrase servers send with a status code.
std::string statusLine(long code) {
  static const std::map<long, const char*> texts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {413, "Request Entity Too Large"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {426, "Upgrade Required"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? base::Sprintf("%d", code) : base::Sprintf("%d %s", code, it->second);
}

struct Probe {
  std::string report;
  bool answered = false;
};

class Diagnosis {
 public:
  Diagnosis(const DiagnoseOptions& o, const DiagnoseEnv& env) : o_(o), env_(env), p_(*env.Sys.Platform) {}

  std::string Run() {
    r_.raw("ferrow vpn diagnostics \xE2\x80\x94 " + base::RFC3339(env_.Sys.Clock->Now()));
    r_.raw(std::string("paste this whole thing to ") + kSupportAddress);
    name_ = o_.ProfileName.empty() ? "default" : o_.ProfileName;
    c_ = profile::installedTunnel(name_);
    s_ = profile::LoadProfileSettings(name_).value_or(profile::Settings{});
    stack_ = !o_.StackName.empty() ? o_.StackName : s_.StackName;
    root_ = env_.EffectiveUID() == 0;

    machine();
    profiles();
    installed();
    configuration();
    tunnelState();
    service();
    if (!o_.SkipAWS) aws();
    networks();
    supervisor();
    r_.section("end");
    return r_.Text();
  }

 private:
  std::string path(const std::string& machinePath) const { return env_.Root + machinePath; }
  sys::RunResult run(const std::string& program, const std::vector<std::string>& args) const {
    return env_.Sys.Run(program, args);
  }
  // A command line the platform gave, program first.
  sys::RunResult run(const std::vector<std::string>& argv) const {
    return env_.Sys.Run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  }

  std::string owner(const std::string& machinePath) const {
    auto r = run(p_.FileOwnerCommand(path(machinePath)));
    return r.code == 0 ? trimmed(r.output) : "unknown";
  }

  void machine() {
    r_.section("this machine");
    r_.field("tool version", "%s", o_.Version);
    auto release = p_.SystemRelease();
    std::optional<std::string> text;
    if (!release.Command.empty()) {
      if (auto v = run(release.Command); v.code == 0) text = v.output;
    } else {
      if (auto file = base::ReadFile(path(release.File))) text = *file;
    }
    if (text) {
      for (const auto& name : p_.SystemReleaseNames(*text)) r_.field(release.Label, "%s", name);
    }
    if (auto a = run(p_.Tool("/usr/bin/uname"), {"-m"}); a.code == 0) r_.field("architecture", "%s", trimmed(a.output));
    if (std::string h = env_.Hostname(); !h.empty()) r_.field("hostname", "%s", h);
    r_.field("running as", "uid %d", env_.EffectiveUID());
    if (!root_) r_.field("", "(the handshake and the tunnel's own view need sudo)");
  }

  void profiles() {
    r_.section("VPN profiles");
    auto names = profile::ListProfiles();
    if (names.empty()) {
      r_.field("profiles", "none installed");
      return;
    }
    for (const auto& n : names) {
      profile::appConfig c = profile::installedTunnel(n);
      r_.field((n == name_ ? "* " : "  ") + n, "%s  %s  %s", c.InterfaceName, orNone(c.ClientAddress), orNone(c.StackName));
    }
    r_.field("", "(* is the profile the rest of this report describes)");
  }

  void installed() {
    r_.section("what is installed");
    const std::vector<std::string> files = {p_.AppInstallPath(), platform::layout::kProgram, p_.HelperPath(), platform::layout::kEngine};
    auto shortName = [](std::string f) {
      while (f.size() > 1 && f.back() == '/') f.pop_back();
      return f.substr(f.rfind('/') + 1);
    };
    for (const auto& f : files) {
      // A last element that two files share (on Linux the app's place and the
      // program are both "ferrowick") would not say which is which: such
      // files are labelled with their whole path.
      std::string label = shortName(f);
      if (std::count_if(files.begin(), files.end(), [&](const std::string& g) { return shortName(g) == label; }) > 1) {
        label = f;
        while (label.size() > 1 && label.back() == '/') label.pop_back();
      }
      struct stat st;
      if (::stat(path(f).c_str(), &st) != 0) {
        r_.field(label, "MISSING");
        continue;
      }
      r_.field(label, "%s  %s  %s", permissions(st.st_mode), localMinute(st.st_mtime), owner(f));
    }
    if (auto cmd = p_.AppVersionCommand(path(p_.AppInstallPath())); !cmd.empty()) {
      auto v = run(cmd);
      if (v.code == 0 && !trimmed(v.output).empty()) r_.field("app version", "%s", trimmed(v.output));
    }
    if (auto v = run(path(p_.HelperPath()), {"version"}); v.code == 0) r_.field("helper version", "%s", trimmed(v.output));
  }

  std::string sudoersState() const {
    struct stat st;
    if (::stat(path(platform::layout::kSudoers).c_str(), &st) != 0)
      return errno == EACCES ? "cannot check without sudo" : "MISSING \xE2\x80\x94 the menu bar cannot move the tunnel";
    auto v = run(p_.Tool("/usr/sbin/visudo"), {"-c", "-f", path(platform::layout::kSudoers)});
    if (v.code == 0) return "present, visudo accepts it";
    if (v.output.find("unable to open") != std::string::npos || !root_) return "present; run with sudo to validate it";
    return "present but visudo rejects it: " + firstLine(v.output);
  }

  // The interface name comes from a file the user writes and this report may
  // run as root: one that is no interface name names no file ("/etc/wireguard/
  // .conf" is never there).
  std::string nameForPaths() const {
    return tunnel::CheckInterfaceName(c_.InterfaceName, p_) ? c_.InterfaceName : std::string();
  }

  void configuration() {
    r_.section("configuration");
    r_.field("profile", "%s", name_);
    r_.field("config file", "%s", profile::ProfileConfigPath(name_));
    r_.field("interface", "%s", c_.InterfaceName);
    r_.field("this machine", "%s", c_.ClientAddress);
    r_.field("service port", "%s", orNone(c_.ServicePort));
    r_.field("health check", "%s", orNone(c_.HealthCheckURL));
    r_.field("helper", "%s", c_.HelperPath);
    r_.field("supervised", "%t", c_.Supervised);
    if (!c_.TcpPorts.empty()) r_.field("exposed TCP ports", "%s", base::Join(c_.TcpPorts, ", "));
    // Who may reach the hostname, as the stack's load balancer group was given it.
    if (!s_.StackName.empty())
      r_.field("open to", "%s", s_.AllowFrom.empty() ? std::string("everyone (0.0.0.0/0, ::/0)")
                                                     : base::Join(s_.AllowFrom, ", "));
    if (c_.IdleTimeoutMinutes > 0) {
      r_.field("idle timeout", "%d minutes, then the gateway is switched off", c_.IdleTimeoutMinutes);
      r_.field("wake role", "%s", orNone(s_.WakeRoleARN));
    }
    profile::Settings forKey;
    forKey.InterfaceName = nameForPaths();
    std::string key = forKey.ClientKeyPath();
    struct stat st;
    if (::stat(path(key).c_str(), &st) != 0) {
      if (errno == EACCES) {
        r_.field("private key", "cannot check without sudo (/etc/wireguard is root-only)");
      } else {
        r_.field("private key", "MISSING at %s", key);
      }
    } else {
      r_.field("private key", "present, mode %s, %s", permissions(st.st_mode), owner(key));
      if ((st.st_mode & 07777) != 0600) r_.field("", "WARNING: expected mode 600");
    }
    if (auto pub = base::ReadFile(profile::PublicKeyPath(name_))) r_.field("public key", "%s", trimmed(*pub));
    r_.field("sudoers rule", "%s", sudoersState());
  }

  void tunnelState() {
    r_.section("tunnel");
    device_ = env_.Device(c_.InterfaceName);
    if (!device_.empty()) {
      r_.field("state", "up on %s", device_);
    } else if (env_.AddressPresent(c_.ClientAddress)) {
      r_.field("state", "up (%s is assigned); run with sudo for detail", c_.ClientAddress);
    } else {
      r_.field("state", "down");
    }
    if (device_.empty()) return;
    auto status = env_.Report(c_.InterfaceName);
    if (!status) {
      r_.field("handshake", "could not read: %v", status.error());
      return;
    }
    if (status->Peers.empty()) {
      r_.field("peers", "none configured \xE2\x80\x94 the tunnel exists but has nobody to talk to");
      return;
    }
    base::Time now = env_.Sys.Clock->Now();
    for (const auto& peer : status->Peers) {
      r_.field("peer", "%s", peer.PublicKey);
      r_.field("  endpoint", "%s", orNone(peer.Endpoint));
      if (peer.LastHandshake == base::Time{}) {
        r_.field("  handshake", "never");
      } else {
        auto age = std::chrono::round<std::chrono::seconds>(std::chrono::duration_cast<base::Duration>(now - peer.LastHandshake));
        r_.field("  handshake", "%s ago", base::DurationString(age));
      }
      r_.field("  traffic", "rx %d  tx %d", peer.ReceivedBytes, peer.SentBytes);
    }
    r_.field("carrying traffic", "%t", status->Connected(now));
  }

  Probe probe(const std::string& url) const {
    auto r = env_.Probe(url);
    if (!r) return {"unreachable (" + firstLine(r.error()) + ")", false};
    return {*r, true};
  }

  void service() {
    r_.section("the service being published");
    std::string port = trimmed(c_.ServicePort);
    if (port.empty()) {
      r_.field("skipped", "no port recorded");
      return;
    }
    Probe loop = probe("http://127.0.0.1:" + port + "/");
    Probe tun = probe("http://" + c_.ClientAddress + ":" + port + "/");
    r_.field("on loopback", "%s", loop.report);
    r_.field("on the tunnel", "%s", tun.report);
    if (!env_.AddressPresent(c_.ClientAddress)) {
      r_.field("note", "the tunnel is down, so the second probe proves nothing");
    } else if (loop.answered && !tun.answered) {
      r_.field("PROBLEM", "%s",
               "the service answers on 127.0.0.1 but not on " + c_.ClientAddress +
                   ": it is bound to loopback, and the load balancer cannot reach it. Republish it on all interfaces.");
    } else if (!tun.answered) {
      r_.field("PROBLEM", "the service is not answering on port %s at all", port);
    }
    if (!trimmed(c_.HealthCheckURL).empty()) {
      auto h = env_.Probe(c_.HealthCheckURL);
      if (h) {
        r_.field("public hostname", "%s", *h);
      } else {
        r_.field("public hostname", "unreachable (%s)", firstLine(h.error()));
      }
    }
  }

  void aws() {
    r_.section("aws");
    std::string region = !o_.Region.empty() ? o_.Region : env_.ProfileRegion(o_.AWSProfile);
    r_.field("profile", "%s", o_.AWSProfile);
    r_.field("region", "%s", orNone(region));
    r_.field("stack", "%s", stack_);
    auto cloud = env_.Connect(o_.AWSProfile, region);
    if (!cloud) {
      r_.field("credentials", "could not load: %v", cloud.error());
      return;
    }
    auto who = cloud->Identity();
    if (!who) {
      r_.field("credentials", "do not work: %s", firstLine(who.error()));
      return;
    }
    r_.field("identity", "%s", maskAccount(*who));
    auto outputs = cloud->StackOutputs(stack_);
    if (!outputs) {
      r_.field("stack", "could not read: %s", firstLine(outputs.error()));
      return;
    }
    auto out = [&](const char* key) {
      auto it = outputs->find(key);
      return it == outputs->end() ? std::string() : it->second;
    };
    r_.field("gateway address", "%s", orNone(out("GatewayPublicIp")));
    r_.field("service url", "%s", orNone(out("ServiceUrl")));
    auto peers = cloud->Peers("/" + stack_ + "/wireguard/peers");
    if (!peers) {
      r_.field("peer registry", "could not read: %s", firstLine(peers.error()));
    } else if (peers->empty()) {
      r_.field("peer registry", "empty \xE2\x80\x94 no workstation is registered");
    } else {
      // Every workstation of the deployment writes this list: its text is
      // shown escaped, never sent to the terminal as it is.
      for (const auto& peer : *peers)
        r_.field("registered", "%-16s %-22s %s", base::EscapeUnprintable(peer.Address),
                 peer.Label.empty() ? std::string("(none)") : base::EscapeUnprintable(peer.Label),
                 base::EscapeUnprintable(peer.PublicKey));
    }
    if (std::string tg = out("TargetGroupArn"); !tg.empty()) {
      auto health = cloud->TargetHealth(tg, c_.ClientAddress);
      if (!health) {
        r_.field("target health", "could not read: %s", firstLine(health.error()));
      } else {
        r_.field("target health", "%s", *health);
      }
    }
  }

  void networks() {
    r_.section("networks this machine is on");
    auto local = env_.LocalNetworks({c_.InterfaceName, device_});
    if (!local) {
      r_.field("interfaces", "could not be listed: %s", firstLine(local.error()));
      return;
    }
    for (const auto& n : *local) r_.field(n.Interface, "%s", n.Net.String());
    auto conf = tunnel::Load(path(platform::layout::TunnelConfig(nameForPaths())));
    if (!conf) {
      r_.field("tunnel routes", "the configuration could not be read: %s", firstLine(conf.error()));
      return;
    }
    std::vector<std::string> claimed;
    if (!conf->Address.empty()) claimed.push_back(conf->Address + "/32");
    for (const auto& peer : conf->Config.Peers) claimed.insert(claimed.end(), peer.AllowedIPs.begin(), peer.AllowedIPs.end());
    r_.field("tunnel would route", "%s", base::Join(claimed, ", "));
    auto collisions = tunnel::Collisions(claimed, *local);
    if (collisions.empty()) {
      r_.field("collisions", "none");
      return;
    }
    r_.field("collisions", "THIS TUNNEL WILL NOT BE RAISED:");
    for (const auto& line : base::Split(tunnel::Explain(collisions), "\n")) r_.raw(line);
  }

  void supervisor() {
    r_.section("supervisor");
    std::string job = p_.SupervisorJobPath();
    struct stat st;
    if (::stat(path(job).c_str(), &st) != 0) {
      r_.field("installed", "no");
      return;
    }
    r_.field("installed", "%s", job);
    auto v = run(p_.SupervisorStateCommand());
    auto state = p_.SupervisorState(v.code, v.output);
    if (!state.Loaded) {
      r_.field("loaded", "no");
    } else if (!state.State.empty()) {
      r_.field("state", "%s", state.State);
    }
    auto desired = base::ReadRegularFile(profile::DesiredStatePathFor(name_), profile::kMaxDesiredStateBytes, base::Links::Refuse);
    r_.field("desired state", "%s", desired ? trimmed(*desired) : std::string("not recorded"));
    auto tail = run(p_.Tool("/usr/bin/tail"), {"-n", "12", path(platform::layout::kSupervisorLog)});
    if (tail.code == 0 && !tail.output.empty()) {
      r_.raw("  last log lines:");
      for (const auto& line : base::Split(tail.output, "\n")) r_.raw("    " + line);
    }
  }

  const DiagnoseOptions& o_;
  const DiagnoseEnv& env_;
  const platform::Platform& p_;
  Report r_;
  std::string name_, stack_, device_;
  profile::appConfig c_;
  profile::Settings s_;
  bool root_ = false;
};

}  // namespace

void Report::section(const std::string& name) {
  lines_.push_back("");
  std::string line = "\xE2\x94\x80\xE2\x94\x80 " + name + " ";
  std::size_t n = base::RuneCount(name);
  for (std::size_t i = n; i < 58; ++i) line += "\xE2\x94\x80";
  lines_.push_back(line);
}

void Report::addField(const std::string& label, const std::string& value) {
  lines_.push_back(base::Sprintf("  %-22s %s", label, value));
}

std::string Report::Text() const { return base::Join(lines_, "\n") + "\n"; }

std::string maskAccount(const std::string& arn) {
  auto parts = base::Split(arn, ":");
  if (parts.size() < 5 || parts[4].size() < 4) return arn;
  parts[4] = "\xE2\x80\xA6" + parts[4].substr(parts[4].size() - 4);
  return base::Join(parts, ":");
}

DiagnoseEnv::DiagnoseEnv(const base::Context& ctx) {
  Hostname = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  EffectiveUID = [] { return static_cast<unsigned>(::geteuid()); };
  Device = [](const std::string& iface) { return tunnel::Device(iface); };
  AddressPresent = [](const std::string& a) { return tunnel::AddressPresent(a); };
  Report = [](const std::string& iface) { return tunnel::Report(iface); };
  Probe = [](const std::string& url) -> base::Result<std::string> {
    auto code = aws::GetStatus(url, std::chrono::seconds(5));
    if (!code) return base::Err(code.error());
    return statusLine(*code);
  };
  LocalNetworks = [](const std::vector<std::string>& skip) { return tunnel::LocalNetworks(skip); };
  ProfileRegion = [ctx](const std::string& profile) { return awsops::ProfileRegion(ctx, profile); };
  Connect = [ctx](const std::string& profile, const std::string& region) -> base::Result<DiagnoseCloud> {
    auto c = awsops::LoadProfile(ctx, profile, region);
    if (!c) return base::Err(c.error());
    awsops::Client client = *c;
    DiagnoseCloud d;
    d.Identity = [client, ctx] { return client.Identity(ctx); };
    d.StackOutputs = [client, ctx](const std::string& stack) { return awsops::StackOutputs(client, ctx, stack); };
    d.Peers = [client, ctx](const std::string& parameter) { return awsops::Peers(client, ctx, parameter); };
    d.TargetHealth = [client, ctx](const std::string& tg, const std::string& id) {
      return awsops::TargetHealthOf(client, ctx, tg, id);
    };
    return d;
  };
}

std::string Diagnose(const base::Context&, const DiagnoseOptions& o, const DiagnoseEnv& env) {
  return Diagnosis(o, env).Run();
}

}  // namespace ferrowick::running
