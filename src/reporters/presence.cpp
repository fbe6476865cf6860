#include "reporters/presence.h"

#include "claude/transcript_discovery.h"
#include "cli/version.h"
#include "codex/cmd_codex_watch.h"
#include "platform/fs.h"
#include "reporters/deliver.h"
#include "state/state_dir.h"

namespace qt::reporters {

json::Value presenceDataToValue(const PresenceData& d) {
  json::Array watching(d.Watching.begin(), d.Watching.end());
  return json::record({{"device", d.Device},
                       {"cliVersion", d.CLIVersion},
                       {"os", d.OS},
                       {"arch", d.Arch},
                       {"watching", std::move(watching)}});
}

std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view buildArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

bool dirExists(const std::string& path) { return platform::isDirectory(path); }

std::vector<std::string> watchedToolsIn(const std::string& claudeProjectsDir,
                                        const std::string& codexSessionsDir) {
  std::vector<std::string> tools;
  if (dirExists(claudeProjectsDir)) tools.emplace_back("claude-code");
  if (dirExists(codexSessionsDir)) tools.emplace_back("codex");
  return tools;
}

std::vector<std::string> watchedTools() {
  return watchedToolsIn(claude::claudeProjectsDir(), codex::codexSessionsDir());
}

pipeline::Event buildPresenceEvent(const state::Session& session) {
  pipeline::Event event = pipeline::newEvent("presence", session.SessionID);
  event.Source = "quorlin-teams";
  event.Data = presenceDataToValue({session.SessionID, std::string(cli::kVersion),
                                    std::string(buildOS()), std::string(buildArch()),
                                    watchedTools()});
  return event;
}

void emitPresenceEvent(const state::Session& session) {
  deliverReport("presence", session, buildPresenceEvent(session));
}

void runPresenceHeartbeat(const state::Session& session, StopSignal& stop, ScheduleClock& clock) {
  emitPresenceEvent(session);
  runTicker(kPresenceIntervalSeconds, clock, stop, [&session] { emitPresenceEvent(session); });
}

std::function<void()> startPresenceHeartbeat(state::Session session) {
  return startStoppableTask(
      [session = std::move(session)](StopSignal& stop) { runPresenceHeartbeat(session, stop); });
}

}  // namespace qt::reporters
