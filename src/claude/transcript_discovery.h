// Where Claude Code keeps its transcripts, and how a transcript is found and assigned to the
// capture workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace qt::claude {

// CLAUDE_CONFIG_DIR when set, else ~/.claude.
std::string claudeConfigDir();
// claudeConfigDir()/projects: every "*.jsonl" file below it, at any depth, is a transcript.
std::string claudeProjectsDir();

struct ClaudeCandidate {
  std::string path;
  int64_t size = 0;      // size of the entry when it was found
  bool regular = false;  // a plain file (not a link or a special file)
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Transcript files below the projects directory whose modification time is not before the
// window, in walk order (lexical, links to directories not followed).
// skip, when given, names transcripts already known not to matter: they are left out without
// a status call, which is most of an idle poll's cost.
std::vector<ClaudeCandidate> findClaudeTranscripts(
    platform::Time window, const std::function<bool(const std::string&)>& skip = nullptr);
std::vector<std::string> candidateClaudeTranscripts(platform::Time window);

enum class ClaudeMatch { kUndecided = 0, kYes = 1, kNo = 2 };
// Decides a transcript by its first line with a working directory among its first 50 lines:
// kNo when that conversation lies outside every root, kYes when within one; kUndecided when no
// such line can be read yet. A conversation begun before the window belongs all the same: the
// window applies to its lines (the tail starts after those stamped before it). On kYes,
// matchedRoot (when given) receives the longest root that contains the working directory.
ClaudeMatch classifyClaudeTranscript(const std::string& path, const std::vector<std::string>& roots,
                                     platform::Time window, std::string* matchedRoot = nullptr);

// A sub-agent's transcript: named "agent-*" or kept in a "subagents" directory.
bool isClaudeSidechainFile(std::string_view path);
// The base name less ".jsonl" and less a leading "agent-".
std::string claudeAgentIDFromPath(std::string_view path);

}  // namespace qt::claude
