#include "base/flags.h"

#include <gtest/gtest.h>

namespace ferrowick::base {
namespace {

using namespace std::chrono_literals;

// A set like a command's: a few flags of each kind.
struct Fixture {
  FlagSet fs{"demo"};
  std::string* name = fs.String("name", "default", "profile `NAME`");
  std::string* empty = fs.String("region", "", "AWS region");
  bool* json = fs.Bool("json", false, "emit NDJSON events");
  std::int64_t* idle = fs.Int("idle-timeout", 0, "minutes of silence");
  Duration* wait = fs.DurationFlag("wait", 4min, "how long to wait");
  std::string diag;

  Outcome Parse(std::vector<std::string> args) {
    auto st = fs.Parse(args);
    diag = st ? "" : st.error().Text();
    return st;
  }
};

TEST(FlagSet, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool json;
    std::int64_t idle;
    Duration wait;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "default", false, 0, 4min, {}},
      {{"-name", "x"}, "x", false, 0, 4min, {}},
      {{"--name", "x"}, "x", false, 0, 4min, {}},
      {{"-name=x=y"}, "x=y", false, 0, 4min, {}},
      {{"--name="}, "", false, 0, 4min, {}},
      {{"--json"}, "default", true, 0, 4min, {}},
      {{"-json=false"}, "default", false, 0, 4min, {}},
      {{"--json=T", "--idle-timeout", "30"}, "default", true, 30, 4min, {}},
      {{"--idle-timeout=0x1f"}, "default", false, 31, 4min, {}},
      {{"--idle-timeout=-5"}, "default", false, -5, 4min, {}},
      {{"--wait", "90s"}, "default", false, 0, 90s, {}},
      {{"--wait=1h30m"}, "default", false, 0, 90min, {}},
      // Parsing stops at the first argument that is not a flag.
      {{"--json", "up", "--name", "x"}, "default", true, 0, 4min, {"up", "--name", "x"}},
      {{"--json", "--", "--name"}, "default", true, 0, 4min, {"--name"}},
      {{"-", "x"}, "default", false, 0, 4min, {"-", "x"}},
      // A boolean does not take the next argument as its value.
      {{"--json", "false"}, "default", true, 0, 4min, {"false"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Parse(c.args).has_value()) << f.diag;
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(*f.idle, c.idle);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, RemembersWhatWasGiven) {
  Fixture f;
  ASSERT_TRUE(f.Parse({"--name", "default", "-json=false"}).has_value());
  EXPECT_TRUE(f.fs.Given("name"));  // given, even with the default value
  EXPECT_TRUE(f.fs.Given("json"));
  EXPECT_FALSE(f.fs.Given("region"));
  EXPECT_FALSE(f.fs.Given("wait"));
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--idle-timeout", "ten"}, "invalid value \"ten\" for flag -idle-timeout: parse error"},
      {{"--idle-timeout", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -idle-timeout: value out of range"},
      {{"--wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.Parse(c.args).has_value());
    EXPECT_FALSE(f.fs.HelpRequested()) << c.line;
    EXPECT_EQ(f.diag, c.line + "\n" + f.fs.Usage());
  }
}

TEST(FlagSet, HelpRequests) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Fixture f;
    EXPECT_FALSE(f.Parse({"--json", arg, "--bogus"}).has_value()) << arg;
    EXPECT_TRUE(f.fs.HelpRequested()) << arg;
    EXPECT_EQ(f.diag, f.fs.Usage());
  }
}

TEST(FlagSet, ListingSortedWithDefaults) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of demo:\n"
            "  -idle-timeout int\n"
            "    \tminutes of silence\n"
            "  -json\n"
            "    \temit NDJSON events\n"
            "  -name NAME\n"
            "    \tprofile NAME (default \"default\")\n"
            "  -region string\n"
            "    \tAWS region\n"
            "  -wait duration\n"
            "    \thow long to wait (default 4m0s)\n");
}

}  // namespace
}  // namespace ferrowick::base
