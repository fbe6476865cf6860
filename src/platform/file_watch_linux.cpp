/*
 * Implements TreeWatcher on Linux with one nonblocking inotify descriptor and one watch per
 * directory, mapped from watch number to path. drain reads every queued event and turns file
 * events into joined paths. Created or moved-in directories, removed or moved watched directories,
 * and queue overflow instead set overflow, which tells the caller to rescan. A new directory that
 * could not be watched sets lost_, and the next drain reports it as overflow again.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/file_watch.h"
#include "platform/fs.h"
#include "platform/listing.h"

namespace qt::platform {

namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatcher : public TreeWatcher {
 public:
  explicit InotifyWatcher(int fd) : fd_(fd) {}

  bool watchTree(const std::string& root) override {
    rootWd_ = -1;
    // Every directory is tried even after a failure. The root's watch number is then looked up
    // among them, and intact() stays false if the root could not be watched.
    bool all = addTree(root);
    for (const auto& [wd, dir] : dirs_) {
      if (dir == root) rootWd_ = wd;
    }
    return all && rootWd_ >= 0;
  }

  TreeChanges drain() override {
    TreeChanges changes;
    changes.overflow = lost_;
    lost_ = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // The descriptor is nonblocking, so once the queue is empty read fails instead of waiting,
      // which ends the loop.
      if (n <= 0) break;
      for (size_t off = 0; off < static_cast<size_t>(n);) {
        inotify_event ev{};
        std::memcpy(&ev, buf + off, sizeof ev);
        std::string name(ev.len > 0 ? buf + off + sizeof ev : "");
        // Records vary in length: each is the fixed header followed by len bytes of NUL-padded
        // name.
        off += sizeof(inotify_event) + ev.len;
        handle(ev, name.c_str(), changes);
      }
    }
    return changes;
  }

  bool intact() const override { return rootWd_ >= 0; }

 private:
  bool addTree(const std::string& dir) {
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    auto entries = listDir(dir);
    // A directory that is watched but cannot be listed still counts as success.
    if (!entries) return true;
    bool all = true;
    for (const auto& e : *entries) {
      if (e.isDir) all = addTree(joinPath(dir, e.name)) && all;
    }
    return all;
  }

  void handle(const inotify_event& ev, const char* name, TreeChanges& changes) {
    if (ev.mask & IN_Q_OVERFLOW) {
      changes.overflow = true;
      return;
    }
    if (ev.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      // A watched directory went away or moved: its old path no longer names it.
      if (ev.wd == rootWd_) rootWd_ = -1;
      if (ev.mask & IN_IGNORED) dirs_.erase(ev.wd);
      changes.overflow = true;
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end() || ev.len == 0) return;
    std::string path = joinPath(it->second, name);
    if (ev.mask & IN_ISDIR) {
      // A new directory may already hold files written before its watch existed.
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (!addTree(path)) lost_ = true;
        changes.overflow = true;
      }
      return;
    }
    changes.files.insert(std::move(path));
  }

  UniqueFd fd_;
  std::map<int, std::string> dirs_;
  int rootWd_ = -1;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<TreeWatcher> createTreeWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyWatcher>(fd);
}

}  // namespace qt::platform
