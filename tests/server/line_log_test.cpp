// The service's request log: lines written off the workers' path, whole, in order, and none
// lost when the log ends.
#include "server/line_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qt::server {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::istringstream in(testing::readText(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LineLog, LinesFromManyThreadsAreWrittenWholeInTheirOrder) {
  testing::TempDir dir;
  const std::string path = dir.file("log.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  constexpr int kThreads = 4, kLines = 500;
  {
    LineLog log(out, std::chrono::milliseconds(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.add("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
  }  // the end of the log writes what is left
  std::fclose(out);
  std::vector<int> next(kThreads, 0);
  size_t n = 0;
  for (const std::string& line : linesOf(path)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++n;
  }
  EXPECT_EQ(n, static_cast<size_t>(kThreads * kLines));
}

TEST(LineLog, LinesAppearWithoutAFlushAndAtOnceWithOne) {
  testing::TempDir dir;
  const std::string path = dir.file("log.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    // A gathering longer than any test waits: only flush() can write this line in time.
    LineLog slow(out, std::chrono::hours(1));
    slow.add("first");
    slow.flush();
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"first"});
  }
  {
    // The writer asleep after its first write must wake for the next line.
    LineLog quick(out, std::chrono::milliseconds(5));
    std::vector<std::string> want = {"first"};
    for (const char* line : {"second", "third"}) {
      quick.add(line);
      want.emplace_back(line);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (linesOf(path) != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(linesOf(path), want);
    }
  }
  std::fclose(out);
}

}  // namespace
}  // namespace qt::server
