/*
 * Decides which files belong to a capture workspace. Paths are resolved, then matched against
 * roots by whole path components, and the longest matching root wins. The roots are the workspace
 * plus the worktrees that git reports for it. Yes/no decisions are kept per path so that a file is
 * classified only once.
 */
#include "watch/workspace.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "util/lines.h"
#include "util/text.h"

namespace qt::watch {

platform::Time watchWindow(const state::Session& session) {
  return platform::addSeconds(session.StartedAt, -kStartWindowSeconds);
}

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
  if (r == "/") return p.starts_with('/');
  // The separator check keeps "/a/bc" from counting as within root "/a/b".
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::string longestRootWithin(std::string_view path, const std::vector<std::string>& roots) {
  std::string best;
  bool found = false;
  for (const std::string& root : roots) {
    // The strict size comparison keeps the earlier of two equally long matching roots.
    if ((!found || root.size() > best.size()) && pathWithin(path, root)) {
      best = root;
      found = true;
    }
  }
  return best;
}

std::vector<std::string> workspaceMatchRoots(const std::string& workspace) {
  std::vector<std::string> roots{workspace};
  auto out = platform::runCommand({"git", "-C", workspace, "worktree", "list", "--porcelain"});
  if (!out || out->exitStatus != 0) return roots;
  for (std::string_view line : splitLines(out->out)) {
    if (!line.starts_with("worktree ")) continue;
    // 9 is the length of the "worktree " prefix.
    std::string_view dir = trimSpace(line.substr(9));
    if (dir.empty()) continue;
    std::string resolved = resolvePath(std::string(dir));
    // An entry equal to the workspace string is skipped, since the workspace is already the first
    // root.
    if (!resolved.empty() && resolved != workspace) roots.push_back(std::move(resolved));
  }
  return roots;
}

std::optional<bool> recordedMatch(const MatchDecisions& decisions, const std::string& path) {
  auto it = decisions.find(path);
  if (it == decisions.end()) return std::nullopt;
  // Any stored value other than "yes" reads as false.
  return it->second == "yes";
}

void recordMatch(MatchDecisions& decisions, const std::string& path, bool matches) {
  decisions[path] = matches ? "yes" : "no";
}

}  // namespace qt::watch
