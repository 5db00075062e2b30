// The Context every waiting operation takes: a clock (real in production,
// fake in tests, so a long poll runs instantly), an optional deadline and a
// cancellation flag shared by the context and everything derived from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace ferrowick::base {

using Time = std::chrono::system_clock::time_point;

// Seconds (or milliseconds) since the Unix epoch as a Time; values beyond what
// the clock holds (past the year 2262) become the latest time it can hold.
Time UnixSeconds(std::int64_t seconds);
Time UnixMillis(std::int64_t millis);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual void Sleep(Duration d) = 0;
};

// The system's wall clock and a real sleep.
Clock& RealClock();

// A clock that only moves when told: Sleep advances it at once and records
// the request.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Time Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  Time now_;
  std::vector<Duration> sleeps_;
};

class Context {
 public:
  // The real clock, no deadline.
  Context();
  explicit Context(Clock& clock);

  Clock& GetClock() const { return *clock_; }
  Time Now() const { return clock_->Now(); }
  std::optional<Time> Deadline() const { return deadline_; }

  // A context that shares this one's clock and cancellation, with a deadline
  // no later than `t` (an earlier existing deadline stays).
  Context WithDeadline(Time t) const;
  Context WithTimeout(Duration d) const;

  // Cancels this context and every context derived from it.
  void Cancel() const;
  // "context canceled" once cancelled, "context deadline exceeded" once the
  // deadline has passed, otherwise success.
  Outcome Err() const;

  // Sleeps for `d`, or only until the deadline when that comes first; fails
  // as Err() does when the context is done before or after the sleep.
  Outcome Sleep(Duration d) const;

 private:
  Clock* clock_;
  std::optional<Time> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace ferrowick::base
