#include "watch/change_selector.h"

namespace qt::watch {

std::optional<std::set<std::string>> ChangeSelector::select(const std::string& root,
                                                            platform::Time now,
                                                            bool forceWalk) {
  if (!watcher_ || root != root_) {
    // Armed before the walk that follows, so nothing written in between is missed.
    watcher_ = platform::createTreeWatcher();
    if (watcher_ && !watcher_->watchTree(root)) watcher_.reset();
    root_ = root;
    lastWalk_ = now;
    return std::nullopt;
  }
  platform::TreeChanges changes = watcher_->drain();
  if (changes.overflow || forceWalk || platform::secondsBetween(lastWalk_, now) >= kFullWalkSeconds) {
    lastWalk_ = now;
    return std::nullopt;
  }
  return std::move(changes.files);
}

}  // namespace qt::watch
