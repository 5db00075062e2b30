#include "base/log.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/io.h"

namespace ferrowick::base {

std::string RFC3339(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + base::Sprintf("%c%02d:%02d", static_cast<int>(sign), offset / 3600, (offset / 60) % 60);
}

void WriteLogLine(std::string_view message) {
  std::string line = RFC3339(base::RealClock().Now());
  line += " ";
  line += message;
  line += "\n";
  base::WriteAll(STDOUT_FILENO, line);
}

void KeepLogWithin(int fd, const std::string& path, std::uintmax_t cap, std::uintmax_t keep) {
  struct stat out, named;
  if (::fstat(fd, &out) != 0 || !S_ISREG(out.st_mode) || static_cast<std::uintmax_t>(out.st_size) <= cap) return;
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != out.st_dev || named.st_ino != out.st_ino) return;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return;
  const auto size = static_cast<std::uintmax_t>(out.st_size);
  const std::uintmax_t from = size > keep ? size - keep : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  ssize_t n = ::pread(in, tail.data(), tail.size(), static_cast<off_t>(from));
  ::close(in);
  if (n < 0) return;
  tail.resize(static_cast<std::size_t>(n));
  // From the first whole line on.
  if (from > 0) {
    std::size_t line = tail.find('\n');
    tail.erase(0, line == std::string::npos ? tail.size() : line + 1);
  }
  if (::ftruncate(fd, 0) != 0) return;
  // Written at the start again: a descriptor not opened for appending would
  // otherwise go on at its old offset and leave a hole.
  if ((::fcntl(fd, F_GETFL) & O_APPEND) == 0) ::lseek(fd, 0, SEEK_SET);
  std::string head = RFC3339(base::RealClock().Now()) +
                     base::Sprintf(" the log passed %d bytes: its older lines were removed\n", cap);
  base::WriteAll(fd, head + tail);
}

}  // namespace ferrowick::base
