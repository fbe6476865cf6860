/*
 * Finds Claude Code transcript files and decides which watched workspace each belongs to.
 * findClaudeTranscripts walks the projects directory under the config directory
 * (CLAUDE_CONFIG_DIR, else ".claude" in the home directory) and keeps ".jsonl" files modified at
 * or after the window that the skip test does not exclude. classifyClaudeTranscript reads a file's
 * first lines and decides by the first one naming a working directory whether that directory lies
 * within a root. The path helpers tell subagent files apart and derive their agent ids.
 */
#include "claude/transcript_discovery.h"

#include <optional>

#include "json/reader.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/walk.h"
#include "watch/workspace.h"

namespace qt::claude {

namespace {

// A file whose first 50 lines name no working directory is kNo; a shorter one is kUndecided, since
// a later line may still name one.
constexpr int kClassifyMaxLines = 50;
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// Decides by the first line that names a working directory; nullopt for other lines.
std::optional<ClaudeMatch> classifyLine(std::string_view line,
                                        const std::vector<std::string>& roots,
                                        std::string* matchedRoot) {
  // Unparseable lines and lines without a cwd give nullopt, so the scan goes on; matchedRoot is
  // written only for kYes.
  auto doc = json::parse(line);
  if (!doc || !doc->isObject()) return std::nullopt;
  std::string_view cwd = (*doc)["cwd"].asString();
  if (cwd.empty()) return std::nullopt;
  std::string root = watch::longestRootWithin(watch::resolvePath(std::string(cwd)), roots);
  if (root.empty()) return ClaudeMatch::kNo;
  if (matchedRoot) *matchedRoot = std::move(root);
  return ClaudeMatch::kYes;
}

}  // namespace

std::string claudeConfigDir() {
  std::string dir = platform::getEnv("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return platform::joinPath(platform::homeDir(), ".claude");
}

std::string claudeProjectsDir() { return platform::joinPath(claudeConfigDir(), "projects"); }

std::vector<ClaudeCandidate> findClaudeTranscripts(
    platform::Time window, const std::function<bool(const std::string&)>& skip) {
  std::vector<ClaudeCandidate> found;
  platform::walkTree(claudeProjectsDir(), [&](const platform::WalkEntry& e) {
    if (e.isDir() || !e.name().ends_with(kTranscriptSuffix)) return;
    if (skip && skip(e.path())) return;
    auto info = e.info();
    // A file modified before the window is left out, so the window acts as the earliest
    // modification time kept.
    if (!info || info->isDir || info->mtime < window) return;
    found.push_back({e.path(), info->size, info->regular, info->device, info->inode});
  });
  return found;
}

std::vector<std::string> candidateClaudeTranscripts(platform::Time window) {
  std::vector<std::string> paths;
  for (auto& c : findClaudeTranscripts(window)) paths.push_back(std::move(c.path));
  return paths;
}

ClaudeMatch classifyClaudeTranscript(const std::string& path, const std::vector<std::string>& roots,
                                     platform::Time /*window*/, std::string* matchedRoot) {
  auto fd = platform::openForRead(path);
  // An unreadable file stays kUndecided; the window is not used here.
  if (!fd) return ClaudeMatch::kUndecided;
  platform::LineScanner scanner(fd->get());
  std::string_view line;
  for (int n = 1; scanner.next(line); ++n) {
    if (n > kClassifyMaxLines) return ClaudeMatch::kNo;
    if (auto m = classifyLine(line, roots, matchedRoot)) return *m;
  }
  return ClaudeMatch::kUndecided;
}

bool isClaudeSidechainFile(std::string_view path) {
  if (platform::baseName(path).starts_with("agent-")) return true;
  // Example: ".../subagents/x.jsonl" counts, as does any file named "agent-*".
  return platform::baseName(platform::dirName(path)) == "subagents";
}

std::string claudeAgentIDFromPath(std::string_view path) {
  std::string name = platform::baseName(path);
  if (name.ends_with(kTranscriptSuffix)) name.resize(name.size() - kTranscriptSuffix.size());
  // Six is the length of "agent-": "agent-a1b2.jsonl" gives "a1b2".
  if (name.starts_with("agent-")) name.erase(0, 6);
  return name;
}

}  // namespace qt::claude
