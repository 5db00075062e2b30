// The time-stamped lines of the supervisor and of the tunnel's network check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"

namespace ferrowick::base {

// The local time in RFC 3339 form with seconds and the zone offset ("Z" for UTC).
std::string RFC3339(base::Time t);

// Writes "TIME MESSAGE\n" to standard output in one write.
void WriteLogLine(std::string_view message);

// Keeps the log that `fd` writes to within `cap` bytes, for a program left
// running for months: once the file passes `cap`, only its last lines, at
// most `keep` bytes, stay, after a line saying that older ones were removed.
// `path` is the log's name, which the tail is read through; nothing happens
// unless `fd` is that very file (a terminal, a pipe or another file is left
// alone). Failures change nothing.
void KeepLogWithin(int fd, const std::string& path, std::uintmax_t cap, std::uintmax_t keep);

template <class... A>
void LogLine(std::string_view format, const A&... args) {
  WriteLogLine(base::Sprintf(format, args...));
}

}  // namespace ferrowick::base
