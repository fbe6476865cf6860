#include "watch/tail.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "json/reader.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/line_reader.h"

namespace qt::watch {

namespace {

// Events the buffer could not take, per file, and where the file's offset goes once they are
// in (-1: it stays where it is).
struct KeptEvent {
  pipeline::Event event;
  bool prepared = false;  // already offered once (paths relative, in the diff ledger)
};

struct KeptEvents {
  std::deque<KeptEvent> events;
  int64_t resumeAt = -1;
};

struct KeptStore {
  std::mutex mu;
  std::map<std::string, KeptEvents> byPath;
};

KeptStore& keptStore() {
  static KeptStore* store = new KeptStore;  // shared by the watcher tasks, never freed
  return *store;
}

void keep(const std::string& path, std::deque<KeptEvent> events, int64_t resumeAt) {
  KeptStore& store = keptStore();
  std::lock_guard lock(store.mu);
  KeptEvents& kept = store.byPath[path];
  for (auto& ev : events) kept.events.push_back(std::move(ev));
  if (resumeAt >= 0) kept.resumeAt = resumeAt;
}

EventFate offerAgain(KeptEvent& kept, const TailHandlers& handlers) {
  if (kept.prepared) return handlers.retry(kept.event);
  pipeline::Event prepared;
  EventFate fate = handlers.offer(kept.event, &prepared);
  if (fate == EventFate::kKeep) kept = KeptEvent{std::move(prepared), true};
  return fate;
}

// Offers the path's kept events again, in order; false while the buffer still refuses them.
bool offerKept(const std::string& path, const TailHandlers& handlers, FileOffsets& offsets,
               int64_t& counted) {
  KeptEvents kept;
  {
    KeptStore& store = keptStore();
    std::lock_guard lock(store.mu);
    auto it = store.byPath.find(path);
    if (it == store.byPath.end()) return true;
    kept = std::move(it->second);
    store.byPath.erase(it);
  }
  while (!kept.events.empty()) {
    EventFate fate = offerAgain(kept.events.front(), handlers);
    if (fate == EventFate::kKeep) {
      keep(path, std::move(kept.events), kept.resumeAt);
      return false;
    }
    if (fate == EventFate::kCounted) ++counted;
    kept.events.pop_front();
  }
  if (kept.resumeAt >= 0) offsets[path] = kept.resumeAt;
  return true;
}

std::string fileID(const platform::FileIdentity& id) {
  return fmt::format("{}:{}", id.Device, id.Inode);
}

// Where this tail starts, with the reason to say so when the file is read from its start.
int64_t startOffset(std::string_view watcher, const std::string& path,
                    claudeWatchProgress& progress, const platform::FileIdentity& id, int fd,
                    platform::Time window) {
  FileMark& mark = progress.Files[path];
  auto recorded = progress.Offsets.find(path);
  std::string now = fileID(id);
  if (recorded == progress.Offsets.end()) {
    mark = FileMark{};
    mark.ID = now;
    return firstOffsetInWindow(fd, window);
  }
  std::string_view why;
  if (!mark.ID.empty() && mark.ID != now) {
    why = "was replaced";
  } else if (id.Size < recorded->second) {
    why = "shrank";
  }
  mark.ID = now;
  if (why.empty()) return recorded->second;
  mark.InsideLongLine = false;
  mark.dropReplay();
  mark.closeWindow();
  mark.Quiet.clear();
  mark.Holding = false;
  watchLog(fmt::format("{}: {} {}; reading it from the start\n", watcher, platform::baseName(path),
                       why));
  return 0;
}

struct LineTail {
  const TailHandlers& handlers;
  const std::string& path;
  claudeWatchProgress& progress;
  FileMark& mark;
  int64_t start;
  int64_t events = 0;

  int64_t lineStart = start;  // of the next line

  // Which of the line's events to offer: all of them, unless the line is read again after a
  // stop, when an event whose kind is among those already offered (each matched once) is not.
  // Past the offset the stopped reading got to, kinds not matched yet still match while the
  // window stays open: the stopped processor may have let an event go early (a message quiet
  // for a while) that the new one makes only when a later line closes it.
  std::vector<bool> notOfferedYet(int64_t lineEnd, const std::vector<pipeline::Event>& produced) {
    std::vector<bool> offer(produced.size(), true);
    if (mark.ReplayEnd < 0) return offer;
    std::vector<std::string>& done = mark.ReplayDone;
    if (lineEnd <= mark.ReplayEnd || mark.WindowAt >= 0) {
      for (size_t i = 0; i < produced.size(); ++i) {
        auto it = std::find(done.begin(), done.end(), produced[i].Kind);
        if (it == done.end()) continue;
        done.erase(it);
        offer[i] = false;
      }
    }
    bool windowGoesOn = handlers.holdsState && handlers.holdsState();
    if (done.empty() || (lineEnd >= mark.ReplayEnd && !windowGoesOn)) mark.dropReplay();
    return offer;
  }

  // Keeps the file's window up to date after a line: closed while the processor holds nothing
  // (or once it has grown past its bounds, or the buffer refused an event), opened at the line
  // where it starts to hold something, and holding the kinds of every event made since.
  void updateWindow(int64_t from, int64_t lineEnd, const std::vector<pipeline::Event>& produced) {
    if (!handlers.holdsState) return;
    if (!handlers.holdsState()) {
      mark.closeWindow();
      return;
    }
    if (mark.WindowAt < 0) {
      mark.closeWindow();
      mark.WindowAt = from;
    }
    for (const auto& e : produced) mark.WindowDone.push_back(e.Kind);
    if (mark.WindowDone.size() > kMaxWindowEvents || lineEnd - mark.WindowAt > kMaxWindowBytes) {
      mark.closeWindow();
    }
  }

  // Offers the line's events; false when the buffer refuses one: that one and the rest of
  // the line's are kept, and the offset moves past the line once they are in.
  bool line(std::string_view raw, int64_t end) {
    const int64_t lineEnd = start + end;
    const int64_t from = lineStart;
    lineStart = lineEnd;
    std::string prepared = prepareWatchLine(raw);
    if (prepared.empty()) return true;
    std::vector<pipeline::Event> produced = handlers.process(prepared);
    std::vector<bool> offer = notOfferedYet(lineEnd, produced);
    if (handlers.intend && std::find(offer.begin(), offer.end(), true) != offer.end()) {
      std::vector<std::string> ids;
      for (size_t i = 0; i < produced.size(); ++i) ids.push_back(offer[i] ? produced[i].ID : "");
      handlers.intend(path, lineEnd, ids);
    }
    int64_t before = events;
    for (size_t i = 0; i < produced.size(); ++i) {
      if (!offer[i]) continue;
      pipeline::Event kept;
      EventFate fate = handlers.offer(produced[i], &kept);
      if (fate == EventFate::kCounted) ++events;
      if (fate != EventFate::kKeep) continue;
      std::deque<KeptEvent> rest;
      rest.push_back(KeptEvent{std::move(kept), true});
      for (size_t j = i + 1; j < produced.size(); ++j) {
        if (offer[j]) rest.push_back(KeptEvent{std::move(produced[j]), false});
      }
      keep(path, std::move(rest), lineEnd);
      mark.closeWindow();
      return false;
    }
    updateWindow(from, lineEnd, produced);
    if (handlers.catchUp.holding) mark.Holding = handlers.catchUp.holding();
    if (events > before && handlers.commit) {
      progress.Offsets[path] = lineEnd;
      std::vector<std::string> kinds;  // only a window's record carries them
      for (size_t i = 0; i < produced.size() && mark.WindowAt >= 0; ++i) {
        if (offer[i]) kinds.push_back(produced[i].Kind);
      }
      handlers.commit(path, lineEnd, mark.WindowAt, kinds, mark.Holding);
    }
    return true;
  }
};

// A file whose window is open while its processor holds nothing was last read by another
// processor (a stopped process's): it is read again from the window's start, and the events
// made there up to where that reading got are matched against those already offered.
void reopenWindow(claudeWatchProgress& progress, const std::string& path, FileMark& mark,
                  const TailHandlers& handlers) {
  if (mark.WindowAt < 0 || !handlers.holdsState || handlers.holdsState()) return;
  int64_t& offset = progress.Offsets[path];
  mark.ReplayEnd = std::max(mark.ReplayEnd, offset);
  mark.ReplayDone.insert(mark.ReplayDone.begin(), mark.WindowDone.begin(), mark.WindowDone.end());
  mark.WindowDone.clear();
  offset = mark.WindowAt;
}

// Brings a processor that has read none of the file up to start (CatchUp): the complete lines
// before it, prepared as for reading, and the quiet spells where the stopped run had them.
void catchUp(int fd, int64_t start, const FileMark& mark, const CatchUp& handlers) {
  size_t quiet = 0;
  auto spellsUpTo = [&](int64_t at) {
    for (; quiet < mark.Quiet.size() && mark.Quiet[quiet] <= at; ++quiet) handlers.letGo();
  };
  int64_t lineStart = 0;
  (void)platform::readLineRun(fd, 0, kMaxWatchLine, false, [&](std::string_view raw, int64_t end) {
    if (end > start) return false;
    spellsUpTo(lineStart);
    lineStart = end;
    std::string prepared = prepareWatchLine(raw);
    if (!prepared.empty()) handlers.learn(prepared);
    return true;
  });
  spellsUpTo(start);
}

}  // namespace

int64_t recordedOffset(const FileOffsets& offsets, const std::string& path) {
  auto it = offsets.find(path);
  return it == offsets.end() ? 0 : it->second;
}

void keepEvent(const std::string& path, pipeline::Event event, bool prepared) {
  std::deque<KeptEvent> events;
  events.push_back(KeptEvent{std::move(event), prepared});
  keep(path, std::move(events), -1);
}

bool hasKeptEvents(const std::string& path) {
  KeptStore& store = keptStore();
  std::lock_guard lock(store.mu);
  return store.byPath.count(path) > 0;
}

TailHandlers journaledTailHandlers(
    std::string_view watcher, const std::string& progressPath,
    std::function<std::vector<pipeline::Event>(const std::string&)> process,
    std::function<EventFate(const pipeline::Event&, pipeline::Event*)> offer,
    std::function<EventFate(const pipeline::Event&)> retry, std::function<bool()> holdsState) {
  std::string name(watcher);
  return TailHandlers{
      std::move(process),
      std::move(offer),
      std::move(retry),
      [name, progressPath](const std::string& file, int64_t offset, int64_t windowAt,
                           const std::vector<std::string>& kinds, bool holding) {
        reportProgressSave(
            name, journalWatchProgress(progressPath, file, offset, windowAt, kinds,
                                       holding ? JournalMark::kHolding : JournalMark::kNone));
      },
      [name, progressPath](const std::string& file, int64_t offset,
                           const std::vector<std::string>& ids) {
        reportProgressSave(name, journalWatchIntent(progressPath, file, offset, ids));
      },
      std::move(holdsState)};
}

void recordQuietFlush(const std::string& progressPath, claudeWatchProgress& progress,
                      const std::string& path, const std::vector<pipeline::Event>& events) {
  if (events.empty() || hasKeptEvents(path)) return;
  const int64_t offset = recordedOffset(progress.Offsets, path);
  FileMark& mark = progress.Files[path];
  mark.addQuietPoint(offset);
  mark.Holding = false;
  if (!progressPath.empty()) {
    (void)journalWatchProgress(progressPath, path, offset, -1, {}, JournalMark::kQuiet);
  }
}

int64_t offerFlushedEvents(
    const std::string& path, const std::vector<pipeline::Event>& events,
    const std::function<EventFate(const pipeline::Event&, pipeline::Event*)>& offer) {
  int64_t counted = 0;
  bool keeping = hasKeptEvents(path);
  for (const auto& ev : events) {
    if (keeping) {
      keepEvent(path, ev, false);
      continue;
    }
    pipeline::Event kept;
    EventFate fate = offer(ev, &kept);
    if (fate == EventFate::kCounted) ++counted;
    if (fate != EventFate::kKeep) continue;
    keepEvent(path, std::move(kept), true);
    keeping = true;
  }
  return counted;
}

std::vector<std::string> filesWithKeptEvents(const std::string& dir) {
  KeptStore& store = keptStore();
  std::lock_guard lock(store.mu);
  std::vector<std::string> files;
  const std::string prefix = dir + "/";
  for (const auto& entry : store.byPath) {
    if (entry.first.starts_with(prefix)) files.push_back(entry.first);
  }
  return files;
}

bool tailIsCurrent(const claudeWatchProgress& progress, const std::string& path, int64_t size,
                   uint64_t device, uint64_t inode, bool processorHoldsState) {
  auto offset = progress.Offsets.find(path);
  auto mark = progress.Files.find(path);
  if (offset == progress.Offsets.end() || mark == progress.Files.end()) return false;
  if (offset->second != size || mark->second.ID != fmt::format("{}:{}", device, inode)) {
    return false;
  }
  if (mark->second.WindowAt >= 0 && !processorHoldsState) return false;
  return !hasKeptEvents(path);
}

void forgetWindow(claudeWatchProgress& progress, const std::string& path) {
  auto it = progress.Files.find(path);
  if (it == progress.Files.end()) return;
  it->second.closeWindow();
  it->second.dropReplay();
}

void flushedIntoWindow(const std::string& progressPath, claudeWatchProgress& progress,
                       const std::string& path, const std::vector<pipeline::Event>& events,
                       bool processorHoldsState) {
  auto it = progress.Files.find(path);
  if (it == progress.Files.end() || it->second.WindowAt < 0) return;
  FileMark& mark = it->second;
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.Kind);
  mark.WindowDone.insert(mark.WindowDone.end(), kinds.begin(), kinds.end());
  if (!processorHoldsState || hasKeptEvents(path) || mark.WindowDone.size() > kMaxWindowEvents) {
    mark.closeWindow();
  }
  if (!kinds.empty() || mark.WindowAt < 0) {
    (void)journalWatchProgress(progressPath, path, recordedOffset(progress.Offsets, path),
                               mark.WindowAt, kinds);
  }
}

int64_t firstOffsetInWindow(int fd, platform::Time window) {
  int64_t start = 0;
  (void)platform::readLineRun(fd, 0, kMaxWatchLine, false, [&](std::string_view line, int64_t end) {
    auto doc = json::parse(line);
    if (!doc || !doc->isObject()) return true;
    auto ts = platform::parseRFC3339((*doc)["timestamp"].asString());
    if (!ts) return true;
    if (*ts >= window) return false;
    start = end;
    return true;
  });
  return start;
}

TailCounts tailFile(std::string_view watcher, const std::string& path,
                    claudeWatchProgress& progress, platform::Time window,
                    const TailHandlers& handlers) {
  auto fd = platform::openRegular(path);
  if (!fd) return {};
  auto id = platform::fileIdentity(fd->get());
  if (!id) return {};
  setWatchSource(platform::baseName(path));
  int64_t start = startOffset(watcher, path, progress, *id, fd->get(), window);
  progress.Offsets[path] = start;
  FileMark& mark = progress.Files[path];
  reopenWindow(progress, path, mark, handlers);
  int64_t kept = 0;
  if (!offerKept(path, handlers, progress.Offsets, kept)) return {kept, 0};
  start = progress.Offsets[path];
  if (start > 0 && handlers.catchUp.unread && handlers.catchUp.unread()) {
    // Nothing new and nothing held: the catching up waits for the file's next line.
    if (id->Size <= start && !mark.Holding) return {kept, 0};
    catchUp(fd->get(), start, mark, handlers.catchUp);
  }
  LineTail tail{handlers, path, progress, mark, start, kept};
  auto run =
      platform::readLineRun(fd->get(), start, kMaxWatchLine, mark.InsideLongLine,
                            [&](std::string_view raw, int64_t end) { return tail.line(raw, end); });
  if (!run) return {tail.events, 0};
  mark.InsideLongLine = run->insideLongLine;
  progress.Offsets[path] = start + run->consumed;
  if (run->longLines > 0) {
    watchLog(fmt::format("{}: skipped {} line(s) longer than {} bytes in {}\n", watcher,
                         run->longLines, kMaxWatchLine, platform::baseName(path)));
  }
  if (tail.events > 0 && !watchOutboxActive()) {
    watchLog(fmt::format("{}: sent {} event(s) from {}\n", watcher, tail.events,
                         platform::baseName(path)));
  }
  return {tail.events, run->consumed};
}

}  // namespace qt::watch
