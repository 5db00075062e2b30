// Showing text from elsewhere, and bounded excerpts of it.
#include "base/text.h"

#include <gtest/gtest.h>

namespace ferrowick::base {
namespace {

TEST(EscapeUnprintable, ControlsAreShownNeverSent) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"laptop", "laptop"},
      {"", ""},
      // What a terminal would act on: escape sequences, line breaks, bells.
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\a"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      // C1 controls in UTF-8 (U+009B is a one-character CSI), then a lone
      // byte of one, which is not UTF-8.
      {"\xC2\x9B" "31m \xC2\x85", "\\u009b31m \\u0085"},
      {"x\x9b" "1m", "x\\x9b1m"},
      // Characters that reorder or hide what is shown.
      {"abc\xE2\x80\xAE" "fed", "abc\\u202efed"},
      {"a\xE2\x80\x8B" "b", "a\\u200bb"},
      // Printable text stays as it is, quotes and backslashes included.
      {"Zoë's \"Mac\" \\ 東京 🚀", "Zoë's \"Mac\" \\ 東京 🚀"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUnprintable(c.in), c.want) << c.in;
}

TEST(Excerpt, CutsAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 64, "short"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "…"},
      // A three-byte character across the limit is left out whole.
      {"ab東京", 4, "ab…"},
      {"ab東京", 5, "ab東…"},
      {"\xff\xff\xff", 2, "\xff\xff…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace ferrowick::base
