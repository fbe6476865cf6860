/*
 * Walks a directory tree depth first in name order, visiting each entry before descending into it.
 * Each subdirectory is opened relative to its parent's descriptor, never through a symbolic link.
 * The walk stops silently at anything it cannot open or list. Also converts stat results to
 * FileInfo for statFile and WalkEntry::info, and sameVersion compares two such results.
 */
#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/fs.h"

namespace qt::platform {

namespace {

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
#ifdef __APPLE__
  // The field holding the modification time has a different name on macOS and elsewhere.
  fi.mtime = Time{st.st_mtimespec.tv_sec, static_cast<int32_t>(st.st_mtimespec.tv_nsec)};
#else
  fi.mtime = Time{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
#endif
  fi.size = static_cast<int64_t>(st.st_size);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.regular = S_ISREG(st.st_mode);
  fi.device = static_cast<uint64_t>(st.st_dev);
  fi.inode = static_cast<uint64_t>(st.st_ino);
  return fi;
}

// Owns a DIR*.
struct DirStream {
  DIR* d;
  explicit DirStream(DIR* dir) : d(dir) {}
  ~DirStream() {
    if (d) ::closedir(d);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
};

struct Child {
  std::string name;
  bool isDir;
};

// The entries of an open directory, sorted by name; takes ownership of fd.
std::vector<Child> readChildren(int fd) {
  std::vector<Child> children;
  // On success, closedir in DirStream also closes fd; on failure fd is closed by hand here.
  DirStream dir(::fdopendir(fd));
  if (!dir.d) {
    ::close(fd);
    return children;
  }
  while (struct dirent* de = ::readdir(dir.d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // d_type saves a stat call per entry. When it is DT_UNKNOWN, fstatat without following links
    // decides, so a link to a directory is never counted as one.
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(dir.d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    children.push_back({std::string(name), isDir});
  }
  // Byte order by name makes the visit order independent of the order readdir returns.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

void walkDir(int fd, const std::string& path, const std::function<void(const WalkEntry&)>& visit) {
  // readChildren consumes a duplicate so that fd stays usable for status calls below.
  int listFd = ::dup(fd);
  // If dup fails, this directory's entries are skipped.
  if (listFd < 0) return;
  std::vector<Child> children = readChildren(listFd);
  for (const Child& c : children) {
    std::string childPath = joinPath(path, c.name);
    // The entry gets the parent's descriptor so that info() can stat the entry by name relative to
    // it.
    visit(WalkEntry(fd, childPath, c.name, c.isDir));
    if (!c.isDir) continue;
    // O_NOFOLLOW means a directory swapped for a link after listing is not entered; a subdirectory
    // that fails to open is skipped with its subtree.
    UniqueFd sub(::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) walkDir(sub.get(), childPath, visit);
  }
}

}  // namespace

// Two results match only if device, inode, size and modification time are all equal.
bool sameVersion(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime;
}

Result<FileInfo> statFile(const std::string& path) {
  struct stat st;
  // Unlike WalkEntry::info, stat follows symbolic links.
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  return toInfo(st);
}

Result<std::string> realPath(const std::string& path) {
  // With a null buffer, realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errnoError("resolve " + path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<FileInfo> WalkEntry::info() const {
  struct stat st;
  // The name is copied to get a null-terminated string for fstatat.
  std::string name(name_);
  if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoError("lstat " + path_, errno);
  }
  return toInfo(st);
}

void walkTree(const std::string& root, const std::function<void(const WalkEntry&)>& visit) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A root that cannot be opened as a directory means visit is never called, and no error is
  // reported.
  if (!fd.valid()) return;
  walkDir(fd.get(), root, visit);
}

}  // namespace qt::platform
