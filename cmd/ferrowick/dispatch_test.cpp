/*
 * Checks the command line from outside: most tests start the built binary and compare its exit
 * status, standard output and standard error, while a few call UsageText, VersionString and
 * Commands directly. The dispatch cases give each run its own empty home, so that a profile stored
 * on the test machine cannot change the outcome. They tell which command was reached by the first
 * words it prints, such as the installer's banner or a "Usage of" line. Expected texts are
 * literal, so a change to a message, a flag or the version has to be made here or in the usage
 * file too.
 */
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "base/version.h"
#include "cmd/ferrowick/commands.h"
#include "profile/settings.h"
#include "support/test_support.h"

namespace ferrowick::cmd {
namespace {

using ferrowick::testing::FerrowickBinary;
using ferrowick::testing::ReadFile;
using ferrowick::testing::RunProgram;
using ferrowick::testing::TempDir;

const std::string kBanner = "Ferrowick installer ";
const std::string kNoInput = "\n\xE2\x9C\x97 Could not read input: ";
const std::string kBadPort = "\n\xE2\x9C\x97 \"x\" is not a port mapping: ";

// The version is fixed here, so the stored file holds whatever commit the binary was built from. A
// new row in the command or flag tables that shows in the usage text needs the same change in that
// file.
TEST(Usage, MatchesTheDocumentedTextByteForByte) {
  EXPECT_EQ(UsageText("1.3.1"), ReadFile(FERROWICK_SOURCE_DIR "/cmd/ferrowick/testdata/usage.txt"));
}

// Help asked for as a command is ordinary output, so standard error must stay empty. Help asked
// for as a flag of a command goes to standard error instead, as the dispatch cases show.
TEST(Usage, HelpSpellingsPrintItOnStandardOutput) {
  const std::string want = UsageText(base::VersionString(base::kBuildCommit));
  for (const char* arg : {"help", "-h", "--help"}) {
    auto o = RunProgram(FerrowickBinary(), {arg});
    EXPECT_EQ(o.status, 0) << arg;
    EXPECT_EQ(o.out, want) << arg;
    EXPECT_EQ(o.err, "") << arg;
  }
}

TEST(Version, Text) {
  struct Case {
    const char* commit;
    const char* want;
  };
  // An empty commit adds no parentheses, a short one is kept whole, and a 40-digit one is cut to
  // its first 7 digits.
  const Case cases[] = {{"", "1.3.1"},
                        {"abc", "1.3.1 (abc)"},
                        {"0123456789abcdef0123456789abcdef01234567", "1.3.1 (0123456)"}};
  for (const Case& c : cases) EXPECT_EQ(base::VersionString(c.commit), c.want);

  for (const char* arg : {"version", "--version"}) {
    auto o = RunProgram(FerrowickBinary(), {arg});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, base::VersionString(base::kBuildCommit) + "\n");
    // The commit is optional in the pattern because a build may carry none.
    EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(1\.3\.1( \([0-9a-f]{7}\))?\n)"))) << o.out;
  }
}

TEST(Dispatch, WhatReachesWhichCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Both are prefixes, but they differ when empty: an empty outStart demands that nothing at all
    // was printed, while an empty errStart checks nothing.
    std::string outStart, errStart;
  };
  const Case cases[] = {
      // No argument, a flag first, or a misspelt word: the installer runs with
      // every argument. Without flags it asks for the hostname and the empty
      // input ends it; a bad port shows that the flags reached it.
      {{}, 1, kBanner, kNoInput},
      {{"--domain", "app.example.com", "--port", "x"}, 1, "", kBadPort},
      {{"tunnell", "--port", "x"}, 1, kBanner, kNoInput},
      {{"--json", "--port", "x"}, 1, "{\"kind\":\"fail\",\"message\":\"\\\"x\\\" is not a port mapping", ""},
      {{"install", "--non-interactive", "--port", "x"}, 1, "", kBadPort},
      // Only the exact words are help or version requests.
      {{"-help"}, 0, "", "Usage of install:\n"},
      {{"install", "-h"}, 0, "", "Usage of install:\n"},
      {{"-version"}, 2, "", "flag provided but not defined: -version\nUsage of install:\n"},
      {{"-v"}, 2, "", "flag provided but not defined: -v\nUsage of install:\n"},
      {{"--idle-timeout", "soon"}, 2, "", "invalid value \"soon\" for flag -idle-timeout: parse error\n"},
      // Every command ends a help request with 0 and a bad flag with 2, before doing anything.
      {{"wake", "-h"}, 0, "", "Usage of wake:\n"},
      {{"peers", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of peers:\n"},
      {{"Version"}, 1, kBanner, kNoInput},
      {{"supervise", "-h"}, 0, "", "Usage of supervise:\n"},
      {{"uninstall", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of uninstall:\n"},
      {{"diagnose", "--vpn-profile", "../x"}, 1, "", "\n\xE2\x9C\x97 \"../x\" is not a profile name"},
  };
  for (const Case& c : cases) {
    // A profile store and HOME of its own: nothing stored answers the questions.
    TempDir home;
    auto o = RunProgram(FerrowickBinary(), c.args, "", {"HOME=" + home.Path(), "XDG_DATA_HOME=" + home.Path()});
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_TRUE(o.out.starts_with(c.outStart)) << label << ":\n" << o.out;
    // Every string starts with the empty one, so silence needs this check of its own.
    if (c.outStart.empty()) {
      EXPECT_EQ(o.out, "") << label;
    }
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << label << ":\n" << o.err;
  }
}

// "-help" is not in the command table, so it falls through to the installer, whose flag listing
// goes to standard error.
TEST(Dispatch, InstallListingShowsTheDefaults) {
  auto o = RunProgram(FerrowickBinary(), {"-help"});
  EXPECT_NE(o.err.find("  -vpn-profile string\n    \twhich deployment on this machine (default \"default\")\n"),
            std::string::npos);
  // The newline straight after the text matters: it shows that no default is printed for this
  // flag.
  EXPECT_NE(o.err.find("  -idle-timeout int\n    \tminutes of silence before the gateway is switched off\n"),
            std::string::npos);
  // The hostname is looked up at run time, since it differs from one machine to the next.
  EXPECT_NE(o.err.find("(default \"" + profile::Hostname() + "\")"), std::string::npos);
  EXPECT_NE(o.err.find("  -stage string\n    \tall, deploy, root or finish (default \"all\")\n"), std::string::npos);
}

// Main stops at the first match, so a second entry with the same name could never run.
TEST(Dispatch, TableNamesAreUnique) {
  std::set<std::string_view> seen;
  for (const Command& c : Commands()) EXPECT_TRUE(seen.insert(c.name).second) << c.name;
}

}  // namespace
}  // namespace ferrowick::cmd
