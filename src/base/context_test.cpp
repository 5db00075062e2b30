#include "base/context.h"

#include <gtest/gtest.h>

namespace ferrowick::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, FakeClockSleepsInstantly) {
  FakeClock clock;
  Context ctx(clock);
  Time start = ctx.Now();
  for (int i = 0; i < 360; ++i) ASSERT_TRUE(ctx.Sleep(10s).has_value());
  EXPECT_EQ(ctx.Now() - start, std::chrono::seconds(3600));
  EXPECT_EQ(clock.Sleeps().size(), 360u);
}

TEST(Context, DeadlineCutsTheLastSleepShort) {
  FakeClock clock;
  Context ctx = Context(clock).WithTimeout(25s);
  EXPECT_TRUE(ctx.Sleep(10s).has_value());
  EXPECT_TRUE(ctx.Sleep(10s).has_value());
  auto last = ctx.Sleep(10s);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(), "context deadline exceeded");
  EXPECT_EQ(clock.Sleeps().back(), Duration(5s));
  // A later deadline does not extend an earlier one.
  EXPECT_EQ(ctx.WithTimeout(1h).Deadline(), ctx.Deadline());
}

TEST(Context, CancelReachesDerivedContexts) {
  FakeClock clock;
  Context parent(clock);
  Context child = parent.WithTimeout(1h);
  EXPECT_TRUE(child.Err().has_value());
  parent.Cancel();
  ASSERT_FALSE(child.Err().has_value());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
  EXPECT_FALSE(child.Sleep(1s).has_value());
  EXPECT_TRUE(clock.Sleeps().empty());
}

}  // namespace
}  // namespace ferrowick::base
