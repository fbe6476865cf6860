// Directory listings and file sizes, for readers that look at a handful of entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace qt::platform {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a directory; a link to one is not
};

// The entries of a directory ("." and ".." left out), sorted by name bytes.
Result<std::vector<DirEntry>> listDir(const std::string& path);

// The size of what the path names (symbolic links followed) when it exists and is not a
// directory; nullopt otherwise.
std::optional<int64_t> nonDirectorySize(const std::string& path);

}  // namespace qt::platform
