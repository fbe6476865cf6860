#include "codex/cmd_codex_watch.h"

#include <functional>
#include <optional>
#include <set>

#include "platform/fs.h"
#include "platform/walk.h"
#include "state/state_dir.h"
#include "watch/run_loop.h"
#include "watch/tail.h"
#include "watch/workspace.h"

namespace qt::codex {

namespace {

codexRolloutProcessor& processorFor(CodexProcessorTable& table, const std::string& path,
                                    const state::Session& session) {
  return watch::processorFor(
      table, path, [&] { return std::make_unique<codexRolloutProcessor>(session.SessionID); });
}

// Decides a rollout; true when it is to be tailed. Every "no" is final; a rollout whose first
// line is still being written is asked again at the next poll. A rollout untouched since before
// the window is left alone until it is written to again. A rollout recorded as matching whose
// repository this process does not know yet is classified again to learn it.
bool rolloutSelected(const std::string& path, const Result<platform::FileInfo>& info,
                     watch::RepoRouting& route, platform::Time window,
                     watch::MatchDecisions& match) {
  if (info && info->mtime < window) return false;
  auto recorded = watch::recordedMatch(match, path);
  if (recorded && (!*recorded || route.assigned(path))) return *recorded;
  std::string root;
  RolloutMatch m = classifyCodexRollout(path, route.roots(), window, &root);
  if (m == RolloutMatch::kUndecided) return false;
  if (m == RolloutMatch::kYes) route.assign(path, root);
  watch::recordMatch(match, path, m == RolloutMatch::kYes);
  return m == RolloutMatch::kYes;
}

// The rollouts to look at: the changed ones when notification names them, else all.
void forEachRollout(
    const std::optional<std::set<std::string>>& changed,
    const std::function<void(const std::string&, const Result<platform::FileInfo>&)>& visit) {
  if (changed) {
    for (const std::string& path : *changed) {
      if (!isRolloutName(platform::baseName(path))) continue;
      // Gone again since it changed: nothing to read.
      if (auto info = platform::statFile(path)) visit(path, info);
    }
    return;
  }
  platform::walkTree(codexSessionsDir(), [&](const platform::WalkEntry& e) {
    if (!e.isDir() && isRolloutName(e.name())) visit(e.path(), e.info());
  });
}

}  // namespace

std::string codexWatcherStatePath() {
  return platform::joinPath(state::stateDir(), "codex-watcher.json");
}
std::string codexWatcherLogPath() {
  return platform::joinPath(state::stateDir(), "codex-watcher.log");
}
std::string codexWatchProgressPath() {
  return platform::joinPath(state::stateDir(), "codex-watcher-progress.json");
}

const watch::WatcherPaths kCodexWatcherPaths{"codex", codexWatcherStatePath, codexWatchProgressPath,
                                             codexWatcherLogPath};

watch::CatchUp codexCatchUp(codexRolloutProcessor& processor) {
  return watch::CatchUp{[&processor] { return processor.unread(); },
                        [&processor](const std::string& line) { processor.learn(line); },
                        [&processor] { (void)processor.flushStale(0); },
                        [&processor] { return processor.holdsAnswer(); }};
}

int64_t tailCodexRollout(const std::string& path, codexWatchProgress& progress,
                         codexRolloutProcessor& processor, watch::WatchClient& client,
                         const state::Session& session, platform::Time window) {
  watch::TailHandlers handlers = watch::journaledTailHandlers(
      "codex-watcher", codexWatchProgressPath(),
      [&](const std::string& line) { return processor.process(line); },
      [&](const pipeline::Event& ev, pipeline::Event* kept) {
        return watch::offerWatchEvent("codex-watcher", session, client, ev, kept);
      },
      [&](const pipeline::Event& ev) {
        return watch::retryWatchEvent("codex-watcher", session, client, ev);
      });
  handlers.catchUp = codexCatchUp(processor);
  return watch::tailFile("codex-watcher", path, progress, window, handlers).events;
}

namespace {

// A final answer waits for its turn's token count; a rollout quiet this long lets it go.
// Where it let them go is recorded, so that a processor catching up there lets them go too.
int64_t flushQuietRollouts(CodexProcessorTable& processors, codexWatchProgress& progress,
                           const state::Session& session, watch::WatchClient& client,
                           const watch::RepoRouting& route) {
  constexpr double kAnswerQuietSeconds = 10;
  int64_t total = 0;
  for (auto& [path, processor] : processors) {
    watch::setWatchSource(platform::baseName(path));
    const state::Session& fileSession = route.sessionFor(session, path);
    std::vector<pipeline::Event> flushed = processor->flushStale(kAnswerQuietSeconds);
    total += watch::offerFlushedEvents(
        path, flushed, [&](const pipeline::Event& ev, pipeline::Event* kept) {
          return watch::offerWatchEvent("codex-watcher", fileSession, client, ev, kept);
        });
    watch::recordQuietFlush(codexWatchProgressPath(), progress, path, flushed);
  }
  return total;
}

}  // namespace

int64_t pollCodexRollouts(const state::Session& session, const std::string& workspace,
                          CodexProcessorTable& processors, platform::Time window,
                          watch::WatchClient& client, watch::RepoRouting* routing,
                          watch::ChangeSelector* selector) {
  codexWatchProgress progress = watch::loadProgress(kCodexWatcherPaths);
  watch::RepoRouting oneOff;
  watch::RepoRouting& route = routing ? *routing : oneOff;
  // A changed repository set makes every earlier workspace decision stale.
  bool setChanged = route.refresh(workspace, false);
  if (setChanged) progress.Match.clear();
  std::optional<std::set<std::string>> changed;
  if (selector) changed = selector->select(codexSessionsDir(), platform::now(), setChanged);
  if (changed) {
    for (std::string& path : watch::filesWithKeptEvents(codexSessionsDir())) {
      changed->insert(std::move(path));
    }
  }
  int64_t total = 0;
  forEachRollout(changed, [&](const std::string& path, const Result<platform::FileInfo>& info) {
    if (!rolloutSelected(path, info, route, window, progress.Match)) return;
    state::Session fileSession = route.sessionFor(session, path);
    codexRolloutProcessor& processor = processorFor(processors, path, fileSession);
    total += tailCodexRollout(path, progress, processor, client, fileSession, window);
  });
  total += flushQuietRollouts(processors, progress, session, client, route);
  watch::reportProgressSave("codex-watcher",
                            watch::saveProgress(kCodexWatcherPaths, std::move(progress)));
  return total;
}

Status runCodexWatcher(const state::Session& session) {
  CodexProcessorTable processors;
  watch::RepoRouting routing;
  watch::ChangeSelector selector;
  watch::WatcherTraits traits{
      &kCodexWatcherPaths, codexSessionsDir, nullptr, [&](watch::WatchRun& run) {
        // The sent count follows the service's answers (the run loop).
        (void)pollCodexRollouts(run.session, run.workspace, processors, run.window, run.client,
                                &routing, &selector);
      }};
  return watch::runWatcher(traits, session);
}

}  // namespace qt::codex
