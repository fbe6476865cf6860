// Turns the lines of one Codex rollout file into events of the shared vocabulary: session
// starts, prompts, final answers with the session's token totals, applied patches and paired
// tool calls. The processor never reads the rollout itself; the watcher hands it one trimmed,
// redacted line at a time, in file order. Its only state outside the record is the last-prompt
// file, which lets a turn's duration survive a watcher restart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

// A turn's final answer as one of the forms that mark it wrote it.
struct CodexAnswer {
  std::string text;
  std::string timestamp;  // of the line that carried it
  std::string raw;        // that line's raw-payload text
};

// Token usage not yet reported with an answer, summed over distinct token_count totals.
struct CodexTurnUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached = 0;
  int64_t reasoning = 0;
};

// One file of an apply_patch envelope, in the form a patch_apply_end change gives.
struct CodexPatchFile {
  std::string path;
  std::string changeType;  // "add", "update" or "delete"
  std::string movePath;    // an update that also renames the file
  std::string diff;
};

// One per rollout file, kept for the life of the watcher and never reset. Not thread-safe:
// one task at a time.
//
// Watcher usage:
//   codexRolloutProcessor proc(session.SessionID);
//   for each complete line (trimmed, redacted):  for (auto& e : proc.process(line)) deliver(e);
//   after every poll pass:                        for (auto& e : proc.flushStale(10)) deliver(e);
//
// process() never fails: a line it cannot use yields an empty list.
//
// A turn's final answer is reported once, with the token usage of its own turn: it is held
// until the turn's token_count (written after the answer by newer versions), the turn's end,
// or a quiet time (flushStale). Versions that mark no answer have it taken at the turn's end.
struct codexRolloutProcessor {
  using Clock = std::function<platform::Time()>;

  explicit codexRolloutProcessor(std::string session, Clock clockFn = platform::now)
      : sessionID(std::move(session)), clock(clockFn ? std::move(clockFn) : Clock(platform::now)) {}

  // One rollout line (no line feed, trimmed, redacted) to zero or more events. Lines of one
  // file must come in file order, each once. May write the last-prompt file.
  std::vector<pipeline::Event> process(std::string_view line);
  // The held final answer, once it has waited maxAgeSeconds without its token_count.
  std::vector<pipeline::Event> flushStale(double maxAgeSeconds);

  // A line read only for what it tells of the session, as process() reads it, by a processor
  // catching up on lines whose events went out before (a restarted watcher): its events are
  // dropped and the last-prompt file is left alone.
  void learn(std::string_view line);
  // True until the processor is handed its first line (by process or learn).
  bool unread() const { return !readAny; }
  // Whether it holds a final answer that flushStale would let go.
  bool holdsAnswer() const { return heldAnswer.has_value(); }

  // A stamped event: source "codex", actor by kind, ts from the line when it is RFC 3339.
  pipeline::Event newCodexEvent(std::string_view kind, std::string_view timestamp) const;

  // Handlers, each given the decoded payload, the line's timestamp and raw-payload texts.
  std::vector<pipeline::Event> sessionMeta(const json::Object& payload, std::string_view timestamp,
                                           std::string_view raw) const;
  std::vector<pipeline::Event> eventMsg(const json::Object& payload, std::string_view timestamp,
                                        std::string_view raw);
  std::vector<pipeline::Event> patchApplyEnd(const json::Object& payload,
                                             std::string_view timestamp) const;
  std::vector<pipeline::Event> responseItem(const json::Object& payload, std::string_view timestamp,
                                            std::string_view raw);

  // The event for a call paired with its output; ts and raw come from the output line.
  pipeline::Event emitToolEvent(std::string_view name, const json::Object& args,
                                std::string_view output, std::string_view timestamp,
                                std::string_view raw) const;
  // Adds the unreported usage of the turn to an ai_response's data, when non-trivial.
  void attachTokenUsage(json::Object& data) const;

  std::string sessionID;  // copied into every event ("unknown" when empty)
  // Calls awaiting their output, by call_id. A call never answered stays for the process's life.
  std::unordered_map<std::string, codexPendingCall> pending;
  // The latest total_token_usage of the session; a repeat of it adds nothing.
  std::optional<json::Object> lastTokenUsage;
  CodexTurnUsage turnUsage;                         // not yet reported with an answer
  std::optional<CodexAnswer> heldAnswer;            // marked final, waiting for its token_count
  platform::Time heldSince;                         // local clock
  std::optional<CodexAnswer> lastPhaselessMessage;  // the answer of versions that mark none
  bool answered = false;                            // this turn's answer has been reported
  std::set<std::string> patchCallsReported;         // apply_patch calls whose file diffs went out
  std::string cwd;                                  // of the session or the latest turn
  Clock clock;
  bool readAny = false;   // a line has been handed over
  bool learning = false;  // inside learn()

 private:
  std::vector<pipeline::Event> tokenCount(const json::Object& payload);
  std::vector<pipeline::Event> agentMessage(const json::Object& payload, std::string_view timestamp,
                                            std::string_view raw);
  std::vector<pipeline::Event> endTurn(std::optional<CodexAnswer> fallback,
                                       std::string_view timestamp, std::string_view raw);
  std::vector<pipeline::Event> answerEvent(const CodexAnswer& answer);
  void holdAnswer(CodexAnswer answer);
  std::vector<pipeline::Event> outputEvents(const std::string& callID, const codexPendingCall& call,
                                            const json::Object& payload, std::string_view timestamp,
                                            std::string_view raw);
  std::vector<pipeline::Event> patchEvents(const std::string& callID, const codexPendingCall& call,
                                           std::string_view envelope, std::string_view output,
                                           std::string_view timestamp, std::string_view raw);
};

struct CodexExecOutput {
  int64_t exitCode = 0;
  std::string stdoutText;
  bool running = false;  // no exit status: the command was left running in the background
};

struct CodexDiffCounts {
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
CodexExecOutput parseCodexExecOutput(std::string_view output);
// Lines added and removed by a unified diff; the ---/+++ header lines are not counted.
CodexDiffCounts countDiffLines(std::string_view diff);
// The files of an apply_patch envelope ("*** Begin Patch" ... "*** End Patch"), each with a
// unified diff of its lines; relative paths are taken from baseDir when it is given. Nothing
// when the text holds no envelope.
std::vector<CodexPatchFile> parseApplyPatch(std::string_view envelope, std::string_view baseDir);
// The text of a call output in any form a version writes: a string as it is, a list of content
// items as their texts, an object as its JSON text (so that its metadata can be read), an
// object holding only "content" as that content; "" when absent.
std::string codexOutputText(const json::Value* output);

// "last_prompt.ts" beside QUORLIN_BUFFER_PATH when that is set, else in the state directory.
std::string lastPromptStatePath();
// Records the current wall-clock time in milliseconds; errors are ignored.
void saveLastPromptTs();
// The recorded time, or nullopt when the file is missing or holds no integer.
std::optional<platform::Time> loadLastPromptTs();

}  // namespace qt::codex
