// Which files belong to the capture workspace: resolved paths, the workspace's roots (it and
// the worktrees of its git repository), the start window, and the per-file decisions the
// progress record keeps so that a file is classified once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "state/device.h"

namespace qt::watch {

// Files and conversations count from this long before the session start.
inline constexpr double kStartWindowSeconds = 120;

// The session start less the start window.
platform::Time watchWindow(const state::Session& session);

// The path with all symbolic links resolved (made absolute); the path cleaned lexically when
// that fails (for example when it does not exist).
std::string resolvePath(const std::string& path);
// True when path, cleaned, equals root or lies below it. Byte comparison, case-sensitive.
bool pathWithin(std::string_view path, std::string_view root);
// The longest of the roots that path lies within; "" when none.
std::string longestRootWithin(std::string_view path, const std::vector<std::string>& roots);
// The workspace, then every worktree of its git repository (resolved), from
// `git -C <workspace> worktree list --porcelain`. Only the workspace when git fails.
std::vector<std::string> workspaceMatchRoots(const std::string& workspace);

// The progress record's decisions: per path "yes" or "no"; no entry = undecided.
using MatchDecisions = std::map<std::string, std::string>;
// The recorded decision for the path, nullopt when there is none.
std::optional<bool> recordedMatch(const MatchDecisions& decisions, const std::string& path);
void recordMatch(MatchDecisions& decisions, const std::string& path, bool matches);

}  // namespace qt::watch
