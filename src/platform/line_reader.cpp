#include "platform/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace qt::platform {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reads up to n bytes at the end of buf, retrying EINTR; returns bytes read or -1.
ssize_t readInto(int fd, std::string& buf, size_t n) {
  size_t old = buf.size();
  buf.resize(old + n);
  ssize_t got;
  do {
    got = ::read(fd, buf.data() + old, n);
  } while (got < 0 && errno == EINTR);
  buf.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  return got;
}

}  // namespace

bool LineScanner::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (buf_.size() > maxLine_) {
    failed_ = true;
    return false;
  }
  ssize_t got = readInto(fd_, buf_, kReadChunk);
  if (got < 0) failed_ = true;
  if (got <= 0) eof_ = true;
  return got > 0;
}

bool LineScanner::next(std::string_view& line) {
  if (failed_) return false;
  size_t searchFrom = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + searchFrom, '\n', buf_.size() - searchFrom);
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - base;
      if (end - start_ > maxLine_) {
        failed_ = true;
        return false;
      }
      line = std::string_view(base + start_, end - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = end + 1;
      return true;
    }
    if (eof_) break;
    size_t pending = buf_.size() - start_;
    if (!fill()) break;
    searchFrom = pending;
  }
  if (failed_ || start_ >= buf_.size()) return false;
  if (buf_.size() - start_ > maxLine_) {
    failed_ = true;
    return false;
  }
  line = std::string_view(buf_.data() + start_, buf_.size() - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = buf_.size();
  return true;
}

namespace {

// The state of one run of readLineRun over its buffer.
class LineRunReader {
 public:
  LineRunReader(size_t maxLine, bool insideLongLine, const LineRunHandler& onLine)
      : maxLine_(maxLine), onLine_(onLine) {
    run_.insideLongLine = insideLongLine;
  }

  // Handles what the buffer holds after a read; false once onLine asked to stop.
  bool take() {
    for (;;) {
      const void* nl = std::memchr(buf_.data() + searchFrom_, '\n', buf_.size() - searchFrom_);
      if (nl == nullptr) break;
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      if (run_.insideLongLine) {
        run_.insideLongLine = false;  // the rest of an over-long line ends here
      } else if (end - start_ > maxLine_ + 1) {
        ++run_.longLines;
      } else if (!onLine_(std::string_view(buf_.data() + start_, end - start_),
                          run_.consumed + static_cast<int64_t>(end - start_))) {
        return false;
      }
      run_.consumed += static_cast<int64_t>(end - start_);
      start_ = searchFrom_ = end;
    }
    dropOverLong();
    compact();
    return true;
  }

  std::string& buffer() { return buf_; }
  const LineRun& run() const { return run_; }

 private:
  // A pending line already over the limit is consumed unread; the rest of it is skipped as
  // it arrives.
  void dropOverLong() {
    size_t pending = buf_.size() - start_;
    if (!run_.insideLongLine && pending <= maxLine_) return;
    if (!run_.insideLongLine) ++run_.longLines;
    run_.insideLongLine = true;
    run_.consumed += static_cast<int64_t>(pending);
    start_ = searchFrom_ = buf_.size();
  }

  void compact() {
    if (start_ == 0) return;
    buf_.erase(0, start_);
    searchFrom_ -= start_;
    start_ = 0;
  }

  size_t maxLine_;
  const LineRunHandler& onLine_;
  std::string buf_;
  size_t start_ = 0;
  size_t searchFrom_ = 0;
  LineRun run_;
};

}  // namespace

Result<LineRun> readLineRun(int fd, int64_t offset, size_t maxLine, bool insideLongLine,
                            const LineRunHandler& onLine) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errnoError("seek", errno);
  LineRunReader reader(maxLine, insideLongLine, onLine);
  for (;;) {
    // A read error ends the run like the end of the file: what was handed over stays consumed.
    if (readInto(fd, reader.buffer(), kReadChunk) <= 0 || !reader.take()) break;
  }
  return reader.run();
}

Result<int64_t> readCompleteLines(const std::string& path, int64_t offset,
                                  const std::function<void(std::string_view)>& onLine) {
  QT_TRY_ASSIGN(UniqueFd fd, openRegular(path));
  auto run = readLineRun(fd.get(), offset, std::numeric_limits<size_t>::max() - 1, false,
                         [&](std::string_view line, int64_t) {
                           onLine(line);
                           return true;
                         });
  if (!run) return wrap(path, run.error());
  return run->consumed;
}

}  // namespace qt::platform
