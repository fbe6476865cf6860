#include "server/line_log.h"

namespace qt::server {

LineLog::LineLog(std::FILE* out, std::chrono::milliseconds gather)
    : out_(out), gather_(gather), writer_([this] { run(); }) {}

LineLog::~LineLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  added_.notify_one();
  writer_.join();
  flush();
}

void LineLog::add(std::string_view line) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = pending_.empty();
    pending_.append(line);
    pending_.push_back('\n');
  }
  // Only the first line of a gathering wakes the writer; the rest join it.
  if (first) added_.notify_one();
}

void LineLog::flush() {
  // The writer may hold lines taken before these: its write goes first.
  std::lock_guard order(writeMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text.swap(pending_);
  }
  write(text);
}

void LineLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    added_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    // Let the lines of a busy moment gather into one write.
    added_.wait_for(lock, gather_, [&] { return stopping_; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

void LineLog::write(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace qt::server
