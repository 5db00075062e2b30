#include "base/context.h"

#include <thread>

namespace ferrowick::base {
namespace {

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Time UnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (seconds >= kMax) return Time::max();
  if (seconds <= -kMax) return Time::min();
  return Time(std::chrono::seconds(seconds));
}

Time UnixMillis(std::int64_t millis) {
  constexpr std::int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  if (millis >= kMax) return Time::max();
  if (millis <= -kMax) return Time::min();
  return Time(std::chrono::milliseconds(millis));
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Sleep(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) now_ += std::chrono::duration_cast<Time::duration>(d);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Context::Context() : Context(RealClock()) {}

Context::Context(Clock& clock) : clock_(&clock), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

Context Context::WithDeadline(Time t) const {
  Context c = *this;
  if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
  return c;
}

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(Now() + std::chrono::duration_cast<Time::duration>(d));
}

void Context::Cancel() const { cancelled_->store(true); }

Outcome Context::Err() const {
  if (cancelled_->load()) return base::Err(Error("context canceled"));
  if (deadline_ && Now() >= *deadline_) return base::Err(Error("context deadline exceeded"));
  return {};
}

Outcome Context::Sleep(Duration d) const {
  if (auto e = Err(); !e) return e;
  if (deadline_) {
    auto left = std::chrono::duration_cast<Duration>(*deadline_ - Now());
    if (left < d) d = left;
  }
  clock_->Sleep(d);
  return Err();
}

}  // namespace ferrowick::base
