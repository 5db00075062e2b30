#include "profile/profiles.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ip.h"
#include "platform/platform.h"
#include "support/env.h"
#include "support/hostile_files.h"
#include "support/test_support.h"
#include "sys/secrets.h"

namespace ferrowick::profile {
namespace {

using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

std::string fixture(const char* name) { return ReadFile(std::string(FERROWICK_SOURCE_DIR "/src/profile/testdata/") + name); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A store of its own under a temporary data directory.
class Store : public ::testing::Test {
 protected:
  std::string Root() const { return data_.Path() + "/ferrowick"; }
  void AddProfile(const std::string& name, const std::string& config, const std::string* settings = nullptr) {
    std::filesystem::create_directories(Root() + "/profiles/" + name);
    if (!config.empty()) WriteFile(Root() + "/profiles/" + name + "/config.json", config);
    if (settings != nullptr) WriteFile(Root() + "/profiles/" + name + "/settings.json", *settings);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.Path().c_str()};
};

Settings workProfile() {
  Settings s = DefaultSettings();
  s.ProfileName = "work";
  s.Profile = "dev";
  s.AccessKeyID = "AKIAIOSFODNN7EXAMPLE";
  s.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  s.Region = "eu-west-1";
  s.AccountID = "123456789012";
  s.StackName = "ferrowick-123456789012-eu-west-1";
  s.DomainName = "updates.example.com";
  s.TcpPorts = {"5432", "3000:8080"};
  s.IdleTimeoutMinutes = 30;
  s.AppPrincipalArn = "arn:aws:iam::123456789012:user/dev";
  s.HostedZoneID = "Z0123456789";
  s.VpcID = "vpc-1";
  s.VpcCidr = "172.31.0.0/16";
  s.SubnetIDs = std::vector<std::string>{"subnet-a", "subnet-b"};
  s.RouteTableIDs = std::vector<std::string>{};
  s.InterfaceName = "wg1";
  s.VpnCidr = "10.110.0.0/24";
  s.ClientAddress = "10.110.0.2";
  s.GatewayAddress = "10.110.0.1";
  s.PeerLabel = "studio";
  s.Supervise = true;
  s.Username = "ada";
  s.Endpoint = "203.0.113.10";
  s.ServerPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  s.TargetGroupARN = "arn:tg/main";
  s.TcpTargetGroups = {{"5432", "arn:tg/a"}, {"3000:8080", "arn:tg/b"}};
  s.LoadBalancerDNSName = "lb.example.com";
  s.LoadBalancerZoneID = "Z2";
  s.WakeRoleARN = "arn:aws:iam::123456789012:role/wake";
  s.GatewayGroupName = "gw-group";
  return s;
}

TEST_F(Store, Paths) {
  EXPECT_EQ(ProfilesDir(), Root() + "/profiles");
  EXPECT_EQ(ProfileDir(""), Root() + "/profiles/default");
  EXPECT_EQ(ProfileConfigPath("work"), Root() + "/profiles/work/config.json");
  EXPECT_EQ(DesiredStatePathFor("work"), Root() + "/profiles/work/desired-state");
  ScopedEnv home("HOME", "/Users/ada/");
  EXPECT_EQ(platform::MacPlatform().AppConfigDir(), "/Users/ada//Library/Application Support/Ferrowick");
  ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(ProfilesDir(), "/Users/ada/.local/share/ferrowick/profiles") << "cleaned of the doubled slash";
}

TEST(CheckProfileName, PlainNamesOnly) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"default", true},      {"work-2_b", true},  {"My Work", true},      {"caf\xc3\xa9", true},
      {"...", true},          {"", false},         {".", false},           {"..", false},
      {"../../../tmp/x/outside", false},           {"a/b", false},         {"/etc", false},
      {"work/", false},       {"a\nb", false},     {std::string("a\0b", 3), false},
      {"\x1b[31m", false},    {"a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckProfileName(c.name).has_value(), c.ok) << c.name;
  auto refused = CheckProfileName("../x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "\"../x\" is not a profile name: it has to be one plain name, without \"/\" or control characters, and "
            "not \".\" or \"..\"");
}

// Whoever passes a name, the store neither reads nor writes outside itself.
TEST_F(Store, ANameThatIsAPathStaysOutOfTheStore) {
  // A profile's worth of files beside the store, where "../../outside" leads.
  std::string outside = data_.Path() + "/outside";
  std::string settings = R"({"profileName":"outside","stackName":"theirs"})";
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/settings.json", settings);
  WriteFile(outside + "/config.json", R"({"interfaceName":"wg7","clientAddress":"10.7.0.2"})");
  AddProfile("default", "{}");
  const std::string name = "../../outside";
  ASSERT_TRUE(std::filesystem::exists(ProfileSettingsPath(name))) << ProfileSettingsPath(name);

  auto loaded = LoadProfileSettings(name);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text().find("\"../../outside\" is not a profile name"), 0u) << loaded.error().Text();
  appConfig tunnel = installedTunnel(name);
  EXPECT_EQ(tunnel.InterfaceName, "wg0") << "the defaults, not the file outside";
  EXPECT_EQ(tunnel.ClientAddress, "10.100.0.2");

  Settings s = workProfile();
  s.ProfileName = name;
  EXPECT_FALSE(SaveProfileSettings(s).has_value());
  EXPECT_FALSE(WriteAppConfig(s).has_value());
  EXPECT_FALSE(SetDesiredState(name, true).has_value());
  s.ProfileName = "a/b";
  EXPECT_FALSE(SaveProfileSettings(s).has_value());
  EXPECT_EQ(ReadFile(outside + "/settings.json"), settings);
  EXPECT_FALSE(std::filesystem::exists(outside + "/desired-state"));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/profiles/a"));

  // An empty name is still the default profile.
  ASSERT_TRUE(SetDesiredState("", true).has_value());
  EXPECT_EQ(ReadFile(DesiredStatePathFor("default")), "up\n");
}

TEST_F(Store, StoredFormsByteForByte) {
  Settings s = workProfile();
  ASSERT_TRUE(SaveProfileSettings(s).has_value());
  std::string written = ReadFile(ProfileSettingsPath("work"));
  EXPECT_EQ(written, fixture("settings.json"));
  EXPECT_EQ(written.find("AKIA"), std::string::npos) << "static keys are never stored";
  EXPECT_EQ(written.find("wJalr"), std::string::npos);
  EXPECT_EQ(Mode(ProfileSettingsPath("work")), 0600u);
  EXPECT_EQ(Mode(ProfileDir("work")), 0755u);

  ASSERT_TRUE(WriteAppConfig(s).has_value());
  std::string want = replaceAll(replaceAll(fixture("config.json"), "HELPER", platform::Current().HelperPath()), "STORE", Root());
  EXPECT_EQ(ReadFile(ProfileConfigPath("work")), want);
  EXPECT_EQ(Mode(ProfileConfigPath("work")), 0644u);

  auto back = LoadProfileSettings("work");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  Settings expected = s;
  expected.AccessKeyID.clear();
  expected.SecretAccessKey.clear();
  EXPECT_EQ(*back, expected);

  // No extra TCP ports: no key at all.
  s.TcpPorts.clear();
  ASSERT_TRUE(Write(s, ProfileSettingsPath("work")).has_value());
  EXPECT_EQ(ReadFile(ProfileSettingsPath("work")).find("tcpPorts"), std::string::npos);
}

TEST_F(Store, RewritesKeepTheFileMode) {
  std::filesystem::create_directories(ProfileDir("work"));
  WriteFile(ProfileSettingsPath("work"), "{}", 0644);
  ASSERT_TRUE(SaveProfileSettings(workProfile()).has_value());
  EXPECT_EQ(Mode(ProfileSettingsPath("work")), 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ProfileDir("work")), {}), 1) << "no temporary file left";
}

// Every stored file is replaced by a new file renamed over it: a reader that
// opened the old file keeps reading the old content, and a write cut short
// (a file size limit standing in for a full disk) leaves the old file whole.
TEST_F(Store, ReplacedWhole) {
  sys::FileSecretStore secrets(Root() + "/secrets");
  auto settings = [](bool next) {
    Settings s = workProfile();
    if (next) s.DomainName = "a-much-longer-name.updates.example.com";
    return s;
  };
  struct Case {
    const char* what;
    std::string path;
    std::function<base::Outcome(bool next)> write;
  };
  const Case cases[] = {
      {"settings.json", ProfileSettingsPath("work"), [&](bool next) { return SaveProfileSettings(settings(next)); }},
      {"config.json", ProfileConfigPath("work"), [&](bool next) { return WriteAppConfig(settings(next)); }},
      {"desired-state", DesiredStatePathFor("work"), [](bool next) { return SetDesiredState("work", !next); }},
      {"secret", Root() + "/secrets/quenby.ferrowick.aws.123456789012",
       [&](bool next) { return secrets.Store("123456789012", next ? "AKIAIOSFODNN7EXAMPLE:wJalrXUtnFEMI" : "old:one"); }},
  };
  auto readFd = [](int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write(false).has_value());
    const std::string old = ReadFile(c.path);
    int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(c.write(true).has_value());
    EXPECT_EQ(readFd(fd), old) << "a reader of the old file still reads it after the replace";
    ::close(fd);
    EXPECT_NE(ReadFile(c.path), old);

    ASSERT_TRUE(c.write(false).has_value());
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit tiny = before;
    tiny.rlim_cur = 2;
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    base::Outcome cut = c.write(true);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(cut.has_value()) << "the write was cut short";
    EXPECT_EQ(ReadFile(c.path), old) << "a failed write leaves the old file";
    std::string dir = std::filesystem::path(c.path).parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << e.path();
  }
}

TEST_F(Store, DesiredState) {
  ASSERT_TRUE(SetDesiredState("work", true).has_value());
  EXPECT_EQ(ReadFile(DesiredStatePathFor("work")), "up\n");
  EXPECT_EQ(Mode(DesiredStatePathFor("work")), 0644u);
  EXPECT_TRUE(desiredUp(DesiredStatePathFor("work")));
  ASSERT_TRUE(SetDesiredState("work", false).has_value());
  EXPECT_EQ(ReadFile(DesiredStatePathFor("work")), "down\n");
  struct Case {
    const char* content;
    bool up;
  };
  for (const Case& c : {Case{"up  \n\n", true}, Case{"UP\n", false}, Case{"", false}, Case{"upgrade\n", false}}) {
    WriteFile(DesiredStatePathFor("work"), c.content);
    EXPECT_EQ(desiredUp(DesiredStatePathFor("work")), c.up) << c.content;
  }
  EXPECT_FALSE(desiredUp(DesiredStatePathFor("nobody")));
}

// settings.json, config.json and desired-state are written by this program
// as regular files, and root reads them: anything else in their place is
// refused without waiting, reading without end or following a link.
TEST_F(Store, StoredFilesAreReadOnlyAsSmallRegularFiles) {
  using ferrowick::testing::Hostile;
  struct Reader {
    const char* name;
    std::string path;
    std::size_t limit;
    std::string content;  // what a good file of this kind holds
    // The refusal's text, or empty when the file was read as a good one.
    std::function<std::string(const std::string&)> read;
  };
  const Reader readers[] = {
      {"settings.json", ProfileSettingsPath("work"), kMaxSettingsBytes, R"({"profileName":"work"})",
       [](const std::string& path) {
         auto s = ReadSettings(path);
         return s ? (s->ProfileName == "work" ? "" : "wrong content") : s.error().Text();
       }},
      {"config.json", ProfileConfigPath("work"), kMaxAppConfigBytes, R"({"interfaceName":"wg7"})",
       [](const std::string& path) {
         auto c = ReadAppConfig(path);
         return c ? (c->InterfaceName == "wg7" ? "" : "wrong content") : c.error().Text();
       }},
      {"desired-state", DesiredStatePathFor("work"), kMaxDesiredStateBytes, "up\n",
       [](const std::string& path) { return desiredUp(path) ? "" : "down"; }},
  };
  struct Case {
    Hostile kind;
    std::string want;  // after the path
  };
  const Case cases[] = {
      {Hostile::DevZeroLink, " is a symbolic link"},
      {Hostile::LinkToFile, " is a symbolic link"},
      {Hostile::Fifo, " is not a regular file"},
      {Hostile::Directory, " is not a regular file"},
      {Hostile::Oversize, " is larger than "},
  };
  for (const Reader& r : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + " as a " + ferrowick::testing::HostileName(c.kind));
      std::filesystem::remove_all(ProfileDir("work"));
      std::filesystem::create_directories(ProfileDir("work"));
      WriteFile(r.path, r.content);
      ASSERT_EQ(r.read(r.path), "") << "a good file is read";
      std::filesystem::remove(r.path);
      ferrowick::testing::MakeHostile(c.kind, r.path, r.limit, r.content);

      std::string got;
      auto guard = ferrowick::testing::Guarded([&] { got = r.read(r.path); }, c.kind == Hostile::Fifo ? r.path : "");
      EXPECT_FALSE(guard.waited) << "the reader waited on the FIFO";
      EXPECT_FALSE(guard.ranOutOfMemory);
      if (r.name == std::string("desired-state")) {
        EXPECT_EQ(got, "down");
      } else {
        EXPECT_TRUE(got.starts_with(r.path + c.want)) << got;
      }
    }
  }
  // What the commands see: the reason in the error, and the defaults in place
  // of an app configuration that cannot be read.
  std::filesystem::remove_all(ProfileDir("work"));
  std::filesystem::create_directories(ProfileDir("work"));
  ferrowick::testing::MakeHostile(Hostile::Oversize, ProfileSettingsPath("work"), kMaxSettingsBytes);
  auto loaded = LoadProfileSettings("work");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), ProfileSettingsPath("work") + " is larger than 64 KiB");
  std::filesystem::remove_all(ProfileDir("work"));
  std::filesystem::create_directories(ProfileDir("work"));
  ferrowick::testing::MakeHostile(Hostile::DevZeroLink, ProfileConfigPath("work"));
  EXPECT_EQ(installedTunnel("work").InterfaceName, "wg0");
}

TEST_F(Store, FreshMachine) {
  EXPECT_TRUE(ListProfiles().empty());
  EXPECT_TRUE(AllProfileSettings().empty());
  EXPECT_TRUE(TakenInterfaces("default").empty());
  EXPECT_EQ(NextFreeInterface({}), "wg0");
  EXPECT_EQ(installedTunnel("default"), (appConfig{.ProfileName = "default", .InterfaceName = "wg0",
                                                  .ClientAddress = "10.100.0.2",
                                                  .HelperPath = platform::Current().HelperPath()}));
}

TEST_F(Store, ListingAndFallbacks) {
  std::string a = R"({"profileName":"a","interfaceName":"wg0","clientAddress":"10.100.0.2","vpnCidr":"10.100.0.0/24"})";
  std::string c = R"({"profileName":"c","interfaceName":"wg2","clientAddress":"10.102.0.2"})";
  std::string onlySettings = R"({"profileName":"d","interfaceName":"wg1"})";
  AddProfile("c", "{}", &c);
  AddProfile("a", "{}", &a);
  AddProfile("b", R"({"interfaceName":"wg3","clientAddress":"10.100.0.6","supervised":true})");  // no settings.json
  AddProfile("d", "", &onlySettings);                                                          // not installed
  AddProfile("e", "{}");
  WriteFile(Root() + "/profiles/stray-file", "x");

  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"a", "b", "c", "e"}));
  auto all = AllProfileSettings();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].ProfileName, "b");
  EXPECT_EQ(all[1].InterfaceName, "wg3");
  EXPECT_EQ(all[1].ClientAddress, "10.100.0.6");
  EXPECT_TRUE(all[1].Supervise);
  EXPECT_EQ(all[1].VpnCidr, "");
  EXPECT_EQ(all[3].InterfaceName, "wg0") << "a config of {} gives the defaults";

  EXPECT_EQ(TakenInterfaces("a"), (std::vector<std::string>{"wg3", "wg2", "wg0"}));
  EXPECT_EQ(NextFreeInterface({"wg0", "wg2"}), "wg1");
  std::vector<std::string> all64;
  for (int i = 0; i < 64; ++i) all64.push_back("wg" + std::to_string(i));
  EXPECT_EQ(NextFreeInterface(all64), "");

  // An unreadable app configuration reads as its defaults.
  AddProfile("f", "{not json");
  EXPECT_EQ(installedTunnel("f").InterfaceName, "wg0");
}

TEST_F(Store, ConflictsWithOtherProfiles) {
  Settings first = DefaultSettings();
  first.StackName = "stack";
  first.Region = "eu-west-1";
  ASSERT_TRUE(SaveProfileSettings(first).has_value());
  ASSERT_TRUE(WriteAppConfig(first).has_value());

  Settings second = DefaultSettings();
  second.ProfileName = "second";
  auto st = ConflictsWithOtherProfiles(second);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "this profile collides with another one on this machine:\n"
            "  \xC2\xB7 profile \"default\" already uses the interface wg0\n"
            "  \xC2\xB7 profile \"default\" already uses the tunnel address 10.100.0.2; give this one another --client-ip "
            "or another --vpn-cidr\n"
            "  \xC2\xB7 profile \"default\" already tunnels 10.100.0.0/24, which overlaps 10.100.0.0/24; give this one a "
            "--vpn-cidr of its own");

  second.InterfaceName = "wg1";
  second.VpnCidr = "10.110.0.0/24";
  second.ClientAddress = "10.110.0.2";
  second.StackName = "stack";
  second.Region = "eu-west-1";
  st = ConflictsWithOtherProfiles(second);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "this profile collides with another one on this machine:\n"
            "  \xC2\xB7 profile \"default\" is already this machine's name for the stack stack in eu-west-1");
  second.Region = "us-east-1";
  EXPECT_TRUE(ConflictsWithOtherProfiles(second).has_value());
  EXPECT_TRUE(ConflictsWithOtherProfiles(first).has_value()) << "a profile does not collide with itself";
}

// An interface name the machine already uses for something else is refused;
// a name no interface has, or this profile's own on a reinstall, is not.
TEST_F(Store, InterfaceIsOurs) {
  struct Case {
    std::string name;
    bool storedFirst;
    std::string err;
  };
  const std::string taken = "\"lo\" is a network interface of this machine already, not a tunnel of ferrowick: pick "
                            "another --interface, or leave the flag out to have one picked";
  const Case cases[] = {
      {"wg57", false, ""},
      {"lo", false, taken},
      // A profile stored with "lo" (the machine's own, renamed) is the one that claims it.
      {"lo", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.storedFirst ? " stored" : ""));
    std::filesystem::remove_all(Root());
    Settings s = workProfile();
    s.InterfaceName = c.name;
    if (c.storedFirst) {
      ASSERT_TRUE(SaveProfileSettings(s).has_value());
    }
    auto st = InterfaceIsOurs(s);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
  }
}

// The subnet against listings of this machine's networks: one that collides,
// one that does not, and one that could not be made, which lets the install
// go on but says the check did not run.
TEST(LocalNetworkCheck, CollisionNoneOrUnchecked) {
  Settings s = DefaultSettings();
  auto net = [](const char* cidr) { return base::ParseCIDR(cidr).value(); };
  std::vector<tunnel::Network> lan = {{"en0", net("10.100.0.0/16")}}, other = {{"en0", net("192.168.1.0/24")}};
  std::vector<std::string> warned;
  auto warn = [&](const std::string& line) { warned.push_back(line); };

  auto hit = ConflictsWithNetworks(s, lan, warn);
  ASSERT_FALSE(hit.has_value());
  EXPECT_TRUE(hit.error().Text().starts_with("the tunnel subnet 10.100.0.0/24 is a network this machine is already on:\n"
                                             "  \xC2\xB7 en0 is already on 10.100.0.0/16, which 10.100.0.0/24 would take over\n\n"))
      << hit.error().Text();
  EXPECT_TRUE(ConflictsWithNetworks(s, other, warn).has_value());
  EXPECT_TRUE(warned.empty());

  base::Result<std::vector<tunnel::Network>> unreadable = base::Err(base::CallError("getifaddrs", EACCES));
  EXPECT_TRUE(ConflictsWithNetworks(s, unreadable, warn).has_value()) << "an unreadable listing does not stop the install";
  EXPECT_EQ(warned, (std::vector<std::string>{"could not read this machine's networks, so the tunnel subnet 10.100.0.0/24 "
                                              "was not checked against them: getifaddrs: permission denied"}));
}

}  // namespace
}  // namespace ferrowick::profile
