#include "sys/root_only.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/test_support.h"

namespace ferrowick::sys {
namespace {

namespace fs = std::filesystem;
using ferrowick::testing::BuildDir;
using ferrowick::testing::IsRoot;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

TEST(RootOnlyExecutable, EveryWayAnotherUserCouldSwapTheFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own the files it trusts";
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "needs the user nobody";
  const uid_t nobody = pw->pw_uid;
  TempDir base(BuildDir());
  WriteFile(base.Join("probe"), "#!/bin/sh\n", 0755);
  if (!RootOnlyExecutable(base.Join("probe")))
    GTEST_SKIP() << BuildDir() << " is not root's all the way up";

  // Each case: a directory "d" holding an engine "e", changed in one way.
  struct Case {
    const char* name;
    std::function<void(const std::string& d)> plant;
    std::string want;  // the reason, with D for the directory; empty: accepted
  };
  auto chownTo = [](const std::string& p, uid_t u) { ASSERT_EQ(::lchown(p.c_str(), u, u), 0) << p; };
  const std::string uid = std::to_string(nobody);
  const Case cases[] = {
      {"root's file in root's directories", [](const std::string&) {}, ""},
      {"a file of another user", [&](const std::string& d) { chownTo(d + "/e", nobody); }, "D/e is owned by uid " + uid + ", not root"},
      {"a file its group can write", [](const std::string& d) { ::chmod((d + "/e").c_str(), 0775); },
       "D/e can be written by its group (gid 0)"},
      {"a file everyone can write", [](const std::string& d) { ::chmod((d + "/e").c_str(), 0757); }, "D/e can be written by every user"},
      {"a directory of another user", [&](const std::string& d) { chownTo(d, nobody); }, "D is owned by uid " + uid + ", not root"},
      {"root's file in a sticky directory of root's, like /tmp", [](const std::string& d) { ::chmod(d.c_str(), 01777); }, ""},
      {"another user's file in a sticky directory", [&](const std::string& d) {
         ::chmod(d.c_str(), 01777);
         chownTo(d + "/e", nobody);
       },
       "D/e is owned by uid " + uid + ", not root"},
      {"a sticky directory of another user", [&](const std::string& d) {
         ::chmod(d.c_str(), 01777);
         chownTo(d, nobody);
       },
       "D is owned by uid " + uid + ", not root"},
      {"a directory everyone can write, without the sticky bit", [](const std::string& d) { ::chmod(d.c_str(), 0777); },
       "D can be written by every user"},
      {"a link of root's to a file of another user",
       [&](const std::string& d) {
         fs::rename(d + "/e", d + "/real");
         chownTo(d + "/real", nobody);
         fs::create_symlink(d + "/real", d + "/e");
       },
       "D/real is owned by uid " + uid + ", not root"},
      {"not executable", [](const std::string& d) { ::chmod((d + "/e").c_str(), 0644); }, "D/e is not an executable file"},
      {"missing", [](const std::string& d) { fs::remove(d + "/e"); }, "D/e cannot be examined: No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = base.Join("case" + std::to_string(n++));
    fs::create_directory(d);
    ::chmod(d.c_str(), 0755);
    WriteFile(d + "/e", "#!/bin/sh\n", 0755);
    c.plant(d);
    auto r = RootOnlyExecutable(d + "/e");
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, d + "/e");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    std::string want = c.want;
    want.replace(0, 1, d);
    EXPECT_EQ(r.error().Text(), want);
  }

  // A link to a good file is run by the file's own path.
  fs::create_symlink(base.Join("probe"), base.Join("link"));
  EXPECT_EQ(RootOnlyExecutable(base.Join("link")).value(), base.Join("probe"));
  EXPECT_EQ(RootOnlyExecutable("relative/e").error().Text(), "relative/e is not an absolute path");
}

}  // namespace
}  // namespace ferrowick::sys
