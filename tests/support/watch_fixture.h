// Small file utilities for the watcher tests.
#pragma once

#include <sys/time.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qt::testing {

// The temporary directory with links resolved, as the watchers compare resolved paths.
inline std::string realDir(const TempDir& tmp) {
  return std::filesystem::canonical(tmp.path()).string();
}

// Sets a file's modification time to now plus the given seconds (negative: in the past).
inline void setMtimeFromNow(const std::string& path, long seconds) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct timeval times[2] = {now, now};
  times[0].tv_sec += seconds;
  times[1].tv_sec += seconds;
  ::utimes(path.c_str(), times);
}

}  // namespace qt::testing
