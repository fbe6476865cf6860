/*
 * Tests a bounded blocking queue and the interrupt fan-out that puts a signal number into every
 * registered queue. A registration lasts until it is destroyed or stopped; an interrupt arriving
 * while none is registered is held for the next registration only.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qt::platform {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, CapacityTimeoutAndHandOver) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.tryPut(2));
  // tryPut fails rather than waits once the constructor's capacity is reached.
  EXPECT_FALSE(q.tryPut(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.popFor(1ms), std::optional<int>(2));
  EXPECT_EQ(q.popFor(5ms), std::nullopt);

  std::thread producer([&] {
    q.put(7);
    q.put(8);
    q.put(9);  // waits for room
  });
  EXPECT_EQ(q.popFor(2s), std::optional<int>(7));
  EXPECT_EQ(q.popFor(2s), std::optional<int>(8));
  EXPECT_EQ(q.popFor(2s), std::optional<int>(9));
  producer.join();
}

TEST(InterruptRegistration, EveryRegisteredQueueIsWokenUntilStopped) {
  BlockingQueue<int> a(1), b(1);
  InterruptRegistration ra(a);
  {
    InterruptRegistration rb(b);
    deliverInterrupt(2);
    deliverInterrupt(2);  // a full queue drops the second
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.pop(), 2);
  }
  EXPECT_EQ(a.pop(), 2);
  ra.stop();
  // With rb gone and ra stopped no queue is registered, so this interrupt is held back instead of
  // reaching a or b.
  deliverInterrupt(2);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), 0u);
  BlockingQueue<int> next(1);
  InterruptRegistration rn(next);  // takes the interrupt nobody received
  EXPECT_EQ(next.size(), 1u);
}

TEST(InterruptRegistration, InterruptBeforeAnyRegistrationReachesTheNextOneOnly) {
  {
    // Registering and dropping a throwaway queue takes any interrupt left pending by earlier
    // tests, so this test starts with nothing held.
    BlockingQueue<int> drain(1);
    InterruptRegistration r(drain);
  }
  deliverInterrupt(2);
  BlockingQueue<int> a(1), b(1);
  InterruptRegistration ra(a);
  EXPECT_EQ(a.size(), 1u);
  InterruptRegistration rb(b);
  // The held interrupt went to a alone; b, registered afterwards, gets nothing.
  EXPECT_EQ(b.size(), 0u);
  deliverInterrupt(2);  // with queues registered nothing is kept back
  EXPECT_EQ(b.size(), 1u);
  ra.stop();
  rb.stop();
  BlockingQueue<int> c(1);
  InterruptRegistration rc(c);
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace qt::platform
