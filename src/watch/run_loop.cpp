#include "watch/run_loop.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/env.h"
#include "platform/signals.h"
#include "watch/workspace.h"

namespace qt::watch {

namespace {

bool interruptPending(platform::BlockingQueue<int>& interrupts) {
  return interrupts.popFor(std::chrono::seconds(0)).has_value();
}

// How long a poll waits for the service to answer its events before reporting them later.
constexpr std::chrono::milliseconds kAnswerWait{1000};

void pollAndSave(const WatcherTraits& traits, WatchRun& run, std::string_view name) {
  traits.poll(run);
  run.state.EventsSent += reportAnsweredEvents(name, kAnswerWait);
  run.state.LastHeartbeat = platform::formatRFC3339(platform::now());
  (void)saveState(*traits.paths, run.state);
}

}  // namespace

bool waitForNextPoll(platform::BlockingQueue<int>& interrupts) {
  return interrupts.popFor(std::chrono::seconds(kPollIntervalSeconds)).has_value();
}

Status runWatcher(const WatcherTraits& traits, const state::Session& session) {
  // Registered before any start-up work (the twin check, the takeover check run commands), so
  // that an interrupt pressed meanwhile is not lost.
  platform::BlockingQueue<int> interrupts(1);
  platform::InterruptRegistration registration(interrupts);
  QT_TRY_ASSIGN(WatcherStart start, beginWatcher(*traits.paths, session));
  WatcherStateGuard clearOnExit(*traits.paths);
  // A restart reads on from where the last run stopped, when that is recent enough.
  platform::Time window =
      resumeWindow(traits.paths->progressPath(), watchWindow(start.session), platform::now());
  WatchRun run{start.session, resolvePath(start.session.TaskRoot), window, start.state,
               makeWatchClient()};
  if (traits.startUp) traits.startUp(run);
  const std::string name = std::string(traits.paths->name) + "-watcher";
  // Events are buffered by the polls and posted by the outbox's own thread, so a slow or
  // unreachable service never holds up reading.
  pipeline::OutboxOptions outboxOptions;
  outboxOptions.Prefix = name;
  outboxOptions.Key = run.session.SessionToken;
  outboxOptions.BaseURL = run.session.ApiURL;
  pipeline::Outbox outbox(std::move(outboxOptions));
  WatchOutboxScope viaOutbox(outbox);
  watchLog(fmt::format("{}: started, polling {} every {}s (workspace={})\n", name, traits.pollDir(),
                       kPollIntervalSeconds, run.workspace));
  bool stop = interruptPending(interrupts);
  while (!stop) {
    pollAndSave(traits, run, name);
    stop = waitForNextPoll(interrupts);
  }
  run.state.EventsSent += reportAnsweredEvents(name, kAnswerWait);
  watchLog(fmt::format("{}: shutting down (sent {} events)\n", name, run.state.EventsSent));
  registration.stop();
  return ok();
}

Result<state::Session> standaloneSession() {
  auto session = state::loadSession();
  if (!session) return wrap("no active session", session.error());
  if (std::string url = platform::getEnv("QUORLIN_API_URL"); !url.empty()) session->ApiURL = url;
  return session;
}

}  // namespace qt::watch
