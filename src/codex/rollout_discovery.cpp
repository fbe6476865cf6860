/*
 * Locates Codex's session directory, from CODEX_HOME when that is non-empty or else the home
 * directory, and assigns a rollout file to a capture root by reading only its first line. That
 * line must parse as a JSON object of type "session_meta" whose resolved payload cwd falls inside
 * one of the roots. A first line that may still be mid-write yields kUndecided rather than kNo, so
 * the caller can check the file again later.
 */
#include "codex/rollout_discovery.h"

#include "json/reader.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "watch/workspace.h"

namespace qt::codex {

std::string codexHome() {
  std::string dir = platform::getEnv("CODEX_HOME");
  if (!dir.empty()) return dir;
  return platform::joinPath(platform::homeDir(), ".codex");
}

std::string codexSessionsDir() { return platform::joinPath(codexHome(), "sessions"); }

bool isRolloutName(std::string_view name) {
  return name.starts_with("rollout-") && name.ends_with(".jsonl");
}

RolloutMatch classifyCodexRollout(const std::string& path, const std::string& workspace,
                                  platform::Time window) {
  return classifyCodexRollout(path, std::vector<std::string>{workspace}, window);
}

// The window is accepted but not consulted; matching depends only on the first line.
RolloutMatch classifyCodexRollout(const std::string& path, const std::vector<std::string>& roots,
                                  platform::Time /*window*/, std::string* matchedRoot) {
  auto fd = platform::openForRead(path);
  if (!fd) return RolloutMatch::kNo;
  platform::LineScanner scanner(fd->get());
  std::string_view line;
  // No line at all is undecided unless the read itself failed.
  if (!scanner.next(line)) return scanner.failed() ? RolloutMatch::kNo : RolloutMatch::kUndecided;
  auto doc = json::parse(line);
  if (!doc || !doc->isObject()) {
    auto size = platform::fileSize(fd->get());
    // Bytes beyond the line mean it was terminated, so a parse failure is final: a 40-byte file
    // holding a 40-byte line stays undecided.
    bool terminated = size && static_cast<size_t>(*size) > line.size();
    return terminated ? RolloutMatch::kNo : RolloutMatch::kUndecided;
  }
  std::string_view cwd = (*doc)["payload"]["cwd"].asString();
  if ((*doc)["type"].asString() != "session_meta" || cwd.empty()) return RolloutMatch::kNo;
  // The cwd is resolved before comparing, and the longest containing root wins when roots nest.
  std::string root = watch::longestRootWithin(watch::resolvePath(std::string(cwd)), roots);
  if (root.empty()) return RolloutMatch::kNo;
  // matchedRoot is written only on kYes.
  if (matchedRoot) *matchedRoot = std::move(root);
  return RolloutMatch::kYes;
}

bool codexRolloutMatchesWorkspace(const std::string& path, const std::string& workspace,
                                  platform::Time window) {
  return classifyCodexRollout(path, workspace, window) == RolloutMatch::kYes;
}

}  // namespace qt::codex
