#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "support/test_support.h"

namespace ferrowick::base {
namespace {

using ferrowick::testing::ReadFile;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

// Numbered lines of 10 bytes each: "line 0001\n" …
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += Sprintf("line %04d\n", i);
  return out;
}

TEST(KeepLogWithin, KeepsTheLastWholeLinesOnceTheLogPassesItsCap) {
  TempDir dir;
  const std::string log = dir.Join("supervisor.log"), other = dir.Join("other.log");
  struct Case {
    std::string name;
    int lines;         // in the log before
    int flags;         // how the log is open for writing
    std::string open;  // the file the descriptor writes to
    bool cut;
  };
  const Case cases[] = {
      {"within its cap", 100, O_APPEND, log, false},
      {"past its cap, appended to", 101, O_APPEND, log, true},
      {"past its cap, written at an offset", 101, 0, log, true},
      {"another file than the log named", 101, O_APPEND, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log, Lines(0, c.lines));
    WriteFile(other, Lines(0, c.lines));
    int fd = ::open(c.open.c_str(), O_WRONLY | O_CLOEXEC | c.flags);
    ASSERT_GE(fd, 0);
    if (c.flags == 0) {
      ASSERT_GE(::lseek(fd, 0, SEEK_END), 0);
    }
    // A cap of 1000 bytes (100 lines), keeping at most 45 bytes: the last
    // four whole lines, not the part of a fifth.
    KeepLogWithin(fd, log, 1000, 45);
    ASSERT_EQ(::write(fd, "next\n", 5), 5);
    ::close(fd);
    std::string text = ReadFile(c.open);
    if (!c.cut) {
      EXPECT_EQ(text, Lines(0, c.lines) + "next\n");
      continue;
    }
    std::size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(" the log passed 1000 bytes: its older lines were removed"), std::string::npos) << text;
    EXPECT_LT(text.find(" the log passed"), first) << "the line saying so comes first";
    EXPECT_EQ(text.find('\0'), std::string::npos) << "the file starts with that line, not a hole";
    EXPECT_EQ(text.substr(first + 1), Lines(c.lines - 4, c.lines) + "next\n") << "no hole, no torn line";
  }
}

}  // namespace
}  // namespace ferrowick::base
