// Durations written with unit letters: "90s", "4m0s", "1h30m", "1.5s", "250ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrowick::base {

using Duration = std::chrono::nanoseconds;

// The largest unit first, leading zero units left out, zero seconds kept:
// 4 minutes is "4m0s", 90 seconds "1m30s", 1.5 hours "1h30m0s", 0 "0s",
// and under a second the small units ("1.5ms", "250µs", "7ns").
std::string DurationString(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "90s", "1h30m", "-1.5h".
// A bare "0" is zero. Fails with `time: invalid duration "X"` and its kin.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace ferrowick::base
