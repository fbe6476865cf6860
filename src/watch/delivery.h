// What both transcript watchers do with every raw line and every event: redact the line before
// a processor sees it, and deliver each event (relativize paths, drop repeated file diffs,
// append to the local buffer, post it) with the watcher's own messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/event.h"
#include "pipeline/ingest.h"
#include "pipeline/outbox.h"
#include "state/device.h"

namespace qt::watch {

using WatchClient = pipeline::HttpClient;

// The watcher's own client: 5-second limit, its own kept-alive connection.
inline WatchClient makeWatchClient() { return pipeline::newWatcherIngestClient(); }

// The line trimmed of white space and redacted; "" for a blank line.
std::string prepareWatchLine(std::string_view rawLine);

// While alive, the watcher running on this thread delivers through the outbox: each event is
// buffered and left to the outbox's sender, and the "sent" lines follow the service's answers.
class WatchOutboxScope {
 public:
  explicit WatchOutboxScope(pipeline::Outbox& outbox);
  ~WatchOutboxScope();
  WatchOutboxScope(const WatchOutboxScope&) = delete;
  WatchOutboxScope& operator=(const WatchOutboxScope&) = delete;
};
bool watchOutboxActive();
// Names the transcript whose events follow (the "from <file>" of the sent lines).
void setWatchSource(std::string name);
// Writes "<watcher>: sent N event(s) from <file>" for the events the service answered since
// the last call, waiting at most `wait` for this poll's; returns how many there were.
int64_t reportAnsweredEvents(std::string_view watcher, std::chrono::milliseconds wait);

// What became of one event offered for delivery.
enum class EventFate {
  kCounted,     // delivered (buffered for the outbox, or answered by the service)
  kNotCounted,  // dropped as a repeated file diff, or posted without success
  kKeep,        // the buffer could not take it: keep it and offer it again later
};

// Delivers one event. watcher names the messages' prefix ("claude-watcher", "codex-watcher").
// Through the outbox: counted once buffered (the outbox posts it until answered). Without one:
// counted when posted, or rejected for good by the service (400, 422). An event the buffer
// cannot take is never posted around it: it is reported (once while the failure lasts) and
// to be kept by the caller.
// On kKeep, *kept (when given) receives the event as prepared for the buffer (paths made
// relative, already entered in the repeated-diff ledger): what retryWatchEvent takes.
EventFate offerWatchEvent(std::string_view watcher, const state::Session& session,
                          WatchClient& client, const pipeline::Event& event,
                          pipeline::Event* kept = nullptr);
// Offers a kept event again, as it was prepared.
EventFate retryWatchEvent(std::string_view watcher, const state::Session& session,
                          WatchClient& client, const pipeline::Event& prepared);
// The same, true when counted.
bool deliverWatchEvent(std::string_view watcher, const state::Session& session, WatchClient& client,
                       const pipeline::Event& event);

// Writes one line to standard error in a single call, so lines of concurrent watchers never mix.
void watchLog(const std::string& line);

}  // namespace qt::watch
