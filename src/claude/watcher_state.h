// The files a transcript watcher keeps in the state directory: the progress record (byte
// offsets and workspace decisions per file) and the state record that publishes the watcher's
// liveness to other processes. Both the Claude Code and the Codex watcher use them, each on its
// own paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "util/result.h"

namespace qt::claude {

// Per file path: bytes already consumed (always the end of a complete line) and whether the
// file belongs to the workspace ("yes"/"no"; no entry = undecided).
struct claudeWatchProgress {
  std::map<std::string, int64_t> Offsets;
  std::map<std::string, std::string> Match;
};

// A missing or unreadable file gives empty maps; entries of the wrong type are skipped.
claudeWatchProgress loadWatchProgress(const std::string& path);
// Compact JSON {"offsets":{...},"match":{...}}, keys in byte order, mode 0644, written through
// a ".tmp" sibling and a rename.
Status saveWatchProgress(const std::string& path, const claudeWatchProgress& progress);

// The watcher state record. The Codex watcher's record is the same without the last two
// members, which are left out of the JSON when zero.
struct claudeWatcherState {
  int PID = 0;
  std::string StartedAt;
  std::string LogPath;        // omitted when empty
  std::string LastHeartbeat;  // omitted when empty
  int64_t EventsSent = 0;     // omitted when 0
  int64_t BytesConsumed = 0;  // omitted when 0
  bool Degraded = false;      // omitted when false
};

Result<claudeWatcherState> loadWatcherState(const std::string& path);
// Creates the directory (0755), then writes the record (0644) through a ".tmp" sibling.
Status saveWatcherState(const std::string& path, const claudeWatcherState& state);
// Removes the state file, then the progress file, ignoring errors.
void clearWatcherState(const std::string& statePath, const std::string& progressPath);
// Loads the state record and tests its process. A record of a process that is gone is stale:
// both files are removed and no watcher counts as running.
std::pair<claudeWatcherState, bool> isWatcherRunning(const std::string& statePath,
                                                     const std::string& progressPath);

}  // namespace qt::claude
