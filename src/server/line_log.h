// A log of whole lines written off the callers' path. The service logs a line per request;
// written at once, each line cost its worker a write to the terminal or file before the answer
// went out. Lines are gathered and written by a thread of the log's own, in the order they were
// added, all that gathered in one write, at most a short while after the first of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qt::server {

class LineLog {
 public:
  // Lines go to out, gathered for at most `gather` after the first one waiting.
  explicit LineLog(std::FILE* out,
                   std::chrono::milliseconds gather = std::chrono::milliseconds(20));
  // Writes what is left.
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // One line, without its line feed.
  void add(std::string_view line);
  // Writes what has gathered now, before returning.
  void flush();

 private:
  void run();
  void write(const std::string& text);

  std::FILE* out_;
  const std::chrono::milliseconds gather_;
  std::mutex mu_;  // guards pending_ and stopping_
  std::condition_variable added_;
  std::string pending_;
  bool stopping_ = false;
  std::mutex writeMu_;  // keeps the thread's writes and flush()'s in order
  std::thread writer_;
};

}  // namespace qt::server
