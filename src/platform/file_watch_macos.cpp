/*
 * Watches one directory tree on macOS through an FSEvents stream and turns its reports into a set
 * of changed file paths plus an overflow flag. watchTree checks the root, resolves its real path
 * and starts the stream, whose callback runs on a private serial queue. onEvents takes the mutex
 * and passes each event to record, which fills files_ and sets the flags. drain swaps the
 * collected set out under the same lock, and intact reports whether the root itself changed. The
 * destructor stops, invalidates and releases the stream before it releases the queue the stream
 * delivers on.
 */
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <mutex>

#include "platform/file_watch.h"
#include "platform/fs.h"
#include "platform/walk.h"

namespace qt::platform {

namespace {

// How long FSEvents gathers changes before it reports them; well under the poll interval.
constexpr CFTimeInterval kLatencySeconds = 0.2;

// Any of these flags means events were merged or dropped, so single paths no longer tell the whole
// story and the next drain reports overflow.
constexpr FSEventStreamEventFlags kLostFlags = kFSEventStreamEventFlagMustScanSubDirs |
                                               kFSEventStreamEventFlagUserDropped |
                                               kFSEventStreamEventFlagKernelDropped;

// FSEvents with file-level events, delivered on a private serial queue and collected under a
// lock until the next drain.
class FsEventsWatcher : public TreeWatcher {
 public:
  FsEventsWatcher() = default;
  FsEventsWatcher(const FsEventsWatcher&) = delete;
  FsEventsWatcher& operator=(const FsEventsWatcher&) = delete;
  ~FsEventsWatcher() override {
    if (stream_ != nullptr) {
      FSEventStreamStop(stream_);
      FSEventStreamInvalidate(stream_);
      FSEventStreamRelease(stream_);
    }
    if (queue_ != nullptr) dispatch_release(queue_);
  }

  bool watchTree(const std::string& root) override {
    if (!isDirectory(root)) return false;
    root_ = root;
    // Events name resolved paths (/private/var for /var); they are mapped back to root.
    auto real = realPath(root);
    // When the real path cannot be found, the root is used as is, and callerPath then rewrites
    // only what is reported under that root.
    realRoot_ = real ? *real : root;
    return start();
  }

  TreeChanges drain() override {
    std::lock_guard lock(mu_);
    TreeChanges changes;
    // overflow_ is cleared on every drain, but rootChanged_ is not, so intact stays false for the
    // rest of the watcher's life.
    changes.overflow = overflow_;
    changes.files.swap(files_);
    overflow_ = false;
    return changes;
  }

  bool intact() const override {
    std::lock_guard lock(mu_);
    return !rootChanged_;
  }

 private:
  bool start() {
    CFStringRef path =
        CFStringCreateWithCString(kCFAllocatorDefault, realRoot_.c_str(), kCFStringEncodingUTF8);
    if (path == nullptr) return false;
    const void* values[] = {path};
    CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    // The context hands this watcher to onEvents as info, so the stream must be stopped before the
    // watcher goes away, as the destructor does.
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    // FileEvents gives one event per item with ItemIs flags, NoDefer delivers the first event
    // after a quiet spell at once, and WatchRoot reports moves or removal of the root path itself.
    stream_ =
        FSEventStreamCreate(kCFAllocatorDefault, &FsEventsWatcher::onEvents, &context, paths,
                            kFSEventStreamEventIdSinceNow, kLatencySeconds,
                            kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer |
                                kFSEventStreamCreateFlagWatchRoot);
    CFRelease(paths);
    CFRelease(path);
    if (stream_ == nullptr) return false;
    queue_ = dispatch_queue_create("quorlin.tree-watch", DISPATCH_QUEUE_SERIAL);
    FSEventStreamSetDispatchQueue(stream_, queue_);
    return FSEventStreamStart(stream_);
  }

  // The path as the caller named the tree.
  std::string callerPath(const char* reported) const {
    std::string p(reported);
    if (p.starts_with(realRoot_)) return root_ + p.substr(realRoot_.size());
    return p;
  }

  void record(const char* path, FSEventStreamEventFlags flags) {
    if ((flags & kLostFlags) != 0) overflow_ = true;
    if ((flags & kFSEventStreamEventFlagRootChanged) != 0) {
      rootChanged_ = true;
      overflow_ = true;
    }
    if ((flags & kFSEventStreamEventFlagItemIsDir) != 0) {
      // A directory that appeared may hold files written before anyone looked.
      if ((flags & (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed)) !=
          0) {
        overflow_ = true;
      }
      return;
    }
    // Events flagged as neither a file nor a directory are dropped.
    if ((flags & kFSEventStreamEventFlagItemIsFile) != 0) files_.insert(callerPath(path));
  }

  static void onEvents(ConstFSEventStreamRef, void* info, size_t count, void* eventPaths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    auto* self = static_cast<FsEventsWatcher*>(info);
    auto** paths = static_cast<char**>(eventPaths);
    // The lock is held across the whole batch, so a drain sees either none or all of one delivery.
    std::lock_guard lock(self->mu_);
    for (size_t i = 0; i < count; ++i) self->record(paths[i], flags[i]);
  }

  std::string root_;
  std::string realRoot_;
  FSEventStreamRef stream_ = nullptr;
  dispatch_queue_t queue_ = nullptr;
  mutable std::mutex mu_;
  std::set<std::string> files_;
  bool overflow_ = false;
  bool rootChanged_ = false;
};

}  // namespace

std::unique_ptr<TreeWatcher> createTreeWatcher() { return std::make_unique<FsEventsWatcher>(); }

}  // namespace qt::platform
