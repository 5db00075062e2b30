// Whether the machine carries an address, as the status commands tell it
// without root: inside a lab namespace whose addresses the test sets, checked
// against what `ip` lists there and through the built program's own output.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/address_watch.h"
#include "support/lab.h"
#include "support/test_support.h"
#include "sys/process.h"
#include "tunnel/lifecycle.h"

namespace ferrowick::tunnel {
namespace {

using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::RunProgram;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

void ip(const std::vector<std::string>& args) {
  auto r = sys::Run("ip", args);
  ASSERT_EQ(r.code, 0) << "ip " << base::Join(args, " ") << ": " << r.output;
}

TEST(AddressPresent, TheMachinesOwnAddresses) {
  if (!ferrowick::testing::InLab()) {
    if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    std::string output;
    int status = ferrowick::testing::RunInLab("AddressPresent.TheMachinesOwnAddresses", &output);
    EXPECT_EQ(status, 0) << output;
    return;
  }
  ip({"link", "set", "lo", "up"});
  ip({"address", "add", "10.100.0.20/32", "dev", "lo"});
  ip({"address", "add", "10.100.0.21/32", "dev", "lo", "label", "lo:wg"});
  // A device that is down keeps its addresses.
  ip({"link", "add", "fw0", "type", "veth", "peer", "name", "fw1"});
  ip({"address", "add", "192.0.2.7/24", "dev", "fw0"});
  ip({"address", "add", "2001:db8::7/64", "dev", "fw1"});
  // A point-to-point address carries this end, not the peer's.
  ip({"address", "add", "10.100.0.30", "peer", "10.100.0.31", "dev", "fw1"});

  struct Case {
    std::string address;
    bool present;
  };
  const Case cases[] = {
      {"10.100.0.20", true},
      {"10.100.0.21", true},
      {"127.0.0.1", true},
      {"192.0.2.7", true},
      {"10.100.0.30", true},
      {"10.100.0.31", false},
      {"10.100.0.2", false},    // the start of a longer one
      {"10.100.0.200", false},
      {"192.0.2.0", false},     // the network, not an address on it
      {"192.0.2.255", false},
      {"2001:db8::7", false},   // IPv4 only
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressPresent(c.address), c.present) << c.address;

  // Every address the system's own tool lists is found.
  auto listed = sys::Run("ip", {"-4", "-o", "address"});
  ASSERT_EQ(listed.code, 0) << listed.output;
  int seen = 0;
  for (const auto& line : base::Split(listed.output, "\n")) {
    auto fields = base::Fields(line);
    auto inet = std::find(fields.begin(), fields.end(), "inet");
    if (inet == fields.end() || inet + 1 == fields.end()) continue;
    std::string address = inet[1].substr(0, inet[1].find('/'));
    EXPECT_TRUE(AddressPresent(address)) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 5) << listed.output;

  // `tunnel status` as an ordinary user, who cannot see the engine's files.
  TempDir data;
  std::filesystem::permissions(data.Path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(data.Join("ferrowick/profiles/default"));
  std::vector<std::string> env = {"XDG_DATA_HOME=" + data.Path(), "HOME=" + data.Path()};
  auto status = [&](const std::string& address) {
    WriteFile(data.Join("ferrowick/profiles/default/config.json"),
              R"({"interfaceName":"wg0","clientAddress":")" + address + R"("})");
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", FerrowickBinary(), "tunnel", "status"}, "",
                      env);
  };
  auto up = status("10.100.0.20");
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out,
            "wg0 is up (10.100.0.20), but reading its handshake needs root:\n"
            "  sudo /usr/local/bin/ferrowick tunnel status wg0\n");
  auto down = status("10.100.0.2");
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "wg0 is down\n");
}

// The routing socket's news, which the supervisor waits on instead of reading
// every address every second: quiet while nothing moves, and news after each
// kind of move a laptop makes (an address added or removed, an interface up).
TEST(AddressWatch, NewsOfEveryMoveAndSilenceOtherwise) {
  if (!ferrowick::testing::InLab()) {
    if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
    std::string output;
    int status = ferrowick::testing::RunInLab("AddressWatch.NewsOfEveryMoveAndSilenceOtherwise", &output);
    EXPECT_EQ(status, 0) << output;
    return;
  }
  ip({"link", "add", "fw0", "type", "veth", "peer", "name", "fw1"});
  platform::AddressWatch watch;
  EXPECT_TRUE(watch.Changed()) << "the first call cannot know, so it says yes";
  EXPECT_FALSE(watch.Changed()) << "nothing moved";
  struct Case {
    std::vector<std::string> move;
  };
  const Case cases[] = {
      {{"address", "add", "192.0.2.7/24", "dev", "fw0"}},
      {{"address", "add", "2001:db8::7/64", "dev", "fw0", "nodad"}},
      {{"link", "set", "fw0", "up"}},
      {{"address", "del", "192.0.2.7/24", "dev", "fw0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.move, " "));
    ip(c.move);
    EXPECT_TRUE(watch.Changed());
    EXPECT_FALSE(watch.Changed()) << "the news was taken";
  }
  // A route is no news of an address.
  ip({"route", "add", "198.51.100.0/24", "dev", "fw0"});
  EXPECT_FALSE(watch.Changed());
}

}  // namespace
}  // namespace ferrowick::tunnel
