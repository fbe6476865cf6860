// The background capture's log: a file rotated by size, and a child process whose standard
// output and error are copied into it, stopped cleanly when this process is asked to stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/result.h"

namespace qt::platform {

// An append-only log file. A write that would take the file past its size limit first moves
// it to "<path>.1" (older files shift to ".2" ... ".<keep>", the oldest is dropped) and starts
// a new one, so at most keep + 1 files of about the limit each exist.
class RotatingLog {
 public:
  // Opens (creating with mode 0600) the log at path, appending to what is there.
  static Result<RotatingLog> open(std::string path, int64_t maxBytes, int keep);

  Status write(std::string_view data);
  const std::string& path() const { return path_; }

 private:
  RotatingLog(std::string path, int64_t maxBytes, int keep)
      : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {}
  Status reopen();
  Status rotate();

  std::string path_;
  int64_t maxBytes_;
  int keep_;
  UniqueFd fd_;
  int64_t size_ = 0;
};

// Runs argv[0] (looked up on PATH) with standard input from /dev/null and its standard output
// and error written to the log until it exits. SIGTERM, SIGHUP and SIGINT received meanwhile
// reach the child as SIGINT, the signal it stops cleanly on. Returns the child's exit status,
// or 128 + the signal number when a signal killed it.
Result<int> runLogged(const std::vector<std::string>& argv, RotatingLog& log);

}  // namespace qt::platform
