// Where the tool's state lives: the global directory in the home directory, the per-workspace
// state directory, the buffer path, and the debug switch. Every path is computed afresh from
// the environment and the active-workspace file at each call.
#pragma once

#include <fmt/format.h>

#include <string>

namespace qt::state {

// $HOME/.quorlin-teams (".quorlin-teams" when the home directory is unknown).
std::string globalQuorlinDir();
std::string activeWorkspacePath();
// The trimmed text of the active-workspace file, or "".
std::string readActiveWorkspace();
// QUORLIN_STATE_DIR, else <active workspace>/.quorlin, else the global directory.
std::string stateDir();
// QUORLIN_BUFFER_PATH, else buffer.jsonl in the state directory.
std::string hookBufferPath();
// QUORLIN_DEBUG exactly "1", or a "debug-hooks" entry in the state directory.
bool hookDebugEnabled();
// Writes "quorlin-teams: " + message + "\n" to standard error when debugging is on.
void hookDebugLine(const std::string& message);

template <typename... Args>
void hookDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (!hookDebugEnabled()) return;
  hookDebugLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qt::state
