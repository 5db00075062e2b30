// How far a bounded read goes, by the kernel's own count of the bytes this
// process read: a Linux measurement, so it lives with the system suites.
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "base/io.h"

namespace ferrowick::base {
namespace {

// The bytes this process has read so far, by the kernel's count, and how many
// the asking itself read (counted only by the next asking).
std::optional<std::pair<long long, long long>> bytesRead() {
  int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  long long rchar = 0;
  if (std::sscanf(buf, "rchar: %lld", &rchar) != 1) return std::nullopt;
  return std::make_pair(rchar, static_cast<long long>(n));
}

TEST(ReadRegularFile, NeverReadsMoreThanOneBytePastTheLimit) {
  // The kernel's own files say they are empty and are not: only the reading
  // itself can stop at the limit.
  auto before = bytesRead();
  if (!before) GTEST_SKIP() << "no /proc/self/io here";
  auto got = ReadRegularFile("/proc/self/maps", 100);
  auto after = bytesRead();
  ASSERT_TRUE(after);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "/proc/self/maps is larger than 100 bytes");
  EXPECT_LE(after->first - before->first - before->second, 101);
}

}  // namespace
}  // namespace ferrowick::base
