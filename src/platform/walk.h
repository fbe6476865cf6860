// File status and a recursive directory walk in lexical order that never follows symbolic
// links to directories.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "util/result.h"

namespace qt::platform {

struct FileInfo {
  Time mtime;
  int64_t size = 0;
  bool isDir = false;
  bool regular = false;  // a plain file
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Status of the file a path names, following symbolic links.
Result<FileInfo> statFile(const std::string& path);
// Whether two statuses show one version of one file: the same device, inode, size and
// modification time (a file replaced, or written since, shows another).
bool sameVersion(const FileInfo& a, const FileInfo& b);
// The absolute path with every symbolic link resolved; fails when the path does not exist.
Result<std::string> realPath(const std::string& path);

// One entry met by walkTree. info() reads the entry's own status (a link is not followed) only
// when asked, so a walk that looks at names alone costs no status call per file.
class WalkEntry {
 public:
  WalkEntry(int dirFd, const std::string& path, std::string_view name, bool isDir)
      : dirFd_(dirFd), path_(path), name_(name), isDir_(isDir) {}
  const std::string& path() const { return path_; }
  std::string_view name() const { return name_; }
  bool isDir() const { return isDir_; }
  Result<FileInfo> info() const;

 private:
  int dirFd_;
  const std::string& path_;
  std::string_view name_;
  bool isDir_;
};

// Visits every entry below root, depth first, the entries of each directory in byte order of
// their names, a directory before its contents. Symbolic links are reported as entries and
// never descended into (root itself may be one). Unreadable or vanished directories are
// skipped silently.
void walkTree(const std::string& root, const std::function<void(const WalkEntry&)>& visit);

}  // namespace qt::platform
