// The presence heartbeat: while `watch` runs, one presence event at start and then every five
// minutes, saying which CLI version on which platform is capturing which agents.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "pipeline/event.h"
#include "reporters/schedule.h"
#include "state/device.h"

namespace qt::reporters {

inline constexpr int kPresenceIntervalSeconds = 300;

struct PresenceData {
  std::string Device;
  std::string CLIVersion;
  std::string OS;
  std::string Arch;
  std::vector<std::string> Watching;
};

// The event's data: a record in declared key order, watching as [] when empty.
json::Value presenceDataToValue(const PresenceData& data);

// The operating system and processor of this build, named as Go names them.
std::string_view buildOS();
std::string_view buildArch();

// True when the path is an existing directory (links followed); false on any error.
bool dirExists(const std::string& path);
// "claude-code" when the projects directory exists, then "codex" when the sessions one does.
std::vector<std::string> watchedToolsIn(const std::string& claudeProjectsDir,
                                        const std::string& codexSessionsDir);
// The agents whose data directory exists now, looked up afresh at every call.
std::vector<std::string> watchedTools();

// A presence event for the session: kind "presence", source "quorlin-teams".
pipeline::Event buildPresenceEvent(const state::Session& session);
// Builds, buffers and posts one presence event; failures go to the debug output only.
void emitPresenceEvent(const state::Session& session);
// One beat at once, then one every interval until stop closes.
void runPresenceHeartbeat(const state::Session& session, StopSignal& stop,
                          ScheduleClock& clock = realScheduleClock());
// Starts the heartbeat on its own task; the returned function signals it to end and returns at
// once, without waiting for the task.
std::function<void()> startPresenceHeartbeat(state::Session session);

}  // namespace qt::reporters
