/*
 * Builds a presence event from the session id, the CLI version, the build's OS and processor, and
 * the agents whose data directory exists. It delivers the event through deliverReport.
 * runPresenceHeartbeat sends one event at once and then one per kPresenceIntervalSeconds through
 * runTicker. startPresenceHeartbeat runs this on a detached task and returns the function that
 * stops it.
 */
#include "reporters/presence.h"

#include "claude/transcript_discovery.h"
#include "codex/rollout_discovery.h"
#include "platform/build_info.h"
#include "platform/fs.h"
#include "reporters/deliver.h"
#include "state/state_dir.h"
#include "util/version.h"

namespace qt::reporters {

json::Value presenceDataToValue(const PresenceData& d) {
  json::Array watching(d.Watching.begin(), d.Watching.end());
  return json::record({{"device", d.Device},
                       {"cliVersion", d.CLIVersion},
                       {"os", d.OS},
                       {"arch", d.Arch},
                       {"watching", std::move(watching)}});
}

std::string_view buildOS() { return platform::buildOS(); }
std::string_view buildArch() { return platform::buildArch(); }

bool dirExists(const std::string& path) { return platform::isDirectory(path); }

// The two checks are independent and the order is fixed, so the result is [], ["claude-code"],
// ["codex"] or both in that order.
std::vector<std::string> watchedToolsIn(const std::string& claudeProjectsDir,
                                        const std::string& codexSessionsDir) {
  std::vector<std::string> tools;
  if (dirExists(claudeProjectsDir)) tools.emplace_back("claude-code");
  if (dirExists(codexSessionsDir)) tools.emplace_back("codex");
  return tools;
}

std::vector<std::string> watchedTools() {
  // Called on each beat, so an agent installed while watch runs shows up at the next beat.
  return watchedToolsIn(claude::claudeProjectsDir(), codex::codexSessionsDir());
}

pipeline::Event buildPresenceEvent(const state::Session& session) {
  pipeline::Event event = pipeline::newEvent("presence", session.SessionID);
  event.Source = "quorlin-teams";
  event.Data =
      presenceDataToValue({session.SessionID, std::string(kVersion), std::string(buildOS()),
                           std::string(buildArch()), watchedTools()});
  return event;
}

void emitPresenceEvent(const state::Session& session) {
  deliverReport("presence", session, buildPresenceEvent(session));
}

void runPresenceHeartbeat(const state::Session& session, StopSignal& stop, ScheduleClock& clock) {
  emitPresenceEvent(session);
  // Capturing session by reference is sound because it lives in the task's lambda, which outlives
  // the ticker.
  runTicker(kPresenceIntervalSeconds, clock, stop, [&session] { emitPresenceEvent(session); });
}

std::function<void()> startPresenceHeartbeat(state::Session session) {
  return startStoppableTask(
      [session = std::move(session)](StopSignal& stop) { runPresenceHeartbeat(session, stop); });
}

}  // namespace qt::reporters
