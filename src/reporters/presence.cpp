#include "reporters/presence.h"

#include "cli/version.h"
#include "platform/fs.h"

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

}  // namespace qt::reporters
