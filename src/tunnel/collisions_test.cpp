#include "tunnel/collisions.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/process.h"
#include "support/test_support.h"

namespace ferrowick::tunnel {
namespace {

Network net(const char* iface, const char* cidr) { return Network{iface, base::ParseCIDR(cidr).value()}; }

TEST(Collisions, Table) {
  const std::vector<Network> local = {net("en0", "192.168.1.0/24"), net("en1", "10.0.0.0/8"),
                                      net("utun3", "100.64.0.0/10")};
  struct Case {
    std::vector<std::string> claimed;
    std::string explained;
  };
  const Case cases[] = {
      {{"192.168.0.0/16"}, "  \xC2\xB7 en0 is already on 192.168.1.0/24, which 192.168.0.0/16 would take over"},
      {{"10.100.0.0/24"}, "  \xC2\xB7 en1 is already on 10.0.0.0/8, which 10.100.0.0/24 would take over"},
      {{"10.100.0.2/32"}, "  \xC2\xB7 en1 is already on 10.0.0.0/8, which 10.100.0.2/32 would take over"},
      {{" 192.168.1.77/20 "}, "  \xC2\xB7 en0 is already on 192.168.1.0/24, which 192.168.0.0/20 would take over"},
      {{"100.100.0.0/16"}, "  \xC2\xB7 utun3 is already on 100.64.0.0/10, which 100.100.0.0/16 would take over"},
      {{"172.16.0.0/12", "192.168.2.0/24", "fd00::/8", "::/0"}, ""},
      {{"192.168.1.5", "not a network", ""}, ""},  // not CIDR: never collides
      {{"0.0.0.0/0"},
       "  \xC2\xB7 en0 is already on 192.168.1.0/24, which 0.0.0.0/0 would take over\n"
       "  \xC2\xB7 en1 is already on 10.0.0.0/8, which 0.0.0.0/0 would take over\n"
       "  \xC2\xB7 utun3 is already on 100.64.0.0/10, which 0.0.0.0/0 would take over"},
      {{"10.1.0.0/16", "10.2.0.0/16"},
       "  \xC2\xB7 en1 is already on 10.0.0.0/8, which 10.1.0.0/16 would take over\n"
       "  \xC2\xB7 en1 is already on 10.0.0.0/8, which 10.2.0.0/16 would take over"},
  };
  for (const Case& c : cases) EXPECT_EQ(Explain(Collisions(c.claimed, local)), c.explained) << c.claimed[0];
  auto cs = Collisions({"10.0.0.7/16"}, local);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0], (Collision{"10.0.0.0/16", local[1]}));
}

TEST(Overlaps, SharedAddresses) {
  auto n = [](const char* c) { return base::ParseCIDR(c).value(); };
  EXPECT_TRUE(Overlaps(n("10.0.0.0/8"), n("10.1.2.0/24")));
  EXPECT_TRUE(Overlaps(n("10.1.2.0/24"), n("10.0.0.0/8")));
  EXPECT_TRUE(Overlaps(n("10.1.2.3/32"), n("10.1.2.3/32")));
  EXPECT_FALSE(Overlaps(n("10.1.2.0/24"), n("10.1.3.0/24")));
  EXPECT_FALSE(Overlaps(n("10.0.0.0/8"), n("::/0")));
}

// Runs `body` in a child process with a network namespace of its own.
int inNetworkNamespace(int (*body)(int fd), std::string* report) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
    ::_exit(body(p[1]));
  }
  ::close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) report->append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalNetworks, RealInterfacesInANamespace) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to make a network namespace and interfaces";
  std::string report;
  int rc = inNetworkNamespace(
      [](int fd) {
        const std::vector<std::vector<std::string>> setup = {
            {"link", "set", "lo", "up"},
            {"link", "add", "lan0", "type", "veth", "peer", "name", "down0"},
            {"address", "add", "192.168.1.20/24", "dev", "lan0"},
            {"address", "add", "10.5.0.1/16", "dev", "down0"},  // stays down
            {"link", "set", "lan0", "up"},
            {"link", "add", "v6only0", "type", "veth", "peer", "name", "v6peer0"},
            {"-6", "address", "add", "fd00::1/64", "dev", "v6only0"},
            {"link", "set", "v6only0", "up"},
            {"link", "add", "wg7", "type", "veth", "peer", "name", "wgpeer7"},
            {"address", "add", "10.100.0.2/32", "dev", "wg7"},
            {"link", "set", "wg7", "up"},
            // Another profile's engine device, point to point, its address
            // with the class's mask that macOS's ifconfig gives one without.
            {"tuntap", "add", "dev", "tun9", "mode", "tun"},
            {"address", "add", "10.100.0.2/8", "dev", "tun9"},
            {"link", "set", "tun9", "up"},
        };
        for (const auto& args : setup) {
          if (sys::Run("ip", args).code != 0) return 91;
        }
        auto nets = LocalNetworks({"wg7", ""});
        if (!nets) return 92;
        std::string out;
        for (const auto& n : *nets) out += n.Interface + " " + n.Net.String() + "\n";
        if (::write(fd, out.data(), out.size()) < 0) return 93;
        return 0;
      },
      &report);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(report, "lan0 192.168.1.0/24\n");
}

}  // namespace
}  // namespace ferrowick::tunnel
