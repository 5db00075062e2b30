// The installed layout's computed paths: the tunnel's files by interface, and
// the staged key, which the deployment stage writes and the root stage (run
// later, through sudo) must find at the same place.
#include "platform/layout.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace ferrowick::platform::layout {
namespace {

using ferrowick::testing::ScopedEnv;

TEST(Layout, TunnelFiles) {
  EXPECT_EQ(TunnelConfig("wg0"), "/etc/wireguard/wg0.conf");
  EXPECT_EQ(TunnelKey("utun7"), "/etc/wireguard/utun7.key");
}

TEST(Layout, StagedKeyFollowsTheTemporaryDirectory) {
  struct Case {
    const char* tmpdir;
    std::string profile, dir;
  };
  const Case cases[] = {
      {nullptr, "work", "/tmp/ferrowick-staging/work"},
      {"", "", "/tmp/ferrowick-staging/default"},
      {"/var/folders/x/T/", "default", "/var/folders/x/T/ferrowick-staging/default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(StagingDir(c.profile), c.dir);
    EXPECT_EQ(StagedKey(c.profile), c.dir + "/client.key");
  }
}

}  // namespace
}  // namespace ferrowick::platform::layout
