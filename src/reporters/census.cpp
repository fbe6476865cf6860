/*
 * Gathers a census of the agent's configuration and sends it as an event. buildConfigCensus sizes
 * the global and per-root CLAUDE.md files and collects skills from SKILL.md frontmatter. It builds
 * plugins by joining the enabled keys in settings.json with the install paths in
 * installed_plugins.json, and takes MCP server names from JSON files. configCensusToValue turns
 * the result into the event data. emitConfigCensus delivers the event and then writes the attempt
 * time to a throttle file. runConfigCensus reads that file hourly to decide whether a day has
 * passed, and startConfigCensus runs it on a detached task.
 */
#include "reporters/census.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "claude/transcript_discovery.h"
#include "json/reader.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/listing.h"
#include "reporters/deliver.h"
#include "state/state_dir.h"
#include "util/lines.h"
#include "watch/workspace.h"

namespace qt::reporters {

namespace {

using platform::joinPath;

// Integer division rounds down: 7 bytes give 1 token and 3 bytes give 0.
int64_t tokensOf(size_t bytes) { return static_cast<int64_t>(bytes / 4); }

// A missing or unreadable directory reads as empty, so callers see no skills, commands or agents
// rather than an error.
std::vector<platform::DirEntry> entriesOf(const std::string& dir) {
  auto entries = platform::listDir(dir);
  return entries ? std::move(entries).value() : std::vector<platform::DirEntry>{};
}

// Read and parse failures both give nullopt; no caller distinguishes them.
std::optional<json::Value> readJson(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// A member that must be an object when present; null and absence read as no object. Sets bad
// when it has another type, as a strict decoder would refuse the file.
const json::Object* objectMember(const json::Value& doc, std::string_view key, bool& bad) {
  // A whole document of JSON null counts as no object without marking bad; any other non-object
  // top level does mark it.
  if (!doc.isObject()) {
    bad = bad || !doc.isNull();
    return nullptr;
  }
  const json::Value* member = doc.get(key);
  if (member == nullptr || member->isNull()) return nullptr;
  // The pointer returned below is only meaningful when bad stays false; every caller checks bad
  // before using it.
  if (!member->isObject()) bad = true;
  return member->asObject();
}

// Strips any run of either quote kind from each end with no matching, so "'a'" becomes a, and
// "it's" keeps its inner quote.
std::string trimQuotes(std::string_view v) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && isQuote(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQuote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// One "key: value" line of a frontmatter block; returns the key (empty when ignored).
std::string storeKeyLine(std::string_view line, Frontmatter& out) {
  // The caller only passes lines that contain a colon, so colon is always a real position.
  size_t colon = line.find(':');
  std::string key(platform::trimSpace(line.substr(0, colon)));
  if (key.empty()) return key;
  std::string_view value = platform::trimSpace(line.substr(colon + 1));
  // A block-scalar marker stores an empty value so that the indented lines that follow (handled in
  // readFrontmatter) fill it in.
  if (value == ">" || value == ">-" || value == "|" || value == "|-") value = {};
  // A repeated key overwrites the earlier value.
  out[key] = trimQuotes(value);
  return key;
}

// The first non-empty installPath of a plugin's list of installs; false when the list is not
// in the expected shape, which makes the whole file undecodable.
bool firstInstallPath(const json::Value& installs, std::string& out) {
  // A null list means no path but a decodable file; null entries and null or missing installPath
  // are skipped. The loop keeps validating after out is set, so a malformed later entry still
  // fails the whole file.
  if (installs.isNull()) return true;
  if (!installs.isArray()) return false;
  for (const json::Value& install : installs.arrayValue()) {
    if (install.isNull()) continue;
    if (!install.isObject()) return false;
    const json::Value* path = install.objectValue().find("installPath");
    if (path == nullptr || path->isNull()) continue;
    if (!path->isString()) return false;
    if (out.empty()) out = path->stringValue();
  }
  return true;
}

// Dereferences fm, so callers must have checked that it holds a value; a missing key gives an
// empty string.
std::string frontmatterValue(const std::optional<Frontmatter>& fm, const std::string& key) {
  auto it = fm->find(key);
  return it == fm->end() ? std::string() : it->second;
}

// (name bytes + description bytes) / 4 for each .md file directly in dir.
int64_t markdownListingTokens(const std::string& dir) {
  // Each file is rounded down on its own before summing: "deploy.md" with a 30-byte description
  // adds (30 + 6) / 4 = 9.
  int64_t sum = 0;
  for (const auto& e : entriesOf(dir)) {
    std::string_view name = e.name;
    if (e.isDir || name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
    auto fm = readFrontmatter(joinPath(dir, e.name));
    size_t desc = fm ? frontmatterValue(fm, "description").size() : 0;
    // name.size() - 3 is the length of the name without ".md".
    sum += tokensOf(desc + name.size() - 3);
  }
  return sum;
}

}  // namespace

// A missing path or a directory gives 0; a 4097-byte file gives 1024.
int64_t fileTokens(const std::string& path) {
  auto size = platform::nonDirectorySize(path);
  return size ? *size / 4 : 0;
}

// Reads the lines after an opening "---" up to the next "---", or to end of file when unclosed. A
// line with a colon starts a key, and an indented line after a key continues it. Any other line is
// ignored. For example, "description: >" then "  Runs the" and "  tests" gives "Runs the tests".
std::optional<Frontmatter> readFrontmatter(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  std::vector<std::string_view> lines = splitLines(*text);
  if (platform::trimSpace(lines[0]) != "---") return std::nullopt;
  Frontmatter out;
  std::string current;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = platform::trimSpace(line);
    if (trimmed == "---") break;
    // The indentation check comes first, so an indented line containing a colon after a key is
    // continuation text, not a new key.
    if (!current.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      std::string& value = out[current];
      // Continuation pieces are joined by one space, and blank indented lines add nothing.
      if (!trimmed.empty()) value += (value.empty() ? "" : " ") + std::string(trimmed);
    } else if (line.find(':') != std::string_view::npos) {
      // A line with an empty key such as ": x" leaves the current key unchanged.
      if (std::string key = storeKeyLine(line, out); !key.empty()) current = key;
    }
  }
  return out;
}

// A directory whose SKILL.md is missing or lacks frontmatter is left out. DescTokens counts only
// the description bytes, unlike the plugin listing, which adds the name.
std::vector<CensusSkill> censusSkills(const std::string& skillsDir) {
  std::vector<CensusSkill> skills;
  for (const auto& e : entriesOf(skillsDir)) {
    if (!e.isDir) continue;
    auto fm = readFrontmatter(joinPath(skillsDir, e.name, "SKILL.md"));
    if (!fm) continue;
    std::string name = frontmatterValue(fm, "name");
    skills.push_back({e.name, name.empty() ? e.name : name,
                      tokensOf(frontmatterValue(fm, "description").size())});
  }
  // Entries come sorted by name bytes already; sorting keeps the order a stated property.
  std::sort(skills.begin(), skills.end(),
            [](const CensusSkill& a, const CensusSkill& b) { return a.Slug < b.Slug; });
  return skills;
}

// Any structural fault anywhere returns an empty map, not just the offending plugin's entry;
// plugins with no non-empty path are omitted.
std::map<std::string, std::string> pluginInstallPaths(const std::string& configDir) {
  auto doc = readJson(joinPath(configDir, "plugins", "installed_plugins.json"));
  if (!doc) return {};
  bool bad = false;
  const json::Object* plugins = objectMember(*doc, "plugins", bad);
  if (bad || plugins == nullptr) return {};
  std::map<std::string, std::string> paths;
  for (const auto& [key, installs] : *plugins) {
    std::string path;
    // One malformed install list discards every plugin found so far.
    if (!firstInstallPath(installs, path)) return {};
    if (!path.empty()) paths[key] = path;
  }
  return paths;
}

// Returns nullopt when the file is unreadable or unparsable and when enabledPlugins is absent,
// null or not an object. An object whose values are all false gives an empty list instead.
std::optional<std::vector<std::string>> enabledPluginNames(const std::string& configDir) {
  auto doc = readJson(joinPath(configDir, "settings.json"));
  if (!doc) return std::nullopt;
  bool bad = false;
  const json::Object* enabled = objectMember(*doc, "enabledPlugins", bad);
  if (bad || enabled == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [key, value] : *enabled) {
    // One value that is neither bool nor null rejects the whole enabled set.
    if (!value.isBool() && !value.isNull()) return std::nullopt;
    if (value.asBool()) names.push_back(key);
  }
  return names;
}

std::vector<CensusPlugin> censusPlugins(const std::string& configDir) {
  std::map<std::string, std::string> installPaths = pluginInstallPaths(configDir);
  std::optional<std::vector<std::string>> keys = enabledPluginNames(configDir);
  // Without an enabled set, every installed plugin is counted, taken in the map's key order.
  if (!keys) {
    keys.emplace();
    for (const auto& [key, path] : installPaths) keys->push_back(key);
  }
  std::vector<CensusPlugin> plugins;
  for (const std::string& key : *keys) {
    auto it = installPaths.find(key);
    // An enabled key with no known install path is still listed, with 0 tokens.
    plugins.push_back({key, it == installPaths.end() ? 0 : pluginListingTokens(it->second)});
  }
  std::sort(plugins.begin(), plugins.end(),
            [](const CensusPlugin& a, const CensusPlugin& b) { return a.Name < b.Name; });
  return plugins;
}

// A skill directory "lint" with a 20-byte description adds (4 + 20) / 4 = 6. Command and agent
// files are then added by markdownListingTokens.
int64_t pluginListingTokens(const std::string& installPath) {
  if (installPath.empty()) return 0;
  int64_t sum = 0;
  std::string skillsDir = joinPath(installPath, "skills");
  for (const auto& e : entriesOf(skillsDir)) {
    if (!e.isDir) continue;
    auto fm = readFrontmatter(joinPath(skillsDir, e.name, "SKILL.md"));
    if (fm) sum += tokensOf(e.name.size() + frontmatterValue(fm, "description").size());
  }
  sum += markdownListingTokens(joinPath(installPath, "commands"));
  sum += markdownListingTokens(joinPath(installPath, "agents"));
  return sum;
}

std::vector<CensusMCPServer> censusMCPServers(const std::string& userFile,
                                              const std::vector<std::string>& roots) {
  // The user file comes first, so when a name appears in several files the user-level entry is the
  // one kept; empty roots are skipped.
  std::vector<std::string> files = {userFile};
  for (const auto& root : roots) {
    if (!root.empty()) files.push_back(joinPath(root, ".mcp.json"));
  }
  std::set<std::string> seen;
  std::vector<CensusMCPServer> servers;
  for (const auto& file : files) {
    auto doc = readJson(file);
    bool bad = false;
    const json::Object* named = doc ? objectMember(*doc, "mcpServers", bad) : nullptr;
    // An unreadable or malformed file is skipped on its own and does not discard names from the
    // other files.
    if (bad || named == nullptr) continue;
    for (const auto& [name, config] : *named) {
      // seen also removes duplicates caused by repeated roots.
      if (seen.insert(name).second) servers.push_back({name, false});
    }
  }
  std::sort(servers.begin(), servers.end(),
            [](const CensusMCPServer& a, const CensusMCPServer& b) { return a.Name < b.Name; });
  return servers;
}

ConfigCensusData buildConfigCensus(const std::string& configDir, const std::string& userFile,
                                   const std::vector<std::string>& roots) {
  ConfigCensusData d;
  d.GlobalClaudeMdTokens = fileTokens(joinPath(configDir, "CLAUDE.md"));
  std::set<std::string> counted;
  for (const auto& root : roots) {
    // Each distinct non-empty root's CLAUDE.md is counted once.
    if (!root.empty() && counted.insert(root).second) {
      d.ProjectClaudeMdTokens += fileTokens(joinPath(root, "CLAUDE.md"));
    }
  }
  d.Skills = censusSkills(joinPath(configDir, "skills"));
  for (const auto& s : d.Skills) d.SkillListingTokens += s.DescTokens;
  d.SkillCount = static_cast<int64_t>(d.Skills.size());
  d.Plugins = censusPlugins(configDir);
  for (const auto& p : d.Plugins) d.PluginListingTokens += p.ListingTokens;
  d.PluginCount = static_cast<int64_t>(d.Plugins.size());
  d.MCPServers = censusMCPServers(userFile, roots);
  // Deferred status is not determined here; the flag and every server's Deferred stay false.
  d.MCPDeferred = false;
  return d;
}

// Keys appear in the order written; empty vectors become empty arrays.
json::Value configCensusToValue(const ConfigCensusData& d) {
  json::Array skills, plugins, servers;
  for (const auto& s : d.Skills) {
    skills.push_back(
        json::record({{"slug", s.Slug}, {"name", s.Name}, {"descTokens", s.DescTokens}}));
  }
  for (const auto& p : d.Plugins) {
    plugins.push_back(json::record({{"name", p.Name}, {"listingTokens", p.ListingTokens}}));
  }
  for (const auto& m : d.MCPServers) {
    servers.push_back(json::record({{"name", m.Name}, {"deferred", m.Deferred}}));
  }
  return json::record({{"globalClaudeMdTokens", d.GlobalClaudeMdTokens},
                       {"projectClaudeMdTokens", d.ProjectClaudeMdTokens},
                       {"skills", std::move(skills)},
                       {"skillListingTokens", d.SkillListingTokens},
                       {"skillCount", d.SkillCount},
                       {"plugins", std::move(plugins)},
                       {"pluginListingTokens", d.PluginListingTokens},
                       {"pluginCount", d.PluginCount},
                       {"mcpServers", std::move(servers)},
                       {"mcpDeferred", d.MCPDeferred}});
}

std::string lastCensusAtPath() { return joinPath(state::globalQuorlinDir(), "last-census-at"); }

std::string repoCensusAtPath(const std::string& repo) {
  // The 16 hex digits are the first 64 bits of the hash, giving each repository its own throttle
  // file name.
  return joinPath(state::globalQuorlinDir(),
                  "last-census-at-" + platform::sha256Hex(repo).substr(0, 16));
}

platform::Time loadLastCensusAt(const std::string& throttle) {
  auto text = platform::readStateFile(throttle);
  if (!text) return {};
  // A missing or unparsable file gives a default Time rather than an error.
  return platform::parseRFC3339(platform::trimSpace(*text)).value_or(platform::Time{});
}

void saveLastCensusAt(platform::Time at, const std::string& throttle) {
  // Drops the fraction so the stored RFC 3339 text has whole seconds.
  at.nsec = 0;
  // A directory that cannot be made skips the write silently, and the write's own result is
  // discarded.
  if (!platform::makeDirs(state::globalQuorlinDir(), 0700)) return;
  (void)platform::writeFileAtomic(throttle, platform::formatRFC3339(at), 0600);
}

// Without a task root there are no roots, so no project CLAUDE.md or .mcp.json is read; a given
// root is resolved before its workspace roots are matched.
CensusEnv defaultCensusEnv(const std::string& taskRoot) {
  CensusEnv env;
  env.configDir = claude::claudeConfigDir();
  env.userFile = joinPath(platform::homeDir(), ".claude.json");
  if (!taskRoot.empty()) env.roots = watch::workspaceMatchRoots(watch::resolvePath(taskRoot));
  return env;
}

pipeline::Event buildConfigCensusEvent(const state::Session& session) {
  // Unlike the presence event, the actor is the system session.
  pipeline::Event event = pipeline::newEvent("config_census", session.SessionID);
  event.Source = "quorlin-teams";
  event.Actor = pipeline::systemSession();
  CensusEnv env = defaultCensusEnv(session.TaskRoot);
  event.Data = configCensusToValue(buildConfigCensus(env.configDir, env.userFile, env.roots));
  return event;
}

void emitConfigCensus(const state::Session& session, platform::Time now,
                      const std::string& throttle) {
  deliverReport("config census", session, buildConfigCensusEvent(session));
  // The time is recorded even when delivery failed, so a failure does not bring a retry before a
  // day has passed.
  saveLastCensusAt(now, throttle);
}

void runConfigCensus(const state::Session& session, StopSignal& stop, ScheduleClock& clock,
                     const std::string& throttle) {
  // The first census is sent at start whatever the throttle file says; only the hourly ones
  // consult it.
  emitConfigCensus(session, clock.now(), throttle);
  runTicker(kCensusCheckIntervalSeconds, clock, stop, [&] {
    // The throttle file is shared by every watch process of the user: a periodic census goes
    // out at most once a day, whoever sent the last one.
    if (platform::secondsBetween(loadLastCensusAt(throttle), clock.now()) >= kCensusMinAgeSeconds) {
      emitConfigCensus(session, clock.now(), throttle);
    }
  });
}

std::function<void()> startConfigCensus(state::Session session, std::string throttle) {
  return startStoppableTask(
      [session = std::move(session), throttle = std::move(throttle)](StopSignal& stop) {
        runConfigCensus(session, stop, realScheduleClock(), throttle);
      });
}

}  // namespace qt::reporters
