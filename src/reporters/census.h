// The configuration census: the agent's instruction files, skills, plugins and MCP servers with
// token estimates (bytes / 4), sent as one config_census event at start and at most daily after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "pipeline/event.h"
#include "platform/clock.h"
#include "reporters/schedule.h"
#include "state/device.h"

namespace qt::reporters {

struct CensusSkill {
  std::string Slug;  // the skill's directory name
  std::string Name;  // frontmatter name, else the slug
  int64_t DescTokens = 0;
};

struct CensusPlugin {
  std::string Name;  // the plugin's key as configured
  int64_t ListingTokens = 0;
};

struct CensusMCPServer {
  std::string Name;
  bool Deferred = false;
};

struct ConfigCensusData {
  int64_t GlobalClaudeMdTokens = 0;
  int64_t ProjectClaudeMdTokens = 0;
  std::vector<CensusSkill> Skills;
  int64_t SkillListingTokens = 0;
  int64_t SkillCount = 0;
  std::vector<CensusPlugin> Plugins;
  int64_t PluginListingTokens = 0;
  int64_t PluginCount = 0;
  std::vector<CensusMCPServer> MCPServers;
  bool MCPDeferred = false;
};

// The event's data: a record in declared key order, lists as [] when empty.
json::Value configCensusToValue(const ConfigCensusData& data);

// Where the census looks: the agent's configuration directory, the user-level ".claude.json"
// in the home directory, and the workspace roots (task root first, then its other worktrees).
struct CensusEnv {
  std::string configDir;
  std::string userFile;
  std::vector<std::string> roots;
};

// The configuration directory, ~/.claude.json, and the workspace roots of the task root (none
// when it is empty).
CensusEnv defaultCensusEnv(const std::string& taskRoot);

ConfigCensusData buildConfigCensus(const std::string& configDir, const std::string& userFile,
                                   const std::vector<std::string>& roots);

// Size / 4 of what the path names when it exists and is not a directory; 0 otherwise.
int64_t fileTokens(const std::string& path);
// Skills: subdirectories (not links) whose SKILL.md opens with a frontmatter block, by slug.
std::vector<CensusSkill> censusSkills(const std::string& skillsDir);
// Plugin key -> first non-empty installPath, from plugins/installed_plugins.json.
std::map<std::string, std::string> pluginInstallPaths(const std::string& configDir);
// Keys enabled in settings.json; nullopt when no enabled set is configured (which differs from
// a configured set with nothing enabled).
std::optional<std::vector<std::string>> enabledPluginNames(const std::string& configDir);
std::vector<CensusPlugin> censusPlugins(const std::string& configDir);
int64_t pluginListingTokens(const std::string& installPath);
// MCP servers named in the user file and in each root's .mcp.json, each name once, by name.
std::vector<CensusMCPServer> censusMCPServers(const std::string& userFile,
                                              const std::vector<std::string>& roots);

using Frontmatter = std::map<std::string, std::string>;
// The YAML-like header of a markdown file; nullopt when unreadable or not opened by "---".
std::optional<Frontmatter> readFrontmatter(const std::string& path);

// last-census-at in the global per-user directory.
std::string lastCensusAtPath();
// The throttle of one repository of a multi-repository capture, beside last-census-at:
// "last-census-at-" and the first 16 hex digits of the SHA-256 of its path, so that every
// repository's periodic census goes out once a day, not only the first one's.
std::string repoCensusAtPath(const std::string& repo);
// The time of the last census attempt recorded in a throttle file; the zero time when missing
// or unparsable.
platform::Time loadLastCensusAt(const std::string& throttle = lastCensusAtPath());
// Records an attempt (whole seconds, UTC); failures are ignored.
void saveLastCensusAt(platform::Time at, const std::string& throttle = lastCensusAtPath());

inline constexpr int kCensusCheckIntervalSeconds = 3600;
inline constexpr int kCensusMinAgeSeconds = 86400;

// A census event for the session: kind "config_census", source "quorlin-teams", system actor.
pipeline::Event buildConfigCensusEvent(const state::Session& session);
// Builds, buffers and posts one census, then records the attempt at the given time whatever
// happened; failures go to the debug output only.
void emitConfigCensus(const state::Session& session, platform::Time now = platform::now(),
                      const std::string& throttle = lastCensusAtPath());
// One census at once, then an hourly check that sends one when the last attempt recorded in
// the throttle file is a day old.
void runConfigCensus(const state::Session& session, StopSignal& stop,
                     ScheduleClock& clock = realScheduleClock(),
                     const std::string& throttle = lastCensusAtPath());
// Starts the census on its own task; the returned function signals it to end and returns at
// once, without waiting for the task.
std::function<void()> startConfigCensus(state::Session session,
                                        std::string throttle = lastCensusAtPath());

}  // namespace qt::reporters
