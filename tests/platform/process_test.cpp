#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "util/lines.h"

namespace qt::platform {
namespace {

TEST(RunCommand, OutputAndExitStatus) {
  auto out = runCommand({"sh", "-c", "printf 'a\\nb'; exit 3"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "a\nb");
  EXPECT_EQ(out->exitStatus, 3);
  EXPECT_FALSE(runCommand({"/no/such/program"}).has_value());
}

#if defined(__linux__)
// The descriptors a child sees beyond standard input, output and error, as ls lists them (ls's
// own directory descriptor and whatever this test process inherited among them).
size_t extraDescriptors() {
  auto out = runCommand({"ls", "/proc/self/fd"});
  if (!out || out->exitStatus != 0) return 0;
  size_t n = 0;
  for (std::string_view name : splitLines(out->out)) {
    if (!name.empty() && name != "0" && name != "1" && name != "2") ++n;
  }
  return n;
}

// Two threads start commands at once: neither child may inherit the other call's pipe.
TEST(RunCommand, ConcurrentChildrenInheritNoPipe) {
  const size_t alone = extraDescriptors();
  ASSERT_GT(alone, 0u);
  std::atomic<size_t> most{0};
  auto run = [&most] {
    for (int i = 0; i < 40; ++i) {
      size_t n = extraDescriptors();
      size_t seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), alone);
}
#endif

}  // namespace
}  // namespace qt::platform
