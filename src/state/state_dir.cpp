/*
 * Computes the tool's state locations from environment overrides, the active-workspace file and
 * the home directory, rereading each of them on every call. It also switches hook debug output on
 * or off.
 */
#include "state/state_dir.h"

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/output.h"

namespace qt::state {

std::string globalQuorlinDir() { return platform::joinPath(platform::homeDir(), ".quorlin-teams"); }

std::string activeWorkspacePath() {
  return platform::joinPath(globalQuorlinDir(), "active-workspace");
}

std::string readActiveWorkspace() {
  auto text = platform::readFile(activeWorkspacePath());
  if (!text) return {};
  return std::string(platform::trimSpace(*text));
}

std::string stateDir() {
  std::string fromEnv = platform::getEnv("QUORLIN_STATE_DIR");
  if (!fromEnv.empty()) return fromEnv;
  std::string workspace = readActiveWorkspace();
  // An active workspace keeps its state in its own .quorlin subdirectory, checked before the
  // global directory.
  if (!workspace.empty()) return platform::joinPath(workspace, ".quorlin");
  return globalQuorlinDir();
}

std::string hookBufferPath() {
  std::string fromEnv = platform::getEnv("QUORLIN_BUFFER_PATH");
  if (!fromEnv.empty()) return fromEnv;
  return platform::joinPath(stateDir(), "buffer.jsonl");
}

bool hookDebugEnabled() {
  // Only the exact value "1" turns debugging on; values such as "true" or "yes" do not.
  if (platform::getEnv("QUORLIN_DEBUG") == "1") return true;
  return platform::pathExists(platform::joinPath(stateDir(), "debug-hooks"));
}

void hookDebugLine(const std::string& message) {
  // Writes unconditionally; the enabled check happens in hookDebugf before this is called.
  platform::writeErr("quorlin-teams: " + message + "\n");
}

}  // namespace qt::state
