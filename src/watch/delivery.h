// What both transcript watchers do with every raw line and every event: redact the line before
// a processor sees it, and deliver each event (relativize paths, drop repeated file diffs,
// append to the local buffer, post it) with the watcher's own messages.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/event.h"
#include "pipeline/ingest.h"
#include "state/device.h"

namespace qt::watch {

using WatchClient = pipeline::HttpClient;

// The watcher's own client: 5-second limit, its own kept-alive connection.
inline WatchClient makeWatchClient() { return pipeline::newWatcherIngestClient(); }

// The line trimmed of white space and redacted; "" for a blank line.
std::string prepareWatchLine(std::string_view rawLine);

// Delivers one event to the session's ingest base URL with its key. watcher names the
// messages' prefix ("claude-watcher", "codex-watcher"). True when it counts as sent: posted, or
// rejected for good by the service (400, 422). False when dropped as a repeated file diff or
// when the post failed; nothing is retried.
bool deliverWatchEvent(std::string_view watcher, const state::Session& session,
                       WatchClient& client, const pipeline::Event& event);

// Writes one line to standard error in a single call, so lines of concurrent watchers never mix.
void watchLog(const std::string& line);

}  // namespace qt::watch
