#include "platform/line_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

Result<int64_t> readCompleteLines(const std::string& path, int64_t offset,
                                  const std::function<void(std::string_view)>& onLine) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open " + path, errno);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return errnoError("seek " + path, errno);
  }
  std::string buf;
  size_t start = 0;
  int64_t consumed = 0;
  for (;;) {
    if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
    size_t searchFrom = buf.size();
    if (readInto(fd.get(), buf, kReadChunk) <= 0) break;
    for (;;) {
      const void* nl = std::memchr(buf.data() + searchFrom, '\n', buf.size() - searchFrom);
      if (nl == nullptr) break;
      size_t end = static_cast<const char*>(nl) - buf.data() + 1;
      onLine(std::string_view(buf.data() + start, end - start));
      consumed += static_cast<int64_t>(end - start);
      start = searchFrom = end;
    }
  }
  return consumed;
}

}  // namespace qt::platform
