/*
 * Provides the timing used by the reporters. StopSignal pairs a flag with a condition variable so
 * a close wakes any wait at once. The real clock sleeps by waiting on that signal.
 * startStoppableTask shares one signal between a detached thread and the returned closer.
 * runTicker keeps ticks on a fixed monotonic grid.
 */
#include "reporters/schedule.h"

#include <chrono>
#include <memory>
#include <thread>

namespace qt::reporters {

void StopSignal::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool StopSignal::waitFor(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  // Returns true at once when already closed; the predicate also absorbs spurious wakeups.
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

namespace {

class RealScheduleClock final : public ScheduleClock {
 public:
  platform::Time now() override { return platform::now(); }
  double monotonicSeconds() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  // Inverts waitFor, so true means the full time passed without a stop.
  bool sleepFor(double seconds, StopSignal& stop) override { return !stop.waitFor(seconds); }
};

}  // namespace

ScheduleClock& realScheduleClock() {
  static RealScheduleClock clock;
  return clock;
}

std::function<void()> startStoppableTask(std::function<void(StopSignal&)> body) {
  auto stop = std::make_shared<StopSignal>();
  // Detached: the task ends on the signal, or with the process.
  std::thread([stop, body = std::move(body)] { body(*stop); }).detach();
  // The shared pointer keeps the signal alive for both the thread and the closer, whichever lasts
  // longer.
  return [stop] { stop->close(); };
}

// With period 10 starting at 0, the first tick falls at 10. If it runs until 35, next (20) is
// already past, so one pending tick runs at once. next then moves to 40 and the ticker waits 5
// seconds.
void runTicker(double periodSeconds, ScheduleClock& clock, StopSignal& stop,
               const std::function<void()>& onTick) {
  double next = clock.monotonicSeconds() + periodSeconds;
  bool pending = false;
  while (!stop.closed()) {
    if (!pending) {
      double wait = next - clock.monotonicSeconds();
      if (wait > 0 && !clock.sleepFor(wait, stop)) return;
      if (clock.monotonicSeconds() < next) continue;  // woken early; wait for the rest
      next += periodSeconds;
    }
    onTick();
    // Ticks missed while onTick ran collapse into one pending tick.
    double now = clock.monotonicSeconds();
    pending = next <= now;
    while (next <= now) next += periodSeconds;
  }
}

}  // namespace qt::reporters
