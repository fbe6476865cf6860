/*
 * Prepares transcript lines and delivers events for a watcher. A raw line is trimmed and redacted
 * before anything else reads it. An event is copied, has its paths made relative to the session's
 * task root, and goes through the file-diff dedup. It is then kept in the local buffer and sent to
 * the backend with the session token. The boolean result tells the caller whether the event counts
 * as handled.
 */
#include "claude/watch_delivery.h"

#include <cstdio>

#include <fmt/format.h>

#include "pipeline/buffer.h"
#include "pipeline/diff_dedup.h"
#include "pipeline/redact.h"
#include "platform/env.h"
#include "state/state_dir.h"

namespace qt::claude {

std::string prepareWatchLine(std::string_view rawLine) {
  std::string_view trimmed = platform::trimSpace(rawLine);
  if (trimmed.empty()) return {};
  return pipeline::redactBytes(trimmed);
}

bool deliverWatchEvent(std::string_view watcher, const state::Session& session,
                       WatchClient& client, const pipeline::Event& event) {
  pipeline::Event ev = event;
  pipeline::relativizeEventPaths(&ev, session.TaskRoot);
  // When the dedup returns false, the event is neither buffered nor sent, and the caller gets
  // false, just as for a failed send.
  if (!pipeline::dedupeFileDiff(session.TaskRoot, &ev)) return false;
  // A buffer failure is only logged; the send still goes ahead.
  if (Status st = pipeline::appendEventToLocalBuffer(ev); !st) {
    watchLog(fmt::format("{}: buffer error: {}\n", watcher, st.error().message()));
  }
  Status sent = pipeline::ingestEventWithClient(client, session.SessionToken, ev);
  if (sent) return true;
  // A rejection by the backend counts as handled (true) and is only written to the hook debug log,
  // while any other send error is printed and gives false.
  if (pipeline::isIngestRejection(sent.error())) {
    state::hookDebugf("{}: event rejected by backend ({}): {}", watcher, ev.Kind,
                      sent.error().message());
    return true;
  }
  watchLog(fmt::format("{}: send error ({}): {}\n", watcher, ev.Kind, sent.error().message()));
  return false;
}

void watchLog(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qt::claude
