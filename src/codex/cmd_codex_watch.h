// The Codex watcher: finds the rollout files of the workspace below the Codex sessions
// directory, reads their new complete lines every 3 seconds, redacts them, turns them into
// events through each file's processor and delivers the events, until interrupted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codex/normalize_codex.h"
#include "codex/rollout_discovery.h"
#include "platform/clock.h"
#include "state/device.h"
#include "util/result.h"
#include "watch/change_selector.h"
#include "watch/delivery.h"
#include "watch/repo_set.h"
#include "watch/tail.h"
#include "watch/watcher_state.h"

namespace qt::codex {

std::string codexWatcherStatePath();
std::string codexWatcherLogPath();
std::string codexWatchProgressPath();

// The Codex records have the Claude Code shapes; the state record never carries the byte count
// or the degraded flag.
using codexWatchProgress = watch::claudeWatchProgress;
using codexWatcherState = watch::claudeWatcherState;

// The watcher's files and the word its messages use, for the shared record functions.
extern const watch::WatcherPaths kCodexWatcherPaths;

using CodexProcessorTable = std::map<std::string, std::unique_ptr<codexRolloutProcessor>>;

// One poll; the number of events counted as sent. routing and selector, kept between polls,
// serve a multi-repository capture and narrow the poll to the rollouts that changed.
int64_t pollCodexRollouts(const state::Session& session, const std::string& workspace,
                          CodexProcessorTable& processors, platform::Time window,
                          watch::WatchClient& client, watch::RepoRouting* routing = nullptr,
                          watch::ChangeSelector* selector = nullptr);
// One rollout's new lines (see watch::tailFile); window places a first read.
int64_t tailCodexRollout(const std::string& path, codexWatchProgress& progress,
                         codexRolloutProcessor& processor, watch::WatchClient& client,
                         const state::Session& session, platform::Time window);

// How a rollout's processor catches up on the lines before where a restarted watcher reads on.
watch::CatchUp codexCatchUp(codexRolloutProcessor& processor);

// Runs for the session until interrupted; an error only when it cannot start.
Status runCodexWatcher(const state::Session& session);

}  // namespace qt::codex
