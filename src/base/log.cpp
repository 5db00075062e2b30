#include "base/log.h"

#include <ctime>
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

}  // namespace ferrowick::base
