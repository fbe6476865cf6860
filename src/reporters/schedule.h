// Timing for the background reporters: a stop signal, a clock seam (so tests can run days of
// schedule in no time), and a ticker that never piles up missed ticks.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace qt::reporters {

// Closed once to end a task; every wait sees it. Safe to use from any thread.
class StopSignal {
 public:
  void close();
  bool closed() const;
  // Waits up to the given number of seconds; true when the signal is closed.
  bool waitFor(double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  // Wall-clock time, for what is recorded on disk.
  virtual platform::Time now() = 0;
  // Seconds on a clock that never jumps, for spacing ticks.
  virtual double monotonicSeconds() = 0;
  // Waits the given number of seconds; false when the stop signal closed first.
  virtual bool sleepFor(double seconds, StopSignal& stop) = 0;
};

// The machine's clocks.
ScheduleClock& realScheduleClock();

// Runs body on a new task that is never joined and returns a function that closes the task's
// stop signal and returns at once, without waiting for the task.
std::function<void()> startStoppableTask(std::function<void(StopSignal&)> body);

// Calls onTick every period seconds until stop closes. Ticks that fall due while onTick runs
// are not accumulated: at most one is delivered right after it returns, the next stays on the
// original grid.
void runTicker(double periodSeconds, ScheduleClock& clock, StopSignal& stop,
               const std::function<void()>& onTick);

}  // namespace qt::reporters
