// The Codex watcher: finds the rollout files of the workspace below the Codex sessions
// directory, reads their new complete lines every 3 seconds, redacts them, turns them into
// events through each file's processor and delivers the events, until interrupted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "claude/watch_delivery.h"
#include "claude/watcher_state.h"
#include "codex/normalize_codex.h"
#include "platform/clock.h"
#include "state/device.h"
#include "util/result.h"
#include "watch/repo_set.h"

namespace qt::codex {

// CODEX_HOME when set, else ~/.codex.
std::string codexHome();
// codexHome()/sessions: rollouts are "rollout-*.jsonl" files below it, at any depth.
std::string codexSessionsDir();
std::string codexWatcherStatePath();
std::string codexWatcherLogPath();
std::string codexWatchProgressPath();

// The Codex records have the Claude Code shapes; the state record never carries the byte count
// or the degraded flag.
using codexWatchProgress = claude::claudeWatchProgress;
using codexWatcherState = claude::claudeWatcherState;

codexWatchProgress loadCodexWatchProgress();
Status saveCodexWatchProgress(const codexWatchProgress& progress);
Status saveCodexWatchProgress(codexWatchProgress&& progress);
Result<codexWatcherState> loadCodexWatcherState();
Status saveCodexWatcherState(const codexWatcherState& state);
void clearCodexWatcherState();
std::pair<codexWatcherState, bool> isCodexWatcherRunning();

using codexProcessorTable = std::map<std::string, std::unique_ptr<codexRolloutProcessor>>;

// One poll; the number of events counted as sent.
int64_t pollCodexRollouts(const state::Session& session, const std::string& workspace,
                          codexProcessorTable& processors, platform::Time window,
                          claude::WatchClient& client,
                          watch::RepoRouting* routing = nullptr);
// By the first line only: a "session_meta" record, not begun before the window, whose working
// directory lies within the workspace (worktrees elsewhere do not count).
bool codexRolloutMatchesWorkspace(const std::string& path, const std::string& workspace,
                                  platform::Time window);
// The same decision, except that a rollout whose first line is still being written (an empty
// file, or a first line without its line feed that does not parse yet) stays undecided, so a
// session polled at the moment Codex creates its file is not lost for good.
enum class RolloutMatch { kUndecided, kYes, kNo };
RolloutMatch classifyCodexRollout(const std::string& path, const std::string& workspace,
                                  platform::Time window);
int64_t tailCodexRollout(const std::string& path, std::map<std::string, int64_t>& offsets,
                         codexRolloutProcessor& processor, claude::WatchClient& client,
                         const state::Session& session);

// Runs until interrupted; an error only when it cannot start.
Status runCodexWatcher();

}  // namespace qt::codex
