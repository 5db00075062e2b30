#include "base/duration.h"

#include <chrono>
#include <gtest/gtest.h>

namespace ferrowick::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationString, LargestUnitFirst) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {4min, "4m0s"},
      {90s, "1m30s"},
      {3min, "3m0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {std::chrono::seconds(86400 + 1), "24h0m1s"},
      {1500us, "1.5ms"},
      {250us, "250\xC2\xB5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {Duration(1'000'000'001), "1.000000001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(ParseDuration, ReadsUnitLetters) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"90s", 90s}, {"4m0s", 4min}, {"5m", 5min}, {"1h30m", 90min}, {"1.5h", 90min},
      {"-1.5h", -90min}, {"+5m", 5min}, {"0", 0s}, {"300ms", 300ms}, {".5s", 500ms},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns}, {"2\xC2\xB5s", 2us}, {"2\xCE\xBCs", 2us},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsWithAReason) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"10000000000000h", "time: invalid duration \"10000000000000h\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Duration, PrintedTextReadsBack) {
  for (Duration d : {Duration(4min), Duration(90s), Duration(1h + 2min + 3s + 4ms), Duration(250us), Duration(-7s)}) {
    auto back = ParseDuration(DurationString(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace ferrowick::base
