// The time-stamped lines of the supervisor and of the tunnel's network check.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"

namespace ferrowick::base {

// The local time in RFC 3339 form with seconds and the zone offset ("Z" for UTC).
std::string RFC3339(base::Time t);

// Writes "TIME MESSAGE\n" to standard output in one write.
void WriteLogLine(std::string_view message);

template <class... A>
void LogLine(std::string_view format, const A&... args) {
  WriteLogLine(base::Sprintf(format, args...));
}

}  // namespace ferrowick::base
