// Turns one completed Claude Code tool call (the call's name and input, the tool's result) into
// one event of the shared vocabulary, and renders the unified-diff text that file changes carry.
// Pure functions: no I/O, no state.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "pipeline/event.h"
#include "util/text.h"

namespace qt::claude {

// One event for a completed tool call. The kind follows the tool name (case-sensitive); data
// is read from the call's input and the tool's result. Source, ts, default actor and the
// provenance methods are left for the caller to stamp. Never fails.
pipeline::Event normalizePostToolUseByTool(std::string_view toolName, const json::Object& input,
                                           const json::Object& response, std::string_view sessionID,
                                           std::string_view rawPayload);

// The two parts of an outside server's tool name "mcp__<server>__<tool>"; both empty when the
// name is not of that form.
struct McpName {
  std::string server;
  std::string tool;
};
McpName splitMcpToolName(std::string_view tool);

// The skill a "Skill" call names: its "skill" member (trimmed, one leading "/" dropped), else
// the first word of its "command" member without a leading "/", else "".
std::string skillNameFromInput(const json::Object& input);

using ::qt::trimSpace;

// Whole-text replacement in one hunk: every old line removed, every new line added.
std::string buildUnifiedDiff(std::string_view path, std::string_view oldText,
                             std::string_view newText);
// A new file holding content.
std::string buildNewFileDiff(std::string_view path, std::string_view content);
// The hunks the agent computed itself, written line by line as it stored them. Elements that
// are not objects are skipped; numbers that are missing or not numbers are written as 0.
std::string buildDiffFromStructuredPatch(std::string_view path, const json::Array& hunks);

}  // namespace qt::claude
