// Change notification for directory trees: which files below a watched tree were written,
// created or moved in since the last look. Linux uses inotify, macOS FSEvents; where neither
// can serve, createTreeWatcher() gives null and callers walk the tree instead.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace qt::platform {

struct TreeChanges {
  // Events were lost, or a directory appeared whose files may predate its watch: the caller
  // must walk the whole tree once.
  bool overflow = false;
  std::set<std::string> files;  // paths of entries written, created or moved in
};

class TreeWatcher {
 public:
  virtual ~TreeWatcher() = default;
  // Watches root and every directory below it (new ones as they appear). False when the
  // tree cannot be watched (missing, or out of watches).
  virtual bool watchTree(const std::string& root) = 0;
  // What changed since the last call; never blocks.
  virtual TreeChanges drain() = 0;
  // False once the watched root itself went away or was moved: the watcher must be made anew.
  virtual bool intact() const = 0;
};

// Null when this platform has no change notification.
std::unique_ptr<TreeWatcher> createTreeWatcher();

}  // namespace qt::platform
