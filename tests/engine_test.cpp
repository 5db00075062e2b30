// The control protocol against the real wireguard-go engine, inside a lab
// namespace: two engines on one machine, configured through our set request,
// checked with the WireGuard tools, and handshaking with each other.
#include <gtest/gtest.h>
#include <sstream>

#include "base/context.h"
#include "base/text.h"
#include "support/lab.h"
#include "support/test_support.h"
#include "sys/process.h"
#include "tunnel/keys.h"
#include "tunnel/uapi.h"

namespace ferrowick::tunnel {
namespace {

using ferrowick::testing::Background;
using ferrowick::testing::Eventually;
using ferrowick::testing::WriteFile;

std::vector<std::vector<std::string>> wgDump(const std::string& iface) {
  auto r = sys::Run("wg", {"show", iface, "dump"});
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : base::Split(r.output, "\n")) rows.push_back(base::Split(line, "\t"));
  return rows;
}

// Starts the engine on a fresh device named `name` and records it as the tunnel's device.
std::unique_ptr<Background> startEngine(const std::string& name) {
  auto engine = std::make_unique<Background>(ferrowick::testing::EngineBinary(), std::vector<std::string>{"-f", name});
  EXPECT_TRUE(Eventually(10, [&] { return ::access((std::string(kRunDir) + "/" + name + ".sock").c_str(), F_OK) == 0; }))
      << "the engine did not open its socket";
  WriteFile(std::string(kRunDir) + "/" + name + ".name", name + "\n");
  EXPECT_EQ(sys::Run("ip", {"link", "set", name, "up"}).code, 0);
  return engine;
}

void configure(const std::string& tunnel, const Config& c) {
  std::string device = Device(tunnel);
  ASSERT_EQ(device, tunnel);
  auto request = UAPIRequest(c);
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  auto answer = ExchangeWithEngine(device, *request);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  auto parsed = ParseStatus(*answer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text() << "\n" << *answer;
}

TEST(Engine, SpeaksTheProtocol) {
  if (!ferrowick::testing::InLab()) {
    if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root for a network namespace and the engine";
    std::string output;
    int status = ferrowick::testing::RunInLab("Engine.SpeaksTheProtocol", &output);
    EXPECT_EQ(status, 0) << output;
    return;
  }
  ASSERT_EQ(sys::Run("ip", {"link", "set", "lo", "up"}).code, 0);
  ASSERT_EQ(::mkdir(std::string(kRunDir).c_str(), 0700), 0);

  std::string keyA = GenerateKey().value(), keyB = GenerateKey().value();
  std::string pubA = PublicKey(keyA).value(), pubB = PublicKey(keyB).value();
  auto engineA = startEngine("wga");
  auto engineB = startEngine("wgb");

  Config a{.PrivateKey = keyA, .ListenPort = 51001};
  a.Peers.push_back(Peer{.PublicKey = pubB, .Endpoint = "127.0.0.1:51002", .AllowedIPs = {"10.77.0.2/32", "10.78.0.0/16"},
                         .PersistentKeepalive = 25});
  Config b{.PrivateKey = keyB, .ListenPort = 51002};
  b.Peers.push_back(Peer{.PublicKey = pubA, .AllowedIPs = {"10.77.0.1/32"}});
  configure("wgb", b);
  configure("wga", a);

  // The engine took exactly the configured key, port and peer.
  auto dump = wgDump("wga");
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[0][0], keyA);
  EXPECT_EQ(dump[0][1], pubA);
  EXPECT_EQ(dump[0][2], "51001");
  EXPECT_EQ(dump[1][0], pubB);
  EXPECT_EQ(dump[1][2], "127.0.0.1:51002");
  EXPECT_EQ(dump[1][3], "10.77.0.2/32,10.78.0.0/16");
  EXPECT_EQ(dump[1][7], "25");

  // The keepalive starts a handshake with the other engine.
  ASSERT_TRUE(Eventually(15, [] {
    auto s = Report("wga");
    return s && s->Connected(base::RealClock().Now()) && !s->Peers.empty() && s->Peers[0].SentBytes > 0;
  })) << "no handshake between the two engines";

  // Our reading of the engine agrees with the tools' (read while nothing moves).
  bool compared = false;
  for (int attempt = 0; attempt < 10 && !compared; ++attempt) {
    auto before = wgDump("wga");
    auto status = Report("wga");
    auto after = wgDump("wga");
    if (before != after) continue;
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(status->ListenPort, 51001);
    ASSERT_EQ(status->Peers.size(), 1u);
    const PeerStatus& p = status->Peers[0];
    EXPECT_EQ(p.PublicKey, before[1][0]);
    EXPECT_EQ(p.Endpoint, before[1][2]);
    EXPECT_EQ(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(p.LastHandshake.time_since_epoch()).count()),
              before[1][4]);
    EXPECT_EQ(std::to_string(p.ReceivedBytes), before[1][5]);
    EXPECT_EQ(std::to_string(p.SentBytes), before[1][6]);
    compared = true;
  }
  EXPECT_TRUE(compared) << "the engine's counters never held still";

  // Sending a configuration again replaces the whole peer set.
  std::string keyC = GenerateKey().value();
  a.Peers = {Peer{.PublicKey = PublicKey(keyC).value(), .AllowedIPs = {"10.79.0.0/24"}}};
  configure("wga", a);
  dump = wgDump("wga");
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[1][0], PublicKey(keyC).value());
  EXPECT_EQ(dump[1][3], "10.79.0.0/24");

  // Removing the socket file stops the engine.
  ASSERT_EQ(::unlink((std::string(kRunDir) + "/wga.sock").c_str()), 0);
  EXPECT_TRUE(engineA->WaitExit(10)) << "the engine kept running without its socket";
  EXPECT_EQ(Device("wga"), "") << "a name file whose socket is gone reads as not running";
  auto gone = Report("wga");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, Status{});
}

}  // namespace
}  // namespace ferrowick::tunnel
