#include "watch/change_selector.h"

namespace qt::watch {

void ChangeSelector::arm(const std::string& root, platform::Time now) {
  watcher_ = platform::createTreeWatcher();
  if (watcher_ && !watcher_->watchTree(root)) watcher_.reset();
  root_ = root;
  armedAt_ = now;
  tried_ = true;
}

std::optional<std::set<std::string>> ChangeSelector::select(const std::string& root,
                                                            platform::Time now, bool forceWalk) {
  bool stale = !watcher_ || root != root_ || !watcher_->intact();
  if (stale) {
    // A tree that could not be watched is tried again only at the walk's slow period, so a
    // missing directory or a system out of watches costs no more than the walk itself.
    bool retry = !tried_ || root != root_ || (watcher_ && !watcher_->intact()) ||
                 platform::secondsBetween(armedAt_, now) >= kFullWalkSeconds;
    // Armed before the walk that follows, so nothing written in between is missed.
    if (retry) arm(root, now);
    lastWalk_ = now;
    return std::nullopt;
  }
  platform::TreeChanges changes = watcher_->drain();
  if (changes.overflow || forceWalk || !watcher_->intact() ||
      platform::secondsBetween(lastWalk_, now) >= kFullWalkSeconds) {
    lastWalk_ = now;
    return std::nullopt;
  }
  return std::move(changes.files);
}

}  // namespace qt::watch
