#include "tunnel/lifecycle.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/codec.h"
#include "support/env.h"
#include "sys/root_only.h"
#include "support/test_support.h"

namespace ferrowick::tunnel {
namespace {

using namespace std::chrono_literals;
using ferrowick::testing::FakeToolLog;
using ferrowick::testing::InstallFakeTool;
using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;
using Lines = std::vector<std::string>;

// 32 bytes of 0x07 in base64, the form a configuration holds. The engine's socket is sent keys in
// hex, so tests look for HexEncode of the same bytes (0707..., 64 digits) in the recorded
// requests.
const std::string kPeerKey = base::Base64Encode(std::string(32, '\x07'));

// Whether another process could take the lock at `path` now.
bool lockFree(const std::string& path) {
  // A fresh open gets its own open file description, and flock conflicts between descriptions, so
  // this sees a lock held elsewhere in the same process too. There is no O_CREAT: a lock file that
  // was never made reads as not free.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock answer at once; without it the test would hang on the very fault it
  // looks for.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  // The close above has already given back the lock this probe may have won, so asking does not
  // block the next raise.
  return free;
}

// The macOS backend against recording fake tools: ifconfig, route, and an
// engine that notes whether the tunnel's lock is held while it starts, writes
// the name file and serves a stand-in control socket.
class MacLifecycle : public ::testing::Test {
 protected:
  // Sets up the fakes and the host, but starts nothing: each test decides what exists before its
  // first Up.
  void SetUp() override {
    // Only the path is formed here. The directory stays missing, so tests can see that Up creates
    // it, or that a refused spec does not.
    run_ = tools_.Join("run");
    // ifconfig as macOS's man page has it: an address given without a prefix
    // length or netmask gets its class's mask (10.x: 255.0.0.0). The mask
    // each address ends up with goes to "masks".
    InstallFakeTool(tools_.Path(), "/sbin/ifconfig",
                    "[ $# -eq 1 ] && [ \"$DEVICE_GONE\" != no ] && exit 1\n"
                    "if [ \"$2\" = inet ]; then\n"
                    "  addr=${3%/*}; mask=\n"
                    "  case $3 in */32) mask=0xffffffff;; */*) mask=other;; esac\n"
                    "  [ \"$5\" = netmask ] && mask=$6\n"
                    "  if [ -z \"$mask\" ]; then case ${addr%%.*} in\n"
                    "    ?|??|1[01]?|12[0-7]) mask=0xff000000;; 1[2-8]?|19[01]) mask=0xffff0000;; *) mask=0xffffff00;; esac; fi\n"
                    "  echo \"$1 $addr $mask\" >> '" + tools_.Join("masks") + "'\n"
                    "fi\n"
                    "exit 0");
    // The fifth argument is the network in "-q -n add -inet NET -interface utun7". 172.31.* plays
    // a route that is already there, which Up has to accept although the exit status is 1;
    // 192.0.2.* plays a real failure; other networks succeed.
    InstallFakeTool(tools_.Path(), "/sbin/route",
                    "case \"$5\" in 172.31.*) echo 'route: writing to routing socket: File exists'; exit 1;; "
                    "192.0.2.*) echo 'route: bad things'; exit 1;; esac; exit 0");
    // The control socket is served by a background process with its output sent away. The script
    // waits for the socket, at most 500 times 0.01 s, before it writes the name file, so once the
    // name utun7 can be read its socket can be connected to. The lock probe is a separate process,
    // so it reports "lock held" if Up kept the lock while starting the engine.
    InstallFakeTool(tools_.Path(), "/engine/wireguard-go",
                    "echo \"WG_TUN_NAME_FILE=$WG_TUN_NAME_FILE LOG_LEVEL=$LOG_LEVEL\" >> '" + tools_.Join("log") + "'\n"
                    "dir=$(dirname \"$WG_TUN_NAME_FILE\")\n"
                    "if flock -n \"$dir/wg0.lock\" true; then echo 'lock free'; else echo 'lock held'; fi >> '" +
                        tools_.Join("log") + "'\n"
                    "python3 '" FERROWICK_SOURCE_DIR "/tests/support/fake_uapi.py' \"$dir/utun7.sock\" '" +
                        tools_.Join("requests") + "' </dev/null >/dev/null 2>&1 &\n"
                    "i=0; while [ ! -S \"$dir/utun7.sock\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
                    "echo utun7 > \"$WG_TUN_NAME_FILE\"");
    host_.Platform = &mac_;
    host_.RunDir = run_;
    // Polls sleep on this clock, so tests can count the waits through Sleeps().
    host_.Ctx = base::Context(clock_);
    // Nothing is installed beside this path; the fixture's specs name their engine explicitly.
    host_.SelfPath = tools_.Join("nowhere/ferrowick");
    host_.AsRoot = false;  // the fake engine lives under the temporary directory, which root never trusts
  }
  // A test may end with its tunnel up, as RouteFailures does. Removing the socket is the signal to
  // stop; if Down already removed it, the unlink fails and nothing is lost.
  void TearDown() override { ::unlink((run_ + "/utun7.sock").c_str()); }

  // A spec that passes every check, returned by value, so a test can spoil one field and know that
  // field caused the result.
  InterfaceSpec spec() {
    InterfaceSpec s;
    s.Name = "wg0";
    s.Engine = tools_.Join("engine/wireguard-go");
    s.Address = "10.100.0.2";
    s.MTU = 1380;
    s.Config.PrivateKey = base::Base64Encode(std::string(32, '\x01'));
    s.Config.Peers.push_back(Peer{.PublicKey = kPeerKey, .Endpoint = "203.0.113.10:51820",
                                  .AllowedIPs = {"10.100.0.0/24", " 172.31.0.0/16"}, .PersistentKeepalive = 25});
    return s;
  }
  // One flat list of words: a program's name, then each of its arguments, in the order the
  // programs ran.
  Lines log() { return FakeToolLog(tools_.Path()); }

  // The order of these members matters: mac_ is built from tools_.Path(), and host_, which refers
  // to mac_ and clock_, is destroyed before both.
  TempDir tools_;
  std::string run_;
  platform::MacPlatform mac_{tools_.Path()};
  base::FakeClock clock_;
  Machine host_;
};

TEST_F(MacLifecycle, UpStartsConfiguresAddressesAndRoutes) {
  auto s = Up(spec(), host_);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const std::string ifc = "ifconfig", rt = "route";
  // The order is part of the check: engine first, then address, MTU and up, and routes last, since
  // they need the device. The final route call fails with "File exists" in the fake, yet the raise
  // above succeeded.
  EXPECT_EQ(log(), (Lines{"wireguard-go", "utun",
                          "WG_TUN_NAME_FILE=" + run_ + "/wg0.name LOG_LEVEL=error",
                          "lock held",
                          ifc, "utun7", "inet", "10.100.0.2/32", "10.100.0.2", "alias",
                          ifc, "utun7", "mtu", "1380",
                          ifc, "utun7", "up",
                          rt, "-q", "-n", "add", "-inet", "10.100.0.0/24", "-interface", "utun7",
                          rt, "-q", "-n", "add", "-inet", "172.31.0.0/16", "-interface", "utun7"}));
  // A classful 255.0.0.0 would make the whole of 10.0.0.0/8 look like this
  // machine's network, and refuse a second 10.x profile while this one is up.
  EXPECT_EQ(ReadFile(tools_.Join("masks")), "utun7 10.100.0.2 0xffffffff\n");
  // Masking with 0777 drops the file type bits, leaving the permissions to compare with 0700.
  struct stat st;
  ASSERT_EQ(::stat(run_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Device("wg0", run_), "utun7");
  std::string requests = ReadFile(tools_.Join("requests"));
  // replace_peers=true has to come before the peer: it clears the engine's old peers, so the ones
  // that follow are the whole set.
  EXPECT_NE(requests.find("replace_peers=true\npublic_key=" + base::HexEncode(std::string(32, '\x07'))), std::string::npos);
  ASSERT_TRUE(lockFree(run_ + "/wg0.lock"))
      << "released, and not inherited by the engine (the next raise would wait for ever)";

  // Raising it again, after a redeploy moved the gateway, reconfigures the
  // running engine with the new peer and starts no second one.
  InterfaceSpec moved = spec();
  moved.Config.Peers[0].PublicKey = base::Base64Encode(std::string(32, '\x09'));
  moved.Config.Peers[0].Endpoint = "198.51.100.20:51820";
  ASSERT_TRUE(Up(moved, host_).has_value());
  Lines again = log();
  // The log still holds the first raise, so one engine start in total means the second raise
  // started none, while two "alias" words mean the address was applied both times.
  EXPECT_EQ(std::count(again.begin(), again.end(), "wireguard-go"), 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), "alias"), 2);
  // The requests file only grows, so cutting off the length read after the first raise leaves what
  // the second one sent.
  std::string second = ReadFile(tools_.Join("requests")).substr(requests.size());
  EXPECT_NE(second.find("replace_peers=true\npublic_key=" + base::HexEncode(std::string(32, '\x09')) +
                        "\nendpoint=198.51.100.20:51820\n"),
            std::string::npos)
      << "the running engine was not sent the new peer:\n" << second;
  // The old peer is not mentioned at all; replace_peers=true is what removes it.
  EXPECT_EQ(second.find(base::HexEncode(std::string(32, '\x07'))), std::string::npos);

  // Dropping it removes the socket and the name file; the device is gone at the first look.
  ASSERT_TRUE(Down("wg0", host_).has_value());
  EXPECT_FALSE(std::filesystem::exists(run_ + "/utun7.sock"));
  EXPECT_FALSE(std::filesystem::exists(run_ + "/wg0.name"));
  EXPECT_EQ(log().back(), "utun7");
  // Neither raise nor drop had to wait: the fake engine writes its name file before it exits, and
  // its ifconfig reports the device gone at the first question.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(MacLifecycle, NoAddressMeansNoIfconfigAndNoMtuStepAtZero) {
  InterfaceSpec s = spec();
  s.Address = "";
  ASSERT_TRUE(Up(s, host_).has_value());
  // Looked at before Down, because Down itself runs ifconfig to ask whether the device is gone.
  for (const auto& l : log()) EXPECT_NE(l, "ifconfig");
  ASSERT_TRUE(Down("wg0", host_).has_value());

  s = spec();
  s.MTU = 0;
  ASSERT_TRUE(Up(s, host_).has_value());
  // The log covers both raises. In the second one the address is set, but an MTU of 0 leaves the
  // device's own value alone.
  for (const auto& l : log()) EXPECT_NE(l, "mtu");
}

TEST_F(MacLifecycle, RouteFailures) {
  InterfaceSpec s = spec();
  // Picks the branch of the fake route that fails for a reason other than an existing route.
  s.Config.Peers[0].AllowedIPs = {"192.0.2.0/24"};
  auto refused = Up(s, host_);
  ASSERT_FALSE(refused.has_value());
  // The error names the network and the device, then the exit status, then what the tool printed
  // on a line of its own.
  EXPECT_EQ(refused.error().Text(), "routing 192.0.2.0/24 to utun7: exit status 1\nroute: bad things");
}

// A spec that can be refused without the engine is refused before anything
// exists: no run directory, lock, engine or tool run.
TEST_F(MacLifecycle, ARefusedSpecChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(InterfaceSpec&)> change;
    std::string want;
  };
  // Each case spoils one field of a valid spec, so the text expected is that field's own. In "no
  // such network" a good entry stands before the bad one, which shows that entries after the first
  // are checked as well.
  const Case cases[] = {
      {"no name", [](InterfaceSpec& s) { s.Name = ""; }, "the tunnel has no name"},
      {"a path for a name", [](InterfaceSpec& s) { s.Name = "../../tmp/x"; },
       "\"../../tmp/x\" is not a usable interface name: a lower-case letter, then up to 14 lower-case letters and digits"},
      {"a 31-byte private key", [](InterfaceSpec& s) { s.Config.PrivateKey = base::Base64Encode(std::string(31, 'k')); },
       "the private key is not a WireGuard key: a WireGuard key is 32 bytes, this one is 31"},
      {"a public key of the wrong length",
       [](InterfaceSpec& s) { s.Config.Peers[0].PublicKey = base::Base64Encode(std::string(33, 'k')); },
       "the public key of peer \"203.0.113.10:51820\" is not a WireGuard key: a WireGuard key is 32 bytes, this one is 33"},
      {"a word for an address", [](InterfaceSpec& s) { s.Address = "banana"; },
       "the tunnel address \"banana\" is not an IPv4 address"},
      {"an MTU past any interface", [](InterfaceSpec& s) { s.MTU = 99999999999; },
       "the MTU 99999999999 is out of range: it has to be between 68 and 65535"},
      {"an endpoint that is no address", [](InterfaceSpec& s) { s.Config.Peers[0].Endpoint = "not:a:host"; },
       "the endpoint \"not:a:host\" is not an IP address and port, like 203.0.113.10:51820"},
      {"no such network", [](InterfaceSpec& s) { s.Config.Peers[0].AllowedIPs = {"10.100.0.0/24", "999.1.1.1/99"}; },
       "\"999.1.1.1/99\" is not a network this machine can route to"},
      {"a bare address for a network", [](InterfaceSpec& s) { s.Config.Peers[0].AllowedIPs = {"10.9.9.9"}; },
       "\"10.9.9.9\" is not a network this machine can route to"},
  };
  // Every case starts from a fresh spec and the same missing run directory; a directory made by
  // one case would also fail the cases after it.
  for (const Case& c : cases) {
    InterfaceSpec s = spec();
    c.change(s);
    auto up = Up(s, host_);
    ASSERT_FALSE(up.has_value()) << c.what;
    EXPECT_EQ(up.error().Text(), c.want) << c.what;
    EXPECT_TRUE(log().empty()) << c.what << ": the engine or a tool ran";
    EXPECT_FALSE(std::filesystem::exists(run_)) << c.what << ": the run directory was made";
  }

  // The same with the lock already held, as RaiseTunnel calls it.
  ::mkdir(run_.c_str(), 0700);
  // `lock` lives to the end of the test. The Up overload that is handed it must not lock again:
  // flock on a second open of the file would wait for this one for ever.
  auto lock = LockTunnel("wg0", host_);
  ASSERT_TRUE(lock.has_value());
  InterfaceSpec s = spec();
  s.Address = "banana";
  auto held = Up(s, *lock, host_);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text(), "the tunnel address \"banana\" is not an IPv4 address");
  EXPECT_TRUE(log().empty());
  // An empty device name means no tunnel runs under wg0.
  EXPECT_EQ(Device("wg0", run_), "");
}

// A name that is a path reaches no file: dropping it removes nothing, locking
// it creates nothing.
TEST_F(MacLifecycle, ANameThatIsAPathTouchesNoFile) {
  ::mkdir(run_.c_str(), 0700);
  // With run_ being "run" under the temporary directory, run_ + "/../victim.name" is exactly this
  // file, so an unchecked name would reach it.
  WriteFile(tools_.Join("victim.name"), "utun9\n");
  WriteFile(tools_.Join("utun9.sock"), "");
  // A plain step upwards, the parent directory itself, and a path that begins with a usable name.
  for (const std::string name : {"../victim", "..", "wg0/../../victim"}) {
    auto down = Down(name, host_);
    ASSERT_FALSE(down.has_value()) << name;
    // Position 0 means the message starts with the refused name; the platform's rule follows it
    // and is left open here.
    EXPECT_EQ(down.error().Text().find('"' + name + "\" is not a usable interface name"), 0u) << down.error().Text();
    EXPECT_FALSE(LockTunnel(name, host_).has_value()) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(tools_.Join("victim.name")));
  EXPECT_TRUE(std::filesystem::exists(tools_.Join("utun9.sock")));
  // This is the file LockTunnel would have created for "../victim".
  EXPECT_FALSE(std::filesystem::exists(tools_.Join("victim.lock")));
  EXPECT_TRUE(std::filesystem::is_empty(run_));
  EXPECT_TRUE(log().empty());
}

TEST(CheckInterfaceName, EachPlatformsRule) {
  platform::LinuxPlatform linux_;
  platform::MacPlatform mac;
  struct Case {
    std::string name;
    bool linuxOK, macOK;
  };
  // The Mac rule is the narrower one: "WG0", "0wg" and "wg_0-a.b" pass on Linux only. Fifteen
  // bytes is the limit on both, and "..." passes on Linux because just "." and ".." are excluded.
  // The name with a NUL is built with its length, 4; without it the string would end at "wg",
  // which is usable.
  const Case cases[] = {
      {"wg0", true, true},
      {"utun15", true, true},
      {"abcdefghijklmno", true, true},  // 15 bytes
      {"abcdefghijklmnop", false, false},
      {std::string(100, 'w'), false, false},
      {"WG0", true, false},
      {"0wg", true, false},
      {"wg_0-a.b", true, false},
      {"wg 0", false, false},
      {"a/b", false, false},
      {"../../tmp/x", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, false},
      {"wg0;id", false, false},
      {"wg0\n", false, false},
      {std::string("wg\0x", 4), false, false},
      {"w\xc3\xa9", false, false},
      {"wg:0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckInterfaceName(c.name, linux_).has_value(), c.linuxOK) << "linux: " << c.name;
    EXPECT_EQ(CheckInterfaceName(c.name, mac).has_value(), c.macOK) << "mac: " << c.name;
  }
  auto refused = CheckInterfaceName("wg 0", linux_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "\"wg 0\" is not a usable interface name: up to 15 letters, digits, \"_\", \"-\" and \".\", and not "
            "\".\" or \"..\"");
  // An empty name has its own message, without quotes or a rule.
  EXPECT_EQ(CheckInterfaceName("", mac).error().Text(), "the tunnel has no name");
}

TEST_F(MacLifecycle, StaleNameFileAndDownEdges) {
  ::mkdir(run_.c_str(), 0700);
  // A name file with no utun3.sock beside it does not count as a running tunnel.
  WriteFile(run_ + "/wg0.name", "utun3\n");
  // Not running: down succeeds at once and leaves no name file.
  ASSERT_TRUE(Down("wg0", host_).has_value());
  EXPECT_FALSE(std::filesystem::exists(run_ + "/wg0.name"));
  EXPECT_TRUE(log().empty());

  // A stale name file is replaced by the engine's own.
  WriteFile(run_ + "/wg0.name", "utun3\n");
  ASSERT_TRUE(Up(spec(), host_).has_value());
  // Had the old file been believed, this would still be utun3.
  EXPECT_EQ(Device("wg0", run_), "utun7");

  // A device that outlives the stop.
  ::setenv("DEVICE_GONE", "no", 1);
  // DEVICE_GONE=no makes the fake ifconfig answer 0 to a bare device name, as for a device that
  // exists. The variable belongs to the whole process, so it is unset before the first assertion
  // that could leave the test early.
  auto stuck = Down("wg0", host_);
  ::unsetenv("DEVICE_GONE");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().Text(), "utun7 still exists after wireguard-go was told to stop");
  // 50 sleeps of 100 ms are the 5 s Down allows the device.
  EXPECT_EQ(clock_.Sleeps(), std::vector<base::Duration>(50, 100ms));
}

TEST_F(MacLifecycle, SocketNobodyListensOnIsADeadEnginesAndIsReplaced) {
  // What an engine killed outright leaves: its name file and a socket file
  // that refuses connections. It reads as running.
  ::mkdir(run_.c_str(), 0700);
  WriteFile(run_ + "/wg0.name", "utun3\n");
  std::string stale = run_ + "/utun3.sock";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero byte of the cleared struct is left after the path.
  ASSERT_LT(stale.size(), sizeof addr.sun_path);
  std::copy(stale.begin(), stale.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the socket file. Without a listen, and with the file left behind after close,
  // connecting to it is refused, just as after an engine was killed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Device goes by the files alone, so the dead engine still reads as running; Up has to try the
  // socket to learn otherwise.
  ASSERT_EQ(Device("wg0", run_), "utun3");

  auto s = Up(spec(), host_);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(log().front(), "wireguard-go") << "a new engine is started";
  EXPECT_EQ(Device("wg0", run_), "utun7");
  EXPECT_FALSE(std::filesystem::exists(stale)) << "the dead engine's socket is removed";
  EXPECT_NE(ReadFile(tools_.Join("requests")).find("public_key=" + base::HexEncode(std::string(32, '\x07'))),
            std::string::npos)
      << "the new engine is configured";
}

TEST_F(MacLifecycle, EngineStartFailures) {
  InterfaceSpec s = spec();
  // The spaces around the message are there to be trimmed, and status 3 has to show up in the
  // error.
  InstallFakeTool(tools_.Path(), "/engine/broken", "echo '  no utun available  '; exit 3");
  s.Engine = tools_.Join("engine/broken");
  auto broken = Up(s, host_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "wireguard-go would not start: exit status 3\nno utun available");

  // Exits with success but writes no name file, so the raise can fail only by giving up its wait.
  InstallFakeTool(tools_.Path(), "/engine/silent", "exit 0");
  s.Engine = tools_.Join("engine/silent");
  auto silent = Up(s, host_);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(), "wireguard-go started but never created " + run_ + "/wg0.name");
  // The clock has run since the start of the test, so this counts the sleeps of both failed raises
  // together.
  EXPECT_EQ(clock_.Sleeps().size(), 150u);

  EXPECT_EQ(Up(InterfaceSpec{}, host_).error().Text(), "the tunnel has no name");
}

TEST(Engine, SearchOrderAndExplicitPaths) {
  TempDir dir;
  Machine host;
  host.AsRoot = false;
  // The search starts from this path: bin/ is beside the program, and third_party is reached
  // through bin/../third_party.
  host.SelfPath = dir.Join("bin/ferrowick");
  InstallFakeTool(dir.Path(), "/bin/ferrowick", "");
  InstallFakeTool(dir.Path(), "/third_party/wireguard-go", "");
  auto found = Engine("", host);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.Join("third_party/wireguard-go")) << "cleaned of its \"..\"";
  // Installed after the first search, so the changed answer comes from the order of the
  // candidates.
  InstallFakeTool(dir.Path(), "/bin/wireguard-go", "");
  EXPECT_EQ(Engine("", host).value(), dir.Join("bin/wireguard-go")) << "beside the program comes first";

  // A directory normally has execute bits too, so testing those bits alone would accept it.
  std::filesystem::create_directories(dir.Join("adir"));
  EXPECT_EQ(Engine(dir.Join("adir"), host).error().Text(), dir.Join("adir") + " is not an executable file");
  // A regular file this time, but mode 0644 has no execute bit.
  WriteFile(dir.Join("plain"), "x", 0644);
  EXPECT_EQ(Engine(dir.Join("plain"), host).error().Text(), dir.Join("plain") + " is not an executable file");
  EXPECT_EQ(Engine(dir.Join("bin/wireguard-go"), host).value(), dir.Join("bin/wireguard-go"));
}

// As root, on the Mac's search rules: every place the search looks that a
// user can write is refused, the refusal says which and why and what to
// run, PATH is never used, and a root-owned engine further down is taken.
TEST(Engine, AsRootOnlyRootsOwnEngine) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to own the engine it trusts";
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "needs the user nobody";
  // `dir` lies under the build directory because a temporary directory does not pass root's check;
  // `path` may lie in one, as its engine is meant to be refused.
  TempDir dir(ferrowick::testing::BuildDir()), path;
  platform::MacPlatform mac(dir.Path());
  Machine host;
  host.Platform = &mac;
  host.SelfPath = dir.Join("app/MacOS/ferrowick");
  // Left at its default, which comes from geteuid, so the root rules are tested as a real root
  // process gets them.
  ASSERT_TRUE(host.AsRoot) << "root is the default for a root process";
  WriteFile(dir.Join("probe"), "#!/bin/sh\n", 0755);
  // The check covers the directories above a file as well. If a root-owned probe fails here, the
  // place is at fault and the acceptance further down could not succeed.
  if (!sys::RootOnlyExecutable(dir.Join("probe"))) GTEST_SKIP() << ferrowick::testing::BuildDir() << " is not root's all the way up";

  // A user's engine wherever the search looks: beside the program, in the
  // bundle's Resources, in a checkout's third_party, and on PATH.
  auto plant = [&](const std::string& p) {
    // Installs the engine as root, then gives the file alone to nobody; its directory stays
    // root's. ASSERT_EQ leaves just this lambda, not the test.
    InstallFakeTool(std::filesystem::path(p).parent_path().string(), "/wireguard-go", "");
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  };
  // Relative to app/MacOS/ferrowick these are the program's own directory, ../Resources and
  // ../third_party.
  for (const char* p : {"app/MacOS/wireguard-go", "app/Resources/wireguard-go", "app/third_party/wireguard-go"}) plant(dir.Join(p));
  plant(path.Join("wireguard-go"));
  ferrowick::testing::ScopedEnv pathEnv("PATH", path.Path().c_str());

  auto refused = Engine("", host);
  ASSERT_FALSE(refused.has_value()) << *refused;
  const std::string& text = refused.error().Text();
  const std::string uid = std::to_string(pw->pw_uid);
  // Pieces of the message in the order they must appear. The first engine's reason is spelled out
  // with its owner; for the next two the path is enough.
  const std::string want[] = {
      "refusing to run wireguard-go as root: no engine found is root's alone:",
      "\n  \xC2\xB7 " + dir.Join("app/MacOS/wireguard-go") + ": " + dir.Join("app/MacOS/wireguard-go") + " is owned by uid " + uid + ", not root",
      "\n  \xC2\xB7 " + dir.Join("app/Resources/wireguard-go") + ": ",
      "\n  \xC2\xB7 " + dir.Join("app/third_party/wireguard-go") + ": ",
      "\n  \xC2\xB7 " + path.Join("wireguard-go") + ": found on PATH, which root does not search\n",
      "puts one at /Library/PrivilegedHelperTools/wireguard-go: run `ferrowick install` again",
  };
  // `at` moves past each piece found, so a later piece that appears too early counts as missing.
  std::size_t at = 0;
  for (const auto& w : want) {
    std::size_t found = text.find(w, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << w << "\nin:\n" << text;
    at = found + w.size();
  }

  // An explicit engine is held to the same rule.
  auto explicitOne = Engine(path.Join("wireguard-go"), host);
  ASSERT_FALSE(explicitOne.has_value());
  EXPECT_TRUE(explicitOne.error().Text().starts_with("refusing to run " + path.Join("wireguard-go") + " as root: ")) << explicitOne.error().Text();

  // A directory a user can write makes a root-owned engine in it no better.
  std::string third = dir.Join("app/third_party/wireguard-go");
  // The file becomes root's first and then its directory becomes nobody's, so the refusal can come
  // only from the directory: its owner could swap the file for another.
  ASSERT_EQ(::chown(third.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.Join("app/third_party").c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_FALSE(Engine("", host).has_value());
  // Root's own, all the way up: taken, past the user's engines before it.
  ASSERT_EQ(::chown(dir.Join("app/third_party").c_str(), 0, 0), 0);
  auto found = Engine("", host);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // The two engines before it still belong to nobody, so the search passes over refused candidates
  // instead of stopping at the first.
  EXPECT_EQ(*found, third);

  // Not as root: the first executable candidate, as before.
  host.AsRoot = false;
  // The first candidate still belongs to nobody, which shows that ownership plays no part without
  // root.
  EXPECT_EQ(Engine("", host).value(), dir.Join("app/MacOS/wireguard-go"));
  EXPECT_EQ(EngineToInstall(host).value(), dir.Join("app/MacOS/wireguard-go"));
}

TEST(RunDetached, ReturnsWhenTheProgramExitsEvenIfItsChildKeepsTheOutput) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  // The sleep inherits the shell's output and holds it for 30 s after the shell has exited;
  // reading a pipe to its end would take that long. The greeting comes from `env`, and its
  // surrounding spaces show the trimming.
  auto r = runDetached("/bin/sh", {"GREETING=hello", "PATH=/usr/bin:/bin"},
                       {"-c", "echo \"  $GREETING  \"; sleep 30 & exit 0"});
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(r.Outcome.has_value());
  EXPECT_EQ(r.Output, "hello");
  // TMPDIR pointed here during the run, so a leftover output file would be counted. It can be
  // removed while the sleep still has it open.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()), {}), 0) << "the output file is removed";

  auto missing = runDetached("/no/such/engine", {}, {});
  ASSERT_FALSE(missing.Outcome.has_value());
  // A program that cannot be executed is reported through Outcome, with its path and the system's
  // reason.
  EXPECT_EQ(missing.Outcome.error().Text(), "fork/exec /no/such/engine: no such file or directory");
}

}  // namespace
}  // namespace ferrowick::tunnel
