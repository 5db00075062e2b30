#include "tunnel/conf.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "support/hostile_files.h"
#include "support/test_support.h"

namespace ferrowick::tunnel {
namespace {

using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

// The configuration the root stage writes for the built-in defaults.
ConfigFile rootStageConfig() {
  ConfigFile c;
  c.Address = "10.100.0.2";
  c.MTU = 1380;
  c.KeyFile = "/etc/wireguard/wg0.key";
  Peer p;
  p.PublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  p.AllowedIPs = {"10.100.0.0/24", "172.31.0.0/16"};
  p.Endpoint = "203.0.113.10:51820";
  p.PersistentKeepalive = 25;
  c.Config.Peers.push_back(p);
  return c;
}

TEST(Marshal, RootStageFileByteForByte) {
  EXPECT_EQ(Marshal(rootStageConfig()), ReadFile(FERROWICK_SOURCE_DIR "/src/tunnel/testdata/wg0.conf"));
}

TEST(Marshal, LeavesOutWhatIsNotSet) {
  ConfigFile c;
  c.Address = "10.0.0.2";
  c.MTU = 0;
  c.Config.PrivateKey = "never written";
  c.Config.ListenPort = 51820;
  c.Config.Peers.push_back(Peer{});
  EXPECT_EQ(Marshal(c), "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = \n");
}

TEST(Parse, GivesBackWhatMarshalWrote) {
  ConfigFile c = rootStageConfig();
  Peer second;
  second.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  second.AllowedIPs = {"10.200.0.0/16"};
  c.Config.Peers.push_back(second);
  auto back = Parse(Marshal(c));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Config.PrivateKey, "");
  EXPECT_EQ(back->Config.ListenPort, 0);
}

TEST(Parse, ReadsTheToolsFormatLeniently) {
  const char* text =
      "Address = 192.0.2.1/24\n"      // before any section: ignored
      "[INTERFACE]\r\n"
      "address=10.9.0.2/24, fd00::2/64\n"
      "MTU = big\n"
      "ListenPort = 51821\n"
      "PrivateKey = abc=\n"
      "PostUp = wg set private-key\n"  // three fields: ignored
      "; a comment\n"
      "[[peer]]\n"
      "PublicKey = key1=\n"
      "AllowedIPs = 10.9.0.0/24,, 10.8.0.0/16 ,\n"
      "allowedips = 10.7.0.0/16\n"
      "PersistentKeepalive = x\n"
      "[ Peer]\n"                      // another section name: its settings are ignored
      "PublicKey = ignored=\n"
      "[Other]\n"
      "Endpoint = 1.2.3.4:5\n"
      "[interface]\n"
      "PostUp = wg set %i private-key /k1 private-key /k2\n";
  auto c = Parse(text);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Address, "10.9.0.2");
  EXPECT_EQ(c->MTU, 0);
  EXPECT_EQ(c->Config.ListenPort, 51821);
  EXPECT_EQ(c->Config.PrivateKey, "abc=");
  EXPECT_EQ(c->KeyFile, "/k2");
  ASSERT_EQ(c->Config.Peers.size(), 1u);
  EXPECT_EQ(c->Config.Peers[0].PublicKey, "key1=");
  EXPECT_EQ(c->Config.Peers[0].AllowedIPs, (std::vector<std::string>{"10.9.0.0/24", "10.8.0.0/16", "10.7.0.0/16"}));
  EXPECT_EQ(c->Config.Peers[0].PersistentKeepalive, 0);
  // The prefix length is dropped and written back as /32; a non-numeric MTU is left out.
  std::string again = Marshal(*c);
  EXPECT_NE(again.find("Address = 10.9.0.2/32\n"), std::string::npos);
  EXPECT_EQ(again.find("MTU"), std::string::npos);
}

TEST(Parse, NamesTheLineThatIsNeitherSectionNorSetting) {
  auto c = Parse("[Interface]\n\n# comment\nAddress = 10.0.0.2/32\n; other\n\n  garbage line\r\nMTU = 1\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "line 7 is neither a section nor a setting: \"  garbage line\\r\"");
  // A line as long as the file is quoted only in part.
  auto huge = Parse("[Interface]\n\x1b" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(), "line 2 is neither a section nor a setting: \"\\x1b" + std::string(63, 'x') + "…\"");
}

TEST(Load, FollowsTheKeyFile) {
  TempDir dir;
  WriteFile(dir.Join("wg0.key"), "cHJpdmF0ZQ==\n", 0600);
  WriteFile(dir.Join("wg0.conf"), "[Interface]\nAddress = 10.0.0.2/32\nPostUp = wg set %i private-key " +
                                      dir.Join("wg0.key") + "\n");
  auto c = Load(dir.Join("wg0.conf"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Config.PrivateKey, "cHJpdmF0ZQ==");
  EXPECT_EQ(c->KeyFile, dir.Join("wg0.key"));
}

TEST(Load, Failures) {
  TempDir dir;
  std::string conf = dir.Join("wg0.conf"), key = dir.Join("missing.key");
  struct Case {
    std::string content;  // empty: no file at all
    std::string want;
  };
  const Case cases[] = {
      {"", "open " + conf + ": no such file or directory"},
      {"[Interface]\nbroken\n", conf + ": line 2 is neither a section nor a setting: \"broken\""},
      {"[Interface]\nPostUp = wg set %i private-key " + key + "\n",
       conf + " names a key at " + key + " that cannot be read: open " + key + ": no such file or directory"},
      {"[Interface]\nAddress = 10.0.0.2\n", conf + " has no private key and names no file holding one"},
  };
  for (const Case& c : cases) {
    std::remove(conf.c_str());
    if (!c.content.empty()) WriteFile(conf, c.content);
    auto r = Load(conf);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // An inline key wins, and the missing key file is never read.
  WriteFile(conf, "[Interface]\nPrivateKey = aW5saW5l\nPostUp = wg set %i private-key " + key + "\n");
  auto r = Load(conf);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Config.PrivateKey, "aW5saW5l");
}

// The configuration and the key file it names may each be anything: only a
// regular file (or a link to one) within its limit is read, and nothing
// else is waited on or read without end.
TEST(Load, RefusesWhatIsNotASmallRegularFile) {
  using ferrowick::testing::Hostile;
  const std::string key = "cHJpdmF0ZQ==\n";
  struct Case {
    Hostile kind;
    bool atKey;        // the key file is the odd one, else the configuration
    std::string want;  // after the odd file's path; empty: loads
  };
  const Case cases[] = {
      {Hostile::LinkToFile, false, ""},
      {Hostile::LinkToFile, true, ""},
      {Hostile::DevZeroLink, false, " is not a regular file"},
      {Hostile::DevZeroLink, true, " is not a regular file"},
      {Hostile::Fifo, false, " is not a regular file"},
      {Hostile::Fifo, true, " is not a regular file"},
      {Hostile::Directory, true, " is not a regular file"},
      {Hostile::Oversize, false, " is larger than 64 KiB"},
      {Hostile::Oversize, true, " is larger than 1 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ferrowick::testing::HostileName(c.kind)) + (c.atKey ? " as the key" : " as the configuration"));
    TempDir dir;
    std::string conf = dir.Join("wg0.conf"), keyFile = dir.Join("wg0.key");
    std::string text = "[Interface]\nAddress = 10.0.0.2/32\nPostUp = wg set %i private-key " + keyFile + "\n";
    std::string odd = c.atKey ? keyFile : conf;
    ferrowick::testing::MakeHostile(c.kind, odd, c.atKey ? kMaxKeyFileBytes : kMaxConfigBytes, c.atKey ? key : text);
    if (c.atKey) WriteFile(conf, text);
    else WriteFile(keyFile, key, 0600);

    std::optional<base::Result<ConfigFile>> got;
    auto guard = ferrowick::testing::Guarded([&] { got = Load(conf); }, c.kind == Hostile::Fifo ? odd : "");
    EXPECT_FALSE(guard.waited) << "Load waited on the FIFO";
    EXPECT_FALSE(guard.ranOutOfMemory);
    ASSERT_TRUE(got.has_value());
    if (c.want.empty()) {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      EXPECT_EQ((*got)->Config.PrivateKey, "cHJpdmF0ZQ==");
      continue;
    }
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Text(), c.atKey ? conf + " names a key at " + keyFile + " that cannot be read: " + keyFile + c.want
                                           : conf + c.want);
  }
}

// Each value the engine or the system would refuse once the engine runs,
// and the edges they still take.
TEST(CheckValues, RefusesWhatTheEngineOrTheSystemWould) {
  struct Case {
    const char* what;
    std::function<void(ConfigFile&)> change;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"the root stage's file", [](ConfigFile&) {}, ""},
      {"no address", [](ConfigFile& c) { c.Address = ""; }, ""},
      {"a word for an address", [](ConfigFile& c) { c.Address = "banana"; },
       "the tunnel address \"banana\" is not an IPv4 address"},
      {"an IPv6 address", [](ConfigFile& c) { c.Address = "fd00::2"; },
       "the tunnel address \"fd00::2\" is not an IPv4 address"},
      {"an IPv4-mapped address", [](ConfigFile& c) { c.Address = "::ffff:10.0.0.2"; },
       "the tunnel address \"::ffff:10.0.0.2\" is not an IPv4 address"},
      {"a leading zero", [](ConfigFile& c) { c.Address = "10.100.0.02"; },
       "the tunnel address \"10.100.0.02\" is not an IPv4 address"},
      {"no MTU", [](ConfigFile& c) { c.MTU = 0; }, ""},
      {"the least MTU", [](ConfigFile& c) { c.MTU = 68; }, ""},
      {"the largest MTU", [](ConfigFile& c) { c.MTU = 65535; }, ""},
      {"an MTU too small", [](ConfigFile& c) { c.MTU = 67; },
       "the MTU 67 is out of range: it has to be between 68 and 65535"},
      {"an MTU past any interface", [](ConfigFile& c) { c.MTU = 99999999999; },
       "the MTU 99999999999 is out of range: it has to be between 68 and 65535"},
      {"the highest listen port", [](ConfigFile& c) { c.Config.ListenPort = 65535; }, ""},
      {"a listen port past 65535", [](ConfigFile& c) { c.Config.ListenPort = 65536; },
       "the listen port 65536 is not a port number"},
      {"a negative listen port", [](ConfigFile& c) { c.Config.ListenPort = -1; },
       "the listen port -1 is not a port number"},
      {"no endpoint", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = ""; }, ""},
      {"an IPv6 endpoint", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "[2001:db8::1]:51820"; }, ""},
      {"an endpoint with colons", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "not:a:host"; },
       "the endpoint \"not:a:host\" is not an IP address and port, like 203.0.113.10:51820"},
      {"a host name", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "gw.example.com:51820"; },
       "the endpoint \"gw.example.com:51820\" is not an IP address and port, like 203.0.113.10:51820"},
      {"no port", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "203.0.113.10"; },
       "the endpoint \"203.0.113.10\" is not an IP address and port, like 203.0.113.10:51820"},
      {"port 0", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "203.0.113.10:0"; },
       "the endpoint \"203.0.113.10:0\" is not an IP address and port, like 203.0.113.10:51820"},
      {"a port past 65535", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "203.0.113.10:65536"; },
       "the endpoint \"203.0.113.10:65536\" is not an IP address and port, like 203.0.113.10:51820"},
      {"IPv6 without brackets", [](ConfigFile& c) { c.Config.Peers[0].Endpoint = "2001:db8::1:51820"; },
       "the endpoint \"2001:db8::1:51820\" is not an IP address and port, like 203.0.113.10:51820"},
      {"a keepalive of 65535", [](ConfigFile& c) { c.Config.Peers[0].PersistentKeepalive = 65535; }, ""},
      {"a keepalive past 65535", [](ConfigFile& c) { c.Config.Peers[0].PersistentKeepalive = 65536; },
       "the keepalive of peer \"203.0.113.10:51820\", 65536 seconds, is more than 65535"},
      {"allowed networks with blanks", [](ConfigFile& c) { c.Config.Peers[0].AllowedIPs = {" 10.0.0.0/8 ", ""}; }, ""},
      {"no such network", [](ConfigFile& c) { c.Config.Peers[0].AllowedIPs = {"10.100.0.0/24", "999.1.1.1/99"}; },
       "\"999.1.1.1/99\" is not a network this machine can route to"},
      {"a bare address", [](ConfigFile& c) { c.Config.Peers[0].AllowedIPs = {"10.9.9.9"}; },
       "\"10.9.9.9\" is not a network this machine can route to"},
      {"a prefix past 32", [](ConfigFile& c) { c.Config.Peers[0].AllowedIPs = {"10.0.0.0/33"}; },
       "\"10.0.0.0/33\" is not a network this machine can route to"},
      {"an IPv6 network, which is never routed", [](ConfigFile& c) { c.Config.Peers[0].AllowedIPs = {"fd00::/64"}; },
       "\"fd00::/64\" is not a network this machine can route to"},
      {"a second peer's fault", [](ConfigFile& c) { c.Config.Peers.push_back(Peer{.Endpoint = "banana:1"}); },
       "the endpoint \"banana:1\" is not an IP address and port, like 203.0.113.10:51820"},
  };
  for (const Case& c : cases) {
    ConfigFile file = rootStageConfig();
    c.change(file);
    auto st = CheckValues(file.Address, file.MTU, file.Config);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().Text(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace ferrowick::tunnel
