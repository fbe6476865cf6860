// The rotating log and the logged child process: nothing lost within the kept files, sizes
// bounded, the child's output and status passed on, a stop request turned into a clean stop.
#include "platform/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace qt::platform {
namespace {

using testing::readText;
using testing::TempDir;

std::string line(int i) {
  std::string s = "line " + std::to_string(i);
  s.resize(29, '.');
  return s + "\n";  // 30 bytes
}

TEST(RotatingLog, RotatesBySizeAndKeepsTheNewest) {
  TempDir dir;
  const std::string path = dir.file("capture.log");
  auto log = RotatingLog::open(path, 100, 2);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(log->write(line(i)).has_value());
  // Three lines fit in 100 bytes: files hold lines 0-2, 3-5, 6-8, 9-11; two old ones are kept.
  EXPECT_EQ(readText(path), line(9) + line(10) + line(11));
  EXPECT_EQ(readText(path + ".1"), line(6) + line(7) + line(8));
  EXPECT_EQ(readText(path + ".2"), line(3) + line(4) + line(5));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
}

TEST(RotatingLog, ReopeningAppendsAndCountsWhatIsThere) {
  TempDir dir;
  const std::string path = dir.file("capture.log");
  {
    auto log = RotatingLog::open(path, 100, 1);
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(log->write(line(0) + line(1)).has_value());
  }
  auto log = RotatingLog::open(path, 100, 1);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->write(line(2)).has_value());
  ASSERT_TRUE(log->write(line(3)).has_value());  // would pass 100 bytes: rotates first
  EXPECT_EQ(readText(path + ".1"), line(0) + line(1) + line(2));
  EXPECT_EQ(readText(path), line(3));
  // A single write larger than the limit still lands whole, in a file of its own.
  std::string big(250, 'x');
  ASSERT_TRUE(log->write(big).has_value());
  EXPECT_EQ(readText(path), big);
  EXPECT_EQ(readText(path + ".1"), line(3));
}

TEST(RotatingLog, RejectsNonsenseLimits) {
  TempDir dir;
  EXPECT_FALSE(RotatingLog::open(dir.file("a.log"), 0, 1).has_value());
  EXPECT_FALSE(RotatingLog::open(dir.file("a.log"), 10, 0).has_value());
  EXPECT_FALSE(RotatingLog::open(dir.file("missing/dir/a.log"), 10, 1).has_value());
}

TEST(RunLogged, CopiesBothStreamsAndReturnsTheStatus) {
  TempDir dir;
  auto log = RotatingLog::open(dir.file("capture.log"), 1 << 20, 1);
  ASSERT_TRUE(log.has_value());
  const struct {
    std::string script;
    int status;
    std::string logged;
  } kCases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"read x; echo \"stdin:$x.\"", 0, "stdin:.\n"},  // standard input is empty
      {"kill -KILL $$", 128 + SIGKILL, ""},
  };
  std::string expected;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    auto status = runLogged({"/bin/sh", "-c", c.script}, *log);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.status);
    expected += c.logged;
    EXPECT_EQ(readText(dir.file("capture.log")), expected);
  }
  EXPECT_FALSE(runLogged({"/no/such/program"}, *log).has_value());
}

// SIGTERM to this process (what a service manager sends to stop it) reaches the child as
// SIGINT, on which the capture shuts down cleanly.
TEST(RunLogged, ATerminationRequestStopsTheChildWithAnInterrupt) {
  TempDir dir;
  const std::string path = dir.file("capture.log");
  auto log = RotatingLog::open(path, 1 << 20, 1);
  ASSERT_TRUE(log.has_value());
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readText(path).find("ready") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(::getpid(), SIGTERM);
  });
  auto status = runLogged(
      {"/bin/sh", "-c",
       "trap 'echo interrupted; exit 0' INT; trap 'echo terminated; exit 9' TERM; echo ready; "
       "i=0; while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 7"},
      *log);
  stopper.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readText(path), "ready\ninterrupted\n");
}

}  // namespace
}  // namespace qt::platform
