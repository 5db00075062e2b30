// The diagnostics report for a fixture machine: files under a root of the
// test's own, a profile store in a temporary HOME, and every tool, probe and
// AWS answer given by the test.
#include "running/diagnose.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/ip.h"
#include "base/text.h"
#include "profile/profiles.h"
#include "support/env.h"
#include "support/test_support.h"
#include "tunnel/conf.h"

namespace ferrowick::running {
namespace {

using namespace std::chrono_literals;
using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::RunProgram;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;
namespace fs = std::filesystem;

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kGatewayKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::time_t kMtime = 1735740420;  // 2025-01-01 14:07 UTC

void setMtime(const std::string& path) {
  struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

base::IPNet net(const char* cidr) { return *base::ParseCIDR(cidr); }

class DiagnoseTest : public ::testing::Test {
 protected:
  DiagnoseTest()
      : tz_("TZ", "UTC"), data_("XDG_DATA_HOME", home_.Join("data").c_str()), homeEnv_("HOME", home_.Path().c_str()),
        env_(ctx_) {
    ::tzset();
    env_.Sys.Platform = &platform_;
    env_.Sys.Clock = &clock_;
    env_.Root = root_.Path();
    env_.Sys.Run = [this](const std::string& prog, const std::vector<std::string>& args) {
      ran_.push_back(prog + " " + base::Join(args, " "));
      std::string name = prog.substr(prog.rfind('/') + 1);
      if (tools_.count(name)) return tools_[name];
      return sys::RunResult{-1, "not found"};
    };
    env_.Hostname = [] { return std::string("ws1"); };
    env_.EffectiveUID = [this] { return uid_; };
    env_.Device = [this](const std::string& i) { return i == "wg0" ? device_ : std::string(); };
    env_.AddressPresent = [this](const std::string& a) { return a == "10.100.0.2" && addressUp_; };
    env_.Report = [this](const std::string&) -> base::Result<tunnel::Status> {
      tunnel::Status s;
      s.Peers.push_back({kGatewayKey, "203.0.113.7:51820", clock_.Now() - 65s - 400ms, 1200, 3400});
      return s;
    };
    env_.Probe = [this](const std::string& url) -> base::Result<std::string> {
      probed_.push_back(url);
      if (answers_.count(url)) return answers_[url];
      return base::Err(base::Error("Couldn't connect to server\nsecond line"));
    };
    env_.LocalNetworks = [this](const std::vector<std::string>& skip) -> base::Result<std::vector<tunnel::Network>> {
      skipped_ = skip;
      return std::vector<tunnel::Network>{{"eth0", net("192.168.1.0/24")}, {"docker0", net("10.100.0.0/16")}};
    };
    env_.ProfileRegion = [](const std::string&) { return std::string("eu-west-1"); };
    env_.Connect = [this](const std::string& profile, const std::string& region) -> base::Result<DiagnoseCloud> {
      connected_ = profile + " " + region;
      DiagnoseCloud d;
      d.Identity = [] { return base::Result<std::string>("arn:aws:iam::123456789012:user/dev"); };
      d.StackOutputs = [](const std::string&) -> base::Result<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"GatewayPublicIp", "203.0.113.7"}, {"TargetGroupArn", "tg-1"}};
      };
      d.Peers = [](const std::string& p) -> base::Result<std::vector<awsops::Peer>> {
        EXPECT_EQ(p, "/edge/wireguard/peers");
        return std::vector<awsops::Peer>{{kKey, "10.100.0.2", "ws1"}, {kGatewayKey, "10.100.0.3", ""}};
      };
      d.TargetHealth = [](const std::string& tg, const std::string& id) -> base::Result<std::string> {
        return tg + " " + id + " healthy";
      };
      return d;
    };
    tools_["stat"] = {0, "root:root\n"};
    tools_["uname"] = {0, "x86_64\n"};
    tools_["visudo"] = {0, "parsed OK"};
    tools_["quenby.ferrowick.helper"] = {0, "ferrowick 1.4.0 (abc1234)\n"};
    tools_["systemctl"] = {0, "LoadState=loaded\nActiveState=active\nSubState=running"};
    tools_["tail"] = {0, "2025-01-01T14:00:00Z supervisor started\n2025-01-01T14:00:15Z bringing wg0 up"};
    answers_["http://127.0.0.1:3000/"] = "200 OK";
    answers_["https://svc.example.com/hc"] = "503 Service Unavailable";

    Fixture();
  }

  void Fixture() {
    std::string store = home_.Join("data/ferrowick/profiles");
    fs::create_directories(store + "/default");
    fs::create_directories(store + "/lab");
    WriteFile(store + "/default/config.json",
              R"({"profileName":"default","interfaceName":"wg0","clientAddress":"10.100.0.2","servicePort":"3000",)"
              R"("helperPath":"/usr/local/libexec/ferrowick/quenby.ferrowick.helper",)"
              R"("healthCheckUrl":"https://svc.example.com/hc","supervised":true,"tcpPorts":["5432","3001:8080"],)"
              R"("stackName":"edge","idleTimeoutMinutes":30})");
    WriteFile(store + "/lab/config.json", R"({"interfaceName":"wg1","clientAddress":" ","stackName":""})");
    profile::Settings s;
    s.ProfileName = "default";
    s.StackName = "edge";
    s.Profile = "dev";
    s.AllowFrom = {"198.51.100.0/24", "2001:db8::/32"};
    ASSERT_TRUE(profile::Write(s, store + "/default/settings.json"));
    WriteFile(store + "/default/client.pub", kKey + "\n");
    WriteFile(store + "/default/desired-state", "up\n");

    for (const char* f : {"usr/local/bin/ferrowick", "usr/local/libexec/ferrowick/quenby.ferrowick.helper"}) {
      fs::create_directories(fs::path(root_.Join(f)).parent_path());
      WriteFile(root_.Join(f), "#!/bin/sh\n", 0755);
      ::chmod(root_.Join(f).c_str(), 0755);
      setMtime(root_.Join(f));
    }
    fs::create_directories(root_.Join("etc/wireguard"));
    fs::create_directories(root_.Join("etc/sudoers.d"));
    fs::create_directories(root_.Join("etc/systemd/system"));
    WriteFile(root_.Join("etc/wireguard/wg0.key"), kKey + "\n");
    ::chmod(root_.Join("etc/wireguard/wg0.key").c_str(), 0644);
    WriteFile(root_.Join("etc/sudoers.d/ferrowick"), "# rule\n");
    WriteFile(root_.Join("etc/os-release"), "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    WriteFile(root_.Join("etc/systemd/system/quenby.ferrowick.supervisor.service"), "[Unit]\n");
    tunnel::ConfigFile c{.Address = "10.100.0.2", .MTU = 1380, .KeyFile = root_.Join("etc/wireguard/wg0.key")};
    c.Config.PrivateKey = kKey;
    c.Config.Peers.push_back({kGatewayKey, "203.0.113.7:51820", {"10.100.0.0/24", "172.31.0.0/16"}, 25});
    WriteFile(root_.Join("etc/wireguard/wg0.conf"), tunnel::Marshal(c), 0600);
  }

  std::string Run(bool skipAws = false) {
    DiagnoseOptions o;
    o.ProfileName = "default";
    o.StackName = "edge";
    o.AWSProfile = "dev";
    o.SkipAWS = skipAws;
    o.Version = "1.4.0 (abc1234)";
    return Diagnose(ctx_, o, env_);
  }

  TempDir home_, root_;
  ScopedEnv tz_, data_, homeEnv_;
  base::Context ctx_;
  base::FakeClock clock_{base::Time(std::chrono::seconds(1735740600))};  // 2025-01-01T14:10:00Z
  platform::LinuxPlatform platform_;
  DiagnoseEnv env_;
  std::map<std::string, sys::RunResult> tools_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> ran_, probed_, skipped_;
  std::string device_ = "wg0", connected_;
  unsigned uid_ = 501;
  bool addressUp_ = true;
};

const std::string kRule = "\xE2\x94\x80";
std::string rule(const std::string& name) {
  std::string line = kRule + kRule + " " + name + " ";
  for (std::size_t i = name.size(); i < 58; ++i) line += kRule;
  return line;
}

TEST_F(DiagnoseTest, TheReportLayoutForAFixtureMachine) {
  std::string store = home_.Join("data/ferrowick/profiles");
  std::string want =
      "ferrow vpn diagnostics \xE2\x80\x94 2025-01-01T14:10:00Z\n"
      "paste this whole thing to support@ferrowick.dev\n"
      "\n" + rule("this machine") + "\n"
      "  tool version           1.4.0 (abc1234)\n"
      "  Linux                  Debian GNU/Linux 12 (bookworm)\n"
      "  architecture           x86_64\n"
      "  hostname               ws1\n"
      "  running as             uid 501\n"
      "                         (the handshake and the tunnel's own view need sudo)\n"
      "\n" + rule("VPN profiles") + "\n"
      "  * default              wg0  10.100.0.2  edge\n"
      "    lab                  wg1  (none)  (none)\n"
      "                         (* is the profile the rest of this report describes)\n"
      "\n" + rule("what is installed") + "\n"
      "  /opt/ferrowick         MISSING\n"
      "  /usr/local/bin/ferrowick -rwxr-xr-x  2025-01-01 14:07  root:root\n"
      "  quenby.ferrowick.helper -rwxr-xr-x  2025-01-01 14:07  root:root\n"
      "  wireguard-go           MISSING\n"
      "  helper version         ferrowick 1.4.0 (abc1234)\n"
      "\n" + rule("configuration") + "\n"
      "  profile                default\n"
      "  config file            " + store + "/default/config.json\n"
      "  interface              wg0\n"
      "  this machine           10.100.0.2\n"
      "  service port           3000\n"
      "  health check           https://svc.example.com/hc\n"
      "  helper                 /usr/local/libexec/ferrowick/quenby.ferrowick.helper\n"
      "  supervised             true\n"
      "  exposed TCP ports      5432, 3001:8080\n"
      "  open to                198.51.100.0/24, 2001:db8::/32\n"
      "  idle timeout           30 minutes, then the gateway is switched off\n"
      "  wake role              (none)\n"
      "  private key            present, mode -rw-r--r--, root:root\n"
      "                         WARNING: expected mode 600\n"
      "  public key             " + kKey + "\n"
      "  sudoers rule           present, visudo accepts it\n"
      "\n" + rule("tunnel") + "\n"
      "  state                  up on wg0\n"
      "  peer                   " + kGatewayKey + "\n"
      "    endpoint             203.0.113.7:51820\n"
      "    handshake            1m5s ago\n"
      "    traffic              rx 1200  tx 3400\n"
      "  carrying traffic       true\n"
      "\n" + rule("the service being published") + "\n"
      "  on loopback            200 OK\n"
      "  on the tunnel          unreachable (Couldn't connect to server)\n"
      "  PROBLEM                the service answers on 127.0.0.1 but not on 10.100.0.2: it is bound to loopback, "
      "and the load balancer cannot reach it. Republish it on all interfaces.\n"
      "  public hostname        503 Service Unavailable\n"
      "\n" + rule("aws") + "\n"
      "  profile                dev\n"
      "  region                 eu-west-1\n"
      "  stack                  edge\n"
      "  identity               arn:aws:iam::\xE2\x80\xA6" "9012:user/dev\n"
      "  gateway address        203.0.113.7\n"
      "  service url            (none)\n"
      "  registered             10.100.0.2       ws1                    " + kKey + "\n"
      "  registered             10.100.0.3       (none)                 " + kGatewayKey + "\n"
      "  target health          tg-1 10.100.0.2 healthy\n"
      "\n" + rule("networks this machine is on") + "\n"
      "  eth0                   192.168.1.0/24\n"
      "  docker0                10.100.0.0/16\n"
      "  tunnel would route     10.100.0.2/32, 10.100.0.0/24, 172.31.0.0/16\n"
      "  collisions             THIS TUNNEL WILL NOT BE RAISED:\n" +
      tunnel::Explain(tunnel::Collisions({"10.100.0.2/32", "10.100.0.0/24", "172.31.0.0/16"},
                                         {{"eth0", net("192.168.1.0/24")}, {"docker0", net("10.100.0.0/16")}})) +
      "\n"
      "\n" + rule("supervisor") + "\n"
      "  installed              /etc/systemd/system/quenby.ferrowick.supervisor.service\n"
      "  state                  active (running)\n"
      "  desired state          up\n"
      "  last log lines:\n"
      "    2025-01-01T14:00:00Z supervisor started\n"
      "    2025-01-01T14:00:15Z bringing wg0 up\n"
      "\n" + rule("end") + "\n";
  std::string got = Run();
  EXPECT_EQ(got, want);
  // Every rule line of a short name is 62 characters wide.
  for (const auto& line : base::Split(got, "\n")) {
    if (line.starts_with(kRule)) {
      EXPECT_EQ(base::RuneCount(line), 62u) << line;
    }
  }
  EXPECT_EQ(connected_, "dev eu-west-1");
  EXPECT_EQ(skipped_, (std::vector<std::string>{"wg0", "wg0"}));
  // The paths examined are the fixture's; the helper run is the one at its fixed place.
  EXPECT_NE(std::find(ran_.begin(), ran_.end(), "/usr/sbin/visudo -c -f " + root_.Join("etc/sudoers.d/ferrowick")),
            ran_.end());
  EXPECT_NE(std::find(ran_.begin(), ran_.end(),
                      root_.Join("usr/local/libexec/ferrowick/quenby.ferrowick.helper") + " version"),
            ran_.end());
}

// The service section's judgement from the two probes and the tunnel's address.
TEST_F(DiagnoseTest, TheServiceJudgement) {
  struct Case {
    std::string name;
    bool loopback, tunnel, addressUp;
    std::string judgement;  // the line after "on the tunnel", or "" for none
  };
  const std::string bound =
      "  PROBLEM                the service answers on 127.0.0.1 but not on 10.100.0.2: it is bound to loopback, and "
      "the load balancer cannot reach it. Republish it on all interfaces.";
  const Case cases[] = {
      {"bound to loopback only", true, false, true, bound},
      {"answers nowhere", false, false, true, "  PROBLEM                the service is not answering on port 3000 at all"},
      {"answers on both", true, true, true, ""},
      {"answers on the tunnel only", false, true, true, ""},
      {"tunnel down", true, false, false, "  note                   the tunnel is down, so the second probe proves nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    if (c.loopback) answers_["http://127.0.0.1:3000/"] = "404 Not Found";
    if (c.tunnel) answers_["http://10.100.0.2:3000/"] = "200 OK";
    addressUp_ = c.addressUp;
    std::string got = Run(true);
    auto lines = base::Split(got, "\n");
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  on the tunnel"); });
    ASSERT_NE(at, lines.end()) << got;
    std::string next = *(at + 1);
    if (c.judgement.empty()) {
      EXPECT_TRUE(next.starts_with("  public hostname")) << next;
    } else {
      EXPECT_EQ(next, c.judgement);
    }
  }
}

TEST_F(DiagnoseTest, NoAwsLeavesTheOtherSectionsAsTheyAre) {
  std::string with = Run();
  connected_.clear();
  std::string without = Run(true);
  EXPECT_EQ(without.find(rule("aws")), std::string::npos);
  EXPECT_EQ(connected_, "");  // nothing asked of AWS
  std::size_t from = with.find("\n\n" + rule("aws"));
  std::size_t to = with.find("\n\n" + rule("networks this machine is on"));
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(with.substr(0, from) + with.substr(to), without);
}

// A deployment that never limited its sources says it is open to everyone.
TEST_F(DiagnoseTest, AnEmptyAllowListIsEveryone) {
  profile::Settings s;
  s.ProfileName = "default";
  s.StackName = "edge";
  ASSERT_TRUE(profile::Write(s, home_.Join("data/ferrowick/profiles/default/settings.json")));
  EXPECT_NE(Run().find("  open to                everyone (0.0.0.0/0, ::/0)\n"), std::string::npos);
}

// A normal user with the tunnel up: what needs root says so.
TEST_F(DiagnoseTest, AsANormalUserWithoutAccess) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to run as another user's view";
  device_ = "";
  // Root cannot be denied by modes: the unreadable places are made so by a
  // tool answer and a directory the test makes unreachable for a child.
  ::chmod(root_.Join("etc/wireguard").c_str(), 0700);
  std::string dir = root_.Join("etc/wireguard");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    uid_ = 65534;
    std::string got = Run(true);
    bool ok = got.find("  state                  up (10.100.0.2 is assigned); run with sudo for detail\n") != std::string::npos &&
              got.find("  private key            cannot check without sudo (/etc/wireguard is root-only)\n") !=
                  std::string::npos &&
              got.find("  tunnel routes          the configuration could not be read: ") != std::string::npos &&
              got.find("  peer ") == std::string::npos;
    if (!ok) WriteFile("/dev/stderr", got);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// On macOS the same sections name its own tools: sw_vers, stat -f, the app's
// Info.plist through PlistBuddy, and launchctl's view of the job.
TEST_F(DiagnoseTest, MacToolsAndPaths) {
  platform::MacPlatform mac("/fake");
  env_.Sys.Platform = &mac;
  tools_["sw_vers"] = {0, "14.5\n"};
  tools_["PlistBuddy"] = {0, "2.1.0\n"};
  fs::create_directories(root_.Join("Library/LaunchDaemons"));
  fs::create_directories(root_.Join("Library/PrivilegedHelperTools"));
  fs::copy_file(root_.Join("usr/local/libexec/ferrowick/quenby.ferrowick.helper"),
                root_.Join("Library/PrivilegedHelperTools/quenby.ferrowick.helper"));
  setMtime(root_.Join("Library/PrivilegedHelperTools/quenby.ferrowick.helper"));
  WriteFile(root_.Join("Library/LaunchDaemons/quenby.ferrowick.supervisor.plist"), "<plist/>");
  struct Case {
    std::string name;
    sys::RunResult launchctl;
    std::string supervisorLine;
  };
  const Case cases[] = {
      {"loaded", {0, "system/quenby.ferrowick.supervisor = {\n\tactive count = 1\n\tstate = running\n}"},
       "  state                  state = running\n"},
      {"not loaded", {113, "Could not find service"}, "  loaded                 no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_["launchctl"] = c.launchctl;
    ran_.clear();
    std::string got = Run(true);
    for (const std::string& line : {std::string("  macOS                  14.5\n"), std::string("  app version            2.1.0\n"),
                                    std::string("  quenby.ferrowick.helper -rwxr-xr-x  2025-01-01 14:07  root:root\n"),
                                    // The app and the program have last elements of their own here.
                                    std::string("\n  Ferrowick.app          "), std::string("\n  ferrowick              -rwxr-xr-x"),
                                    "  installed              /Library/LaunchDaemons/quenby.ferrowick.supervisor.plist\n" +
                                        c.supervisorLine})
      EXPECT_NE(got.find(line), std::string::npos) << line << got;
    EXPECT_EQ(got.find("  Linux "), std::string::npos);
    for (const std::string& cmd :
         {"/fake/usr/bin/stat -f%Su:%Sg " + root_.Join("usr/local/bin/ferrowick"),
          "/fake/usr/libexec/PlistBuddy -c Print :CFBundleShortVersionString " +
              root_.Join("Applications/Ferrowick.app/Contents/Info.plist"),
          root_.Join("Library/PrivilegedHelperTools/quenby.ferrowick.helper") + " version",
          std::string("/fake/bin/launchctl print system/quenby.ferrowick.supervisor")})
      EXPECT_NE(std::find(ran_.begin(), ran_.end(), cmd), ran_.end()) << cmd;
  }
}

TEST(MaskAccount, HidesAllButTheLastFourDigits) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"arn:aws:iam::123456789012:user/dev", "arn:aws:iam::\xE2\x80\xA6" "9012:user/dev"},
      {"arn:aws:sts::123456789012:assumed-role/r/s", "arn:aws:sts::\xE2\x80\xA6" "9012:assumed-role/r/s"},
      {"arn:aws:iam::123:user/x", "arn:aws:iam::123:user/x"},
      {"arn:aws:iam", "arn:aws:iam"},
      {"not an arn", "not an arn"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskAccount(c.in), c.out) << c.in;
}

TEST(DiagnoseCommand, WritesTheFileOrFailsWithoutPrintingMore) {
  TempDir home;
  std::vector<std::string> env = {"HOME=" + home.Path(), "XDG_DATA_HOME=" + home.Path()};
  std::string missing = home.Join("no/such/dir/report.txt");
  auto bad = RunProgram(FerrowickBinary(), {"diagnose", "--no-aws", "-o", missing}, "", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("\n\xE2\x9C\x97 Could not write " + missing + ": ")) << bad.err;

  // A directory is named as the problem, whatever the rights on its parent.
  std::filesystem::create_directories(home.Join("reports"));
  for (const std::string& dir : {home.Join("reports"), home.Join("reports") + "/"}) {
    auto isDir = RunProgram(FerrowickBinary(), {"diagnose", "--no-aws", "-o", dir}, "", env);
    EXPECT_EQ(isDir.status, 1);
    EXPECT_EQ(isDir.out, "");
    EXPECT_EQ(isDir.err, "\n\xE2\x9C\x97 " + dir + " is a directory: give the report a file name, like " +
                             home.Join("reports") + "/ferrowick-report.txt\n");
  }

  std::string file = home.Join("report.txt");
  WriteFile(file, "old", 0600);
  auto ok = RunProgram(FerrowickBinary(), {"diagnose", "--no-aws", "-o", file}, "", env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Written to " + file + "\n");
  std::string report = ferrowick::testing::ReadFile(file);
  EXPECT_TRUE(report.starts_with("ferrow vpn diagnostics \xE2\x80\x94 ")) << report;
  EXPECT_TRUE(report.ends_with("\n" + rule("end") + "\n"));
  EXPECT_EQ(report.find(rule("aws")), std::string::npos);
  // A profile that is not installed is described with the built-in defaults.
  EXPECT_NE(report.find("  profiles               none installed\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  interface              wg0\n  this machine           10.100.0.2\n"), std::string::npos) << report;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace ferrowick::running
