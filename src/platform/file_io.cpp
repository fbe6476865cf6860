/*
 * Thin wrappers over POSIX descriptors. Reads are positioned with pread, which leaves the file
 * offset alone; size and identity come from fstat; path checks use lstat, so a symbolic link at
 * the path never matches the file it points to. KeptFile ties these together, keeping a descriptor
 * along with the device and inode recorded when it was kept.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qt::platform {

Result<UniqueFd> openForRead(const std::string& path) { return openRegular(path); }

Result<UniqueFd> openForAppend(const std::string& path, mode_t mode) {
  // A planted symbolic link must not redirect the appends to another file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return errnoError("open " + path, errno);
  return fd;
}

Result<int64_t> fileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError("stat", errno);
  return static_cast<int64_t>(st.st_size);
}

Status readFullAt(int fd, int64_t offset, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", errno);
    }
    // pread returning 0 before n bytes arrived means end of file, which is an error here; readAt
    // treats the same case as a short read.
    if (got == 0) return Error(ErrorKind::kIo, "read: unexpected end of file");
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return ok();
}

Result<size_t> readAt(int fd, int64_t offset, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
    offset += got;
  }
  return done;
}

Status truncateTo(int fd, int64_t size) {
  // Retries only when a signal interrupted the call.
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errnoError("truncate", errno);
  }
  return ok();
}

Result<FileIdentity> fileIdentity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError("stat", errno);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size)};
}

bool stillNamedBy(int fd, const std::string& path) {
  struct stat named;
  struct stat held;
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0) return false;
  // A held file with no links left has been removed, whatever the path names now.
  return held.st_nlink > 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool stillNamedBy(const FileIdentity& held, const std::string& path) {
  // A path that names the inode is a link to it, so the file has not been removed.
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) return false;
  return static_cast<uint64_t>(named.st_dev) == held.Device &&
         static_cast<uint64_t>(named.st_ino) == held.Inode;
}

bool KeptFile::current(const std::string& path) const {
  return Fd.valid() && path == Path && stillNamedBy(Held, path);
}

Status KeptFile::keep(UniqueFd fd, std::string path) {
  // The old descriptor is closed first. If fileIdentity then fails, nothing is kept, and the new
  // fd is closed when this function returns.
  Fd.reset();
  QT_TRY_ASSIGN(Held, fileIdentity(fd.get()));
  Fd = std::move(fd);
  Path = std::move(path);
  return ok();
}

}  // namespace qt::platform
