#include "install/root_stage.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <pugixml.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "profile/profiles.h"
#include "support/env.h"
#include "support/test_support.h"
#include "sys/process.h"

namespace ferrowick::install {
namespace {

namespace fs = std::filesystem;
using ferrowick::testing::FakeToolLog;
using ferrowick::testing::InstallFakeTool;
using ferrowick::testing::IsRoot;
using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

const char kMacHelper[] = "/Library/PrivilegedHelperTools/quenby.ferrowick.helper";
const char kLinuxHelper[] = "/usr/local/libexec/ferrowick/quenby.ferrowick.helper";
const char kMacEngine[] = "/Library/PrivilegedHelperTools/wireguard-go";
const char kLinuxEngine[] = "/usr/local/libexec/ferrowick/wireguard-go";
const char kGateway1[] = "VIvehxhDt2KjN5O2MU6TnoXZFEsHIwCppUURj1ynWsE=";
const char kGateway2[] = "6y8eM3dTy66ZvrzV/n7mgrsBRLF3Llx4QFy9nd6aRyI=";
const char kStagedKey[] = "LHDhK3oGRvkiefQnx7OOczTY5Tic/xZ6HcMOc/gmtoM=\n";

std::string fixture(const char* name) { return ReadFile(std::string(FERROWICK_SOURCE_DIR "/src/install/testdata/") + name); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string rule(const char* name, const std::string& user, const std::string& helper) {
  return replaceAll(replaceAll(fixture(name), "@USER@", user), "@HELPER@", helper);
}

// The built-in defaults after a deployment.
profile::Settings deployed() {
  profile::Settings s = profile::DefaultSettings();
  s.PeerLabel = "ws";
  s.VpcCidr = "172.31.0.0/16";
  s.Endpoint = "203.0.113.7";
  s.ServerPublicKey = kGateway1;
  return s;
}

// A second deployment on its own interface and subnet.
profile::Settings homeProfile() {
  profile::Settings s = profile::DefaultSettings();
  s.ProfileName = "home";
  s.InterfaceName = "wg1";
  s.VpnCidr = "10.110.0.0/24";
  s.ClientAddress = "10.110.0.6";
  s.GatewayAddress = "10.110.0.1";
  s.VpcCidr = "10.20.0.0/16";
  s.Endpoint = "198.51.100.9";
  s.ServerPublicKey = kGateway2;
  return s;
}

struct Meta {
  unsigned mode = 0;
  uid_t uid = 99;
  gid_t gid = 99;
  bool operator==(const Meta&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Meta& m) {
  return o << std::oct << m.mode << std::dec << " " << m.uid << ":" << m.gid;
}
Meta meta(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  }
  return found;
}

TEST(TunnelConfig, ByteForByte) {
  EXPECT_EQ(TunnelConfig(deployed()), fixture("root-wg0.conf"));
  EXPECT_EQ(TunnelConfig(homeProfile()), fixture("root-wg1.conf"));
}

TEST(SudoersFile, OneLinePerInterfaceInByteOrder) {
  profile::Settings wg0 = deployed(), wg1 = homeProfile(), shared = homeProfile(), none = homeProfile();
  shared.ProfileName = "shared";
  none.InterfaceName = "";
  struct Case {
    const char* name;
    std::vector<profile::Settings> profiles;
    const char* want;
  } cases[] = {
      {"built-in defaults", {wg0}, "root-one.sudoers"},
      {"two profiles, listed wg1 first", {wg1, wg0}, "root-two.sudoers"},
      {"a shared interface and an empty one", {wg1, shared, none, wg0}, "root-two.sudoers"},
  };
  for (const auto& c : cases) {
    std::string text = SudoersFile(c.profiles, "alice", kMacHelper);
    EXPECT_EQ(text, rule(c.want, "alice", kMacHelper)) << c.name;
    auto v = ValidateSudoers(text);
    EXPECT_TRUE(v.has_value()) << c.name << ": " << (v ? "" : v.error().Text());
  }
  // On Linux the comment names the helper that is really there.
  EXPECT_EQ(SudoersFile({wg0}, "alice", kLinuxHelper), rule("root-one.sudoers", "alice", kLinuxHelper));
}

TEST(ValidateSudoers, RejectionCarriesVisudosOutputAndLeavesNothing) {
  if (!exists("/usr/sbin/visudo")) GTEST_SKIP() << "needs /usr/sbin/visudo (the sudo package)";
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  auto bad = ValidateSudoers("Defaults ALL=(root) NOPASSWD: /x tunnel up wg0\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("visudo rejected the generated rule:\n")) << bad.error().Text();
  EXPECT_TRUE(bad.error().Contains("syntax error")) << bad.error().Text();
  EXPECT_TRUE(leftovers(tmp.Path(), "").empty());

  EXPECT_TRUE(ValidateSudoers(SudoersFile({deployed()}, "alice", kLinuxHelper)).has_value());
  EXPECT_TRUE(leftovers(tmp.Path(), "").empty());
}

TEST(SupervisorPlist, TwentyFiveLinesByteForByte) {
  std::string text = SupervisorPlist(kMacHelper, "/Users/alice/Library/Application Support/Ferrowick/profiles", "alice");
  EXPECT_EQ(text, fixture("supervisor.plist"));
}

TEST(SupervisorPlist, OddValuesStayOneWellFormedArgumentEach) {
  std::string helper = "/Library/PrivilegedHelperTools/quenby.ferrowick.helper";
  std::string store = "/Users/a&b <x>/Library/Application Support/Ferrowick/profiles";
  std::string user = "o'neil\"";
  std::string text = SupervisorPlist(helper, store, user);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);

  pugi::xml_document doc;
  auto parsed = doc.load_string(text.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  std::vector<std::string> args;
  for (auto s : doc.child("plist").child("dict").child("array").children("string")) args.push_back(s.text().get());
  EXPECT_EQ(args, (std::vector<std::string>{helper, "supervise", "--profiles", store, "--wake-user", user}));
}

TEST(SupervisorUnit, ByteForByte) {
  EXPECT_EQ(SupervisorUnit(kLinuxHelper, "/home/alice/.local/share/ferrowick/profiles", "alice"), fixture("supervisor.service"));
}

TEST(SupervisorUnit, OddValuesAreQuotedForSystemd) {
  std::string text = SupervisorUnit("/opt/a b/helper", "/home/x/50% \"off\" $HOME\\", "alice");
  EXPECT_NE(text.find("\nExecStart=\"/opt/a b/helper\" \"supervise\" \"--profiles\" "
                      "\"/home/x/50%% \\\"off\\\" $$HOME\\\\\" \"--wake-user\" \"alice\"\n"),
            std::string::npos)
      << text;
}

TEST(SupervisorUnit, PassesSystemdAnalyzeVerify) {
  if (sys::Run("which", {"systemd-analyze"}).code != 0) GTEST_SKIP() << "needs systemd-analyze (the systemd package)";
  TempDir dir;
  // verify insists that the program exists, so the unit names the built one.
  std::string unit = dir.Join("quenby.ferrowick.supervisor.service");
  WriteFile(unit, SupervisorUnit(ferrowick::testing::FerrowickBinary(), "/home/a b/50% $x/profiles", "alice"));
  auto r = sys::Run("systemd-analyze", {"verify", unit});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "") << "verify warns of what it ignores without failing";
}

// A machine under a temporary directory: its files under root_, its tools
// recording fakes under tools_ (visudo the real one), the profile store and
// the staging directory in temporary places, and the console in files.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists("/usr/sbin/visudo")) GTEST_SKIP() << "needs /usr/sbin/visudo (the sudo package)";
    fs::create_directories(tools_.Path() + "/usr/sbin");
    fs::create_symlink("/usr/sbin/visudo", tools_.Path() + "/usr/sbin/visudo");
    WriteFile(program_, "#!/bin/sh\n# the running program, version 1\n", 0755);
    WriteFile(engine_, "#!/bin/sh\n# the engine\n", 0755);
    out_ = ::open(console_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    err_ = ::open(console_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    con_ = std::make_unique<ui::Console>(-1, out_, err_);
    UseLinux();
  }
  void TearDown() override {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  void UseLinux() {
    platform_ = std::make_unique<platform::LinuxPlatform>(tools_.Path());
    InstallFakeTool(tools_.Path(), "/usr/bin/systemctl", systemctlBody_);
  }
  // launchd as the Mac's launchctl shows it, its state in files under
  // tools_/launchd: "loaded" while the job is; "draining" the number of
  // polls for which a booted-out job is still there (and refuses a new
  // bootstrap with EIO); "refusals" how many bootstraps fail with EIO after
  // it is gone; "broken" makes bootstrap fail for good, with another error.
  std::string launchd() const {
    return "d='" + tools_.Path() + "/launchd'; mkdir -p \"$d\"\n"
           "n() { cat \"$d/$1\" 2>/dev/null || echo 0; }\n"
           "case $1 in\n"
           "bootout) [ -e \"$d/loaded\" ] || { echo 'Boot-out failed: 3: No such process'; exit 3; }\n"
           "  rm \"$d/loaded\"; n drain > \"$d/draining\"; exit 0;;\n"
           "print) [ -e \"$d/loaded\" ] && { echo 'state = running'; exit 0; }\n"
           "  left=$(n draining); [ \"$left\" -gt 0 ] && { echo $((left - 1)) > \"$d/draining\"; echo 'state = exited'; exit 0; }\n"
           "  echo 'Bad request.'; echo 'Could not find service \"quenby.ferrowick.supervisor\" in domain for system'; exit 113;;\n"
           "bootstrap) [ -e \"$d/broken\" ] && { echo 'Bootstrap failed: 1: Operation not permitted'; exit 1; }\n"
           "  left=$(n refusals); [ \"$left\" -gt 0 ] && echo $((left - 1)) > \"$d/refusals\"\n"
           "  if [ \"$(n draining)\" -gt 0 ] || [ \"$left\" -gt 0 ]; then echo 'Bootstrap failed: 5: Input/output error'; exit 5; fi\n"
           "  touch \"$d/loaded\"; exit 0;;\n"
           "esac\nexit 0";
  }
  void UseMac() {
    platform_ = std::make_unique<platform::MacPlatform>(tools_.Path());
    InstallFakeTool(tools_.Path(), "/bin/launchctl", launchctlBody_);
  }
  // A sudo that records and runs its command, leaving out install's owner
  // and group (the test may not be root, and this machine may have no wheel).
  void FakeSudo() {
    InstallFakeTool(tools_.Path(), "/usr/bin/sudo",
                    "if [ \"$1\" = install ]; then\n"
                    "  shift; n=$#; i=0\n"
                    "  while [ $i -lt $n ]; do a=$1; shift; i=$((i+1))\n"
                    "    case $a in -o|-g) shift; i=$((i+1));; *) set -- \"$@\" \"$a\";; esac\n"
                    "  done\n"
                    "  exec install \"$@\"\n"
                    "fi\n"
                    "exec \"$@\"");
  }

  RootTarget host() const {
    RootTarget t{.Root = root_.Path(), .Program = program_, .Engine = engine_};
    t.Sys.Platform = platform_.get();
    t.Sys.Console = con_.get();
    t.Sys.Clock = &clock_;
    return t;
  }
  std::string At(const std::string& machinePath) const { return root_.Path() + machinePath; }
  std::string Out() const { return ReadFile(console_.Join("out")); }
  std::string StagedPath(const std::string& profile = "default") const {
    return tmp_.Path() + "/ferrowick-staging/" + profile + "/client.key";
  }
  // The deployment stage's key, as that user left it.
  void Stage(uid_t owner, const std::string& profile = "default") {
    fs::create_directories(fs::path(StagedPath(profile)).parent_path());
    WriteFile(StagedPath(profile), kStagedKey, 0600);
    ASSERT_EQ(::chown(StagedPath(profile).c_str(), owner, owner), 0);
  }
  // Another installed profile in the store.
  void Store(const profile::Settings& s) {
    ASSERT_TRUE(profile::SaveProfileSettings(s).has_value());
    ASSERT_TRUE(profile::WriteAppConfig(s).has_value());
  }
  // Whether any file of the root stage exists.
  bool NothingWritten() const {
    for (const char* p : {"/etc/wireguard/wg0.conf", "/etc/wireguard/wg0.key", "/etc/sudoers.d/ferrowick", kLinuxHelper, kMacHelper,
                          kLinuxEngine, kMacEngine})
      if (exists(At(p))) return false;
    return true;
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (auto& l : FakeToolLog(tools_.Path())) lines.push_back(replaceAll(l, tools_.Path(), ""));
    return lines;
  }

  TempDir root_, tools_, tmp_, data_, console_, bin_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.Path().c_str()};
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.Path().c_str()};
  std::string program_ = bin_.Join("ferrowick"), engine_ = bin_.Join("wireguard-go");
  std::string systemctlBody_ = "exit 0", launchctlBody_ = launchd();
  mutable base::FakeClock clock_;  // what the waits of a const host() sleep on
  std::unique_ptr<platform::Platform> platform_;
  int out_ = -1, err_ = -1;
  std::unique_ptr<ui::Console> con_;
};

// Root mode needs root (files owned by 0:0) and a user to stage the key.
class RootMode_ : public Machine {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "root mode writes files owned by root";
    struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "needs the user nobody";
    user_ = pw->pw_uid;
    Machine::SetUp();
  }
  uid_t user_ = 0;
};

TEST_F(RootMode_, BuiltInDefaultsOnAFreshMachine) {
  Stage(user_);
  auto s = WriteRootFiles("nobody", RootMode::kRoot, deployed(), host());
  ASSERT_TRUE(s.has_value()) << s.error().Text();

  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.conf")), fixture("root-wg0.conf"));
  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.key")), kStagedKey);
  EXPECT_EQ(ReadFile(At("/etc/sudoers.d/ferrowick")), rule("root-one.sudoers", "nobody", kLinuxHelper));
  EXPECT_EQ(ReadFile(At(kLinuxHelper)), ReadFile(program_));
  EXPECT_EQ(meta(At("/etc/wireguard/wg0.conf")), (Meta{0600, 0, 0}));
  EXPECT_EQ(meta(At("/etc/wireguard/wg0.key")), (Meta{0600, 0, 0}));
  EXPECT_EQ(meta(At("/etc/sudoers.d/ferrowick")), (Meta{0440, 0, 0}));
  EXPECT_EQ(meta(At(kLinuxHelper)), (Meta{0755, 0, 0}));
  EXPECT_EQ(ReadFile(At(kLinuxEngine)), ReadFile(engine_));
  EXPECT_EQ(meta(At(kLinuxEngine)), (Meta{0755, 0, 0})) << "the engine root runs is root's alone";
  EXPECT_EQ(meta(At("/usr/local/libexec/ferrowick")), (Meta{0755, 0, 0}));
  EXPECT_FALSE(exists(StagedPath())) << "the staged key must go";
  EXPECT_TRUE(Log().empty()) << "nothing supervised, no job file: the service manager is left alone";
  const std::string installed = "  \u2713 Privileged helper installed at " + std::string(kLinuxHelper) + "\n" +
                                "  \u2713 Engine installed at " + kLinuxEngine + "\n";
  EXPECT_EQ(Out(), installed);
  EXPECT_TRUE(leftovers(tmp_.Path(), "ferrow-").empty());

  // The same again: helper and engine are current and there is no key to place.
  ASSERT_TRUE(WriteRootFiles("nobody", RootMode::kRoot, deployed(), host()).has_value());
  EXPECT_EQ(Out(), installed);
  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.key")), kStagedKey);
}

TEST_F(RootMode_, TwoProfilesShareOneRule) {
  Store(deployed());
  Stage(user_, "home");
  auto s = WriteRootFiles("nobody", RootMode::kRoot, homeProfile(), host());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg1.conf")), fixture("root-wg1.conf"));
  EXPECT_EQ(ReadFile(At("/etc/sudoers.d/ferrowick")), rule("root-two.sudoers", "nobody", kLinuxHelper));
  EXPECT_TRUE(sys::Run("/usr/sbin/visudo", {"-c", "-f", At("/etc/sudoers.d/ferrowick")}).code == 0);
  EXPECT_FALSE(exists(At("/etc/wireguard/wg0.conf"))) << "another profile's files are not this stage's";
}

TEST_F(RootMode_, KeyPlacement) {
  const std::string oldKey = "b2xkIGtleSBhdCB0aGUgZml4ZWQgcGF0aA==\n", existing = "ZXhpc3Rpbmcga2V5\n";
  struct Case {
    const char* name;
    bool staged, atKeyPath, atOldPath;
    std::string wantKey, wantOut;
    bool oldStays;
  } cases[] = {
      {"the existing key wins over a staged one", true, true, false, existing,
       "  ! Keeping the existing " + At("/etc/wireguard/wg0.key") + "; the newly generated key was discarded.\n", false},
      {"the old fixed path is moved into place", false, false, true, oldKey,
       "  \u2713 Moved the existing key to " + At("/etc/wireguard/wg0.key") + "\n", false},
      {"a staged key beats the old fixed path", true, false, true, kStagedKey, "", true},
      {"the key already in place is kept", false, true, true, existing, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("/etc"));
    fs::create_directories(At("/etc/wireguard"));
    if (c.staged) Stage(user_);
    if (c.atKeyPath) WriteFile(At("/etc/wireguard/wg0.key"), existing, 0600);
    if (c.atOldPath) WriteFile(At("/etc/wireguard/client.key"), oldKey, 0600);
    ASSERT_EQ(::ftruncate(out_, 0), 0);

    auto s = WriteRootFiles("nobody", RootMode::kRoot, deployed(), host());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.key")), c.wantKey);
    EXPECT_EQ(meta(At("/etc/wireguard/wg0.key")), (Meta{0600, 0, 0}));
    EXPECT_EQ(exists(At("/etc/wireguard/client.key")), c.oldStays);
    EXPECT_FALSE(exists(StagedPath()));
    std::string out = Out();
    // The helper and engine lines come only on the first run.
    out = replaceAll(out, "  \u2713 Privileged helper installed at " + std::string(kLinuxHelper) + "\n", "");
    out = replaceAll(out, "  \u2713 Engine installed at " + std::string(kLinuxEngine) + "\n", "");
    EXPECT_EQ(out, c.wantOut);
  }
}

TEST_F(RootMode_, NoKeyAnywhereFailsBeforeWritingAnything) {
  profile::Settings s = deployed();
  auto r = WriteRootFiles("nobody", RootMode::kRoot, s, host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "there is no private key at " + At("/etc/wireguard/wg0.key") + " and none was staged at " + StagedPath() +
                ".\n\n"
                "  The deployment stage reused a public key it had recorded, so it never\n"
                "  generated one. Delete " + profile::PublicKeyPath("default") + " and run the deployment stage again; it will\n"
                "  mint a fresh key and register it with the gateway.");
  EXPECT_TRUE(NothingWritten());
}

TEST_F(RootMode_, NoEngineFailsBeforeWritingAnything) {
  Stage(user_);
  RootTarget noEngine = host();
  noEngine.Engine = "";
  auto r = WriteRootFiles("nobody", RootMode::kRoot, deployed(), noEngine);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "wireguard-go is missing. A packaged install ships it; in a checkout, run `make wireguard`");
  EXPECT_TRUE(NothingWritten());
  EXPECT_TRUE(exists(StagedPath())) << "the key is kept for the next attempt";
}

TEST_F(RootMode_, RefusalsWriteNothing) {
  profile::Settings odd = homeProfile();
  odd.ProfileName = "odd";
  odd.InterfaceName = "wg9, /bin/sh";
  struct Case {
    const char* name;
    std::string user;
    bool storeOdd;
    std::string want;
    std::string iface = "wg0";
  } cases[] = {
      {"a user name sudoers does not accept", "Defaults", false, "visudo rejected the generated rule:\n"},
      {"a user name that would open the rule to everyone", "ALL", false, "refusing to name the user \"ALL\""},
      {"a user name that adds a line", "nobody\nALL ALL=(ALL) NOPASSWD: ALL", false, "refusing to name the user"},
      {"a stored interface name that adds a command", "nobody", true,
       "refusing to name the interface \"wg9, /bin/sh\" in the sudoers rule"},
      // It would also have put the configuration at /etc/sudoers.d/x.conf.
      {"an interface name that leaves /etc/wireguard", "nobody", false, "refusing to name the interface \"../sudoers.d/x\"",
       "../sudoers.d/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.Path() + "/ferrowick");
    if (c.storeOdd) Store(odd);
    Stage(user_);
    profile::Settings s = deployed();
    s.InterfaceName = c.iface;
    auto r = WriteRootFiles(c.user, RootMode::kRoot, s, host());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_TRUE(NothingWritten());
    EXPECT_FALSE(exists(At("/etc/sudoers.d/x.conf")));
    EXPECT_TRUE(exists(StagedPath())) << "the key is kept for the next attempt";
  }
}

TEST_F(RootMode_, AStagedKeyThatIsNotTheUsersIsNeitherReadNorRemoved) {
  // A settings file names the staged key; as root it must not reach other people's files.
  TempDir elsewhere;
  std::string secret = elsewhere.Join("shadow");
  WriteFile(secret, "root:secret\n", 0600);
  fs::create_directories(fs::path(StagedPath()).parent_path());
  fs::create_symlink(secret, StagedPath());
  profile::Settings viaLink = deployed();
  profile::Settings direct = deployed();
  direct.StagedKeyPath = secret;
  for (const auto& s : {viaLink, direct}) {
    auto r = WriteRootFiles("nobody", RootMode::kRoot, s, host());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Contains("is not a plain file of the installing user")) << r.error().Text();
    EXPECT_EQ(ReadFile(secret), "root:secret\n");
    EXPECT_TRUE(NothingWritten());
  }
}

TEST_F(RootMode_, SupervisorFollowsTheSupervisedProfiles) {
  profile::Settings s = deployed();
  s.Supervise = true;
  Stage(user_);
  ASSERT_TRUE(WriteRootFiles("nobody", RootMode::kRoot, s, host()).has_value());
  std::string unit = At("/etc/systemd/system/quenby.ferrowick.supervisor.service");
  EXPECT_EQ(ReadFile(unit), SupervisorUnit(kLinuxHelper, profile::ProfilesDir(), "nobody"));
  EXPECT_EQ(meta(unit), (Meta{0644, 0, 0}));
  EXPECT_EQ(Log(), (std::vector<std::string>{"systemctl", "stop", "quenby.ferrowick.supervisor.service",
                                             "systemctl", "daemon-reload",
                                             "systemctl", "enable", "--now", "quenby.ferrowick.supervisor.service"}));

  // Another profile still asks for supervision: the job stays.
  profile::Settings other = homeProfile();
  other.Supervise = true;
  Store(other);
  s.Supervise = false;
  fs::remove(tools_.Path() + "/log");
  ASSERT_TRUE(WriteRootFiles("nobody", RootMode::kRoot, s, host()).has_value());
  EXPECT_TRUE(exists(unit));

  // The last supervised profile turns it off: the job goes.
  other.Supervise = false;
  Store(other);
  fs::remove(tools_.Path() + "/log");
  ASSERT_EQ(::ftruncate(out_, 0), 0);
  ASSERT_TRUE(WriteRootFiles("nobody", RootMode::kRoot, s, host()).has_value());
  EXPECT_FALSE(exists(unit));
  EXPECT_EQ(Log(), (std::vector<std::string>{"systemctl", "disable", "--now", "quenby.ferrowick.supervisor.service",
                                             "systemctl", "daemon-reload"}));
  EXPECT_EQ(Out(), "  \u2713 Supervisor removed\n");
}

TEST_F(RootMode_, LaunchdJobOnMac) {
  UseMac();
  profile::Settings s = deployed();
  s.Supervise = true;
  Stage(user_);
  ASSERT_TRUE(WriteRootFiles("nobody", RootMode::kRoot, s, host()).has_value());
  std::string plist = At("/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist");
  EXPECT_EQ(ReadFile(plist), SupervisorPlist(kMacHelper, profile::ProfilesDir(), "nobody"));
  EXPECT_EQ(meta(plist), (Meta{0644, 0, 0}));
  EXPECT_EQ(meta(At(kMacHelper)), (Meta{0755, 0, 0}));
  EXPECT_EQ(ReadFile(At("/etc/sudoers.d/ferrowick")), rule("root-one.sudoers", "nobody", kMacHelper));
  EXPECT_EQ(Log(), (std::vector<std::string>{"launchctl", "bootout", "system/quenby.ferrowick.supervisor",
                                             "launchctl", "print", "system/quenby.ferrowick.supervisor",
                                             "launchctl", "bootstrap", "system", plist}));

  // launchd says no.
  launchctlBody_ = "[ \"$1\" = bootstrap ] && { echo '  Bootstrap failed: 5: Input/output error  '; exit 5; }; exit 0";
  UseMac();
  auto r = InstallSupervisor(profile::ProfilesDir(), "nobody", host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "launchctl refused the supervisor: Bootstrap failed: 5: Input/output error");

  // Removal, as root.
  fs::remove(tools_.Path() + "/log");
  ASSERT_EQ(::ftruncate(out_, 0), 0);
  RemoveSupervisor(RootMode::kRoot, host());
  EXPECT_FALSE(exists(plist));
  EXPECT_EQ(Log(), (std::vector<std::string>{"launchctl", "bootout", "system/quenby.ferrowick.supervisor"}));
  EXPECT_EQ(Out(), "  \u2713 Supervisor removed\n");
  // Nothing left to remove: nothing run, nothing printed.
  fs::remove(tools_.Path() + "/log");
  RemoveSupervisor(RootMode::kRoot, host());
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(Out(), "  \u2713 Supervisor removed\n");
}

// A reinstall boots the old job out and bootstraps the new one; launchd
// drains the old one for a while after bootout returns, and refuses the
// label meanwhile with EIO.
TEST_F(RootMode_, LaunchdDrainingTheOldJobIsWaitedOut) {
  using namespace std::chrono_literals;
  const std::string plist = "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist";
  struct Case {
    const char* name;
    RootMode mode;
    int drain, refusals;
    bool broken;
    std::string wantError;  // empty: loaded
    std::vector<base::Duration> wantSleeps;
  };
  const std::vector<base::Duration> tenSeconds(20, 500ms);
  std::vector<base::Duration> givesUp = tenSeconds;
  givesUp.insert(givesUp.end(), 4, 1s);
  const Case cases[] = {
      {"still draining for three polls", RootMode::kRoot, 3, 0, false, "", {500ms, 500ms, 500ms}},
      {"the same through sudo", RootMode::kSudo, 3, 0, false, "", {500ms, 500ms, 500ms}},
      {"gone, yet refused twice more", RootMode::kRoot, 0, 2, false, "", {1s, 1s}},
      {"never gone", RootMode::kRoot, 1000, 0, false, "launchctl refused the supervisor: Bootstrap failed: 5: Input/output error", givesUp},
      {"never gone, through sudo", RootMode::kSudo, 1000, 0, false, "launchctl refused the supervisor", givesUp},
      {"refused for another reason: not tried again", RootMode::kRoot, 0, 0, true,
       "launchctl refused the supervisor: Bootstrap failed: 1: Operation not permitted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseMac();
    FakeSudo();
    fs::remove_all(tools_.Path() + "/launchd");
    fs::create_directories(tools_.Path() + "/launchd");
    WriteFile(tools_.Path() + "/launchd/loaded", "", 0644);  // the job of the last install
    WriteFile(tools_.Path() + "/launchd/drain", std::to_string(c.drain), 0644);
    WriteFile(tools_.Path() + "/launchd/refusals", std::to_string(c.refusals), 0644);
    if (c.broken) WriteFile(tools_.Path() + "/launchd/broken", "", 0644);
    fs::create_directories(At("/Library/LaunchDaemons"));
    fs::create_directories(fs::path(At(kMacHelper)).parent_path());
    WriteFile(At(kMacHelper), "x", 0755);
    const std::size_t slept = clock_.Sleeps().size();

    auto r = InstallSupervisor(c.mode, profile::ProfilesDir(), "nobody", host());
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(exists(tools_.Path() + "/launchd/loaded"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantError);
    }
    auto sleeps = clock_.Sleeps();
    EXPECT_EQ(std::vector<base::Duration>(sleeps.begin() + static_cast<std::ptrdiff_t>(slept), sleeps.end()), c.wantSleeps);
  }
}

TEST_F(RootMode_, TheJobNamesOnlyTheRootOwnedHelper) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "mac" : "linux");
    if (mac) UseMac();
    std::string helper = At(mac ? kMacHelper : kLinuxHelper);
    std::string job = At(platform_->SupervisorJobPath());

    auto empty = InstallSupervisor("", "nobody", host());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Text(), "the supervisor needs the path of the profile store");

    // The running program is right there, but a job running as root at every boot must not name it.
    auto missing = InstallSupervisor(profile::ProfilesDir(), "nobody", host());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "the privileged helper is not installed at " + helper + ", and the supervisor runs nothing else");
    EXPECT_FALSE(exists(job));

    fs::create_directories(fs::path(helper).parent_path());
    WriteFile(helper, "x", 0755);
    ASSERT_EQ(::chown(helper.c_str(), user_, user_), 0);
    auto notRoot = InstallSupervisor(profile::ProfilesDir(), "nobody", host());
    ASSERT_FALSE(notRoot.has_value());
    EXPECT_EQ(notRoot.error().Text(), helper + " is not a file that only root can change, so the supervisor will not run it");
    EXPECT_FALSE(exists(job));
    EXPECT_TRUE(Log().empty());
  }
}

TEST_F(RootMode_, HelperIsReplacedWhenItDiffersAndTheDirectoryMustBeRoots) {
  ASSERT_TRUE(InstallHelper(RootMode::kRoot, host()).has_value());
  std::string helper = At(kLinuxHelper);
  struct stat before;
  ASSERT_EQ(::stat(helper.c_str(), &before), 0);
  ASSERT_TRUE(InstallHelper(RootMode::kRoot, host()).has_value());
  struct stat same;
  ASSERT_EQ(::stat(helper.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino) << "a current helper is left as it is";

  WriteFile(program_, "#!/bin/sh\n# version 2\n", 0755);
  ASSERT_TRUE(InstallHelper(RootMode::kRoot, host()).has_value());
  EXPECT_EQ(ReadFile(helper), "#!/bin/sh\n# version 2\n");
  EXPECT_EQ(meta(helper), (Meta{0755, 0, 0}));

  // A helper directory someone else can change is not used.
  std::string dir = At("/usr/local/libexec/ferrowick");
  ASSERT_EQ(::chown(dir.c_str(), user_, user_), 0);
  WriteFile(program_, "#!/bin/sh\n# version 3\n", 0755);
  auto r = InstallHelper(RootMode::kRoot, host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), dir + " is not a directory that only root can change, so the privileged helper cannot live below it");
  EXPECT_EQ(ReadFile(helper), "#!/bin/sh\n# version 2\n");

  RootTarget noProgram = host();
  noProgram.Program = "";
  EXPECT_FALSE(InstallHelper(RootMode::kRoot, noProgram).has_value());

  // The engine beside it is replaced in the same way, and only when it differs.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_TRUE(InstallEngine(RootMode::kRoot, host()).has_value());
  WriteFile(At(kLinuxEngine), "#!/bin/sh\n# someone else's\n", 0777);
  ASSERT_TRUE(InstallEngine(RootMode::kRoot, host()).has_value());
  EXPECT_EQ(ReadFile(At(kLinuxEngine)), ReadFile(engine_));
  EXPECT_EQ(meta(At(kLinuxEngine)), (Meta{0755, 0, 0}));
}

TEST_F(Machine, SudoModeInstallsEverythingThroughSudo) {
  UseMac();
  FakeSudo();
  WriteFile(program_, "#!/bin/sh\n# the running program, version 1\n", 0755);
  fs::create_directories(At("/etc/wireguard"));
  fs::create_directories(At("/etc/sudoers.d"));
  fs::create_directories(At("/Library/LaunchDaemons"));
  // The Mac's own folder for helpers is there already, with its own mode.
  fs::create_directories(At("/Library/PrivilegedHelperTools"));
  ASSERT_EQ(::chmod(At("/Library/PrivilegedHelperTools").c_str(), 01755), 0);
  WriteFile(At("/etc/wireguard/wg0.key"), "b2xk\n", 0600);
  fs::create_directories(fs::path(StagedPath()).parent_path());
  WriteFile(StagedPath(), kStagedKey, 0600);
  profile::Settings s = deployed();
  s.Supervise = true;

  auto r = WriteRootFiles("alice", RootMode::kSudo, s, host());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.conf")), fixture("root-wg0.conf"));
  EXPECT_EQ(ReadFile(At("/etc/wireguard/wg0.key")), kStagedKey) << "in sudo mode a staged key replaces the old one";
  EXPECT_EQ(ReadFile(At("/etc/sudoers.d/ferrowick")), rule("root-one.sudoers", "alice", kMacHelper));
  EXPECT_EQ(ReadFile(At(kMacHelper)), ReadFile(program_));
  EXPECT_EQ(ReadFile(At("/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist")), SupervisorPlist(kMacHelper, profile::ProfilesDir(), "alice"));
  EXPECT_EQ(meta(At("/etc/sudoers.d/ferrowick")).mode, 0440u);
  EXPECT_EQ(meta(At(kMacHelper)).mode, 0755u);
  EXPECT_EQ(ReadFile(At(kMacEngine)), ReadFile(engine_));
  EXPECT_EQ(meta(At(kMacEngine)).mode, 0755u);
  EXPECT_EQ(meta(At("/Library/PrivilegedHelperTools")).mode, 01755u) << "a system folder that is there keeps its mode";
  EXPECT_FALSE(exists(StagedPath()));
  EXPECT_TRUE(leftovers(tmp_.Path(), "ferrow-").empty());

  // Command lines, with the staging files reduced to their names.
  std::vector<std::string> log;
  for (auto l : Log()) log.push_back(l.starts_with(tmp_.Path() + "/ferrow-") ? "STAGED" : replaceAll(l, root_.Path(), ""));
  auto install = [](const char* mode, const char* dest) {
    return std::vector<std::string>{"sudo", "install", "-m", mode, "-o", "root", "-g", "wheel", "STAGED", dest};
  };
  std::vector<std::string> want;
  for (const auto& part : {install("0755", kMacHelper), install("0755", kMacEngine), install("0600", "/etc/wireguard/wg0.conf"),
                           install("0440", "/etc/sudoers.d/ferrowick"), install("0600", "/etc/wireguard/wg0.key"),
                           install("0644", "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist"),
                           std::vector<std::string>{"sudo", "/bin/launchctl", "bootout", "system/quenby.ferrowick.supervisor",
                                                    "launchctl", "bootout", "system/quenby.ferrowick.supervisor",
                                                    "launchctl", "print", "system/quenby.ferrowick.supervisor"},
                           std::vector<std::string>{"sudo", "/bin/launchctl", "bootstrap", "system",
                                                    "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist", "launchctl",
                                                    "bootstrap", "system", "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist"}})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_EQ(log, want);

  // launchd refuses: sudo mode says so without output (it went to the terminal).
  launchctlBody_ = "[ \"$1\" = bootstrap ] && exit 5; exit 0";
  UseMac();
  auto refused = WriteRootFiles("alice", RootMode::kSudo, s, host());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "launchctl refused the supervisor");

  // Supervision off: the job goes through sudo.
  fs::remove(tools_.Path() + "/log");
  ASSERT_EQ(::ftruncate(out_, 0), 0);
  RemoveSupervisor(RootMode::kSudo, host());
  log.clear();
  for (auto l : Log()) log.push_back(replaceAll(l, root_.Path(), ""));
  EXPECT_EQ(log, (std::vector<std::string>{"sudo", "/bin/launchctl", "bootout", "system/quenby.ferrowick.supervisor", "launchctl",
                                           "bootout", "system/quenby.ferrowick.supervisor", "sudo", "rm", "-f",
                                           "/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist"}));
  EXPECT_FALSE(exists(At("/Library/LaunchDaemons/quenby.ferrowick.supervisor.plist")));
  EXPECT_EQ(Out(), "  \u2713 Supervisor removed\n");
}

TEST_F(Machine, SudoModeWithoutAStagedKeyWritesNoKey) {
  FakeSudo();
  auto r = WriteRootFiles("alice", RootMode::kSudo, deployed(), host());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(exists(At("/etc/wireguard/wg0.conf")));
  EXPECT_FALSE(exists(At("/etc/wireguard/wg0.key")));
  auto log = Log();
  for (const auto& l : log) EXPECT_EQ(l.find("systemctl"), std::string::npos) << "nothing supervised, no job: " << l;
  // sudo install makes no directories: the missing ones are made root-only first.
  for (const char* dir : {"/etc/wireguard", "/etc/sudoers.d"}) {
    std::vector<std::string> want = {"sudo", "install", "-d", "-m", "0700", "-o", "root", "-g", "root", At(dir)};
    EXPECT_NE(std::search(log.begin(), log.end(), want.begin(), want.end()), log.end()) << dir;
  }
}

TEST_F(Machine, SudoModeStopsAtARefusedPassword) {
  InstallFakeTool(tools_.Path(), "/usr/bin/sudo", "exit 1");
  auto r = WriteRootFiles("alice", RootMode::kSudo, deployed(), host());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sudo install to " + At("/usr") + " exited 1") << "the first directory missing is made first";
  EXPECT_TRUE(NothingWritten());
}

// Sudo mode end to end with the real sudo, install and visudo: owners and
// modes as they come out of the system's own tools.
TEST(RootStageRealTools, SudoModeThroughTheRealSudo) {
  if (!IsRoot() || !exists("/usr/bin/sudo") || !exists("/usr/sbin/visudo"))
    GTEST_SKIP() << "needs root, /usr/bin/sudo and /usr/sbin/visudo (CI has them)";
  TempDir root, tmp, data, bin;
  ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  ScopedEnv xdg("XDG_DATA_HOME", data.Path().c_str());
  WriteFile(bin.Join("ferrowick"), "#!/bin/sh\n", 0755);
  std::string staged = tmp.Path() + "/ferrowick-staging/default/client.key";
  fs::create_directories(fs::path(staged).parent_path());
  WriteFile(staged, kStagedKey, 0600);
  platform::LinuxPlatform linux;
  TempDir console;
  int out = ::open(console.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ui::Console con(-1, out, out);

  WriteFile(bin.Join("wireguard-go"), "#!/bin/sh\n# engine\n", 0755);
  auto r = WriteRootFiles("alice", RootMode::kSudo, deployed(),
                          RootTarget{.Sys = {.Platform = &linux, .Console = &con}, .Root = root.Path(),
                                     .Program = bin.Join("ferrowick"), .Engine = bin.Join("wireguard-go")});
  ::close(out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  struct {
    const char* path;
    Meta want;
  } files[] = {
      {"/etc/wireguard", {0700, 0, 0}},
      {"/etc/wireguard/wg0.conf", {0600, 0, 0}},
      {"/etc/wireguard/wg0.key", {0600, 0, 0}},
      {"/etc/sudoers.d/ferrowick", {0440, 0, 0}},
      {kLinuxHelper, {0755, 0, 0}},
      {kLinuxEngine, {0755, 0, 0}},
      {"/usr/local/libexec/ferrowick", {0755, 0, 0}},
  };
  for (const auto& f : files) EXPECT_EQ(meta(root.Path() + f.path), f.want) << f.path;
  EXPECT_EQ(ReadFile(root.Path() + "/etc/sudoers.d/ferrowick"), rule("root-one.sudoers", "alice", kLinuxHelper));
  EXPECT_EQ(sys::Run("/usr/sbin/visudo", {"-c", "-f", root.Path() + "/etc/sudoers.d/ferrowick"}).code, 0);
  EXPECT_FALSE(exists(staged));
}

}  // namespace
}  // namespace ferrowick::install
