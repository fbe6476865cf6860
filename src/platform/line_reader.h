// Line reading for the agents' JSON-lines files: a bounded line scanner for examining the first
// lines of a file, and a reader of the complete lines appended after a byte offset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/result.h"

namespace qt::platform {

// Reads lines from an open file: a line ends at "\n" (a "\r" before it is dropped) and a last
// line without "\n" counts at the end of the file. A line longer than the limit stops the
// scan with an error, so a runaway line never grows memory past it.
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 8 * 1024 * 1024;

  explicit LineScanner(int fd, size_t maxLine = kMaxLine) : fd_(fd), maxLine_(maxLine) {}
  // The next line, valid until the next call; false at the end of the file or on an error.
  bool next(std::string_view& line);
  // True when the scan stopped on a read error or an over-long line.
  bool failed() const { return failed_; }

 private:
  bool fill();

  int fd_;
  size_t maxLine_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Opens path, seeks to offset and calls onLine for every complete line after it (the line's
// bytes including its "\n"). A last line without "\n" is not delivered. Returns the number of
// bytes delivered; fails only when the file cannot be opened or the seek fails.
Result<int64_t> readCompleteLines(const std::string& path, int64_t offset,
                                  const std::function<void(std::string_view)>& onLine);

// Where a read of complete lines from an open file left off.
struct LineRun {
  int64_t consumed = 0;         // bytes from the offset that need not be read again
  bool insideLongLine = false;  // the bytes consumed end inside a line over the limit
  int64_t longLines = 0;        // lines over the limit skipped (finished or not)
};

// Reads the complete lines of fd from offset and hands each (with its "\n", and where it ends
// counted from offset) to onLine, which returns false to stop before that line. A line longer than
// maxLine is never held in memory: its bytes are consumed unread up to and including its "\n", and
// when the file ends first the run says so, so that the next read (with insideLongLine set) goes on
// skipping it.
using LineRunHandler = std::function<bool(std::string_view line, int64_t end)>;
Result<LineRun> readLineRun(int fd, int64_t offset, size_t maxLine, bool insideLongLine,
                            const LineRunHandler& onLine);

}  // namespace qt::platform
