#include "claude/cmd_claude_watch.h"

#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/walk.h"
#include "platform/signals.h"
#include "state/state_dir.h"

namespace qt::claude {

namespace {

const watcherPaths kClaudePaths{"claude", claudeWatcherStatePath, claudeWatchProgressPath,
                                claudeWatcherLogPath};

// Applies the recorded decision or classifies the transcript; true when it is to be tailed.
bool transcriptMatches(const std::string& path, const std::vector<std::string>& roots,
                       platform::Time window, std::map<std::string, std::string>& match,
                       bool recordNo) {
  auto it = match.find(path);
  if (it != match.end()) return it->second == "yes";
  claudeMatch m = classifyClaudeTranscript(path, roots, window);
  if (m == claudeMatch::kYes) match[path] = "yes";
  if (m == claudeMatch::kNo && recordNo) match[path] = "no";
  return m == claudeMatch::kYes;
}

claudeTranscriptProcessor& processorFor(claudeProcessorTable& table, const std::string& path,
                                        const state::Session& session) {
  auto& slot = table[path];
  if (!slot) {
    bool sidechain = isClaudeSidechainFile(path);
    slot = std::make_unique<claudeTranscriptProcessor>(
        session.SessionID, sidechain, sidechain ? claudeAgentIDFromPath(path) : std::string());
  }
  return *slot;
}

// Counts an event: discarded while degraded, otherwise delivered.
int64_t countEvent(const state::Session& session, WatchClient& client,
                   const pipeline::Event& event, bool degraded) {
  if (degraded) return 1;
  return ingestClaudeWatchEvent(session, client, event) ? 1 : 0;
}

int64_t flushStaleProcessors(claudeProcessorTable& table, const state::Session& session,
                             WatchClient& client, bool degraded,
                             const watch::RepoRouting& route) {
  int64_t events = 0;
  for (auto& [path, processor] : table) {
    for (const auto& ev : processor->flushStale(kStaleFlushSeconds)) {
      events += countEvent(route.sessionFor(session, path), client, ev, degraded);
    }
  }
  return events;
}

// With several repositories, a matching transcript also needs its owner: the repository with
// the longest root containing its working directory. False while that cannot be told yet.
bool assignRepository(watch::RepoRouting& route, const std::string& path,
                      platform::Time window) {
  if (!route.multi() || route.assigned(path)) return true;
  auto owner = watch::attributeFile(route.repos(), [&](const std::string& root) {
    switch (classifyClaudeTranscript(path, {root}, window)) {
      case claudeMatch::kYes: return watch::RootVerdict::kYes;
      case claudeMatch::kNo: return watch::RootVerdict::kNo;
      default: return watch::RootVerdict::kUndecided;
    }
  });
  if (!owner || owner->empty()) return false;
  route.assign(path, *owner);
  return true;
}

// The transcripts among the changed files, as the walk would report them.
std::vector<claudeCandidate> changedTranscripts(
    const std::set<std::string>& changed, platform::Time window,
    const std::function<bool(const std::string&)>& skip) {
  std::vector<claudeCandidate> found;
  for (const std::string& path : changed) {
    if (!path.ends_with(".jsonl") || skip(path)) continue;
    auto info = platform::statFile(path);
    if (!info || info->isDir || info->mtime < window) continue;
    found.push_back({path, info->size, info->regular});
  }
  return found;
}

int64_t recordedOffset(const std::map<std::string, int64_t>& offsets, const std::string& path) {
  auto it = offsets.find(path);
  return it == offsets.end() ? 0 : it->second;
}

}  // namespace

std::string claudeWatchProgressPath() {
  return platform::joinPath(state::stateDir(), "claude-watcher-progress.json");
}
std::string claudeWatcherStatePath() {
  return platform::joinPath(state::stateDir(), "claude-watcher.json");
}
std::string claudeWatcherLogPath() {
  return platform::joinPath(state::stateDir(), "claude-watcher.log");
}
std::string claudeHookTakeoverPath() {
  return platform::joinPath(state::stateDir(), "claude-hook-takeover");
}

claudeWatchProgress loadClaudeWatchProgress() {
  return loadWatchProgress(claudeWatchProgressPath());
}
Status saveClaudeWatchProgress(const claudeWatchProgress& progress) {
  return saveWatchProgress(claudeWatchProgressPath(), progress);
}
Status saveClaudeWatchProgress(claudeWatchProgress&& progress) {
  return saveWatchProgress(claudeWatchProgressPath(), std::move(progress));
}
Result<claudeWatcherState> loadClaudeWatcherState() {
  return loadWatcherState(claudeWatcherStatePath());
}
Status saveClaudeWatcherState(const claudeWatcherState& state) {
  return saveWatcherState(claudeWatcherStatePath(), state);
}
void clearClaudeWatcherState() {
  clearWatcherState(claudeWatcherStatePath(), claudeWatchProgressPath());
}
std::pair<claudeWatcherState, bool> isClaudeWatcherRunning() {
  return isWatcherRunning(claudeWatcherStatePath(), claudeWatchProgressPath());
}

bool ingestClaudeWatchEvent(const state::Session& session, WatchClient& client,
                            const pipeline::Event& event) {
  return deliverWatchEvent("claude-watcher", session, client, event);
}

claudePollCounts tailClaudeTranscript(const std::string& path,
                                      std::map<std::string, int64_t>& offsets,
                                      claudeTranscriptProcessor& processor, WatchClient& client,
                                      bool degraded, const state::Session& session) {
  int64_t start = recordedOffset(offsets, path);
  int64_t events = 0;
  auto consumed = platform::readCompleteLines(path, start, [&](std::string_view raw) {
    std::string line = prepareWatchLine(raw);
    if (line.empty()) return;
    for (const auto& ev : processor.process(line)) {
      events += countEvent(session, client, ev, degraded);
    }
  });
  if (!consumed || *consumed == 0) return {};
  offsets[path] = start + *consumed;
  if (events > 0) {
    watchLog(fmt::format("claude-watcher: sent {} event(s) from {}\n", events,
                         platform::baseName(path)));
  }
  return {events, *consumed};
}

claudePollCounts pollClaudeTranscripts(const state::Session& session,
                                       const std::string& workspace,
                                       claudeProcessorTable& processors, platform::Time window,
                                       WatchClient& client, bool degraded,
                                       watch::RepoRouting* routing,
                                       watch::ChangeSelector* selector) {
  claudeWatchProgress progress = loadClaudeWatchProgress();
  watch::RepoRouting oneOff;
  watch::RepoRouting& route = routing ? *routing : oneOff;
  // A changed repository set makes every earlier workspace decision stale.
  bool setChanged = route.refresh(workspace);
  if (setChanged) progress.Match.clear();
  const std::vector<std::string>& roots = route.roots();
  claudePollCounts total;
  auto decidedNo = [&](const std::string& path) {
    auto it = progress.Match.find(path);
    return it != progress.Match.end() && it->second == "no";
  };
  std::optional<std::set<std::string>> changed;
  if (selector) changed = selector->select(claudeProjectsDir(), platform::now(), setChanged);
  std::vector<claudeCandidate> candidates = changed
                                                ? changedTranscripts(*changed, window, decidedNo)
                                                : findClaudeTranscripts(window, decidedNo);
  for (const claudeCandidate& c : candidates) {
    if (!transcriptMatches(c.path, roots, window, progress.Match, true)) continue;
    if (!assignRepository(route, c.path, window)) continue;
    state::Session fileSession = route.sessionFor(session, c.path);
    claudeTranscriptProcessor& processor = processorFor(processors, c.path, fileSession);
    // A plain file no longer than its offset has nothing new; skip opening it.
    if (c.regular && c.size <= recordedOffset(progress.Offsets, c.path)) continue;
    claudePollCounts n = tailClaudeTranscript(c.path, progress.Offsets, processor, client,
                                              degraded, fileSession);
    total.events += n.events;
    total.bytes += n.bytes;
  }
  total.events += flushStaleProcessors(processors, session, client, degraded, route);
  (void)saveClaudeWatchProgress(std::move(progress));
  return total;
}

void fastForwardClaudeTranscripts(const std::string& workspace, platform::Time window) {
  claudeWatchProgress progress = loadClaudeWatchProgress();
  std::vector<std::string> roots = workspaceMatchRoots(workspace);
  for (const claudeCandidate& c : findClaudeTranscripts(window)) {
    if (!transcriptMatches(c.path, roots, window, progress.Match, false)) continue;
    if (auto info = platform::statFile(c.path)) progress.Offsets[c.path] = info->size;
  }
  (void)saveClaudeWatchProgress(std::move(progress));
}

claudeDegradeTracker::Change claudeDegradeTracker::update(int64_t events, int64_t bytes) {
  bool was = degraded;
  if (events > 0) {
    quietBytes = 0;
    degraded = false;
  } else {
    quietBytes += bytes;
    degraded = was || quietBytes > kQuietLimit;
  }
  if (!was && degraded) return Change::kEntered;
  if (was && !degraded) return Change::kRecovered;
  return Change::kNone;
}

namespace {

// The start-up takeover check: the hooks covered a period without a watcher.
void consumeTakeoverMarker(const std::string& workspace, platform::Time window) {
  if (!platform::pathExists(claudeHookTakeoverPath())) return;
  fastForwardClaudeTranscripts(workspace, window);
  (void)platform::removeFile(claudeHookTakeoverPath());
  watchLog(
      "claude-watcher: hooks covered an outage window — fast-forwarded past existing "
      "transcript content\n");
}

struct claudeRun {
  state::Session session;
  std::string workspace;
  platform::Time window;
  claudeProcessorTable processors;
  claudeDegradeTracker tracker;
  claudeWatcherState state;
  watch::RepoRouting routing;
  watch::ChangeSelector selector;
};

// One pass of the loop: poll, update the degraded flag and the counters, save the state.
void pollOnce(claudeRun& run, WatchClient& client) {
  claudePollCounts n = pollClaudeTranscripts(run.session, run.workspace, run.processors,
                                             run.window, client, run.tracker.degraded,
                                             &run.routing, &run.selector);
  run.state.BytesConsumed += n.bytes;
  switch (run.tracker.update(n.events, n.bytes)) {
    case claudeDegradeTracker::Change::kNone:
      if (!run.tracker.degraded) run.state.EventsSent += n.events;
      break;
    case claudeDegradeTracker::Change::kEntered:
      watchLog(fmt::format(
          "claude-watcher: degraded — {} bytes consumed since last parsed event; hooks take "
          "over\n",
          run.tracker.quietBytes));
      break;
    case claudeDegradeTracker::Change::kRecovered:
      (void)platform::removeFile(claudeHookTakeoverPath());
      watchLog(fmt::format(
          "claude-watcher: parser recovered — resuming event ownership (discarded {} "
          "hook-covered event(s))\n",
          n.events));
      break;
  }
  run.state.LastHeartbeat = platform::formatRFC3339(platform::now());
  run.state.Degraded = run.tracker.degraded;
  (void)saveClaudeWatcherState(run.state);
}

}  // namespace

Status runClaudeWatcher() {
  QT_TRY_ASSIGN(watcherStart start, beginWatcher(kClaudePaths));
  watcherStateGuard clearOnExit(kClaudePaths);
  applySessionApiURL(start.session);
  claudeRun run{start.session, resolvePath(start.session.TaskRoot),
                platform::addSeconds(start.session.StartedAt, -kStartWindowSeconds),
                {}, {}, start.state, {}, {}};
  consumeTakeoverMarker(run.workspace, run.window);
  platform::BlockingQueue<int> interrupts(1);
  platform::InterruptRegistration registration(interrupts);
  WatchClient client = makeWatchClient();
  watchLog(fmt::format("claude-watcher: started, polling {} every {}s (workspace={})\n",
                       claudeProjectsDir(), kPollIntervalSeconds, run.workspace));
  do {
    pollOnce(run, client);
  } while (!waitForNextPoll(interrupts));
  watchLog(fmt::format("claude-watcher: shutting down (sent {} events)\n", run.state.EventsSent));
  registration.stop();
  return ok();
}

}  // namespace qt::claude
