#include "platform/file_watch.h"

namespace qt::platform {

// No notification here yet: the watchers walk their trees at every poll.
std::unique_ptr<TreeWatcher> createTreeWatcher() { return nullptr; }

}  // namespace qt::platform
