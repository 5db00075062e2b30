/*
 * Checks the request text, the reading of answers, the lookup of devices and the socket exchange.
 * The text functions get literal strings, mostly through tables of cases that change one thing at
 * a time. Device and the exchange run against temporary directories with real name files and Unix
 * sockets, where FakeEngine plays the other end on its own thread. Errors are compared by their
 * full text, so rewording a message means changing the expectations here.
 */
#include "tunnel/uapi.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/codec.h"
#include "support/test_support.h"

namespace ferrowick::tunnel {
namespace {

using namespace std::chrono_literals;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

// The keys are picked so that their order is known: in base64 they start "AQ" and "Ag", and 'Q'
// sorts before 'g', so kKeyA comes first in a sorted status.
const std::string kKeyA = base::Base64Encode(std::string(32, '\x01'));  // hex 0101...
const std::string kKeyB = base::Base64Encode(std::string(32, '\x02'));

// The hex form of a key made of one repeated byte, to match the base64 keys above: hex('\x01') is
// kKeyA as the protocol writes it.
std::string hex(char byte) { return base::HexEncode(std::string(32, byte)); }

TEST(UAPIRequest, Lines) {
  Config c;
  Peer p;
  p.PublicKey = kKeyA;
  p.AllowedIPs = {"10.100.0.0/24", " 172.31.0.0/16 "};
  c.Peers.push_back(p);
  // Settings left out of the configuration leave no line behind: there is no private_key,
  // listen_port, endpoint or keepalive here. The spaces around the second network are gone.
  EXPECT_EQ(UAPIRequest(c).value(),
            "set=1\nreplace_peers=true\npublic_key=" + hex('\x01') +
                "\nreplace_allowed_ips=true\nallowed_ip=10.100.0.0/24\nallowed_ip=172.31.0.0/16\n\n");

  c.PrivateKey = kKeyB;
  c.ListenPort = 51820;
  c.Peers[0].Endpoint = "203.0.113.10:51820";
  c.Peers[0].PersistentKeepalive = 25;
  c.Peers[0].AllowedIPs = {};
  Peer second;
  second.PublicKey = kKeyB;
  // A keepalive of 0 gives no line, while an empty network list still gives
  // replace_allowed_ips=true, as the expected text shows for both peers.
  second.PersistentKeepalive = 0;
  c.Peers.push_back(second);
  EXPECT_EQ(UAPIRequest(c).value(),
            "set=1\nprivate_key=" + hex('\x02') + "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + hex('\x01') +
                "\nendpoint=203.0.113.10:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                "public_key=" + hex('\x02') + "\nreplace_allowed_ips=true\n\n");
}

TEST(UAPIRequest, BadKeys) {
  Config c;
  c.PrivateKey = "short";
  EXPECT_EQ(UAPIRequest(c).error().Text(),
            "the private key is not a WireGuard key: illegal base64 data at input byte 4");
  // The private key is checked before the peers, so it has to be cleared for the peer's error to
  // show.
  c.PrivateKey = "";
  Peer p;
  // This is valid base64 of the wrong length, so it gets past decoding and fails on the size: 31
  // bytes instead of 32.
  p.PublicKey = base::Base64Encode(std::string(31, 'x'));
  p.Endpoint = "198.51.100.7:51820";
  c.Peers = {p};
  EXPECT_EQ(UAPIRequest(c).error().Text(),
            "the public key of peer \"198.51.100.7:51820\" is not a WireGuard key: a WireGuard key is 32 bytes, this one is 31");
}

// The engine's errno does not say which setting it refused: the error says
// what can be known, and never only the number.
TEST(CheckSetAnswer, SaysWhatTheEngineRefusedInWords) {
  Config c;
  c.PrivateKey = kKeyA;
  c.Peers.push_back(Peer{.PublicKey = kKeyB, .Endpoint = "203.0.113.10:51820",
                         .AllowedIPs = {"10.100.0.1/32", "10.100.0.0/24"}, .PersistentKeepalive = 25});
  // Copied before the port is set, so `c` itself keeps asking for no port. The cases need both
  // variants for the same errno.
  Config listening = c;
  listening.ListenPort = 51820;
  const std::string inUse = "errno=" + std::to_string(-EADDRINUSE);
  struct Case {
    const char* what;
    const Config* config;
    std::string answer;
    std::string want;  // empty: taken
  };
  // The same "address in use" answer is expected to give two texts: with a port in the
  // configuration the port is blamed, without one the list of settings is given. The unreadable
  // key has no errno, so its error comes through with nothing put in front.
  const Case cases[] = {
      {"taken", &c, "errno=0\n\n", ""},
      {"an invalid value",  &c, "errno=-22\n\n",
       "the engine refused one of the settings it was sent, the private key; peer \"203.0.113.10:51820\" (public key, "
       "endpoint 203.0.113.10:51820, keepalive 25, allowed networks 10.100.0.1/32 10.100.0.0/24): "
       "the interface reported errno -22"},
      {"the listen port taken", &listening, inUse + "\n\n",
       "the listen port 51820 is already in use: the interface reported errno " + std::to_string(-EADDRINUSE)},
      {"address in use without a port of ours", &c, inUse + "\n\n",
       "the engine refused one of the settings it was sent, the private key; peer \"203.0.113.10:51820\" (public key, "
       "endpoint 203.0.113.10:51820, keepalive 25, allowed networks 10.100.0.1/32 10.100.0.0/24): "
       "the interface reported errno " + std::to_string(-EADDRINUSE)},
      {"not an errno", &c, "public_key=zz\n\n", "the interface reported an unreadable public key: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& k : cases) {
    auto st = CheckSetAnswer(k.answer, *k.config);
    if (k.want.empty()) {
      EXPECT_TRUE(st.has_value()) << k.what << ": " << st.error().Text();
    } else {
      // This has to be an ASSERT, because the next line reads an error that exists only when the
      // call failed.
      ASSERT_FALSE(st.has_value()) << k.what;
      EXPECT_EQ(st.error().Text(), k.want) << k.what;
    }
  }
}

TEST(ParseStatus, Answers) {
  // The peers are listed with key 02 before key 01, to show the sorting. The second one also has a
  // zero handshake time and a byte count that is not a number, and both must read as defaults
  // rather than fail the answer.
  const std::string answer =
      "rx_bytes=99\n"  // before any peer: not counted
      "private_key=" + hex('\x03') + "\n"
      "listen_port=51820\n"
      "public_key=" + hex('\x02') + "\n"
      "endpoint=203.0.113.10:51820\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\n"
      "rx_bytes=1000\n"
      "tx_bytes=2000\n"
      "allowed_ip=10.0.0.0/8\n"
      "public_key=" + hex('\x01') + "\n"
      "last_handshake_time_sec=0\n"
      "rx_bytes=x\n"
      "errno=0\n"
      "\n";
  auto s = ParseStatus(answer);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->ListenPort, 51820);
  ASSERT_EQ(s->Peers.size(), 2u);
  // Sorted by key, whatever order the engine used.
  EXPECT_EQ(s->Peers[0].PublicKey, kKeyA);
  EXPECT_EQ(s->Peers[0].LastHandshake, base::Time{});
  // "x" is not a number, so the count falls back to 0; the 99 given before the first peer is not
  // credited to it either.
  EXPECT_EQ(s->Peers[0].ReceivedBytes, 0);
  EXPECT_EQ(s->Peers[1].PublicKey, kKeyB);
  EXPECT_EQ(s->Peers[1].Endpoint, "203.0.113.10:51820");
  // The handshake is exactly the reported second: the 5 nanoseconds in the answer are dropped.
  EXPECT_EQ(s->Peers[1].LastHandshake, base::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(s->Peers[1].ReceivedBytes, 1000);
  EXPECT_EQ(s->Peers[1].SentBytes, 2000);

  auto zero = ParseStatus("errno=0\n\n");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, Status{});
  // The port was read before the errno line came, yet the result is just the error.
  EXPECT_EQ(ParseStatus("listen_port=1\nerrno=1\n\n").error().Text(), "the interface reported errno 1");
  EXPECT_EQ(ParseStatus("public_key=zz\n").error().Text(),
            "the interface reported an unreadable public key: encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Holds, OnlyTheSameConfigurationLeavesARunningEngineAlone) {
  Config c;
  c.PrivateKey = base::Base64Encode(std::string(32, '\x03'));
  c.ListenPort = 51820;
  // The second network has a leading space on purpose; it must still match the trimmed form in the
  // answer.
  c.Peers = {{kKeyB, "203.0.113.10:51820", {"10.100.0.0/24", " 10.200.0.0/16"}, 25}};
  // What wireguard-go answers for it, with what a get adds (counters, times).
  auto answer = [&](const std::string& peerLines) {
    return "private_key=" + hex('\x03') + "\nlisten_port=51820\nfwmark=0\n" + peerLines + "errno=0\n\n";
  };
  // The networks come in the opposite order to the configuration's, and the handshake and byte
  // lines are there to be ignored.
  const std::string peerB = "public_key=" + hex('\x02') +
                            "\nendpoint=203.0.113.10:51820\nlast_handshake_time_sec=1700000000\n"
                            "rx_bytes=10\npersistent_keepalive_interval=25\n"
                            "allowed_ip=10.200.0.0/16\nallowed_ip=10.100.0.0/24\n";
  struct Case {
    const char* what;
    std::string answer;
    // Changes what is asked for, not what the engine answers; empty means the configuration is
    // used as it stands.
    std::function<void(Config&)> change;
    bool want;
  };
  // Clearing the key, port or endpoint still matches, as those are compared only when asked for.
  // The keepalive differs: asking for 0 when the engine has 25 is a mismatch. The empty answer
  // fails because it holds no private key to equal the wanted one.
  const Case cases[] = {
      {"the same, networks in another order", answer(peerB), nullptr, true},
      {"no private key or port asked for", answer(peerB), [](Config& k) { k.PrivateKey.clear(); k.ListenPort = 0; }, true},
      {"no endpoint asked for", answer(peerB), [](Config& k) { k.Peers[0].Endpoint.clear(); }, true},
      {"another private key", answer(peerB), [](Config& k) { k.PrivateKey = kKeyA; }, false},
      {"another listen port", answer(peerB), [](Config& k) { k.ListenPort = 51821; }, false},
      {"another endpoint", answer(peerB), [](Config& k) { k.Peers[0].Endpoint = "203.0.113.11:51820"; }, false},
      {"another keepalive", answer(peerB), [](Config& k) { k.Peers[0].PersistentKeepalive = 0; }, false},
      {"a network less", answer(peerB), [](Config& k) { k.Peers[0].AllowedIPs.pop_back(); }, false},
      {"another peer", answer(peerB), [](Config& k) { k.Peers[0].PublicKey = kKeyA; }, false},
      {"a peer more in the engine", answer(peerB + "public_key=" + hex('\x01') + "\n"), nullptr, false},
      {"a peer more asked for", answer(peerB), [](Config& k) { k.Peers.push_back({kKeyA, "", {}, 0}); }, false},
      {"an engine that reports an error", "errno=5\n\n", nullptr, false},
      {"an empty answer", "", nullptr, false},
  };
  for (const auto& k : cases) {
    // Each case changes its own copy, so no change carries over to the next one.
    Config want = c;
    if (k.change) k.change(want);
    EXPECT_EQ(Holds(k.answer, want), k.want) << k.what;
  }
}

TEST(Status, ConnectedMeansAHandshakeUnderThreeMinutes) {
  base::Time now(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::vector<base::Time> handshakes;
    bool want;
  };
  // The limit is exclusive: 179 s ago counts and 180 s ago does not. A handshake 5 s in the future
  // gives a negative age and counts. The last case shows that a peer without a handshake is passed
  // over and does not end the search.
  const Case cases[] = {
      {{}, false},
      {{base::Time{}}, false},
      {{now - 179s}, true},
      {{now - 180s}, false},
      {{now + 5s}, true},
      {{base::Time{}, now - 10s}, true},
  };
  for (const Case& c : cases) {
    Status s;
    for (auto t : c.handshakes) s.Peers.push_back(PeerStatus{.LastHandshake = t});
    EXPECT_EQ(s.Connected(now), c.want);
  }
}

TEST(Device, NameFileAndSocket) {
  TempDir run;
  EXPECT_EQ(Device("wg0", run.Path()), "") << "no name file";
  WriteFile(run.Join("wg0.name"), "utun4\n");
  EXPECT_EQ(Device("wg0", run.Path()), "") << "a stale name file: the socket is gone";
  // An empty ordinary file is enough, because Device checks that the path exists, not that it is a
  // socket.
  WriteFile(run.Join("utun4.sock"), "");
  EXPECT_EQ(Device("wg0", run.Path()), "utun4");
  // A name file with nothing but white space is trimmed to an empty device, which means not
  // running.
  WriteFile(run.Join("wg1.name"), "  \n");
  EXPECT_EQ(Device("wg1", run.Path()), "");

  auto none = Report("wg9", run.Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Status{});

  // A name that leads out of the run directory names no tunnel, even where
  // the files it would lead to are there (and the device's socket is).
  TempDir outside;
  WriteFile(outside.Join("x.name"), "utun4\n");
  // This relies on both temporary directories having the same parent, so that "../<other
  // directory>/x" leads from one into the other.
  std::string escape = "../" + std::filesystem::path(outside.Path()).filename().string() + "/x";
  // Proves that the escaping path really reaches a file. Without this, the empty result below
  // could come from a missing file instead of the refused name.
  ASSERT_TRUE(std::filesystem::exists(run.Join(escape + ".name")));
  EXPECT_EQ(Device(escape, run.Path()), "");
  // The suffix is added to the name, so "." would read "..name" and ".." would read "...name".
  // Both files exist and name a device with a socket, which leaves the name check as the reason
  // for the empty result.
  WriteFile(run.Join("..name"), "utun4\n");
  WriteFile(run.Join("...name"), "utun4\n");
  EXPECT_EQ(Device(".", run.Path()), "");
  EXPECT_EQ(Device("..", run.Path()), "");
  EXPECT_EQ(Device("", run.Path()), "");
}

// A stand-in engine: one connection, read to the end of the request, answer, close.
class FakeEngine {
 public:
  // Binding and listening are done before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached.
  FakeEngine(const std::string& path, std::string answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The answer is captured by copy because the parameter is gone once the constructor returns,
    // while the thread may still be running.
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[512];
      // The loop ends when the client shuts down its writing side. A client that kept it open
      // would get no answer and run into its own deadline.
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) received_.append(buf, static_cast<std::size_t>(n));
      ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~FakeEngine() {
    // Received may have joined the thread already, hence the check. If no client ever connects,
    // accept does not return and this join waits forever, so a test must make its one connection.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Received() {
    // Joining first makes it safe to read what the thread wrote. A second call would join a
    // finished thread object and throw, so call this once.
    thread_.join();
    return received_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string received_;
};

TEST(Speak, OneExchange) {
  TempDir run;
  // There is no newline here, unlike in the Device test: the name is read the same with or without
  // one.
  WriteFile(run.Join("wg0.name"), "utun7");
  FakeEngine engine(run.Join("utun7.sock"), "listen_port=51820\nerrno=0\n\n");
  auto status = Report("wg0", run.Path());
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->ListenPort, 51820);
  EXPECT_EQ(engine.Received(), "get=1\n\n");
}

TEST(Speak, NotAnswering) {
  TempDir run;
  auto missing = ExchangeWithEngine("utun3", "get=1\n\n", run.Path());
  ASSERT_FALSE(missing.has_value());
  std::string path = run.Join("utun3.sock");
  EXPECT_EQ(missing.error().Text(),
            "utun3 is not answering on " + path + ": dial unix " + path + ": connect: no such file or directory");
  // The errno must survive the layers of text wrapped around it, so that callers can tell the
  // cases apart without reading the message.
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));

  // A socket file left behind with nobody listening on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  // bind creates the socket file and closing the descriptor does not remove it. As listen is not
  // called, connecting finds the file but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = ExchangeWithEngine("utun3", "get=1\n\n", run.Path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "utun3 is not answering on " + path + ": dial unix " + path + ": connect: connection refused");
  EXPECT_TRUE(refused.error().IsErrno(ECONNREFUSED));

  // A path longer than a socket address holds.
  std::string deep = run.Join(std::string(120, 'd'));
  // The directory does not exist, yet the error is EINVAL and not ENOENT: the path length is
  // checked before connect is tried.
  auto tooLong = ExchangeWithEngine("utun3", "get=1\n\n", deep);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "utun3 is not answering on " + deep + "/utun3.sock: dial unix " + deep +
                                        "/utun3.sock: invalid argument");
  EXPECT_TRUE(tooLong.error().IsErrno(EINVAL));
}

}  // namespace
}  // namespace ferrowick::tunnel
