#include "claude/transcript_discovery.h"

#include <fcntl.h>
#include <optional>

#include "json/reader.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/walk.h"

namespace qt::claude {

namespace {

constexpr int kClassifyMaxLines = 50;
constexpr std::string_view kTranscriptSuffix = ".jsonl";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Decides by the first line that names a working directory; nullopt for other lines.
std::optional<claudeMatch> classifyLine(std::string_view line,
                                        const std::vector<std::string>& roots,
                                        platform::Time window) {
  auto doc = json::parse(line);
  if (!doc || !doc->isObject()) return std::nullopt;
  std::string_view cwd = (*doc)["cwd"].asString();
  if (cwd.empty()) return std::nullopt;
  auto ts = platform::parseRFC3339((*doc)["timestamp"].asString());
  if (ts && *ts < window) return claudeMatch::kNo;
  std::string resolved = resolvePath(std::string(cwd));
  for (const std::string& root : roots) {
    if (pathWithin(resolved, root)) return claudeMatch::kYes;
  }
  return claudeMatch::kNo;
}

}  // namespace

std::string claudeConfigDir() {
  std::string dir = platform::getEnv("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return platform::joinPath(platform::homeDir(), ".claude");
}

std::string claudeProjectsDir() { return platform::joinPath(claudeConfigDir(), "projects"); }

std::string resolvePath(const std::string& path) {
  auto real = platform::realPath(path);
  if (real) return *real;
  return platform::cleanPath(path);
}

bool pathWithin(std::string_view path, std::string_view root) {
  std::string p = platform::cleanPath(path);
  std::string r = platform::cleanPath(root);
  if (p == r) return true;
  // A root of "/" already ends in the separator.
  if (r == "/") return startsWith(p, "/");
  return p.size() > r.size() && startsWith(p, r) && p[r.size()] == '/';
}

std::vector<std::string> workspaceMatchRoots(const std::string& workspace) {
  std::vector<std::string> roots{workspace};
  auto out = platform::runCommand({"git", "-C", workspace, "worktree", "list", "--porcelain"});
  if (!out || out->exitStatus != 0) return roots;
  std::string_view text = out->out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!startsWith(line, "worktree ")) continue;
    std::string_view dir = platform::trimSpace(line.substr(9));
    if (dir.empty()) continue;
    std::string resolved = resolvePath(std::string(dir));
    if (!resolved.empty() && resolved != workspace) roots.push_back(std::move(resolved));
  }
  return roots;
}

std::vector<claudeCandidate> findClaudeTranscripts(
    platform::Time window, const std::function<bool(const std::string&)>& skip) {
  std::vector<claudeCandidate> found;
  platform::walkTree(claudeProjectsDir(), [&](const platform::WalkEntry& e) {
    if (e.isDir() || !endsWith(e.name(), kTranscriptSuffix)) return;
    if (skip && skip(e.path())) return;
    auto info = e.info();
    if (!info || info->isDir || info->mtime < window) return;
    found.push_back({e.path(), info->size, info->regular});
  });
  return found;
}

std::vector<std::string> candidateClaudeTranscripts(platform::Time window) {
  std::vector<std::string> paths;
  for (auto& c : findClaudeTranscripts(window)) paths.push_back(std::move(c.path));
  return paths;
}

claudeMatch classifyClaudeTranscript(const std::string& path,
                                     const std::vector<std::string>& roots,
                                     platform::Time window) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return claudeMatch::kUndecided;
  platform::LineScanner scanner(fd.get());
  std::string_view line;
  for (int n = 1; scanner.next(line); ++n) {
    if (n > kClassifyMaxLines) return claudeMatch::kNo;
    if (auto m = classifyLine(line, roots, window)) return *m;
  }
  return claudeMatch::kUndecided;
}

bool isClaudeSidechainFile(std::string_view path) {
  if (startsWith(platform::baseName(path), "agent-")) return true;
  return platform::baseName(platform::dirName(path)) == "subagents";
}

std::string claudeAgentIDFromPath(std::string_view path) {
  std::string name = platform::baseName(path);
  if (endsWith(name, kTranscriptSuffix)) name.resize(name.size() - kTranscriptSuffix.size());
  if (startsWith(name, "agent-")) name.erase(0, 6);
  return name;
}

}  // namespace qt::claude
