/*
 * Finds the workspace's Claude Code transcripts, tails the lines each one has gained through one
 * processor per file, and offers the resulting events for delivery. Offsets, match decisions and
 * kept events live in a progress record that is loaded at the start of every poll and saved at its
 * end. pollClaudeTranscripts is one poll. runClaudeWatcher repeats it through watch::runWatcher,
 * keeping processors, repository routing, the change selector and a ClaudeDegradeTracker across
 * polls in one ClaudeRunState. While the tracker reports degraded and the hook takeover marker
 * exists, events are still produced but discarded instead of delivered.
 */
#include "claude/cmd_claude_watch.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "platform/fs.h"
#include "platform/walk.h"
#include "state/state_dir.h"
#include "watch/run_loop.h"
#include "watch/tail.h"
#include "watch/workspace.h"

namespace qt::claude {

namespace {

using watch::WatchClient;

// Applies the recorded decision or classifies the transcript; true when it is to be tailed.
// A transcript recorded as matching whose repository this process does not know yet (a
// restart of a multi-repository capture) is classified again to learn it.
bool transcriptMatches(const std::string& path, watch::RepoRouting& route, platform::Time window,
                       watch::MatchDecisions& match, bool recordNo) {
  auto recorded = watch::recordedMatch(match, path);
  if (recorded && (!*recorded || route.assigned(path))) return *recorded;
  std::string root;
  // root receives the repository root the transcript belongs to, and it is handed to route only on
  // kYes.
  ClaudeMatch m = classifyClaudeTranscript(path, route.roots(), window, &root);
  if (m == ClaudeMatch::kYes) route.assign(path, root);
  // A yes is always recorded, but a no only when recordNo is set, so fast-forwarding (which passes
  // false) never makes later polls skip a file. Any other result is not recorded and is classified
  // again on the next call.
  if (m == ClaudeMatch::kYes || (m == ClaudeMatch::kNo && recordNo)) {
    watch::recordMatch(match, path, m == ClaudeMatch::kYes);
  }
  return m == ClaudeMatch::kYes;
}

// The transcripts among the changed files, as the walk would report them.
std::vector<ClaudeCandidate> changedTranscripts(
    const std::set<std::string>& changed, platform::Time window,
    const std::function<bool(const std::string&)>& skip) {
  std::vector<ClaudeCandidate> found;
  for (const std::string& path : changed) {
    // skip is the poll's decidedNo test, so files already recorded as not matching are not even
    // stat'ed. Files that cannot be stat'ed, directories and files last modified before window are
    // dropped too.
    if (!path.ends_with(".jsonl") || skip(path)) continue;
    auto info = platform::statFile(path);
    if (!info || info->isDir || info->mtime < window) continue;
    found.push_back({path, info->size, info->regular, info->device, info->inode});
  }
  return found;
}

claudeTranscriptProcessor& processorFor(ClaudeProcessorTable& table, const std::string& path,
                                        const state::Session& session) {
  // The processor is created only the first time path is seen and is reused afterwards, so a
  // half-gathered message survives between polls. A sidechain file's processor also gets the agent
  // ID taken from its path.
  return watch::processorFor(table, path, [&] {
    bool sidechain = isClaudeSidechainFile(path);
    return std::make_unique<claudeTranscriptProcessor>(
        session.SessionID, sidechain, sidechain ? claudeAgentIDFromPath(path) : std::string());
  });
}

// Offers an event: discarded (and counted) while degraded and the hooks have declared that
// they capture (their takeover marker is present); otherwise delivered, since nobody else would
// capture it.
watch::EventFate offerEvent(const state::Session& session, WatchClient& client,
                            const pipeline::Event& event, bool degraded, pipeline::Event* kept) {
  // The marker is checked on every offer, so discarding starts only once it exists, not as soon as
  // the tracker turns degraded. kCounted keeps the event in the poll's count, which is what lets
  // the tracker later recover.
  if (degraded && platform::pathExists(claudeHookTakeoverPath())) {
    return watch::EventFate::kCounted;
  }
  return watch::offerWatchEvent("claude-watcher", session, client, event, kept);
}

int64_t flushStaleProcessors(ClaudeProcessorTable& table, claudeWatchProgress& progress,
                             const state::Session& session, WatchClient& client, bool degraded,
                             const watch::RepoRouting& route) {
  int64_t events = 0;
  // Every processor in the table is flushed, including those whose transcripts this poll did not
  // read, because staleness is time without a new line rather than anything this poll did.
  for (auto& [path, processor] : table) {
    watch::setWatchSource(platform::baseName(path));
    const state::Session& fileSession = route.sessionFor(session, path);
    std::vector<pipeline::Event> flushed = processor->flushStale(kStaleFlushSeconds);
    events += watch::offerFlushedEvents(
        path, flushed, [&](const pipeline::Event& ev, pipeline::Event* kept) {
          return offerEvent(fileSession, client, ev, degraded, kept);
        });
    // Records what this flush handed on and whether the processor still holds gathered state, so
    // the progress saved for path matches the flush.
    watch::flushedIntoWindow(claudeWatchProgressPath(), progress, path, flushed,
                             processor->holdsState());
  }
  return events;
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
// The marker whose presence lets offerEvent discard events; this file only consumes or removes it.
std::string claudeHookTakeoverPath() {
  return platform::joinPath(state::stateDir(), "claude-hook-takeover");
}

const watch::WatcherPaths kClaudeWatcherPaths{"claude", claudeWatcherStatePath,
                                              claudeWatchProgressPath, claudeWatcherLogPath};

bool ingestClaudeWatchEvent(const state::Session& session, WatchClient& client,
                            const pipeline::Event& event) {
  return watch::deliverWatchEvent("claude-watcher", session, client, event);
}

ClaudePollCounts tailClaudeTranscript(const std::string& path, claudeWatchProgress& progress,
                                      claudeTranscriptProcessor& processor, WatchClient& client,
                                      bool degraded, const state::Session& session,
                                      platform::Time window) {
  // The handlers are, in order, the processor's line parser, the degraded-aware offer, a retry
  // through retryWatchEvent that skips the degraded check, and the processor's holdsState test.
  // They capture by reference and must not outlive this call.
  watch::TailHandlers handlers = watch::journaledTailHandlers(
      "claude-watcher", claudeWatchProgressPath(),
      [&](const std::string& line) { return processor.process(line); },
      [&](const pipeline::Event& ev, pipeline::Event* kept) {
        return offerEvent(session, client, ev, degraded, kept);
      },
      [&](const pipeline::Event& ev) {
        return watch::retryWatchEvent("claude-watcher", session, client, ev);
      },
      [&] { return processor.holdsState(); });
  watch::TailCounts n = watch::tailFile("claude-watcher", path, progress, window, handlers);
  return {n.events, n.bytes};
}

ClaudePollCounts pollClaudeTranscripts(const state::Session& session, const std::string& workspace,
                                       ClaudeProcessorTable& processors, platform::Time window,
                                       WatchClient& client, bool degraded,
                                       watch::RepoRouting* routing,
                                       watch::ChangeSelector* selector) {
  claudeWatchProgress progress = watch::loadProgress(kClaudeWatcherPaths);
  // Without a caller's routing, a local RepoRouting is refreshed for this poll only, so every such
  // call lists the worktrees again.
  watch::RepoRouting oneOff;
  watch::RepoRouting& route = routing ? *routing : oneOff;
  // A changed repository set makes every earlier workspace decision stale.
  bool setChanged = route.refresh(workspace);
  // Clearing every decision makes all transcripts, including those previously marked "no", be
  // classified again against the new repository set.
  if (setChanged) progress.Match.clear();
  ClaudePollCounts total;
  // Files recorded as "no" are skipped before any stat or classification.
  auto decidedNo = [&](const std::string& path) {
    auto it = progress.Match.find(path);
    return it != progress.Match.end() && it->second == "no";
  };
  std::optional<std::set<std::string>> changed;
  // An empty optional, whether from having no selector or from the selector's own answer, leads to
  // the full walk by findClaudeTranscripts.
  if (selector) changed = selector->select(claudeProjectsDir(), platform::now(), setChanged);
  if (changed) {
    // Files that still have kept events are added even without a change notification, so they are
    // considered on this poll.
    for (std::string& path : watch::filesWithKeptEvents(claudeProjectsDir())) {
      changed->insert(std::move(path));
    }
  }
  std::vector<ClaudeCandidate> candidates = changed
                                                ? changedTranscripts(*changed, window, decidedNo)
                                                : findClaudeTranscripts(window, decidedNo);
  for (const ClaudeCandidate& c : candidates) {
    // recordNo is true here, so a file found not to match is skipped on later polls until the
    // repository set changes.
    if (!transcriptMatches(c.path, route, window, progress.Match, true)) continue;
    state::Session fileSession = route.sessionFor(session, c.path);
    claudeTranscriptProcessor& processor = processorFor(processors, c.path, fileSession);
    // The same plain file at its offset has nothing new; skip opening it.
    if (c.regular &&
        watch::tailIsCurrent(progress, c.path, c.size, c.device, c.inode, processor.holdsState())) {
      continue;
    }
    ClaudePollCounts n =
        tailClaudeTranscript(c.path, progress, processor, client, degraded, fileSession, window);
    total.events += n.events;
    total.bytes += n.bytes;
  }
  // Stale flushes run after every candidate has been tailed, using the base session, so each file
  // is routed again inside flushStaleProcessors.
  total.events += flushStaleProcessors(processors, progress, session, client, degraded, route);
  // Progress is saved once per poll, after tailing and flushing. A failed save is only reported.
  watch::reportProgressSave("claude-watcher",
                            watch::saveProgress(kClaudeWatcherPaths, std::move(progress)));
  return total;
}

void fastForwardClaudeTranscripts(const std::string& workspace, platform::Time window) {
  claudeWatchProgress progress = watch::loadProgress(kClaudeWatcherPaths);
  watch::RepoRouting route;
  // Every captured repository's transcripts when several are captured.
  if (route.refresh(workspace)) progress.Match.clear();
  // No skip test is passed, so files recorded as "no" are listed as well; transcriptMatches then
  // returns their recorded no without classifying them.
  for (const ClaudeCandidate& c : findClaudeTranscripts(window)) {
    if (!transcriptMatches(c.path, route, window, progress.Match, false)) continue;
    if (auto info = platform::statFile(c.path)) {
      // The offset is the size stat'ed now, not the candidate's size, so lines appended after the
      // walk are passed over too. A file that cannot be stat'ed keeps its old offset.
      progress.Offsets[c.path] = info->size;
      watch::forgetWindow(progress, c.path);
    }
  }
  (void)watch::saveProgress(kClaudeWatcherPaths, std::move(progress));
}

// A poll with any event clears degraded and the quiet count. Otherwise consumed bytes accumulate,
// and degraded stays set once entered. For example, with kQuietLimit 262144, three eventless polls
// of 100000 bytes bring quietBytes to 100000, 200000 and then 300000, which exceeds the limit and
// returns kEntered on the third poll.
ClaudeDegradeTracker::Change ClaudeDegradeTracker::update(int64_t events, int64_t bytes) {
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
  // Runs once at start-up through the traits. Existing transcript content is skipped so what the
  // hooks captured is not delivered twice.
  if (!platform::pathExists(claudeHookTakeoverPath())) return;
  fastForwardClaudeTranscripts(workspace, window);
  (void)platform::removeFile(claudeHookTakeoverPath());
  watch::watchLog(
      "claude-watcher: hooks covered an outage window — fast-forwarded past existing "
      "transcript content\n");
}

// State that must survive between polls of one run. pollOnce receives it by reference through
// runClaudeWatcher's lambda.
struct ClaudeRunState {
  ClaudeProcessorTable processors;
  ClaudeDegradeTracker tracker;
  watch::RepoRouting routing;
  watch::ChangeSelector selector;
};

// One poll: update the degraded flag and the counters.
void pollOnce(watch::WatchRun& run, ClaudeRunState& own) {
  // The degraded flag passed in is the previous poll's; update then decides this poll's flag from
  // the counts.
  ClaudePollCounts n =
      pollClaudeTranscripts(run.session, run.workspace, own.processors, run.window, run.client,
                            own.tracker.degraded, &own.routing, &own.selector);
  run.state.BytesConsumed += n.bytes;
  switch (own.tracker.update(n.events, n.bytes)) {
    case ClaudeDegradeTracker::Change::kNone:
      break;
    // Entering degraded only logs here; discarding also needs the hooks' marker, which offerEvent
    // checks.
    case ClaudeDegradeTracker::Change::kEntered:
      watch::watchLog(fmt::format(
          "claude-watcher: degraded — {} bytes consumed since last parsed event; hooks take "
          "over\n",
          own.tracker.quietBytes));
      break;
    // Removing the marker makes offerEvent stop discarding from the next offer on.
    case ClaudeDegradeTracker::Change::kRecovered:
      (void)platform::removeFile(claudeHookTakeoverPath());
      watch::watchLog(
          fmt::format("claude-watcher: parser recovered — resuming event ownership (discarded {} "
                      "hook-covered event(s))\n",
                      n.events));
      break;
  }
  // Published in the watcher's state for the hooks to read.
  run.state.Degraded = own.tracker.degraded;
}

}  // namespace

// own lives for the whole run and is captured by reference by the poll hook. The start-up hook
// consumes any takeover marker.
Status runClaudeWatcher(const state::Session& session) {
  ClaudeRunState own;
  watch::WatcherTraits traits{
      &kClaudeWatcherPaths, claudeProjectsDir,
      [](watch::WatchRun& run) { consumeTakeoverMarker(run.workspace, run.window); },
      [&own](watch::WatchRun& run) { pollOnce(run, own); }};
  return watch::runWatcher(traits, session);
}

}  // namespace qt::claude
