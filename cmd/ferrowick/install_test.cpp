// The installer's settings assembly, and the stages that stop before AWS:
// the root stage's refusals, an unknown stage and a bad port.
#include "cmd/ferrowick/install.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "base/version.h"
#include "support/env.h"
#include "support/test_support.h"
#include "sys/process.h"

namespace ferrowick::cmd {
namespace {

using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::ProgramRun;
using ferrowick::testing::RunProgram;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

const std::string kFail = "\n\xE2\x9C\x97 ";

class Install : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::permissions(data_.Path(), std::filesystem::perms(0755)); }
  void Profile(const std::string& name, const std::string& settings) {
    std::string dir = data_.Path() + "/ferrowick/profiles/" + name;
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/config.json", "{}");
    WriteFile(dir + "/settings.json", settings);
  }
  profile::Settings Assemble(const std::vector<std::string>& args) {
    InstallOptions o;
    EXPECT_FALSE(o.Parse(args).has_value());
    return AssembleSettings(o);
  }
  ProgramRun Run(std::vector<std::string> args, bool asNobody = false, std::vector<std::string> env = {}) {
    env.push_back("XDG_DATA_HOME=" + data_.Path());
    env.push_back("HOME=" + data_.Path());
    if (!asNobody) return RunProgram(FerrowickBinary(), args, "", env);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", FerrowickBinary()});
    return RunProgram("/usr/bin/setpriv", args, "", env);
  }

  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.Path().c_str()}, home_{"HOME", data_.Path().c_str()};
};

TEST_F(Install, AssemblyKeepsStoredValuesAndTakesExplicitFlags) {
  Profile("default", R"({"profileName":"default","domainName":"stored.example.com","servicePort":"5000",
    "publishedPort":"8443","tcpPorts":["5432","3000:8080"],"interfaceName":"wg3","healthCheckPath":"",
    "idleTimeoutMinutes":30,"supervise":true,"username":"someone-else"})");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string servicePort, publishedPort;
    std::vector<std::string> tcpPorts;
    std::string domain;
    std::int64_t idle;
    bool supervise;
  };
  const std::vector<std::string> stored = {"5432", "3000:8080"};
  const Case cases[] = {
      {"stored ports kept without flags", {}, "5000", "8443", stored, "stored.example.com", 30, true},
      {"a lone port publishes on itself", {"--port", "8080"}, "8080", "8080", stored, "stored.example.com", 30, true},
      {"a mapping keeps its published port", {"--port=8080:443"}, "8080", "443", stored, "stored.example.com", 30, true},
      {"an explicitly empty list clears", {"--tcp-ports", ""}, "5000", "8443", {}, "stored.example.com", 30, true},
      {"a list is stored in its text forms", {"--tcp-ports", " 22:2222, 5432:5432"}, "5000", "8443", {"22:2222", "5432"},
       "stored.example.com", 30, true},
      {"explicit flags replace, also with their defaults",
       {"--domain", "new.example.com", "--idle-timeout", "0", "--supervise=false"}, "5000", "8443", stored,
       "new.example.com", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Settings s = Assemble(c.args);
    EXPECT_EQ(s.ServicePort, c.servicePort);
    EXPECT_EQ(s.PublishedPort, c.publishedPort);
    EXPECT_EQ(s.TcpPorts, c.tcpPorts);
    EXPECT_EQ(s.DomainName, c.domain);
    EXPECT_EQ(s.IdleTimeoutMinutes, c.idle);
    EXPECT_EQ(s.Supervise, c.supervise);
    EXPECT_EQ(s.InterfaceName, "wg3");
    // An empty stored value takes the flag's default; the user is this run's.
    EXPECT_EQ(s.HealthCheckPath, "/hc");
    EXPECT_EQ(s.Username, sys::CurrentUsername());
  }
}

TEST_F(Install, AssemblyLayersDefaultsProfileCarriedFileAndFlags) {
  // A new profile starts from the built-in defaults, "wg0" included.
  profile::Settings fresh = Assemble({"--vpn-profile", "work"});
  EXPECT_EQ(fresh.ProfileName, "work");
  EXPECT_EQ(fresh.InterfaceName, "wg0");
  EXPECT_EQ(fresh.ServicePort, "3000");
  EXPECT_EQ(fresh.PublishedPort, "443");
  EXPECT_EQ(fresh.VpnCidr, "10.100.0.0/24");
  EXPECT_EQ(fresh.PeerLabel, profile::Hostname());

  // A stored record without an interface gets the first one the others leave free.
  Profile("default", R"({"profileName":"default","interfaceName":"wg0"})");
  Profile("work", R"({"profileName":"work","domainName":"stored.example.com","region":"eu-west-1"})");
  EXPECT_EQ(Assemble({"--vpn-profile", "work"}).InterfaceName, "wg1");

  // The carried file replaces the stored record; an explicit flag still wins.
  std::string carried = data_.Join("carried.json");
  WriteFile(carried, R"({"profileName":"work","domainName":"carried.example.com","interfaceName":"wg7",
    "stagedKeyPath":"/tmp/k"})");
  profile::Settings s = Assemble({"--vpn-profile", "work", "--settings", carried});
  EXPECT_EQ(s.DomainName, "carried.example.com");
  EXPECT_EQ(s.Region, "") << "nothing of the stored record survives the carried one";
  EXPECT_EQ(s.InterfaceName, "wg7");
  EXPECT_EQ(s.StagedKeyPath, "/tmp/k");
  EXPECT_EQ(Assemble({"--vpn-profile", "work", "--settings", carried, "--domain", "flag.example.com"}).DomainName,
            "flag.example.com");
  // A carried file that does not read leaves the stored record.
  EXPECT_EQ(Assemble({"--vpn-profile", "work", "--settings", data_.Join("missing.json")}).DomainName,
            "stored.example.com");
}

TEST_F(Install, RefusalsBeforeAnyWork) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool asNobody;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"root stage as an ordinary user", {"--stage", "root"}, true, {}, kFail + "The root stage must run as root.\n"},
      {"bad port", {"--port", "http", "--stage", "bogus"}, false, {},
       kFail + "\"http\" is not a port mapping: \"http\" is not a port number between 1 and 65535\n"},
      {"bad extra port", {"--tcp-ports", "5432,0", "--stage", "bogus"}, false, {},
       kFail + "\"0\" is not a port mapping: \"0\" is not a port number between 1 and 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun o = Run(c.args, c.asNobody, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// What was typed is checked before the credentials: each of these is refused
// with its reason while the AWS profile named does not even exist, and the
// endpoint answers nothing.
TEST_F(Install, AnswersAreCheckedBeforeCredentials) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string problem;
  };
  const std::string label63 = std::string(63, 'a');
  const Case cases[] = {
      {"IP address for a hostname", {"--domain", "203.0.113.10"},
       "\"203.0.113.10\" is an IP address; the deployment serves a hostname, like updates.example.com"},
      {"trailing dot", {"--domain", "app.example.test."},
       "\"app.example.test.\" ends in a dot; give the name without it: app.example.test"},
      {"hostname of 260 characters",
       {"--domain", label63 + "." + label63 + "." + label63 + "." + label63 + "d.com"},
       "the hostname \"" + label63 + ".\xE2\x80\xA6\" is 260 characters long; its certificate can name at most 64"},
      {"stack name of 140 characters", {"--domain", "app.example.test", "--stack", "ferrowick-" + std::string(130, 's')},
       "the stack name is 140 characters long; CloudFormation allows at most 128"},
      {"health path with a blank", {"--domain", "app.example.test", "--health-path", "/h c"},
       "the health check path \"/h c\" holds a blank or a control character"},
      {"webhook without a host", {"--domain", "app.example.test", "--alarm-webhook", "https://"},
       "the alarm webhook \"https://\" names no host"},
      {"subnet with host bits", {"--domain", "app.example.test", "--vpn-cidr", "10.100.0.5/24"},
       "\"10.100.0.5/24\" has host bits set; the subnet it lies in is 10.100.0.0/24"},
      {"public subnet", {"--domain", "app.example.test", "--vpn-cidr", "8.8.8.0/24"},
       "the tunnel subnet 8.8.8.0/24 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      {"client at the broadcast address", {"--domain", "app.example.test", "--client-ip", "10.100.0.255"},
       "the tunnel address of this machine, 10.100.0.255, is the broadcast address of 10.100.0.0/24, not one a host "
       "can have"},
      {"peer label with an escape and a line break", {"--domain", "app.example.test", "--peer-label", "evil\x1b[31m\n\xE2\x96\xB8 forged"},
       "the peer label \"evil\\x1b[31m\\n\xE2\x96\xB8 forged\" holds control or invisible characters, which every "
       "workstation's terminal would receive"},
  };
  const std::vector<std::string> nowhere = {"AWS_CONFIG_FILE=" + data_.Join("none"),
                                            "AWS_SHARED_CREDENTIALS_FILE=" + data_.Join("none"),
                                            "AWS_ENDPOINT_URL=http://127.0.0.1:9", "AWS_ACCESS_KEY_ID=", "AWS_PROFILE="};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--stage", "deploy", "--non-interactive", "--profile", "nosuch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun o = Run(args, false, nowhere);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kFail + "this deployment cannot work as described:\n  \xC2\xB7 " + c.problem + "\n");
  }
  // An interface of the machine's own is no tunnel's to take.
  ProgramRun lo = Run({"--stage", "deploy", "--non-interactive", "--profile", "nosuch", "--domain", "app.example.test",
                       "--interface", "lo"},
                      false, nowhere);
  EXPECT_EQ(lo.status, 1);
  EXPECT_EQ(lo.err, kFail + "\"lo\" is a network interface of this machine already, not a tunnel of ferrowick: pick "
                            "another --interface, or leave the flag out to have one picked\n");
}

// A stored record that is there but damaged stops the install, naming the
// file, rather than starting over from the defaults.
TEST_F(Install, ADamagedProfileIsNotInstalledOver) {
  Profile("default", R"({"profileName":"default","stackName":"kept",)");
  ProgramRun o = Run({"--stage", "bogus", "--domain", "app.example.test"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with(kFail + "Profile \"default\" is there, but its settings cannot be read: " +
                                data_.Path() + "/ferrowick/profiles/default/settings.json: "))
      << o.err;
  EXPECT_TRUE(o.err.ends_with(". Repair or remove the file, then run the install again.\n")) << o.err;
}

TEST_F(Install, RootStageRefusesARuleForRoot) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to get past the root check";
  // No sudo user, no administrator prompt's user, and root's own name.
  ProgramRun o = Run({"--stage", "root", "--non-interactive"}, false, {"SUDO_USER=", "PKEXEC_UID=", "USER=root"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kFail + "Refusing to write a sudoers rule owned by root: it would grant the actual user nothing.\n");
}

TEST_F(Install, UnknownStageOnlyChecksPrerequisites) {
  // The first argument is a flag, so a bare call reaches the installer with it.
  ProgramRun prose = Run({"--stage", "later"});
  EXPECT_EQ(prose.status, 0) << prose.err;
  const std::string banner = "Ferrowick installer " + base::VersionString(base::kBuildCommit) +
                             "\n\nThis deploys AWS resources into your account that cost roughly\n"
                             "USD 39/month, and asks for your password to write root-owned files.\n";
  // The development engine, found beside the build directory.
  const std::string engine = std::filesystem::canonical(FerrowickBinary()).parent_path().parent_path().string() +
                             "/third_party/wireguard-go";
  EXPECT_EQ(prose.out, banner + "\n\xE2\x96\xB8 Checking prerequisites\n  \xE2\x9C\x93 wireguard-go at " + engine + "\n");
  EXPECT_EQ(prose.err, "");

  // No banner when not asking in prose.
  ProgramRun events = Run({"install", "--stage", "later", "--json"});
  EXPECT_EQ(events.status, 0);
  EXPECT_EQ(events.out, "{\"kind\":\"step\",\"message\":\"Checking prerequisites\"}\n"
                        "{\"kind\":\"done\",\"message\":\"wireguard-go at " + engine + "\"}\n");
  ProgramRun quiet = Run({"--stage", "later", "--non-interactive"});
  EXPECT_FALSE(quiet.out.starts_with("Ferrowick installer")) << quiet.out;
}

}  // namespace
}  // namespace ferrowick::cmd
