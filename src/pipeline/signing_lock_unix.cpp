/*
 * Takes an exclusive flock either on a lock file it opens itself (FileLock) or on a descriptor the
 * caller keeps open (DescriptorLock). Both retry a wait cut short by a signal and turn any other
 * flock failure into an error naming the path. withBufferLock holds a FileLock for the length of
 * one action.
 */
#include "pipeline/signing_lock_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qt::pipeline {

namespace {

// Lock files refuse symbolic links: a planted link must not create or touch its target.
Result<platform::UniqueFd> openLockFile(const std::string& path) {
  QT_TRY(platform::makeDirs(platform::dirName(path), 0755));
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return errnoError("open " + path, errno);
  return fd;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
  QT_TRY_ASSIGN(platform::UniqueFd fd, openLockFile(path));
  // LOCK_NB makes flock fail at once with EWOULDBLOCK when another open file description holds the
  // lock; that case is the nullopt result, not an error.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return wrap("flock", errnoError(path, errno));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  QT_TRY_ASSIGN(platform::UniqueFd fd, openLockFile(path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return wrap("flock", errnoError(path, errno));
  }
  return FileLock(std::move(fd));
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock this object already holds is dropped before it takes over the other's descriptor,
    // so assignment does not leave the old lock held.
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);  // closing releases it anyway; the error changes nothing
  fd_.reset();
}

Result<DescriptorLock> DescriptorLock::acquire(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return wrap("flock", errnoError(path, errno));
  }
  return DescriptorLock(fd);
}

DescriptorLock::~DescriptorLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

Status withBufferLock(const std::string& lockPath, const std::function<Status()>& action) {
  // The lock lives until this function returns, so it is released only after the action finishes,
  // whatever the action returns.
  QT_TRY_ASSIGN(FileLock lock, FileLock::acquire(lockPath));
  return action();
}

}  // namespace qt::pipeline
