// Turns the lines of one Codex rollout file into events of the shared vocabulary: session
// starts, prompts, final answers with the session's token totals, applied patches and paired
// tool calls. The processor never reads the rollout itself; the watcher hands it one trimmed,
// redacted line at a time, in file order. Its only state outside the record is the last-prompt
// file, which lets a turn's duration survive a watcher restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.h"
#include "pipeline/event.h"
#include "platform/clock.h"

namespace qt::codex {

// A tool call seen in the rollout whose output has not arrived yet.
struct codexPendingCall {
  std::string name;
  json::Object args = json::Object::map();
};

// One per rollout file, kept for the life of the watcher and never reset. Not thread-safe:
// one task at a time.
//
// Watcher usage:
//   codexRolloutProcessor proc(session.SessionID);
//   for each complete line (trimmed, redacted):  for (auto& e : proc.process(line)) deliver(e);
//
// process() never fails: a line it cannot use yields an empty list.
struct codexRolloutProcessor {
  explicit codexRolloutProcessor(std::string sessionID) : sessionID(std::move(sessionID)) {}

  // One rollout line (no line feed, trimmed, redacted) to zero or more events. Lines of one
  // file must come in file order, each once. May write the last-prompt file.
  std::vector<pipeline::Event> process(std::string_view line);

  // A stamped event: source "codex", actor by kind, ts from the line when it is RFC 3339.
  pipeline::Event newCodexEvent(std::string_view kind, std::string_view timestamp) const;

  // Handlers, each given the decoded payload, the line's timestamp and raw-payload texts.
  std::vector<pipeline::Event> sessionMeta(const json::Object& payload, std::string_view timestamp,
                                           std::string_view raw) const;
  std::vector<pipeline::Event> eventMsg(const json::Object& payload, std::string_view timestamp,
                                        std::string_view raw);
  std::vector<pipeline::Event> patchApplyEnd(const json::Object& payload,
                                             std::string_view timestamp) const;
  std::vector<pipeline::Event> responseItem(const json::Object& payload,
                                            std::string_view timestamp, std::string_view raw);

  // The event for a call paired with its output; ts and raw come from the output line.
  pipeline::Event emitToolEvent(std::string_view name, const json::Object& args,
                                std::string_view output, std::string_view timestamp,
                                std::string_view raw) const;
  // Adds the session's cumulative token totals to an ai_response's data, when known and
  // non-trivial.
  void attachTokenUsage(json::Object& data) const;

  std::string sessionID;  // copied into every event ("unknown" when empty)
  // Calls awaiting their output, by call_id. A call never answered stays for the process's life.
  std::unordered_map<std::string, codexPendingCall> pending;
  // The latest total_token_usage of the session; kept after use.
  std::optional<json::Object> lastTokenUsage;
};

struct codexExecOutput {
  int64_t exitCode = 0;
  std::string stdoutText;
};

struct codexDiffCounts {
  int64_t added = 0;
  int64_t removed = 0;
};

// The command line of a shell-like call: cmd, else the command array joined by spaces, else
// the command string.
std::string codexCommandString(const json::Object& args);
// A call's arguments as an object: decoded `arguments` text, an `arguments` object, the free
// text `input` as {"input": ...}, or an empty object.
json::Object parseCodexArgs(const json::Object& payload);
// Exit code and stdout of a shell-like tool output, in either the plain-text form
// ("Exit code: N ... Output:\n...") or the JSON-encoded form {"output":..,"metadata":{..}}.
codexExecOutput parseCodexExecOutput(std::string_view output);
// Lines added and removed by a unified diff; the ---/+++ header lines are not counted.
codexDiffCounts countDiffLines(std::string_view diff);

// "last_prompt.ts" beside QUORLIN_BUFFER_PATH when that is set, else in the state directory.
std::string lastPromptStatePath();
// Records the current wall-clock time in milliseconds; errors are ignored.
void saveLastPromptTs();
// The recorded time, or nullopt when the file is missing or holds no integer.
std::optional<platform::Time> loadLastPromptTs();

}  // namespace qt::codex
