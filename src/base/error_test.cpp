// Error kinds: what a failed system call or service answer leaves on an
// error, and that wrapping keeps it while the text reads as before.
#include "base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "support/test_support.h"

namespace ferrowick::base {
namespace {

using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

TEST(ErrorKinds, FilesThatAreMissingOrNot) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "x");
  auto missing = ReadFile(dir.Join("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Join("absent") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));

  // A path through a file is not a missing file: the caller must not treat it as one.
  auto through = ReadFile(dir.Join("plain/x"));
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Errno(), ENOTDIR);
  EXPECT_FALSE(through.error().IsNotFound());

  auto directory = ReadFile(dir.Path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Errno(), EISDIR) << directory.error().Text();

  // Replacing a file in a directory that does not exist fails as missing too.
  auto replaced = ReplaceFile(dir.Join("absent/file"), "x", 0600);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().IsNotFound()) << replaced.error().Text();
}

TEST(ErrorKinds, WrappingKeepsTheKind) {
  Error cause = SysError("open", "/etc/x", ENOENT);
  Error once = Errorf("reading the settings: %w", cause);
  Error twice = Errorf("profile %q: %w", "work", once);
  EXPECT_EQ(twice.Text(), "profile \"work\": reading the settings: open /etc/x: no such file or directory");
  EXPECT_TRUE(twice.IsNotFound());
  EXPECT_EQ(twice.Errno(), ENOENT);
  // Formatting with %v or %s copies the text only.
  EXPECT_FALSE(Errorf("profile: %v", once).IsNotFound());
  EXPECT_FALSE(Error(once.Text()).IsNotFound());
  EXPECT_FALSE(Errorf("x: %w", CallError("getifaddrs", EACCES)).IsNotFound());
}

TEST(ErrorKinds, ServiceCodesThatMeanNotFound) {
  struct Case {
    const char* code;
    bool notFound;
  };
  const Case cases[] = {{"ParameterNotFound", true},      {"NoSuchEntity", true},
                        {"NoSuchHostedZone", true},       {"ResourceNotFoundException", true},
                        {"InvalidVpcID.NotFound", true},  {"TargetGroupNotFound", true},
                        {"ValidationError", false},       {"AccessDenied", false},
                        {"InvalidTarget", false},         {"NotFoundButSomethingElse", false},
                        {"", false}};
  for (const Case& c : cases) {
    Error e = Errorf("reading: %w", Error::WithAwsCode(std::string("api error ") + c.code, c.code));
    EXPECT_EQ(e.IsNotFound(), c.notFound) << c.code;
    EXPECT_EQ(e.IsAwsCode(c.code), c.code[0] != '\0') << c.code;
    EXPECT_EQ(e.Errno(), 0);
  }
  EXPECT_FALSE(Error("api error ParameterNotFound: no such parameter").IsAwsCode("ParameterNotFound"))
      << "the kind comes from the answer, not from words in a text";
}

}  // namespace
}  // namespace ferrowick::base
