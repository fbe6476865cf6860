#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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

  bool watchTree(const std::string& root) override { return addTree(root); }

  TreeChanges drain() override {
    TreeChanges changes;
    changes.overflow = lost_;
    lost_ = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev, changes);
      }
    }
    return changes;
  }

 private:
  bool addTree(const std::string& dir) {
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    auto entries = listDir(dir);
    if (!entries) return true;
    bool all = true;
    for (const auto& e : *entries) {
      if (e.isDir) all = addTree(joinPath(dir, e.name)) && all;
    }
    return all;
  }

  void handle(const inotify_event& ev, TreeChanges& changes) {
    if (ev.mask & IN_Q_OVERFLOW) {
      changes.overflow = true;
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end() || ev.len == 0) return;
    std::string path = joinPath(it->second, ev.name);
    if (ev.mask & IN_ISDIR) {
      // A new directory may already hold files written before its watch existed.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !addTree(path)) lost_ = true;
      changes.overflow = changes.overflow || (ev.mask & (IN_CREATE | IN_MOVED_TO));
      return;
    }
    changes.files.insert(std::move(path));
  }

  UniqueFd fd_;
  std::map<int, std::string> dirs_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<TreeWatcher> createTreeWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyWatcher>(fd);
}

}  // namespace qt::platform
