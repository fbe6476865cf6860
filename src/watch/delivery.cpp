/*
 * Redacts watcher lines and routes each event. A per-thread outbox pointer, set by
 * WatchOutboxScope, chooses the path. With an outbox, a buffered event is handed to the outbox's
 * sender, tagged with the per-thread source name. Without one, it is posted at once. Events are
 * made path-relative and checked against the repeated-diff ledger before they reach the buffer,
 * and a buffer failure is logged only when it starts and when it ends.
 */
#include "watch/delivery.h"

#include <fmt/format.h>

#include "pipeline/buffer.h"
#include "pipeline/diff_dedup.h"
#include "pipeline/redact.h"
#include "platform/output.h"
#include "state/state_dir.h"
#include "util/text.h"

namespace qt::watch {

std::string prepareWatchLine(std::string_view rawLine) {
  std::string_view trimmed = trimSpace(rawLine);
  if (trimmed.empty()) return {};
  return pipeline::redactBytes(trimmed);
}

namespace {

// Per thread, so each watcher thread routes on its own. The destructor sets null rather than
// restoring an earlier value.
thread_local pipeline::Outbox* tOutbox = nullptr;
thread_local std::string tSource;

}  // namespace

WatchOutboxScope::WatchOutboxScope(pipeline::Outbox& outbox) { tOutbox = &outbox; }
WatchOutboxScope::~WatchOutboxScope() { tOutbox = nullptr; }
bool watchOutboxActive() { return tOutbox != nullptr; }
void setWatchSource(std::string name) { tSource = std::move(name); }

int64_t reportAnsweredEvents(std::string_view watcher, std::chrono::milliseconds wait) {
  if (tOutbox == nullptr) return 0;
  int64_t total = 0;
  // Logs each source's count and sums the counts.
  for (const auto& [source, n] : tOutbox->takeAnswered(wait)) {
    watchLog(fmt::format("{}: sent {} event(s) from {}\n", watcher, n, source));
    total += n;
  }
  return total;
}

namespace {

// Reports a buffer that stops taking events once, and once more when it takes them again.
void reportBufferFailure(std::string_view watcher, const Status& buffered) {
  // Per thread, so watchers on different threads report their failures separately.
  thread_local bool failing = false;
  if (!buffered && !failing) {
    watchLog(fmt::format("{}: buffer error: {}\n", watcher, buffered.error().message()));
  } else if (buffered && failing) {
    watchLog(fmt::format("{}: buffer written again\n", watcher));
  }
  failing = !buffered;
}

}  // namespace

EventFate offerWatchEvent(std::string_view watcher, const state::Session& session,
                          WatchClient& client, const pipeline::Event& event,
                          pipeline::Event* kept) {
  // Relativizing comes before the ledger check so that it compares relative paths. An event kept
  // after that check is already in the ledger, which is why retryWatchEvent skips the check.
  pipeline::Event ev = event;
  pipeline::relativizeEventPaths(&ev, session.TaskRoot);
  if (!pipeline::dedupeFileDiff(session.TaskRoot, &ev)) return EventFate::kNotCounted;
  EventFate fate = retryWatchEvent(watcher, session, client, ev);
  if (fate == EventFate::kKeep && kept != nullptr) *kept = std::move(ev);
  return fate;
}

EventFate retryWatchEvent(std::string_view watcher, const state::Session& session,
                          WatchClient& client, const pipeline::Event& prepared) {
  pipeline::Event ev = prepared;  // the buffer step redacts and signs its own copy
  int64_t end = 0;
  // end is the buffer position that the outbox tracks until the service answers.
  Status buffered = pipeline::appendEventToLocalBuffer(ev, &end);
  reportBufferFailure(watcher, buffered);
  if (!buffered) return EventFate::kKeep;
  if (tOutbox != nullptr) {
    tOutbox->track(end, tSource);
    tOutbox->wake();
    return EventFate::kCounted;
  }
  Status sent = pipeline::postEvent(client, session.ApiURL, session.SessionToken, ev);
  if (sent) return EventFate::kCounted;
  const Error& error = sent.error();
  // A rejected event counts as handled so that it is not offered again.
  if (pipeline::isIngestRejection(error)) {
    state::hookDebugf("{}: event rejected by backend ({}): {}", watcher, ev.Kind, error.message());
    return EventFate::kCounted;
  }
  watchLog(fmt::format("{}: send error ({}): {}\n", watcher, ev.Kind, error.message()));
  return EventFate::kNotCounted;
}

bool deliverWatchEvent(std::string_view watcher, const state::Session& session, WatchClient& client,
                       const pipeline::Event& event) {
  // kKeep also gives false, and since no kept pointer is passed, the event is not returned to the
  // caller.
  return offerWatchEvent(watcher, session, client, event) == EventFate::kCounted;
}

void watchLog(const std::string& line) { platform::writeErr(line); }

}  // namespace qt::watch
