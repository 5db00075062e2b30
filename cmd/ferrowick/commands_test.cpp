// The tunnel, status and profile commands as a user runs them: the built
// program against a profile store of the test's own.
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>

#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace ferrowick::cmd {
namespace {

using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::ProgramRun;
using ferrowick::testing::RunProgram;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

const std::string kFail = "\n\xE2\x9C\x97 ";

class Commands : public ::testing::Test {
 protected:
  // Readable by the ordinary user some cases run as.
  void SetUp() override { std::filesystem::permissions(data_.Path(), std::filesystem::perms(0755)); }
  ProgramRun Run(std::vector<std::string> args, bool asNobody = false) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + data_.Path(), "HOME=" + data_.Path()};
    if (!asNobody) return RunProgram(FerrowickBinary(), args, "", env);
    // An ordinary user, also when the tests run as root.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", FerrowickBinary()});
    return RunProgram("/usr/bin/setpriv", args, "", env);
  }
  void Profile(const std::string& name, const std::string& settings, const std::string& config = "{}") {
    std::string dir = data_.Path() + "/ferrowick/profiles/" + name;
    std::filesystem::create_directories(dir);
    if (!config.empty()) WriteFile(dir + "/config.json", config);
    if (!settings.empty()) WriteFile(dir + "/settings.json", settings);
  }

  TempDir data_;
};

TEST_F(Commands, TunnelArguments) {
  struct Case {
    std::vector<std::string> args;
    bool asNobody;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"tunnel"}, false, 1, "", kFail + "Usage: ferrowick tunnel up|down|status [interface] [--config PATH]\n"},
      {{"tunnel", "restart"}, false, 1, "", kFail + "Unknown tunnel command \"restart\". Use up, down or status.\n"},
      {{"tunnel", "up"}, true, 1, "", kFail + "Raising the tunnel needs root.\n"},
      {{"tunnel", "up", "wg1", "--config", "/nonexistent"}, true, 1, "", kFail + "Raising the tunnel needs root.\n"},
      {{"tunnel", "down", "wg3"}, true, 1, "", kFail + "Dropping the tunnel needs root.\n"},
      {{"tunnel", "status", "wg1"}, true, 0, "wg1 is down\n", ""},
      {{"tunnel", "status", "--config=x"}, true, 0, "wg0 is down\n", ""},
      // An interface of the machine that is no tunnel of ours is not reported "down".
      {{"tunnel", "status", "lo"}, true, 1, "", kFail + "lo is not a WireGuard interface of ferrowick\n"},
      {{"tunnel", "status", "lo"}, false, 1, "", kFail + "lo is not a WireGuard interface of ferrowick\n"},
  };
  for (const Case& c : cases) {
    auto o = Run(c.args, c.asNobody);
    EXPECT_EQ(o.status, c.status) << c.args.back();
    EXPECT_EQ(o.out, c.out) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
  }
  auto bad = Run({"tunnel", "up", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of tunnel:\n")) << bad.err;
}

TEST_F(Commands, RootReadsTheConfigurationFile) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to get past the root check";
  auto o = Run({"tunnel", "up", "wg9", "--config", data_.Path() + "/missing.conf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kFail + "open " + data_.Path() + "/missing.conf: no such file or directory\n");
}

// As root, dropping or raising an interface that is not ours is refused
// before anything is touched; a profile's own name is always ours.
TEST_F(Commands, RootLeavesForeignInterfacesAlone) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to get past the root check";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tunnel", "down", "lo"}, {"tunnel", "up", "lo", "--config", data_.Path() + "/x.conf"}}) {
    SCOPED_TRACE(args[1]);
    auto o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kFail + "lo is not a WireGuard interface of ferrowick\n");
  }
  Profile("odd", "", R"({"interfaceName":"lo","clientAddress":"10.104.0.2"})");
  EXPECT_EQ(Run({"tunnel", "up", "lo", "--config", data_.Path() + "/x.conf"}).err,
            kFail + "open " + data_.Path() + "/x.conf: no such file or directory\n");
}

TEST_F(Commands, StatusOfAProfileThatIsNotInstalled) {
  auto prose = Run({"status"}, true);
  EXPECT_EQ(prose.status, 0);
  EXPECT_EQ(prose.out, "wg0 is down\n");
  auto json = Run({"status", "--json"}, true);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"data\":{\"address\":\"10.100.0.2\",\"connected\":\"false\",\"device\":\"\",\"interface\":\"wg0\","
                      "\"profile\":\"default\",\"up\":\"false\",\"version\":\"" +
                          base::VersionString(base::kBuildCommit) + "\"},\"kind\":\"result\"}\n");
  // A profile named but not installed is not reported as a tunnel that is down.
  auto other = Run({"status", "--vpn-profile", "other"}, true);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, kFail + "No profile called \"other\" is installed here; no VPN profile is.\n");
  Profile("work", "", R"({"interfaceName":"wg4","clientAddress":"10.104.0.2"})");
  EXPECT_EQ(Run({"status", "--vpn-profile=work"}, true).out, "wg4 is down\n");
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool json;
  };
  const Case cases[] = {
      {{"status", "--vpn-profile", "nosuch"}, "nosuch", false},
      {{"status"}, "default", false},
      {{"status", "--json", "--vpn-profile", "nosuch"}, "nosuch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Run(c.args, true);
    EXPECT_EQ(o.status, 1);
    const std::string& name = c.name;
    if (c.json)
      EXPECT_EQ(o.out, "{\"kind\":\"fail\",\"message\":\"No profile called \\\"" + name +
                           "\\\" is installed here; the installed ones are work.\"}\n");
    else
      EXPECT_EQ(o.err, kFail + "No profile called \"" + name + "\" is installed here; the installed ones are work.\n");
  }
}

TEST_F(Commands, ProfileList) {
  auto none = Run({"profile"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No VPN profile is installed.\n");

  Profile("default", R"({"profileName":"default","interfaceName":"wg0","clientAddress":"10.100.0.2","stackName":"ferrowick-1-eu-west-1"})");
  Profile("a-very-long-profile-name", R"({"profileName":"a-very-long-profile-name","interfaceName":"wg1","clientAddress":"10.110.0.2"})");
  Profile("staged-only", R"({"profileName":"staged-only"})", "");
  const std::string want =
      "PROFILE          IFACE    ADDRESS          STATE          STACK\n"
      "a-very-long-profile-name wg1      10.110.0.2       down           \n"
      "default          wg0      10.100.0.2       down           ferrowick-1-eu-west-1\n";
  EXPECT_EQ(Run({"profile"}).out, want);
  EXPECT_EQ(Run({"profile", "list"}).out, want);
  auto unknown = Run({"profile", "remove"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, kFail + "Unknown profile command \"remove\". Use list or show.\n");
}

TEST_F(Commands, ProfileShow) {
  Profile("work", R"({"profileName":"work","stackName":"s1","region":"eu-west-1","domainName":"app.dev.example.com",
    "publishedPort":"8443","interfaceName":"wg1","vpnCidr":"10.110.0.0/24","clientAddress":"10.110.0.2",
    "gatewayAddress":"10.110.0.1","servicePort":"3000","tcpPorts":["5432","3000:8080"],"idleTimeoutMinutes":30,"supervise":true})");
  Profile("plain", R"({"profileName":"plain","servicePort":"3000","idleTimeoutMinutes":0})");
  auto work = Run({"profile", "show", "work"});
  EXPECT_EQ(work.status, 0);
  EXPECT_EQ(work.out,
            "profile        work\n"
            "stack          s1 in eu-west-1\n"
            "hostname       https://app.dev.example.com:8443\n"
            "interface      wg1\n"
            "tunnel subnet  10.110.0.0/24 (this machine 10.110.0.2, gateway 10.110.0.1)\n"
            "service port   3000\n"
            "exposed TCP    5432, 3000:8080\n"
            "idle timeout   30 minutes\n"
            "supervised     true\n");
  auto plain = Run({"profile", "show", "plain"});
  EXPECT_EQ(plain.out.find("idle timeout"), std::string::npos);
  EXPECT_EQ(plain.out.find("exposed TCP"), std::string::npos);
  EXPECT_TRUE(plain.out.ends_with("supervised     false\n"));

  auto usage = Run({"profile", "show"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, kFail + "Usage: ferrowick profile show NAME\n");
  Profile("apponly", "", "{}");
  auto missing = Run({"profile", "show", "apponly"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kFail + "No profile called \"apponly\": open " + data_.Path() +
                             "/ferrowick/profiles/apponly/settings.json: no such file or directory\n");
}

// What the profile store holds is shown, never obeyed: escape sequences and
// line breaks in stored settings reach the terminal escaped.
TEST_F(Commands, ProfileShowsStoredTextEscaped) {
  Profile("odd", R"({"profileName":"odd\u001b]0;owned\u0007","stackName":"s1\u001b[2J","region":"eu-west-1\nstack          fake",
    "domainName":"app.example.com","interfaceName":"wg\u009b1","vpnCidr":"10.110.0.0/24","clientAddress":"10.110.0.2\r",
    "gatewayAddress":"10.110.0.1","servicePort":"3000\t","tcpPorts":["5432\u007f"]})");
  auto shown = Run({"profile", "show", "odd"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "profile        odd\\x1b]0;owned\\a\n"
            "stack          s1\\x1b[2J in eu-west-1\\nstack          fake\n"
            "hostname       https://app.example.com\n"
            "interface      wg\\u009b1\n"
            "tunnel subnet  10.110.0.0/24 (this machine 10.110.0.2\\r, gateway 10.110.0.1)\n"
            "service port   3000\\t\n"
            "exposed TCP    5432\\x7f\n"
            "supervised     false\n");
  // The table, too; "odd" names itself otherwise, so its row has nothing but its name.
  Profile("row", R"({"profileName":"row","interfaceName":"wg\u009b1","clientAddress":"10.110.0.2\r","stackName":"s1\u001b[2J"})");
  auto listed = Run({"profile", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "PROFILE          IFACE    ADDRESS          STATE          STACK\n"
            "odd                                        down           \n"
            "row              wg\\u009b1 10.110.0.2\\r     down           s1\\x1b[2J\n");
}

// A settings file that is not a small regular file is refused with the
// reason, without waiting and without reading it to the end.
TEST_F(Commands, ProfileShowRefusesWhatIsNotASettingsFile) {
  using ferrowick::testing::Hostile;
  struct Case {
    Hostile kind;
    std::string want;  // after the path
  };
  const Case cases[] = {
      {Hostile::DevZeroLink, " is a symbolic link"},
      {Hostile::Fifo, " is not a regular file"},
      {Hostile::Oversize, " is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ferrowick::testing::HostileName(c.kind));
    std::string dir = data_.Path() + "/ferrowick/profiles/odd";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ferrowick::testing::MakeHostile(c.kind, dir + "/settings.json", 64 * 1024);
    // Bounded in memory and time, so that a reader that does wait or read
    // without end fails here rather than taking the machine with it.
    auto o = RunProgram("/bin/sh",
                        {"-c", "ulimit -v 1048576 && exec timeout -s KILL 60 \"$@\"", "sh", FerrowickBinary(), "profile",
                         "show", "odd"},
                        "", {"XDG_DATA_HOME=" + data_.Path(), "HOME=" + data_.Path()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kFail + "Profile \"odd\" is there, but its settings cannot be read: " + dir + "/settings.json" +
                         c.want + "\n");
  }
}

// A settings file cut short is a damaged profile, not a missing or empty one:
// show and list both say so, with the file, and fail.
TEST_F(Commands, ADamagedProfileIsSaidToBeDamaged) {
  Profile("good", R"({"profileName":"good","interfaceName":"wg1","clientAddress":"10.110.0.2","stackName":"s-good"})");
  Profile("cut", R"({"profileName":"cut","interfaceName":"wg2","stackName":"s-c)", R"({"interfaceName":"wg2"})");
  const std::string path = data_.Path() + "/ferrowick/profiles/cut/settings.json";
  auto shown = Run({"profile", "show", "cut"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.out, "");
  EXPECT_TRUE(shown.err.starts_with(kFail + "Profile \"cut\" is there, but its settings cannot be read: " + path + ": "))
      << shown.err;
  auto listed = Run({"profile"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "PROFILE          IFACE    ADDRESS          STATE          STACK\n"
                        "cut              wg2      10.100.0.2       down           (settings damaged)\n"
                        "good             wg1      10.110.0.2       down           s-good\n");
  EXPECT_TRUE(listed.err.starts_with(kFail + "some profiles' settings cannot be read:\n  \xC2\xB7 cut: " + path + ": "))
      << listed.err;
}

// Run again with sudo, as the report advises, it still describes the profile
// store of the user who asked, not one in the home sudo handed it (root's).
TEST_F(Commands, DiagnoseUnderSudoFollowsTheInvokingUser) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to run as sudo would";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string userStore = std::string(nobody->pw_dir) + "/.local/share/ferrowick";
  ASSERT_FALSE(std::filesystem::exists(userStore)) << "the fixture expects nobody to have no store";
  std::string rootsProfile = data_.Path() + "/.local/share/ferrowick/profiles/default";
  std::filesystem::create_directories(rootsProfile);
  WriteFile(rootsProfile + "/config.json", R"({"interfaceName":"wg5","clientAddress":"10.105.0.2"})");
  WriteFile(rootsProfile + "/settings.json", R"({"profileName":"default","interfaceName":"wg5","stackName":"roots-stack"})");
  auto o = RunProgram(FerrowickBinary(), {"diagnose", "--no-aws"}, "",
                      {"HOME=" + data_.Path(), "XDG_DATA_HOME=", "SUDO_UID=" + std::to_string(nobody->pw_uid)});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  config file            " + userStore + "/profiles/default/config.json\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  profiles               none installed\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("wg5"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("roots-stack"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace ferrowick::cmd
