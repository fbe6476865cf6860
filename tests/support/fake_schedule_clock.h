// A schedule clock for tests: sleeping moves time forward at once, and the clock reports a
// stop once a time limit is reached, so a test can run hours of schedule in no time.
#pragma once

#include "reporters/schedule.h"

namespace qt::testing {

class FakeScheduleClock final : public reporters::ScheduleClock {
 public:
  FakeScheduleClock(platform::Time start, double limitSeconds)
      : start_(start), limit_(limitSeconds) {}

  platform::Time now() override { return platform::addSeconds(start_, elapsed_); }
  double monotonicSeconds() override { return elapsed_; }
  bool sleepFor(double seconds, reporters::StopSignal& stop) override {
    if (stop.closed() || elapsed_ + seconds > limit_) return false;
    elapsed_ += seconds;
    return true;
  }
  // Time spent by work the test simulates (a slow send).
  void advance(double seconds) { elapsed_ += seconds; }
  double elapsed() const { return elapsed_; }

 private:
  platform::Time start_;
  double limit_;
  double elapsed_ = 0;
};

}  // namespace qt::testing
