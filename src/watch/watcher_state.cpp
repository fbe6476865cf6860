#include "watch/watcher_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "state/state_dir.h"
#include "watch/liveness.h"
#include "watch/workspace.h"

namespace qt::watch {

namespace {

// Integral JSON numbers within the 64-bit range; other values do not decode.
bool readInt64(const json::Value& v, int64_t& out) {
  if (v.type() == json::Type::kInt) {
    out = v.intValue();
    return true;
  }
  if (v.type() != json::Type::kDouble) return false;
  double d = v.doubleValue();
  if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// The progress records this process saved, with the status their files had right after.
// Polls load and save the whole record every 3 seconds; with thousands of transcripts reading
// it back costs more than everything else an idle poll does.
// A record whose save failed stays cached too, against the file as the failure left it, so a
// failing disk never rolls the progress back while the process runs.
struct CachedProgress {
  std::optional<platform::FileInfo> info;  // nullopt: no file
  claudeWatchProgress progress;
};

struct ProgressCache {
  std::mutex mu;
  std::map<std::string, CachedProgress> entries;
};

ProgressCache& progressCache() {
  static ProgressCache* cache = new ProgressCache;  // shared by the watcher tasks, never freed
  return *cache;
}

bool sameFile(const std::optional<platform::FileInfo>& a,
              const std::optional<platform::FileInfo>& b) {
  if (!a || !b) return !a && !b;
  return a->device == b->device && a->inode == b->inode && a->size == b->size &&
         a->mtime == b->mtime;
}

std::optional<platform::FileInfo> statOrNone(const std::string& path) {
  auto info = platform::statFile(path);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<claudeWatchProgress> takeCachedProgress(const std::string& path) {
  auto info = statOrNone(path);
  ProgressCache& cache = progressCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(path);
  if (it == cache.entries.end()) return std::nullopt;
  std::optional<claudeWatchProgress> out;
  if (sameFile(info, it->second.info)) out = std::move(it->second.progress);
  cache.entries.erase(it);
  return out;
}

// A JSON array of strings.
void appendStrings(std::string& out, const std::vector<std::string>& strings) {
  out.push_back('[');
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendQuoted(out, strings[i]);
  }
  out.push_back(']');
}

// Its members, appended; one that is not a string reads as "".
void readStrings(const json::Array& array, std::vector<std::string>& out) {
  for (const auto& s : array) out.emplace_back(s.asString());
}

// {"<offsetName>":N,"done":["<kind>",...]}: both or neither.
void readKinds(const json::Value& record, std::string_view offsetName, int64_t& offset,
               std::vector<std::string>& kinds) {
  const json::Array* done = record["done"].asArray();
  int64_t at = -1;
  if (done == nullptr || !readInt64(record[offsetName], at) || at < 0) return;
  offset = at;
  readStrings(*done, kinds);
}

// The same, members in key order like the rest of the record ("at" < "done" < "end").
void appendKinds(std::string& out, std::string_view offsetName, int64_t offset,
                 const std::vector<std::string>& kinds) {
  std::string number = fmt::format("\"{}\":{}", offsetName, offset);
  bool numberFirst = offsetName < std::string_view("done");
  out.append(numberFirst ? "{" + number + ",\"done\":" : "{\"done\":");
  appendStrings(out, kinds);
  out.append(numberFirst ? "}" : "," + number + "}");
}

void readFileMarks(const json::Value& files, std::map<std::string, FileMark>& out) {
  const json::Object* marks = files.asObject();
  if (marks == nullptr) return;
  for (const auto& [key, value] : *marks) {
    if (!value.isObject()) continue;
    FileMark mark;
    mark.ID = std::string(value["id"].asString());
    mark.InsideLongLine = value["longLine"].asBool();
    readKinds(value["replay"], "end", mark.ReplayEnd, mark.ReplayDone);
    readKinds(value["window"], "at", mark.WindowAt, mark.WindowDone);
    if (const json::Array* quiet = value["quiet"].asArray()) {
      for (const auto& at : *quiet) {
        int64_t n = 0;
        if (readInt64(at, n) && n >= 0) mark.addQuietPoint(n);
      }
    }
    mark.Holding = value["holding"].asBool();
    out.emplace(key, std::move(mark));
  }
}

void appendFileMarks(std::string& out, const std::map<std::string, FileMark>& files) {
  if (files.empty()) return;
  out.append(",\"files\":{");
  bool first = true;
  for (const auto& [key, mark] : files) {
    if (!first) out.push_back(',');
    first = false;
    json::appendQuoted(out, key);
    out.append(mark.Holding ? ":{\"holding\":true,\"id\":" : ":{\"id\":");
    json::appendQuoted(out, mark.ID);
    if (mark.InsideLongLine) out.append(",\"longLine\":true");
    if (!mark.Quiet.empty()) {
      out.append(",\"quiet\":[");
      for (size_t i = 0; i < mark.Quiet.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(std::to_string(mark.Quiet[i]));
      }
      out.push_back(']');
    }
    if (mark.ReplayEnd >= 0) {
      out.append(",\"replay\":");
      appendKinds(out, "end", mark.ReplayEnd, mark.ReplayDone);
    }
    if (mark.WindowAt >= 0) {
      out.append(",\"window\":");
      appendKinds(out, "at", mark.WindowAt, mark.WindowDone);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

std::string journalPath(const std::string& path) { return path + ".journal"; }

// The journals' descriptors, opened at a journal's first entry and kept until the full save
// removes that journal: two entries per line that produced events, each one write.
struct JournalFiles {
  std::mutex mu;
  std::map<std::string, platform::KeptFile> open;
};

JournalFiles& journalFiles() {
  static JournalFiles* files = new JournalFiles;  // shared by the watcher tasks, never freed
  return *files;
}

Status appendJournal(const std::string& path, const std::string& entry) {
  JournalFiles& files = journalFiles();
  std::lock_guard lock(files.mu);
  platform::KeptFile& file = files.open[path];
  // A journal removed behind this process's back is opened afresh, not written unseen.
  const std::string journal = journalPath(path);
  if (!file.current(journal)) {
    QT_TRY(platform::makeDirs(platform::dirName(path), 0755));
    QT_TRY_ASSIGN(platform::UniqueFd fd, platform::openForAppend(journal, 0644));
    QT_TRY(file.keep(std::move(fd), journal));
  }
  Status written = platform::writeAll(file.Fd.get(), entry);
  if (!written) file.Fd.reset();  // opened afresh next time, in case the file is what failed
  return written;
}

void closeJournal(const std::string& path) {
  JournalFiles& files = journalFiles();
  std::lock_guard lock(files.mu);
  files.open.erase(path);
}

claudeWatchProgress readProgressFile(const std::string& path);

// A line whose events were about to be buffered when the process stopped: the offset past it
// and the ids of each reading of it since the last full save, in the order they were offered
// ("" for an event a reading did not offer again).
struct JournalIntent {
  int64_t offset = 0;
  std::vector<std::vector<std::string>> readings;
};

// The last stretch of the buffer, where an interrupted line's events are (they are the last
// this process appended, give or take a few other processes' lines).
std::string bufferEnd() {
  constexpr int64_t kLookBack = 4 << 20;
  auto fd = platform::openForRead(state::hookBufferPath());
  if (!fd) return {};
  auto size = platform::fileSize(fd->get());
  if (!size) return {};
  int64_t from = *size > kLookBack ? *size - kLookBack : 0;
  std::string tail(static_cast<size_t>(*size - from), '\0');
  auto n = platform::readAt(fd->get(), from, tail.data(), tail.size());
  if (!n) return {};
  tail.resize(*n);
  return tail;
}

// The kind of the event with this id when a whole line of the buffer holds it.
std::optional<std::string> bufferedKind(std::string_view buffered, const std::string& id) {
  std::string member = "{\"id\":";
  json::appendQuoted(member, id);
  size_t at = buffered.find(member);
  if (at == std::string_view::npos || (at > 0 && buffered[at - 1] != '\n')) return std::nullopt;
  size_t nl = buffered.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;  // a fragment a writer left
  auto event = json::parse(buffered.substr(at, nl - at));
  if (!event || !event->isObject()) return std::nullopt;
  return std::string((*event)["kind"].asString());
}

// Settles an interrupted line: past it when its last event is in the buffer, read again for
// the rest when only some of the first are, left to be read again whole when none is.
void settleIntent(std::string_view buffered, const std::string& file, const JournalIntent& intent,
                  claudeWatchProgress& p) {
  auto found = p.Files.find(file);
  std::vector<std::string> done;
  if (found != p.Files.end() && found->second.ReplayEnd == intent.offset) {
    done = found->second.ReplayDone;
  }
  size_t events = done.size();
  for (const auto& ids : intent.readings) {
    events = std::max(events, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i].empty()) continue;
      auto kind = bufferedKind(buffered, ids[i]);
      if (!kind) continue;
      if (done.size() <= i) done.resize(i + 1);
      done[i] = std::move(*kind);
    }
  }
  if (done.empty()) return;
  FileMark& mark = found != p.Files.end() ? found->second : p.Files[file];
  mark.dropReplay();
  // With a window open the line is read again all the same (from the window's start), so its
  // buffered events join those the reading skips.
  if (done.size() == events && mark.WindowAt < 0) {
    p.Offsets[file] = intent.offset;
    return;
  }
  mark.ReplayEnd = intent.offset;
  mark.ReplayDone = std::move(done);
}

// An offset record's effect on the file's window: without a window the window is closed (the
// processor held nothing then, or what it held is not known); with one the window starts there
// and the line's kinds join it.
void applyWindowEntry(claudeWatchProgress& p, const std::string& file, int64_t offset,
                      int64_t windowAt, const json::Array* kinds) {
  auto found = p.Files.find(file);
  if (found == p.Files.end() && windowAt < 0) return;
  FileMark& mark = found != p.Files.end() ? found->second : p.Files[file];
  if (windowAt < 0) {
    if (mark.ReplayEnd >= 0 && offset >= mark.ReplayEnd) mark.dropReplay();
    mark.closeWindow();
    return;
  }
  if (mark.WindowAt != windowAt) {
    mark.closeWindow();
    mark.WindowAt = windowAt;
  }
  if (kinds != nullptr) readStrings(*kinds, mark.WindowDone);
}

// An offset record: the offset, the file's window as the record gives it, and what its tag
// (JournalMark; none in an untagged record) says of a held answer and a quiet spell.
void applyOffsetEntry(claudeWatchProgress& p, const std::string& file, int64_t offset,
                      int64_t windowAt, const json::Array* kinds, std::string_view tag) {
  p.Offsets[file] = offset;
  applyWindowEntry(p, file, offset, windowAt, kinds);
  if (tag.empty() && !p.Files.contains(file)) return;
  FileMark& mark = p.Files[file];
  mark.Holding = tag == "holding";
  if (tag == "quiet" && offset >= 0) mark.addQuietPoint(offset);
}

// Offsets recorded line by line since the last full save; a torn last entry is skipped. An
// intent without its offset record is settled by looking for its events in the buffer.
void applyJournal(const std::string& path, claudeWatchProgress& p) {
  auto text = platform::readStateFile(journalPath(path));
  if (!text) return;
  std::map<std::string, JournalIntent> open;
  std::string_view rest = *text;
  for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    auto entry = json::parse(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    const json::Array* a = entry ? entry->asArray() : nullptr;
    int64_t offset = 0;
    if (a == nullptr || a->size() < 2 || a->size() > 4 || !(*a)[0].isString() ||
        !readInt64((*a)[1], offset)) {
      continue;
    }
    std::string file = (*a)[0].stringValue();
    int64_t windowAt = -1;
    if (a->size() == 4 && (!readInt64((*a)[2], windowAt) || windowAt < 0)) continue;
    if (a->size() != 3 || (*a)[2].isString()) {
      open.erase(file);
      applyOffsetEntry(p, file, offset, windowAt, a->size() == 4 ? (*a)[3].asArray() : nullptr,
                       a->size() == 3 ? (*a)[2].stringValue() : std::string_view());
      continue;
    }
    JournalIntent& intent = open[file];
    if (intent.readings.empty() || intent.offset != offset) intent = JournalIntent{offset, {}};
    std::vector<std::string>& ids = intent.readings.emplace_back();
    if (const json::Array* list = (*a)[2].asArray()) readStrings(*list, ids);
  }
  if (open.empty()) return;
  std::string buffered = bufferEnd();
  for (const auto& [file, intent] : open) settleIntent(buffered, file, intent, p);
}

claudeWatchProgress readWatchProgress(const std::string& path) {
  claudeWatchProgress p = readProgressFile(path);
  applyJournal(path, p);
  return p;
}

claudeWatchProgress readProgressFile(const std::string& path) {
  claudeWatchProgress p;
  auto text = platform::readStateFile(path);
  if (!text) return p;
  auto doc = json::parse(*text);
  if (!doc) return p;
  if (const json::Object* offsets = (*doc)["offsets"].asObject()) {
    for (const auto& [key, value] : *offsets) {
      int64_t n = 0;
      if (readInt64(value, n)) p.Offsets.emplace(key, n);
    }
  }
  if (const json::Object* match = (*doc)["match"].asObject()) {
    for (const auto& [key, value] : *match) {
      if (value.isString()) p.Match.emplace(key, value.stringValue());
    }
  }
  readFileMarks((*doc)["files"], p.Files);
  return p;
}

}  // namespace

void FileMark::addQuietPoint(int64_t offset) {
  if (!Quiet.empty() && Quiet.back() >= offset) return;
  Quiet.push_back(offset);
  if (Quiet.size() > kMaxQuietPoints) Quiet.erase(Quiet.begin());
}

claudeWatchProgress loadWatchProgress(const std::string& path) {
  if (auto cached = takeCachedProgress(path)) return std::move(*cached);
  return readWatchProgress(path);
}

Status saveWatchProgress(const std::string& path, claudeWatchProgress&& progress) {
  Status saved = saveWatchProgress(path, static_cast<const claudeWatchProgress&>(progress));
  auto info = statOrNone(path);
  if (saved && !info) return ok();
  ProgressCache& cache = progressCache();
  std::lock_guard lock(cache.mu);
  cache.entries[path] = CachedProgress{info, std::move(progress)};
  return saved;
}

void reportProgressSave(std::string_view watcher, const Status& saved) {
  static std::mutex mu;
  static std::map<std::string, bool, std::less<>>* failing =
      new std::map<std::string, bool, std::less<>>;
  std::lock_guard lock(mu);
  bool& was = (*failing)[std::string(watcher)];
  if (!saved && !was) {
    std::string line =
        fmt::format("{}: cannot save progress: {}\n", watcher, saved.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else if (saved && was) {
    std::string line = fmt::format("{}: progress saved again\n", watcher);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  was = !saved;
}

Status saveWatchProgress(const std::string& path, const claudeWatchProgress& progress) {
  // Members are appended in key order, so the map form needs no further sorting.
  std::string out = "{\"offsets\":{";
  bool first = true;
  for (const auto& [key, value] : progress.Offsets) {
    if (!first) out.push_back(',');
    first = false;
    json::appendQuoted(out, key);
    out.push_back(':');
    out.append(std::to_string(value));
  }
  out.append("},\"match\":{");
  first = true;
  for (const auto& [key, value] : progress.Match) {
    if (!first) out.push_back(',');
    first = false;
    json::appendQuoted(out, key);
    out.push_back(':');
    json::appendQuoted(out, value);
  }
  out.push_back('}');
  appendFileMarks(out, progress.Files);
  out.push_back('}');
  QT_TRY(platform::makeDirs(platform::dirName(path), 0755));
  QT_TRY(platform::writeFileAtomic(path, out, 0644));
  closeJournal(path);
  return platform::removeFile(journalPath(path));
}

Status journalWatchProgress(const std::string& path, const std::string& file, int64_t offset,
                            int64_t windowAt, const std::vector<std::string>& kinds,
                            JournalMark mark) {
  std::string entry = "[";
  json::appendQuoted(entry, file);
  entry += "," + std::to_string(offset);
  if (windowAt >= 0) {
    entry += "," + std::to_string(windowAt) + ",";
    appendStrings(entry, kinds);
  } else if (mark != JournalMark::kNone) {
    entry += mark == JournalMark::kQuiet ? ",\"quiet\"" : ",\"holding\"";
  }
  entry += "]\n";
  return appendJournal(path, entry);
}

Status journalWatchIntent(const std::string& path, const std::string& file, int64_t offset,
                          const std::vector<std::string>& ids) {
  std::string entry = "[";
  json::appendQuoted(entry, file);
  entry += "," + std::to_string(offset) + ",";
  appendStrings(entry, ids);
  entry += "]\n";
  return appendJournal(path, entry);
}

Result<claudeWatcherState> loadWatcherState(const std::string& path) {
  QT_TRY_ASSIGN(std::string text, platform::readStateFile(path));
  QT_TRY_ASSIGN(json::Value doc, json::parse(text));
  if (!doc.isObject()) return Error(ErrorKind::kParse, "watcher state: not a JSON object");
  claudeWatcherState s;
  int64_t n = 0;
  if (readInt64(doc["pid"], n)) s.PID = static_cast<int>(n);
  s.StartedAt = std::string(doc["startedAt"].asString());
  s.LogPath = std::string(doc["logPath"].asString());
  s.LastHeartbeat = std::string(doc["lastHeartbeat"].asString());
  if (readInt64(doc["eventsSent"], n)) s.EventsSent = n;
  if (readInt64(doc["bytesConsumed"], n)) s.BytesConsumed = n;
  s.Degraded = doc["degraded"].asBool();
  return s;
}

Status saveWatcherState(const std::string& path, const claudeWatcherState& state) {
  json::Object rec = json::Object::record();
  rec.set("pid", state.PID);
  rec.set("startedAt", state.StartedAt);
  if (!state.LogPath.empty()) rec.set("logPath", state.LogPath);
  if (!state.LastHeartbeat.empty()) rec.set("lastHeartbeat", state.LastHeartbeat);
  if (state.EventsSent != 0) rec.set("eventsSent", state.EventsSent);
  if (state.BytesConsumed != 0) rec.set("bytesConsumed", state.BytesConsumed);
  if (state.Degraded) rec.set("degraded", true);
  QT_TRY_ASSIGN(std::string text, json::write(json::Value(std::move(rec))));
  QT_TRY(platform::makeDirs(platform::dirName(path), 0755));
  return platform::writeFileAtomic(path, text, 0644);
}

void clearWatcherState(const std::string& statePath, const std::string& /*progressPath*/) {
  (void)platform::removeFile(statePath);
}

platform::Time resumeWindow(const std::string& progressPath, platform::Time window,
                            platform::Time now) {
  auto info = platform::statFile(progressPath);
  if (!info) return window;
  platform::Time stopped = info->mtime;
  if (stopped > now || stopped < platform::addSeconds(now, -kCatchUpSeconds)) return window;
  platform::Time resumed = platform::addSeconds(stopped, -kStartWindowSeconds);
  return resumed < window ? resumed : window;
}

Status secureStateDir(const std::string& dir) {
  auto tightened = platform::tightenDirectory(dir);
  if (!tightened) {
    return Error(fmt::format(
        "state directory {} is writable by other users and cannot be restricted ({}); fix its "
        "permissions (chmod go-w) or choose another with QUORLIN_STATE_DIR",
        dir, tightened.error().message()));
  }
  return ok();
}

std::pair<claudeWatcherState, bool> isWatcherRunning(const std::string& statePath,
                                                     const std::string& progressPath) {
  auto state = loadWatcherState(statePath);
  if (!state) return {claudeWatcherState{}, false};
  if (state->PID > 0 && processExists(state->PID)) return {*state, true};
  if (state->PID > 0) clearWatcherState(statePath, progressPath);
  return {*state, false};
}

claudeWatchProgress loadProgress(const WatcherPaths& paths) {
  return loadWatchProgress(paths.progressPath());
}
Status saveProgress(const WatcherPaths& paths, claudeWatchProgress&& progress) {
  return saveWatchProgress(paths.progressPath(), std::move(progress));
}
Result<claudeWatcherState> loadState(const WatcherPaths& paths) {
  return loadWatcherState(paths.statePath());
}
Status saveState(const WatcherPaths& paths, const claudeWatcherState& state) {
  return saveWatcherState(paths.statePath(), state);
}
void clearState(const WatcherPaths& paths) {
  clearWatcherState(paths.statePath(), paths.progressPath());
}
std::pair<claudeWatcherState, bool> isRunning(const WatcherPaths& paths) {
  return isWatcherRunning(paths.statePath(), paths.progressPath());
}

Result<WatcherStart> beginWatcher(const WatcherPaths& paths, const state::Session& session) {
  if (session.TaskRoot.empty()) return Error("session has no task root");
  QT_TRY(secureStateDir(platform::dirName(paths.statePath())));
  auto [running, live] = isRunning(paths);
  if (live && running.PID != platform::currentPid()) {
    return Error(fmt::format("{} watcher already running (pid {})", paths.name, running.PID));
  }
  std::string started = platform::formatRFC3339(platform::now());
  claudeWatcherState first{platform::currentPid(), started, paths.logPath(), started, 0, 0, false};
  QT_TRY(saveState(paths, first));
  return WatcherStart{session, std::move(first)};
}

}  // namespace qt::watch
