// Positioned reads and appends on owned descriptors, for files read from the end (the event
// buffer) and appended to under a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "util/result.h"

namespace qt::platform {

// Opens an existing regular file for reading (see openRegular). A missing file gives a
// kNotFound error.
Result<UniqueFd> openForRead(const std::string& path);
// Opens a file for appending (and reading), creating it with the mode when missing.
Result<UniqueFd> openForAppend(const std::string& path, mode_t mode);
// The current size of an open file.
Result<int64_t> fileSize(int fd);
// Reads exactly n bytes at offset; a file shorter than that is an error.
Status readFullAt(int fd, int64_t offset, char* buf, size_t n);
// Reads up to n bytes at offset; fewer (0 at the end) when the file is shorter.
Result<size_t> readAt(int fd, int64_t offset, char* buf, size_t n);

// Which file an open descriptor refers to, and how long it is.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  bool sameFile(const FileIdentity& o) const { return Device == o.Device && Inode == o.Inode; }
};
Result<FileIdentity> fileIdentity(int fd);
// Whether the open file is still what path names itself: not removed (a removed file's inode
// number may come back for a new file under the same name), not replaced, not a link to it.
bool stillNamedBy(int fd, const std::string& path);
// The same for a descriptor whose identity was taken when it was opened (an open file's device
// and inode never change): one lstat of the path, no fstat.
bool stillNamedBy(const FileIdentity& held, const std::string& path);

// A descriptor kept open from one use to the next for as long as its path still names the
// file: a use costs one lstat of the path instead of an open, a stat and a close.
struct KeptFile {
  UniqueFd Fd;
  FileIdentity Held;  // the open file's device and inode
  std::string Path;
  // Whether the descriptor is open and still the file that path names.
  bool current(const std::string& path) const;
  // Keeps a descriptor just opened on path; on failure nothing is kept.
  Status keep(UniqueFd fd, std::string path);
};
// Cuts an open file back to size bytes.
Status truncateTo(int fd, int64_t size);

}  // namespace qt::platform
