#include "watch/tail.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/line_reader.h"
#include "watch/delivery.h"

namespace qt::watch {

int64_t recordedOffset(const FileOffsets& offsets, const std::string& path) {
  auto it = offsets.find(path);
  return it == offsets.end() ? 0 : it->second;
}

TailCounts tailFile(std::string_view watcher, const std::string& path, FileOffsets& offsets,
                    const std::function<int64_t(const std::string&)>& onLine) {
  int64_t start = recordedOffset(offsets, path);
  int64_t events = 0;
  setWatchSource(platform::baseName(path));
  auto consumed = platform::readCompleteLines(path, start, [&](std::string_view raw) {
    std::string line = prepareWatchLine(raw);
    if (!line.empty()) events += onLine(line);
  });
  if (!consumed || *consumed == 0) return {};
  offsets[path] = start + *consumed;
  if (events > 0 && !watchOutboxActive()) {
    watchLog(fmt::format("{}: sent {} event(s) from {}\n", watcher, events,
                         platform::baseName(path)));
  }
  return {events, *consumed};
}

}  // namespace qt::watch
