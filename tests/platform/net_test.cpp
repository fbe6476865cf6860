#include "platform/net.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qt::platform {
namespace {

bool readable(const WakePipe& pipe) {
  std::vector<PollItem> items = {{pipe.readFd(), true, false, false, false}};
  EXPECT_TRUE(pollItems(items, 0).has_value());
  return items[0].Readable;
}

// Wakes before a drain share one byte; a wake after a drain always wakes the reader again.
TEST(WakePipe, EveryWakeAfterADrainIsSeen) {
  auto pipe = WakePipe::create();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_FALSE(readable(*pipe));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i <= round; ++i) pipe->wake();
    EXPECT_TRUE(readable(*pipe)) << round;
    pipe->drain();
    EXPECT_FALSE(readable(*pipe)) << round;
  }
  // More wakes than one read takes: the drain goes on until a read comes back short.
  for (int i = 0; i < 1000; ++i) pipe->wake();
  pipe->drain();
  EXPECT_FALSE(readable(*pipe));
  // A waker on another thread racing the reader's drains: whatever state that leaves, the
  // next wake shows (a drain that took a byte and left the flag set would hide it).
  for (int round = 0; round < 500; ++round) {
    std::thread waker([&] {
      for (int i = 0; i < 20; ++i) pipe->wake();
    });
    for (int i = 0; i < 20; ++i) pipe->drain();
    waker.join();
    pipe->wake();
    ASSERT_TRUE(readable(*pipe)) << round;
    pipe->drain();
  }
}

}  // namespace
}  // namespace qt::platform
