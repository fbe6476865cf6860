// The Claude Code transcript processor: one per transcript file, fed the file's lines in order,
// turning them into events (prompts, AI responses with token usage, completed tool calls,
// subagent usage, context compaction), each tagged with the conversation's lane (the agent's
// own session id and working directory). Pure: no I/O; lines arrive trimmed and redacted.
//
// Use from the tailing:
//   claudeTranscriptProcessor p(sessionID, usageOnly, agentID);   // once per file
//   for each complete line: deliver(p.process(line));
//   after every poll pass:  deliver(p.flushStale(10));
// A subagent file (base name "agent-*" or a file in a "subagents" directory) is created with
// usageOnly = true and agentID = its base name less ".jsonl" and "agent-". A processor is not
// safe for concurrent use; the compiled exit-code pattern it shares with others is read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "pipeline/event.h"
#include "platform/clock.h"

namespace qt::claude {

// A tool call announced by an assistant line and not yet answered.
struct claudePendingTool {
  std::string name;
  json::Object input;  // empty when the call had none
};

// The assistant message being gathered over its lines.
struct claudeMsgAccum {
  std::string msgID;  // never empty
  std::string ts;     // of the first line
  std::string model;
  std::string requestID;
  std::string text;                            // text blocks joined by line feeds
  std::optional<json::Object> usage;           // of the latest line that carried one
  platform::Time updatedAt;                    // local clock, latest line of this message
  std::set<std::string, std::less<>> toolIDs;  // calls this message announced
};

// A subagent message whose usage is held until its last line has been seen: the first line's
// output count is only a streaming placeholder.
struct ClaudeSubagentPending {
  std::string msgID;
  std::string ts;  // of the first line
  std::string model;
  std::string requestID;
  json::Object usage;  // of the latest line that carried one
  platform::Time updatedAt;
};

struct claudeTranscriptProcessor {
  using Events = std::vector<pipeline::Event>;
  using Clock = std::function<platform::Time()>;

  // sessionID: the capture session's id (empty gives "unknown" events). usageOnly: a subagent
  // file, whose lines only report token usage. agentID: the subagent's id for such a file.
  // clock: the local clock used for the age of gathered messages (tests pass a fake).
  explicit claudeTranscriptProcessor(std::string sessionID, bool usageOnly = false,
                                     std::string agentID = {}, Clock clock = platform::now);

  // The events of one line (possibly none). Never fails; an unusable line yields nothing.
  Events process(std::string_view line);
  // Reports a gathered message (and a held subagent message) that has seen no new line for at
  // least maxAgeSeconds; nothing otherwise.
  Events flushStale(double maxAgeSeconds);
  // Whether lines already read still shape events to come: a message being gathered, calls not
  // answered yet, a held subagent message or held events. A processor that holds nothing makes
  // from the lines after this point what a fresh one would.
  bool holdsState() const {
    return accum.has_value() || !pendingTools.empty() || pendingSubagent.has_value() ||
           !heldEvents.empty();
  }

  // Inner steps, public for tests.
  Events processLine(std::string_view line);
  Events handleAssistant(const json::Value& line);
  Events flushAccum();
  Events sidechainUsage(const json::Value& line);
  Events flushSubagent();
  pipeline::Event compactBoundaryEvent(const json::Value& line);
  // prompts = false: only tool results are resolved (a subagent's turns are not the developer's).
  Events handleUser(json::Value& line, std::string_view raw, bool prompts = true);
  // A main-conversation user line: closes the gathered message, unless it only carries results
  // of that message's own calls (its later lines may still follow), whose events then wait.
  Events handleUserTurn(json::Value& line, std::string_view raw);
  // A subagent's line: its usage, its calls and the events of their results.
  Events handleSidechain(json::Value& line, std::string_view raw);
  Events promptEvent(std::string_view text, const json::Value& line, std::string_view ts,
                     std::string_view raw);
  // The event of a tool result and true, or false when the block answers no pending call.
  std::pair<std::optional<pipeline::Event>, bool> resolveToolResult(json::Value& line,
                                                                    const json::Value& block,
                                                                    std::string_view ts,
                                                                    std::string_view raw);
  pipeline::Event newTranscriptEvent(std::string_view kind, std::string_view timestamp) const;
  Events attachLane(Events events) const;

  std::string sessionID;
  bool usageOnly = false;
  std::map<std::string, claudePendingTool, std::less<>> pendingTools;
  std::set<std::string, std::less<>> emittedMsgIDs;
  std::optional<claudeMsgAccum> accum;
  platform::Time lastPromptTs;
  std::string agentID;
  std::string attributionSkill;
  std::string attributionAgent;
  std::string ideSessionID;
  std::string laneCwd;
  std::optional<ClaudeSubagentPending> pendingSubagent;
  // Events made while the gathered message stays open, reported right after it.
  Events heldEvents;
  Clock clock;

 private:
  void captureLane(const json::Value& line);
  void startAccum(const json::Value& line, const json::Value& message, std::string id);
  void recordToolUse(const json::Value& block, std::string_view msgID);
  std::optional<pipeline::Event> messageEvent(const claudeMsgAccum& a);
  void gatherBlocks(const json::Value& message, std::string_view id);
  bool answersGatheredMessage(const json::Value& line) const;
  Events subagentToolEvents(json::Value& line, std::string_view raw);
};

// True for the marker Claude Code writes as a user turn when the developer stops a reply.
bool isInterruptMarker(std::string_view text);
// The slash command named by a "<command-...>" turn (without its "/"), or "".
std::string leadingCommandName(std::string_view text);
// The trimmed text between the first "<tag>" and the next "</tag>", or "" when either is absent.
std::string extractTagContent(std::string_view text, std::string_view tag);
// The exit code a failed tool states in its texts ("exit code: 3", "exited with code 2"):
// the given text first, then the result's "content", "error", "stderr" and "stdout".
std::pair<int64_t, bool> parseClaudeExitCode(const json::Object& result, std::string_view text);

}  // namespace qt::claude
