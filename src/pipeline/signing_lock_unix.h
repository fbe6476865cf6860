// The exclusive advisory file lock (flock) that serializes the buffer append and the
// de-duplication ledgers, across the tasks of one process and across processes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "util/result.h"

namespace qt::pipeline {

// An exclusive flock held on a freshly opened descriptor; released and closed on destruction.
// Each acquisition opens the file anew, so two tasks of one process exclude each other too.
class FileLock {
 public:
  // Creates the lock file's directory (0755) and the file (0644) when missing, then waits
  // without a time limit for the lock.
  static Result<FileLock> acquire(const std::string& path);
  // Takes the lock only when nobody holds it: nullopt when another descriptor does.
  static Result<std::optional<FileLock>> tryAcquire(const std::string& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // The locked descriptor; for the buffer it is also the file appended to.
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  void release();

  platform::UniqueFd fd_;
};

// An exclusive flock on a descriptor its caller keeps open (the buffer kept open between
// appends); released on destruction, the descriptor stays open. flock does not exclude two
// tasks that share one descriptor: the caller serializes those itself.
class DescriptorLock {
 public:
  // Waits without a time limit for the lock.
  static Result<DescriptorLock> acquire(int fd, const std::string& path);

  DescriptorLock(DescriptorLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DescriptorLock& operator=(DescriptorLock&&) = delete;
  DescriptorLock(const DescriptorLock&) = delete;
  DescriptorLock& operator=(const DescriptorLock&) = delete;
  ~DescriptorLock();

 private:
  explicit DescriptorLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Runs action while holding the exclusive lock on lockPath; returns the action's error, or the
// lock's own error when the lock could not be taken (the action then does not run).
Status withBufferLock(const std::string& lockPath, const std::function<Status()>& action);

}  // namespace qt::pipeline
