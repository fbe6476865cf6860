// Files and directories: owned descriptors, directory creation with a mode, atomic replacement
// through a ".tmp" sibling, whole-file reads and path joining.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace qt::platform {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Joins path elements and cleans the result the way Go's filepath.Join does: duplicate
// separators and "." elements removed, ".." resolved lexically; empty elements are skipped.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// Lexical clean of a path (Go's filepath.Clean).
std::string cleanPath(std::string_view path);
// Directory part of a path (Go's filepath.Dir).
std::string dirName(std::string_view path);
// Last element of a path (Go's filepath.Base).
std::string baseName(std::string_view path);

// Creates a directory and its parents with the given mode; existing directories keep theirs.
Status makeDirs(const std::string& path, mode_t mode);
// Opens a plain file for reading without blocking in open() (a FIFO under the name cannot
// hang the caller); anything but a regular file is refused with kInvalidArgument.
// extraFlags are added to the open flags (O_NOFOLLOW).
Result<UniqueFd> openRegular(const std::string& path, int extraFlags = 0);
// Reads a whole regular file. Missing files give a kNotFound error.
Result<std::string> readFile(const std::string& path);
// The same for the tool's own state files: a symbolic link in their place is refused.
Result<std::string> readStateFile(const std::string& path);
// Writes data to a new sibling with an unpredictable name (path + ".tmp-" and 16 hex digits,
// opened with O_EXCL|O_NOFOLLOW and the given mode), then renames it over path. The temporary
// is removed on every failure. With secret set, the mode is forced past the umask.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool secret = false);
// Writes all of data, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);
bool pathExists(const std::string& path);
// Removes group and other write permission from a directory (the one a link names).
enum class DirTightening { kAbsent, kAlreadyTight, kTightened };
Result<DirTightening> tightenDirectory(const std::string& path);
bool isDirectory(const std::string& path);
Status removeFile(const std::string& path);

}  // namespace qt::platform
