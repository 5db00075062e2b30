// Reading files that others can put in place: regular files only, never a
// byte past the limit, never a wait.
#include "base/io.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "support/hostile_files.h"
#include "support/test_support.h"

namespace ferrowick::base {
namespace {

using ferrowick::testing::Guarded;
using ferrowick::testing::Hostile;
using ferrowick::testing::HostileName;
using ferrowick::testing::MakeHostile;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  struct Case {
    Hostile kind;
    Links links;
    std::string want;  // the content, or the error after the path
    bool fails;
  };
  const Case cases[] = {
      {Hostile::LinkToFile, Links::Follow, "key\n", false},
      {Hostile::LinkToFile, Links::Refuse, " is a symbolic link", true},
      {Hostile::DevZeroLink, Links::Follow, " is not a regular file", true},
      {Hostile::DevZeroLink, Links::Refuse, " is a symbolic link", true},
      {Hostile::Fifo, Links::Follow, " is not a regular file", true},
      {Hostile::Fifo, Links::Refuse, " is not a regular file", true},
      {Hostile::Directory, Links::Follow, " is not a regular file", true},
      {Hostile::Oversize, Links::Follow, " is larger than 1 KiB", true},
      {Hostile::Oversize, Links::Refuse, " is larger than 1 KiB", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HostileName(c.kind));
    TempDir dir;
    std::string path = dir.Join("f");
    MakeHostile(c.kind, path, 1024, "key\n");
    std::optional<Result<std::string>> got;
    auto guard = Guarded([&] { got = ReadRegularFile(path, 1024, c.links); }, c.kind == Hostile::Fifo ? path : "");
    EXPECT_FALSE(guard.waited) << "the reader waited on the FIFO";
    EXPECT_FALSE(guard.ranOutOfMemory);
    ASSERT_TRUE(got.has_value());
    if (c.fails) {
      ASSERT_FALSE(got->has_value()) << got->value().size() << " bytes read";
      EXPECT_EQ(got->error().Text(), path + c.want);
      EXPECT_FALSE(got->error().IsNotFound());
    } else {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      EXPECT_EQ(**got, c.want);
    }
  }
}

TEST(ReadRegularFile, ReadsUpToTheLimitAndSaysWhatIsMissing) {
  TempDir dir;
  WriteFile(dir.Join("full"), std::string(100, 'x'));
  WriteFile(dir.Join("empty"), "");
  EXPECT_EQ(ReadRegularFile(dir.Join("full"), 100).value(), std::string(100, 'x'));
  EXPECT_EQ(ReadRegularFile(dir.Join("full"), 99).error().Text(), dir.Join("full") + " is larger than 99 bytes");
  EXPECT_EQ(ReadRegularFile(dir.Join("empty"), 0, Links::Refuse).value(), "");
  // A missing file keeps the form and the errno callers test for.
  auto missing = ReadRegularFile(dir.Join("missing"), 100, Links::Refuse);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

}  // namespace
}  // namespace ferrowick::base
