/*
 * Lists a directory as entries sorted by name and gives the size of things that are not
 * directories. It uses the type that readdir reports and falls back to lstat when that type is
 * unknown.
 */
#include "platform/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/fs.h"

namespace qt::platform {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool entryIsDir(const std::string& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  // lstat keeps a link to a directory from counting as one, which matches what d_type reports for
  // it.
  struct stat st {};
  return ::lstat(joinPath(dir, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return errnoError("open directory " + path, errno);
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure, so errno is cleared first and checked
  // after the loop.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.push_back({name, entryIsDir(path, e)});
  }
  if (errno != 0) return errnoError("read directory " + path, errno);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<int64_t> nonDirectorySize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace qt::platform
