// Which files a poll looks at: the files change notification reported since the last poll, or
// the whole tree when notification is unavailable, lost events, was asked to, or has not been
// checked by a full walk for a while.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/file_watch.h"

namespace qt::watch {

class ChangeSelector {
 public:
  // The fallback walk: whatever notification missed is found within this long.
  static constexpr double kFullWalkSeconds = 60;
  // nullopt: walk the whole tree this time. Otherwise the changed files below root.
  std::optional<std::set<std::string>> select(const std::string& root, platform::Time now,
                                              bool forceWalk);

 private:
  // Starts notification for root; false (and a walk every poll until the next try, one full
  // walk period later) when it cannot be had.
  void arm(const std::string& root, platform::Time now);

  std::unique_ptr<platform::TreeWatcher> watcher_;
  std::string root_;
  platform::Time lastWalk_{};
  platform::Time armedAt_{};
  bool tried_ = false;
};

}  // namespace qt::watch
