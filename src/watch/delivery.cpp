#include "watch/delivery.h"

#include <fmt/format.h>

#include "pipeline/delivery.h"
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

bool deliverWatchEvent(std::string_view watcher, const state::Session& session,
                       WatchClient& client, const pipeline::Event& event) {
  pipeline::Event ev = event;
  pipeline::relativizeEventPaths(&ev, session.TaskRoot);
  if (!pipeline::dedupeFileDiff(session.TaskRoot, &ev)) return false;
  auto outcome = pipeline::bufferAndPost(client, session, ev);
  if (!outcome.buffered) {
    watchLog(fmt::format("{}: buffer error: {}\n", watcher, outcome.buffered.error().message()));
  }
  if (outcome.sent) return true;
  const Error& error = outcome.sent.error();
  if (pipeline::isIngestRejection(error)) {
    state::hookDebugf("{}: event rejected by backend ({}): {}", watcher, ev.Kind, error.message());
    return true;
  }
  watchLog(fmt::format("{}: send error ({}): {}\n", watcher, ev.Kind, error.message()));
  return false;
}

void watchLog(const std::string& line) { platform::writeErr(line); }

}  // namespace qt::watch
