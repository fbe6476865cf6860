// Workspace-relative paths in event payloads, and the de-duplication of file diffs that several
// capture routes (both watchers, other processes sharing the state directory) may report for
// one change. Two small JSON ledgers in the state directory, each behind its own lock file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/event.h"

namespace qt::pipeline {

// A repeat of the same content of a path within this window is dropped.
inline constexpr int64_t kDiffDedupWindowMs = 300000;

struct diffDedupEntry {
  std::string Hash;  // "hash"
  int64_t TsMs = 0;  // "tsMs"
};

// "diff-hashes.json" and "ai-paths.json" in the state directory.
std::string diffDedupLedgerPath();
std::string aiPathsLedgerPath();

// Rewrites the payload's absolute "path" and "file_path" under root as paths relative to it
// ("." for the root itself). Paths outside root, relative paths and other members stay.
void relativizeEventPaths(Event* event, std::string_view root);
// False when the event is a "file_diff" whose content was claimed within the window (drop
// it); true otherwise. Records paths of diffs attributed to the AI, repeats included.
bool dedupeFileDiff(std::string_view root, const Event* event);
// Claims a path's content hash; false when the same hash was claimed in the last 5 minutes.
// Fails open: any lock or write failure lets the diff through.
bool claimFileDiff(std::string_view path, std::string_view hash);
bool claimFileDiffAt(std::string_view path, std::string_view hash, int64_t nowMs);
// Adds the path to the session's set of AI-touched paths (another session starts a new set).
void recordAiTouchedPath(std::string_view sessionID, std::string_view path);
// SHA-256 of a readable file's bytes, as lowercase hex.
std::optional<std::string> fileContentSHA(const std::string& path);
std::string hashString(std::string_view text);

}  // namespace qt::pipeline
