// Where Codex keeps its rollouts, and how a rollout is assigned to the capture workspace by its
// first line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace qt::codex {

// CODEX_HOME when set, else ~/.codex.
std::string codexHome();
// codexHome()/sessions: rollouts are "rollout-*.jsonl" files below it, at any depth.
std::string codexSessionsDir();
bool isRolloutName(std::string_view name);

// By the first line only: a "session_meta" record whose working directory lies within the
// workspace (worktrees elsewhere do not count). A session begun before the window belongs all
// the same: the window applies to its lines (the tail starts after those stamped before it).
bool codexRolloutMatchesWorkspace(const std::string& path, const std::string& workspace,
                                  platform::Time window);
// The same decision, except that a rollout whose first line is still being written (an empty
// file, or a first line without its line feed that does not parse yet) stays undecided, so a
// session polled at the moment Codex creates its file is not lost for good.
enum class RolloutMatch { kUndecided, kYes, kNo };
RolloutMatch classifyCodexRollout(const std::string& path, const std::string& workspace,
                                  platform::Time window);
// The same against several roots; on kYes, matchedRoot (when given) receives the longest root
// that contains the working directory.
RolloutMatch classifyCodexRollout(const std::string& path, const std::vector<std::string>& roots,
                                  platform::Time window, std::string* matchedRoot = nullptr);

}  // namespace qt::codex
