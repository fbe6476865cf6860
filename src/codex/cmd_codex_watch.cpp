#include "codex/cmd_codex_watch.h"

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
  return watch::processorFor(table, path, [&] {
    return std::make_unique<codexRolloutProcessor>(session.SessionID);
  });
}

// Decides a rollout met by the walk; true when it is to be tailed. Every "no" is final; a
// rollout whose first line is still being written is asked again at the next poll. A rollout
// untouched since before the window is left alone until it is written to again.
bool rolloutSelected(const platform::WalkEntry& e, const std::string& workspace,
                     platform::Time window, watch::MatchDecisions& match) {
  auto info = e.info();
  if (info && info->mtime < window) return false;
  if (auto recorded = watch::recordedMatch(match, e.path())) return *recorded;
  RolloutMatch m = classifyCodexRollout(e.path(), workspace, window);
  if (m == RolloutMatch::kUndecided) return false;
  watch::recordMatch(match, e.path(), m == RolloutMatch::kYes);
  return m == RolloutMatch::kYes;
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

const watch::WatcherPaths kCodexWatcherPaths{"codex", codexWatcherStatePath,
                                             codexWatchProgressPath, codexWatcherLogPath};

int64_t tailCodexRollout(const std::string& path, codexWatchProgress& progress,
                         codexRolloutProcessor& processor, watch::WatchClient& client,
                         const state::Session& session, platform::Time window) {
  watch::TailHandlers handlers{
      [&](const std::string& line) { return processor.process(line); },
      [&](const pipeline::Event& ev, pipeline::Event* kept) {
        return watch::offerWatchEvent("codex-watcher", session, client, ev, kept);
      },
      [&](const pipeline::Event& ev) {
        return watch::retryWatchEvent("codex-watcher", session, client, ev);
      },
      [](const std::string& file, int64_t offset) {
        watch::reportProgressSave(
            "codex-watcher", watch::journalWatchProgress(codexWatchProgressPath(), file, offset));
      }};
  return watch::tailFile("codex-watcher", path, progress, window, handlers).events;
}

namespace {

// A final answer waits for its turn's token count; a rollout quiet this long lets it go.
int64_t flushQuietRollouts(CodexProcessorTable& processors, const state::Session& session,
                           watch::WatchClient& client) {
  constexpr double kAnswerQuietSeconds = 10;
  int64_t total = 0;
  for (auto& [path, processor] : processors) {
    watch::setWatchSource(platform::baseName(path));
    bool keeping = watch::hasKeptEvents(path);
    for (const auto& ev : processor->flushStale(kAnswerQuietSeconds)) {
      if (keeping) {
        watch::keepEvent(path, ev, false);
        continue;
      }
      pipeline::Event kept;
      watch::EventFate fate = watch::offerWatchEvent("codex-watcher", session, client, ev, &kept);
      if (fate == watch::EventFate::kCounted) ++total;
      if (fate != watch::EventFate::kKeep) continue;
      watch::keepEvent(path, std::move(kept), true);
      keeping = true;
    }
  }
  return total;
}

}  // namespace

int64_t pollCodexRollouts(const state::Session& session, const std::string& workspace,
                          CodexProcessorTable& processors, platform::Time window,
                          watch::WatchClient& client) {
  codexWatchProgress progress = watch::loadProgress(kCodexWatcherPaths);
  int64_t total = 0;
  platform::walkTree(codexSessionsDir(), [&](const platform::WalkEntry& e) {
    if (e.isDir() || !isRolloutName(e.name())) return;
    if (!rolloutSelected(e, workspace, window, progress.Match)) return;
    codexRolloutProcessor& processor = processorFor(processors, e.path(), session);
    total += tailCodexRollout(e.path(), progress, processor, client, session, window);
  });
  total += flushQuietRollouts(processors, session, client);
  watch::reportProgressSave("codex-watcher",
                            watch::saveProgress(kCodexWatcherPaths, std::move(progress)));
  return total;
}

Status runCodexWatcher(const state::Session& session) {
  CodexProcessorTable processors;
  watch::WatcherTraits traits{&kCodexWatcherPaths, codexSessionsDir, nullptr,
                          [&processors](watch::WatchRun& run) {
                            // The sent count follows the service's answers (the run loop).
                            (void)pollCodexRollouts(run.session, run.workspace, processors,
                                                    run.window, run.client);
                          }};
  return watch::runWatcher(traits, session);
}

}  // namespace qt::codex
