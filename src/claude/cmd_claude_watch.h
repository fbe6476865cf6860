// The Claude Code watcher: one poll finds the workspace's transcripts, reads the complete lines
// appended since the last poll, redacts them, turns them into events through each file's
// processor and delivers the events; the service loop polls every 3 seconds, publishes its
// state for the agent's hooks, hands capture to the hooks while the transcripts yield nothing
// (degraded) and stops on an interrupt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "claude/normalize_claude_jsonl.h"
#include "claude/transcript_discovery.h"
#include "platform/clock.h"
#include "state/device.h"
#include "util/result.h"
#include "watch/change_selector.h"
#include "watch/delivery.h"
#include "watch/repo_set.h"
#include "watch/watcher_state.h"

namespace qt::claude {

std::string claudeWatchProgressPath();
std::string claudeWatcherStatePath();
std::string claudeWatcherLogPath();
std::string claudeHookTakeoverPath();

using watch::claudeWatcherState;
using watch::claudeWatchProgress;

// The watcher's files and the word its messages use, for the shared record functions.
extern const watch::WatcherPaths kClaudeWatcherPaths;

// One processor per transcript path, kept for the whole run.
using ClaudeProcessorTable = std::map<std::string, std::unique_ptr<claudeTranscriptProcessor>>;

struct ClaudePollCounts {
  int64_t events = 0;  // delivered, or (while degraded) produced and discarded
  int64_t bytes = 0;   // transcript bytes consumed
};

// A gathered assistant message is reported after this long without a new line.
inline constexpr double kStaleFlushSeconds = 10;

// One poll. routing (kept between polls) serves the repositories of a multi-repository
// capture and caches the workspace's roots; selector (kept between polls) narrows the poll to
// the transcripts change notification reported. Without them every poll walks and lists the
// worktrees afresh.
ClaudePollCounts pollClaudeTranscripts(const state::Session& session, const std::string& workspace,
                                       ClaudeProcessorTable& processors, platform::Time window,
                                       watch::WatchClient& client, bool degraded,
                                       watch::RepoRouting* routing = nullptr,
                                       watch::ChangeSelector* selector = nullptr);
// One transcript's new lines (see watch::tailFile); window places a first read.
ClaudePollCounts tailClaudeTranscript(const std::string& path, claudeWatchProgress& progress,
                                      claudeTranscriptProcessor& processor,
                                      watch::WatchClient& client, bool degraded,
                                      const state::Session& session, platform::Time window);
bool ingestClaudeWatchEvent(const state::Session& session, watch::WatchClient& client,
                            const pipeline::Event& event);
// Marks all existing content of the workspace's transcripts as consumed.
void fastForwardClaudeTranscripts(const std::string& workspace, platform::Time window);

// The degraded test: after a poll, with its counts, decides whether the watcher hands event
// capture to the hooks.
struct ClaudeDegradeTracker {
  static constexpr int64_t kQuietLimit = 262144;
  enum class Change { kNone, kEntered, kRecovered };

  bool degraded = false;
  int64_t quietBytes = 0;  // consumed since the last poll that counted an event

  Change update(int64_t events, int64_t bytes);
};

// Runs for the session until interrupted; an error only when it cannot start.
Status runClaudeWatcher(const state::Session& session);

}  // namespace qt::claude
