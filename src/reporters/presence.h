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

}  // namespace qt::reporters
