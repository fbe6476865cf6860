#include "reporters/schedule.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_schedule_clock.h"

namespace qt::reporters {
namespace {

using qt::testing::FakeScheduleClock;

TEST(Schedule, TicksOnTheGrid) {
  FakeScheduleClock clock({1000, 0}, 1000);
  StopSignal stop;
  std::vector<double> at;
  runTicker(300, clock, stop, [&] { at.push_back(clock.elapsed()); });
  EXPECT_EQ(at, (std::vector<double>{300, 600, 900}));
}

TEST(Schedule, SlowTicksCollapseIntoOnePending) {
  FakeScheduleClock clock({1000, 0}, 2000);
  StopSignal stop;
  std::vector<double> at;
  runTicker(300, clock, stop, [&] {
    at.push_back(clock.elapsed());
    if (at.size() == 1) clock.advance(700);  // ticks at 600 and 900 fall due meanwhile
  });
  // One pending tick at once (1000), then back on the grid (1200, 1500, 1800).
  EXPECT_EQ(at, (std::vector<double>{300, 1000, 1200, 1500, 1800}));
}

TEST(Schedule, StopEndsTheTicker) {
  FakeScheduleClock clock({1000, 0}, 1e9);
  StopSignal stop;
  int ticks = 0;
  runTicker(300, clock, stop, [&] {
    if (++ticks == 2) stop.close();
  });
  EXPECT_EQ(ticks, 2);
}

TEST(Schedule, RealStopWakesAWaitAtOnce) {
  StopSignal stop;
  std::thread closer([&] { stop.close(); });
  bool ticked = false;
  runTicker(3600, realScheduleClock(), stop, [&] { ticked = true; });
  closer.join();
  EXPECT_FALSE(ticked);
  EXPECT_TRUE(stop.waitFor(0));
}

}  // namespace
}  // namespace qt::reporters
