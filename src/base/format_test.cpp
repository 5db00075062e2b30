#include "base/format.h"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

namespace ferrowick::base {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsAndWidths) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s and %s", "a", std::string("b")), "a and b"},
      {Sprintf("%d %d %d", 42, -7, 18446744073709551615ULL), "42 -7 18446744073709551615"},
      {Sprintf("%v|%v|%v|%v", "x", 3, true, 2.5), "x|3|true|2.5"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%-16s|", "wg0"), "wg0             |"},
      {Sprintf("%16s|", "wg0"), "             wg0|"},
      {Sprintf("%-6s|", "\xC3\xBC"), "\xC3\xBC     |"},  // widths count characters, not bytes
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {Sprintf("%x %X %#x %x", 255, 255, 255, "hi"), "ff FF 0xff 6869"},
      {Sprintf("%c%c", 65, 0x2713), "A\xE2\x9C\x93"},
      {Sprintf("%v", 4min), "4m0s"},
      {Sprintf("%s", 90s), "1m30s"},
      {Sprintf("%v", std::vector<std::string>{"a", "b c"}), "[a b c]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b c"}), "[\"a\" \"b c\"]"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error("boom")), "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2), "one%!(EXTRA int=2)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", Error("x")), "%!w(*errors.errorString=x)");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd\a\b\f\v", "\"a\\nb\\tc\\rd\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"caf\xC3\xA9 \xC2\xB7 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xC2\xB7 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},                      // invalid UTF-8, byte by byte
      {"\xE2\x80\xA8", "\"\\u2028\""},                     // line separator is not printable
      {"\xC2\xA0", "\"\\u00a0\""},                         // no-break space neither
      {"\xE2\x80\x8B", "\"\\u200b\""},                     // zero-width space (format)
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},             // a tag character beyond the BMP
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                // a real U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("%-8q|", "ab"), "\"ab\"    |");
  EXPECT_EQ(Sprintf("%+q", "caf\xC3\xA9"), "\"caf\\u00e9\"");
  EXPECT_EQ(Sprintf("%#q", "a\"b"), "`a\"b`");
  EXPECT_EQ(Sprintf("%q", 0x78), "'x'");
  EXPECT_EQ(Sprintf("%s|%v", 'x', 'y'), "x|y");  // a char is text
}

TEST(Errorf, WrapsTheCauseAndPrintsItsText) {
  Error cause("Stack with id X does not exist");
  Error e = Errorf("creating the change set: %w", cause);
  EXPECT_EQ(e.Text(), "creating the change set: Stack with id X does not exist");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "Stack with id X does not exist");
  EXPECT_TRUE(e.Contains("does not exist"));

  Error outer = Errorf("deploying %q: %w", "demo", e);
  EXPECT_EQ(outer.Text(), "deploying \"demo\": creating the change set: Stack with id X does not exist");
  ASSERT_NE(outer.Cause(), nullptr);
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), cause.Text());

  Error plain = Errorf("no cause: %v", cause);
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_EQ(Errorf("bad: %w", "text").Text(), "bad: %!w(string=text)");
}

TEST(SysError, ReadsLikeAPathError) {
  EXPECT_EQ(SysError("chown", "/etc/x", EPERM).Text(), "chown /etc/x: operation not permitted");
  EXPECT_EQ(SysError("open", "/nope", ENOENT).Text(), "open /nope: no such file or directory");
}

}  // namespace
}  // namespace ferrowick::base
