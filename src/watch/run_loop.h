// The service loop both watchers run: refuse a live twin and publish the state record, do the
// watcher's own start-up work, then poll every 3 seconds until interrupted, saving the state
// after every poll and clearing it on the way out.
#pragma once

#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/queue.h"
#include "state/device.h"
#include "util/result.h"
#include "watch/delivery.h"
#include "watch/watcher_state.h"

namespace qt::watch {

inline constexpr int kPollIntervalSeconds = 3;

// The pause between polls: waits for the interval or an interrupt; true when interrupted.
bool waitForNextPoll(platform::BlockingQueue<int>& interrupts);

// What one run of a watcher holds between polls.
struct WatchRun {
  state::Session session;
  std::string workspace;  // the task root, resolved
  platform::Time window;  // files and conversations count from here
  claudeWatcherState state;
  WatchClient client;
};

// What makes a watcher itself.
struct WatcherTraits {
  const WatcherPaths* paths;
  std::string (*pollDir)();  // named in the start line
  // Work after the first state save and before the first poll; may be empty.
  std::function<void(WatchRun&)> startUp;
  // One poll: delivers what is new and adds it to the run's counters.
  std::function<void(WatchRun&)> poll;
};

// Runs the watcher for the session until interrupted; an error only when it cannot start. An
// interrupt that arrives during start-up ends the run before its first poll.
Status runWatcher(const WatcherTraits& traits, const state::Session& session);

// The session of a watcher started on its own: the key and base URL resolved as `watch`
// resolves them without flags, except that a set QUORLIN_API_URL names the base URL.
Result<state::Session> standaloneSession();

}  // namespace qt::watch
