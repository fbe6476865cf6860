/*
 * Turns the JSON lines of a Codex rollout into pipeline events. process parses one line and passes
 * it by its "type" to sessionMeta, eventMsg or responseItem. One processor keeps state across
 * lines: tool calls waiting for their output (pending, by call_id), the turn's answer and token
 * usage, the working directory used for patch paths, and the call ids whose diffs were already
 * reported. An answer is held until a token count, the end of the turn or flushStale releases it,
 * and each turn sends at most one answer. The free functions parse call arguments, exec outputs
 * and apply_patch envelopes into unified diffs, and keep the last prompt's time in a small state
 * file.
 */
#include "codex/normalize_codex.h"

#include <charconv>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/exit_code.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/state_dir.h"

namespace qt::codex {

namespace {

// The cutPreview limit for every event's raw payload, and for the diff preview of a file_diff
// event.
constexpr size_t kRawPayloadLimit = 500;
// The jsonPreview limit for the argument previews of tool_use and mcp_call events.
constexpr size_t kPreviewLimit = 100;

// The method list given to the prompt and AI provenance of the events built here.
std::vector<std::string> hookMethods() { return {"hook"}; }

// A missing key gives an empty string.
std::string str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? std::string(v->asString()) : std::string();
}

// Null when the key is missing or asObject gives no object.
const json::Object* obj(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->asObject() : nullptr;
}

// A missing key counts as 0, so usage sums skip absent counters.
int64_t integer(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->asInt() : 0;
}

// Only exact name matches count. These calls become "command" events that carry an exit code or a
// background flag instead of a tool_use event.
bool isCommandTool(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "shell",        "shell_command",  "local_shell",     "exec_command",
      "unified_exec", "container.exec", "local_shell_call"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The text after the first "Output:\n", or the whole output when there is no marker. For example,
// "Exit code: 0\nOutput:\nhi" gives "hi".
std::string stdoutFromText(std::string_view output) {
  static constexpr std::string_view kMarker = "Output:\n";
  size_t at = output.find(kMarker);
  return std::string(at == std::string_view::npos ? output : output.substr(at + kMarker.size()));
}

// Codex 0.58 writes a shell output as a JSON text carrying metadata.exit_code; the plain-text
// exit phrase is absent there, so the code must come from the metadata.
std::optional<CodexExecOutput> parseJsonExecOutput(std::string_view output) {
  // Only text whose first non-blank character is '{' is tried as JSON. Anything else, including
  // blank text, is left to the plain-text reading in parseCodexExecOutput.
  size_t first = output.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || output[first] != '{') return std::nullopt;
  auto parsed = json::parse(output);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const json::Value& meta = (*parsed)["metadata"];
  const json::Value& code = meta["exit_code"];
  // Both a metadata object and a numeric exit_code are required; without them the caller reads the
  // text form.
  if (!meta.isObject() || !code.isNumber()) return std::nullopt;
  CodexExecOutput out;
  out.exitCode = code.asInt();
  const json::Value& text = (*parsed)["output"];
  // Without a string "output" field, the stdout falls back to whatever follows the "Output:"
  // marker in the raw JSON text.
  out.stdoutText = text.isString() ? text.stringValue() : stdoutFromText(output);
  return out;
}

std::optional<int64_t> exitCodeFromText(std::string_view output) {
  return pipeline::exitCodeInText(output);
}

// An exec session the command keeps running in: it has no exit status yet.
bool leftRunning(std::string_view output) {
  return output.find("Process running with session ID") != std::string_view::npos;
}

constexpr std::string_view kPatchBegin = "*** Begin Patch";

// The patch text a call carries: the free-text input of the apply_patch tool (or its
// "input"/"patch" argument), or the second word of a shell call "apply_patch <patch>".
std::string patchEnvelope(const codexPendingCall& call) {
  // For the apply_patch tool, an empty "input" falls back to the "patch" argument.
  if (call.name == "apply_patch") {
    std::string text = str(call.args, "input");
    return text.empty() ? str(call.args, "patch") : text;
  }
  const json::Value* command = call.args.find("command");
  const json::Array* parts = command ? command->asArray() : nullptr;
  // A shell call qualifies only as an exact two-element command array, such as ["apply_patch",
  // "*** Begin Patch…"], whose second element holds the begin marker. Otherwise the result is
  // empty.
  if (!parts || parts->size() != 2) return {};
  std::string_view program = (*parts)[0].asString();
  if (program != "apply_patch" && program != "applypatch") return {};
  std::string text((*parts)[1].asString());
  return text.find(kPatchBegin) == std::string::npos ? std::string() : text;
}

// Cached or reasoning tokens alone do not make a turn count as having used tokens.
bool hasTokens(const CodexTurnUsage& u) { return u.input >= 1 || u.output >= 1; }

// Adds each counter, less the matching counter in minus when one is given. With totals of 1500
// input tokens and a previous 1000, the turn gains 500.
void addUsage(CodexTurnUsage& u, const json::Object& counts, const json::Object* minus) {
  auto get = [&](std::string_view key) {
    return integer(counts, key) - (minus ? integer(*minus, key) : 0);
  };
  u.input += get("input_tokens");
  u.output += get("output_tokens");
  u.cached += get("cached_input_tokens");
  u.reasoning += get("reasoning_output_tokens");
}

// The text of an assistant message item: its output_text parts, in order.
std::string messageText(const json::Object& payload) {
  // The output_text parts are joined with no separator, and any other part types are skipped.
  std::string text;
  const json::Value* content = payload.find("content");
  const json::Array* parts = content ? content->asArray() : nullptr;
  if (!parts) return text;
  for (const json::Value& part : *parts) {
    if (part["type"].asString() == "output_text") text += part["text"].asString();
  }
  return text;
}

// Empty or absolute paths, and any path when dir is empty, come back unchanged. dir "/w" with
// "src/a.c" gives "/w/src/a.c".
std::string resolveAgainst(std::string_view dir, std::string_view path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return std::string(path);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

// Whole milliseconds from `from` to `to`, truncated toward zero; nullopt when the span does
// not fit in 64 bits (the recorded time is outside input and may hold any integer).
std::optional<int64_t> millisBetween(platform::Time from, platform::Time to) {
  int64_t sec = 0;
  if (__builtin_sub_overflow(to.sec, from.sec, &sec)) return std::nullopt;
  int64_t nsec = int64_t{to.nsec} - from.nsec;
  // Give both parts the same sign so that the sum truncates as one number.
  if (sec > 0 && nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  } else if (sec < 0 && nsec > 0) {
    sec += 1;
    nsec -= 1000000000;
  }
  int64_t ms = 0;
  // Seconds to milliseconds can overflow on its own even when the seconds difference did not.
  if (__builtin_mul_overflow(sec, int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, nsec / 1000000, &ms)) return std::nullopt;
  return ms;
}

}  // namespace

// Replays a line only to rebuild state such as usage, cwd, pending calls and the answered flag.
// Its events are thrown away, and while learning is set no prompt time is saved or read.
void codexRolloutProcessor::learn(std::string_view line) {
  learning = true;
  (void)process(line);
  learning = false;
}

std::vector<pipeline::Event> codexRolloutProcessor::process(std::string_view line) {
  // Set for every line, including lines that do not parse.
  readAny = true;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->isObject()) return {};
  const json::Object& root = parsed->objectValue();
  const json::Object* payload = obj(root, "payload");
  if (!payload) return {};
  std::string timestamp = str(root, "timestamp");
  // A preview of the whole line, not just the payload, becomes the raw payload of most events.
  std::string raw = pipeline::cutPreview(line, kRawPayloadLimit);
  std::string type = str(root, "type");
  // Relative paths in a patch are relative to the working directory of the turn.
  if (type == "session_meta" || type == "turn_context") {
    // An empty cwd never clears the one already known, so later relative patch paths still
    // resolve.
    if (std::string dir = str(*payload, "cwd"); !dir.empty()) cwd = std::move(dir);
  }
  if (type == "session_meta") return sessionMeta(*payload, timestamp, raw);
  if (type == "event_msg") return eventMsg(*payload, timestamp, raw);
  if (type == "response_item") return responseItem(*payload, timestamp, raw);
  return {};
}

// The actor follows the kind: prompts come from the developer, session_start from the system, and
// everything else from the assistant. The event keeps the timestamp newEvent gave it unless the
// rollout timestamp parses.
pipeline::Event codexRolloutProcessor::newCodexEvent(std::string_view kind,
                                                     std::string_view timestamp) const {
  pipeline::Event e = pipeline::newEvent(kind, sessionID);
  e.Source = "codex";
  if (kind == "prompt") {
    e.Actor = pipeline::humanDeveloper();
  } else if (kind == "session_start") {
    e.Actor = pipeline::systemSession();
  } else {
    e.Actor = pipeline::aiAssistant();
  }
  if (std::string ts = pipeline::parseCodexTs(timestamp); !ts.empty()) e.Ts = std::move(ts);
  return e;
}

std::vector<pipeline::Event> codexRolloutProcessor::sessionMeta(const json::Object& payload,
                                                                std::string_view timestamp,
                                                                std::string_view raw) const {
  pipeline::Event e = newCodexEvent("session_start", timestamp);
  e.Data = json::map({{"ideSessionId", str(payload, "id")},
                      {"cwd", str(payload, "cwd")},
                      {"source", str(payload, "originator")},
                      {"cliVersion", str(payload, "cli_version")},
                      {"model", str(payload, "model_provider")}});
  e.RawPayload = std::string(raw);
  return {std::move(e)};
}

std::vector<pipeline::Event> codexRolloutProcessor::eventMsg(const json::Object& payload,
                                                             std::string_view timestamp,
                                                             std::string_view raw) {
  std::string type = str(payload, "type");
  if (type == "token_count") return tokenCount(payload);
  if (type == "user_message") {
    // A new prompt closes the previous turn first, so that turn's answer, if any, is placed before
    // the prompt in the output.
    std::vector<pipeline::Event> out = endTurn(std::nullopt, timestamp, raw);
    pipeline::Event e = newCodexEvent("prompt", timestamp);
    e.Data = json::map({{"text", str(payload, "message")}});
    e.Provenance = pipeline::promptProvenance(hookMethods());
    e.RawPayload = std::string(raw);
    // Replayed history must not move the prompt clock that answerEvent measures turn durations
    // from.
    if (!learning) saveLastPromptTs();
    out.push_back(std::move(e));
    return out;
  }
  if (type == "agent_message") return agentMessage(payload, timestamp, raw);
  // task_complete's last_agent_message is only a fallback answer; endTurn prefers a held or
  // unmarked message.
  if (type == "task_complete") {
    std::optional<CodexAnswer> last;
    if (std::string text = str(payload, "last_agent_message"); !text.empty()) {
      last = CodexAnswer{std::move(text), std::string(timestamp), std::string(raw)};
    }
    return endTurn(std::move(last), timestamp, raw);
  }
  // These end the previous turn without offering any fallback answer.
  if (type == "task_started" || type == "turn_aborted") {
    return endTurn(std::nullopt, timestamp, raw);
  }
  if (type == "patch_apply_end") {
    // The same patch may also be reported from its call (apply_patch): one set of diffs.
    std::string callID = str(payload, "call_id");
    // The same call's diffs may already have come from its function_call_output through
    // patchEvents.
    if (!callID.empty() && patchCallsReported.contains(callID)) return {};
    std::vector<pipeline::Event> events = patchApplyEnd(payload, timestamp);
    // The call id is recorded only when diffs came out, so an entry without changes does not hide
    // the call's own report. The pending call is dropped so its later output produces nothing.
    if (!callID.empty() && !events.empty()) {
      patchCallsReported.insert(callID);
      pending.erase(callID);
    }
    return events;
  }
  return {};
}

// Totals repeated unchanged describe no new request. The turn's usage is the sum of the
// requests' own counts (or, without them, of the totals' growth).
std::vector<pipeline::Event> codexRolloutProcessor::tokenCount(const json::Object& payload) {
  const json::Object* info = obj(payload, "info");
  const json::Object* total = info ? obj(*info, "total_token_usage") : nullptr;
  // Nothing happens without total_token_usage, or when the totals equal the last ones seen. In
  // that case a held answer also stays held.
  if (!total || (lastTokenUsage && *lastTokenUsage == *total)) return {};
  // Per-request counts are preferred; the totals' growth is used only when last_token_usage is
  // missing.
  if (const json::Object* last = obj(*info, "last_token_usage")) {
    addUsage(turnUsage, *last, nullptr);
  } else {
    // Totals that went down started afresh (a new or forked session): they are all new.
    bool grew = lastTokenUsage &&
                integer(*total, "input_tokens") >= integer(*lastTokenUsage, "input_tokens") &&
                integer(*total, "output_tokens") >= integer(*lastTokenUsage, "output_tokens");
    addUsage(turnUsage, *total, grew ? &*lastTokenUsage : nullptr);
  }
  lastTokenUsage = *total;
  // A held final answer goes out with the first new token count, carrying the usage summed so far.
  if (!heldAnswer) return {};
  CodexAnswer answer = std::move(*heldAnswer);
  return answerEvent(answer);
}

std::vector<pipeline::Event> codexRolloutProcessor::agentMessage(const json::Object& payload,
                                                                 std::string_view timestamp,
                                                                 std::string_view raw) {
  const json::Value* phase = payload.find("phase");
  std::string_view marked = phase ? phase->asString() : std::string_view();
  CodexAnswer message{str(payload, "message"), std::string(timestamp), std::string(raw)};
  // A final_answer phase is held for its token count. A message without a phase is only remembered
  // as a candidate, and other phases are ignored. Nothing is sent from here.
  if (marked == "final_answer") {
    holdAnswer(std::move(message));
  } else if (marked.empty()) {
    lastPhaselessMessage = std::move(message);
  }
  return {};
}

void codexRolloutProcessor::holdAnswer(CodexAnswer answer) {
  // answered means this turn's answer has already been sent, so any later final message in the
  // same turn is ignored.
  if (answered || heldAnswer) return;  // one answer per turn
  heldAnswer = std::move(answer);
  // heldSince is what flushStale measures the quiet time from.
  heldSince = clock();
}

// A turn ends: its answer goes out now if it has not yet. Without one marked final, the last
// unmarked message is the answer (or the one task_complete names). A turn that spent tokens
// and answered nothing still reports them, with an empty answer.
std::vector<pipeline::Event> codexRolloutProcessor::endTurn(std::optional<CodexAnswer> fallback,
                                                            std::string_view timestamp,
                                                            std::string_view raw) {
  std::optional<CodexAnswer> answer = std::move(heldAnswer);
  // The unmarked message wins when task_complete named none or named the same text. It then keeps
  // its own timestamp and raw line, while a differing fallback replaces it.
  if (!answer && lastPhaselessMessage &&
      (!fallback || fallback->text == lastPhaselessMessage->text)) {
    answer = std::move(lastPhaselessMessage);
  }
  if (!answer) answer = std::move(fallback);
  // This placeholder carries the turn's token usage even when nothing answered.
  if (!answer && hasTokens(turnUsage)) {
    answer = CodexAnswer{"", std::string(timestamp), std::string(raw)};
  }
  std::vector<pipeline::Event> out;
  // An answer already sent this turn is not sent again. The flags are then cleared, so the next
  // turn starts fresh either way.
  if (answer && !answered) out = answerEvent(*answer);
  answered = false;
  heldAnswer.reset();
  lastPhaselessMessage.reset();
  return out;
}

std::vector<pipeline::Event> codexRolloutProcessor::answerEvent(const CodexAnswer& answer) {
  pipeline::Event e = newCodexEvent("ai_response", answer.timestamp);
  json::Object data = json::map({{"lastAssistantMessage", answer.text}});
  attachTokenUsage(data);
  // The duration runs from the saved prompt time to the current wall clock, not to the answer's
  // timestamp. It is left out while learning, when no prompt time is stored, or when the span
  // overflows.
  if (auto prompt = learning ? std::nullopt : loadLastPromptTs()) {
    if (auto ms = millisBetween(*prompt, platform::now())) data.set("turnDurationMs", *ms);
  }
  e.Data = std::move(data);
  e.RawPayload = answer.raw;
  // Usage is cleared once reported, so the next turn's answer counts only its own tokens.
  turnUsage = {};
  answered = true;
  heldAnswer.reset();
  lastPhaselessMessage.reset();
  return {std::move(e)};
}

std::vector<pipeline::Event> codexRolloutProcessor::flushStale(double maxAgeSeconds) {
  // With maxAgeSeconds 0 any held answer is released at once, which is how the catch-up path uses
  // it.
  if (!heldAnswer || platform::secondsBetween(heldSince, clock()) < maxAgeSeconds) return {};
  CodexAnswer answer = std::move(*heldAnswer);
  return answerEvent(answer);
}

std::vector<pipeline::Event> codexRolloutProcessor::patchApplyEnd(
    const json::Object& payload, std::string_view timestamp) const {
  // Each entry of "changes" becomes one file_diff under its key as written, with no resolving
  // against cwd. Entries that are not objects are skipped.
  const json::Object* changes = obj(payload, "changes");
  if (!changes) return {};
  std::vector<pipeline::Event> events;
  for (const auto& [path, value] : *changes) {
    const json::Object* change = value.asObject();
    if (!change) continue;
    std::string diff = str(*change, "unified_diff");
    CodexDiffCounts counts = countDiffLines(diff);
    json::Object data = json::map({{"path", path},
                                   {"linesAdded", counts.added},
                                   {"linesRemoved", counts.removed},
                                   {"attribution", "likely_ai"},
                                   {"changeType", str(*change, "type")}});
    if (std::string move = str(*change, "move_path"); !move.empty()) data.set("movePath", move);
    pipeline::Event e = newCodexEvent("file_diff", timestamp);
    e.Provenance = pipeline::aiProvenance(hookMethods());
    // The raw payload here is a preview of the diff rather than of the rollout line.
    e.RawPayload = pipeline::cutPreview(diff, kRawPayloadLimit);
    data.set("diff", std::move(diff));
    e.Data = std::move(data);
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<pipeline::Event> codexRolloutProcessor::responseItem(const json::Object& payload,
                                                                 std::string_view timestamp,
                                                                 std::string_view raw) {
  std::string type = str(payload, "type");
  // A call waits in pending until its output arrives. A second call with the same id replaces the
  // first, and calls without an id are dropped.
  if (type == "function_call" || type == "custom_tool_call") {
    std::string callID = str(payload, "call_id");
    if (callID.empty()) return {};
    pending[std::move(callID)] = codexPendingCall{str(payload, "name"), parseCodexArgs(payload)};
    return {};
  }
  if (type == "local_shell_call") {
    // The command sits in the call's action; its output comes as a function_call_output.
    std::string callID = str(payload, "call_id");
    // When call_id is empty the item's own id is used, and the action object stands in as the
    // call's arguments.
    if (callID.empty()) callID = str(payload, "id");
    const json::Object* action = obj(payload, "action");
    if (callID.empty() || !action) return {};
    pending[std::move(callID)] = codexPendingCall{"local_shell_call", *action};
    return {};
  }
  if (type == "message") {
    // Only assistant messages marked final_answer are considered. Their text is the joined
    // output_text parts.
    if (str(payload, "role") == "assistant" && str(payload, "phase") == "final_answer") {
      CodexAnswer answer{messageText(payload), std::string(timestamp), std::string(raw)};
      // The event form of the same answer, when a version wrote one just before, is the one
      // to report: it is what the other versions report.
      if (lastPhaselessMessage && lastPhaselessMessage->text == answer.text) {
        answer = *lastPhaselessMessage;
      }
      holdAnswer(std::move(answer));
    }
    return {};
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    std::string callID = str(payload, "call_id");
    auto it = pending.find(callID);
    // An output with no matching pending call gives nothing. Erasing the call means a repeated
    // output also gives nothing.
    if (it == pending.end()) return {};
    codexPendingCall call = std::move(it->second);
    pending.erase(it);
    return outputEvents(callID, call, payload, timestamp, raw);
  }
  return {};
}

std::vector<pipeline::Event> codexRolloutProcessor::outputEvents(const std::string& callID,
                                                                 const codexPendingCall& call,
                                                                 const json::Object& payload,
                                                                 std::string_view timestamp,
                                                                 std::string_view raw) {
  std::string output = codexOutputText(payload.find("output"));
  std::string envelope = patchEnvelope(call);
  // Every apply_patch call goes the patch way, and so does any other call whose command is an
  // "apply_patch <envelope>" pair.
  if (call.name == "apply_patch" || !envelope.empty()) {
    return patchEvents(callID, call, envelope, output, timestamp, raw);
  }
  return {emitToolEvent(call.name, call.args, output, timestamp, raw)};
}

// The files a patch call changed, one file_diff each, as patch_apply_end would report them.
// A patch that failed, or whose text is not a patch envelope, is reported as the call itself.
std::vector<pipeline::Event> codexRolloutProcessor::patchEvents(
    const std::string& callID, const codexPendingCall& call, std::string_view envelope,
    std::string_view output, std::string_view timestamp, std::string_view raw) {
  // An output without any exit phrase reads as exit code 0, so it counts as success here.
  CodexExecOutput result = parseCodexExecOutput(output);
  bool readable = envelope.find(kPatchBegin) != std::string_view::npos;
  if (!readable || result.exitCode != 0) {
    // A shell-launched patch that failed or is unreadable is reported as its ordinary tool event,
    // for example a command event.
    if (call.name != "apply_patch")
      return {emitToolEvent(call.name, call.args, output, timestamp, raw)};
    // A failed apply_patch becomes a tool_use event whose ok flag is the exit code being 0.
    pipeline::Event e = newCodexEvent("tool_use", timestamp);
    e.Data = json::map({{"toolName", call.name},
                        {"inputPreview", pipeline::jsonPreview(call.args, kPreviewLimit)},
                        {"ok", result.exitCode == 0}});
    e.RawPayload = std::string(raw);
    return {std::move(e)};
  }
  std::string workdir = str(call.args, "workdir");
  std::vector<pipeline::Event> events;
  // A "workdir" argument overrides the turn's cwd as the base for relative paths.
  for (CodexPatchFile& file : parseApplyPatch(envelope, workdir.empty() ? cwd : workdir)) {
    CodexDiffCounts counts = countDiffLines(file.diff);
    json::Object data = json::map({{"path", file.path},
                                   {"linesAdded", counts.added},
                                   {"linesRemoved", counts.removed},
                                   {"attribution", "likely_ai"},
                                   {"changeType", file.changeType}});
    if (!file.movePath.empty()) data.set("movePath", file.movePath);
    pipeline::Event e = newCodexEvent("file_diff", timestamp);
    e.Provenance = pipeline::aiProvenance(hookMethods());
    e.RawPayload = pipeline::cutPreview(file.diff, kRawPayloadLimit);
    data.set("diff", std::move(file.diff));
    e.Data = std::move(data);
    events.push_back(std::move(e));
  }
  // The id is recorded even when no file section was parsed, so a later patch_apply_end for this
  // call is always skipped.
  patchCallsReported.insert(callID);
  return events;
}

pipeline::Event codexRolloutProcessor::emitToolEvent(std::string_view name,
                                                     const json::Object& args,
                                                     std::string_view output,
                                                     std::string_view timestamp,
                                                     std::string_view raw) const {
  pipeline::Event e;
  // A command still running carries background=true instead of an exit code.
  if (isCommandTool(name)) {
    e = newCodexEvent("command", timestamp);
    CodexExecOutput exec = parseCodexExecOutput(output);
    json::Object data =
        json::map({{"command", codexCommandString(args)}, {"stdout", std::move(exec.stdoutText)}});
    if (exec.running) {
      data.set("background", true);
    } else {
      data.set("exitCode", exec.exitCode);
    }
    e.Data = std::move(data);
    e.Provenance = pipeline::aiProvenance(hookMethods());
  } else if (name == "update_plan") {
    e = newCodexEvent("planning", timestamp);
    json::Object data = json::Object::map();
    if (const json::Value* plan = args.find("plan")) {
      data.set("todos", *plan);
    } else if (const json::Value* steps = args.find("steps")) {
      data.set("todos", *steps);
    }
    e.Data = std::move(data);
  } else if (name.find("__") != std::string_view::npos) {
    e = newCodexEvent("mcp_call", timestamp);
    e.Data =
        json::map({{"tool", name}, {"argsPreview", pipeline::jsonPreview(args, kPreviewLimit)}});
  } else {
    e = newCodexEvent("tool_use", timestamp);
    e.Data = json::map({{"toolName", name},
                        {"inputPreview", pipeline::jsonPreview(args, kPreviewLimit)},
                        {"ok", true}});
  }
  e.RawPayload = std::string(raw);
  return e;
}

void codexRolloutProcessor::attachTokenUsage(json::Object& data) const {
  // Nothing is attached unless input or output tokens were counted.
  if (!hasTokens(turnUsage)) return;
  data.set("inputTokens", turnUsage.input);
  data.set("outputTokens", turnUsage.output);
  data.set("cacheReadTokens", turnUsage.cached);
  data.set("reasoningTokens", turnUsage.reasoning);
}

// A non-empty "cmd" wins. An array "command" is joined by single spaces with non-string parts
// skipped, so ["ls", "-la"] gives "ls -la".
std::string codexCommandString(const json::Object& args) {
  if (std::string cmd = str(args, "cmd"); !cmd.empty()) return cmd;
  const json::Value* command = args.find("command");
  if (!command) return {};
  if (const json::Array* parts = command->asArray()) {
    std::string out;
    bool first = true;
    for (const json::Value& part : *parts) {
      if (!part.isString()) continue;
      if (!first) out += ' ';
      out += part.stringValue();
      first = false;
    }
    return out;
  }
  return std::string(command->asString());
}

// Tries "arguments" as a JSON text holding an object, then as an object itself, then wraps a
// non-empty "input" as {"input": …}. Otherwise the result is an empty object.
json::Object parseCodexArgs(const json::Object& payload) {
  if (const json::Value* arguments = payload.find("arguments")) {
    if (arguments->isString() && !arguments->stringValue().empty()) {
      auto decoded = json::parse(arguments->stringValue());
      if (decoded && decoded->isObject()) return std::move(decoded->objectValue());
    }
    if (const json::Object* o = arguments->asObject()) return *o;
  }
  if (std::string input = str(payload, "input"); !input.empty()) {
    return json::map({{"input", std::move(input)}});
  }
  return json::Object::map();
}

// The JSON form is tried first. In the text form a missing exit phrase gives 0, and the call
// counts as running only when no exit code was found.
CodexExecOutput parseCodexExecOutput(std::string_view output) {
  if (auto fromJson = parseJsonExecOutput(output)) return std::move(*fromJson);
  CodexExecOutput out;
  std::optional<int64_t> code = exitCodeFromText(output);
  out.exitCode = code.value_or(0);
  out.running = !code && leftRunning(output);
  out.stdoutText = stdoutFromText(output);
  return out;
}

// A string is returned as is. An array joins its items' string "text" fields with line feeds. An
// object whose only key is "content" is read through that key, and any other object is written
// back as JSON, giving empty text if writing fails.
std::string codexOutputText(const json::Value* output) {
  if (!output) return {};
  if (output->isString()) return output->stringValue();
  if (const json::Array* items = output->asArray()) {
    std::string text;
    for (const json::Value& item : *items) {
      if (!item["text"].isString()) continue;
      if (!text.empty()) text.push_back('\n');
      text += item["text"].stringValue();
    }
    return text;
  }
  const json::Object* o = output->asObject();
  if (!o) return {};
  if (o->size() == 1 && o->contains("content")) return codexOutputText(o->find("content"));
  auto text = json::write(*output);
  return text ? *text : std::string();
}

namespace {

// One file section of a patch envelope being read.
struct PatchSection {
  CodexPatchFile file;
  // Relative names get "a/" or "b/" in the headers, while file.path holds the name resolved
  // against the base directory.
  std::string writtenPath;   // as the patch names it, for the diff's headers
  std::string movedWritten;  // the new name, as the patch gives it
  std::string body;
  // Set once a hunk header has been written, so that bare change lines do not get a second "@@".
  bool inHunk = false;
};

void startSection(std::vector<PatchSection>& sections, std::string_view type, std::string_view path,
                  std::string_view baseDir) {
  // The path is trimmed before resolving; an empty name leaves the section to be dropped in
  // parseApplyPatch.
  PatchSection s;
  s.file.changeType = std::string(type);
  s.writtenPath = std::string(platform::trimSpace(path));
  s.file.path = resolveAgainst(baseDir, s.writtenPath);
  sections.push_back(std::move(s));
}

void addPatchLine(PatchSection& s, std::string_view line) {
  // Add sections keep only '+' lines, delete sections keep nothing, and update sections keep hunk
  // headers plus context, removed and added lines.
  if (s.file.changeType == "add") {
    if (line.starts_with('+')) s.body.append(line).push_back('\n');
    return;
  }
  if (s.file.changeType != "update") return;
  if (line.starts_with("@@")) {
    s.body.append(line).push_back('\n');
    s.inHunk = true;
    return;
  }
  // A blank line inside an update counts as one space of context.
  if (line.empty()) line = " ";  // a blank context line
  if (line[0] != ' ' && line[0] != '-' && line[0] != '+') return;
  // Change lines that come before any "@@" get a bare "@@" header so the body stays a valid hunk
  // sequence.
  if (!s.inHunk) s.body += "@@\n";
  s.inHunk = true;
  s.body.append(line).push_back('\n');
}

// A diff header names a relative path with its side's prefix, an absolute one as it is.
std::string headerPath(std::string_view side, const std::string& path) {
  // "src/a.c" with "a/" gives "a/src/a.c"; "/x/a.c" stays as it is.
  return path.starts_with('/') ? path : std::string(side) + path;
}

std::string sectionDiff(const PatchSection& s) {
  std::string from = headerPath("a/", s.writtenPath);
  std::string to = headerPath("b/", s.file.movePath.empty() ? s.writtenPath : s.movedWritten);
  // An added file gets a hunk header sized by its '+' lines: with 3 lines it reads "@@ -0,0 +1,3
  // @@". An empty file gets the two headers only.
  if (s.file.changeType == "add") {
    int64_t lines = countDiffLines(s.body).added;
    std::string head = "--- /dev/null\n+++ " + to + "\n";
    if (lines == 0) return head;
    return head + "@@ -0,0 +1," + std::to_string(lines) + " @@\n" + s.body;
  }
  // A deleted file's diff has headers only, so it counts zero removed lines.
  if (s.file.changeType == "delete") return "--- " + from + "\n+++ /dev/null\n";
  return "--- " + from + "\n+++ " + to + "\n" + s.body;
}

}  // namespace

std::vector<CodexPatchFile> parseApplyPatch(std::string_view envelope, std::string_view baseDir) {
  std::vector<PatchSection> sections;
  // Anything before the begin marker is ignored, as are lines before the first file header.
  size_t begin = envelope.find(kPatchBegin);
  if (begin == std::string_view::npos) return {};
  std::string_view rest = envelope.substr(begin + kPatchBegin.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Carriage returns are stripped, so envelopes with CRLF line ends parse the same.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Reading stops at the end marker; any later text is ignored.
    if (line.starts_with("*** End Patch")) break;
    if (line.starts_with("*** Add File: ")) {
      // The offsets skip the header text: "*** Add File: " is 14 characters, and the delete and
      // update headers are 17.
      startSection(sections, "add", line.substr(14), baseDir);
    } else if (line.starts_with("*** Delete File: ")) {
      startSection(sections, "delete", line.substr(17), baseDir);
    } else if (line.starts_with("*** Update File: ")) {
      startSection(sections, "update", line.substr(17), baseDir);
    } else if (line.starts_with("*** Move to: ")) {
      // A move applies only to the latest section, and only when that section is an update.
      if (!sections.empty() && sections.back().file.changeType == "update") {
        sections.back().movedWritten = std::string(platform::trimSpace(line.substr(13)));
        sections.back().file.movePath = resolveAgainst(baseDir, sections.back().movedWritten);
      }
    } else if (!line.starts_with("*** ") && !sections.empty()) {
      addPatchLine(sections.back(), line);
    }
  }
  std::vector<CodexPatchFile> files;
  for (PatchSection& s : sections) {
    // Sections whose path resolved to nothing produce no file.
    if (s.file.path.empty()) continue;
    s.file.diff = sectionDiff(s);
    files.push_back(std::move(s.file));
  }
  return files;
}

// Counts '+' and '-' lines but not the "+++"/"---" headers. "--- a/x\n+++ b/x\n@@\n-old\n+new\n"
// gives 1 added and 1 removed.
CodexDiffCounts countDiffLines(std::string_view diff) {
  CodexDiffCounts counts;
  size_t start = 0;
  // The <= also visits the piece after the last line feed, which for a text ending in '\n' is
  // empty and counts nothing.
  while (start <= diff.size()) {
    size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (!line.starts_with("+++") && !line.starts_with("---")) {
      if (line.starts_with('+')) ++counts.added;
      if (line.starts_with('-')) ++counts.removed;
    }
    start = end + 1;
  }
  return counts;
}

std::string lastPromptStatePath() {
  // The file sits beside the buffer named by QUORLIN_BUFFER_PATH when that is set, else in the
  // state directory.
  std::string buffer = platform::getEnv("QUORLIN_BUFFER_PATH");
  std::string dir = buffer.empty() ? state::stateDir() : platform::dirName(buffer);
  return platform::joinPath(dir, "last_prompt.ts");
}

// Stores the current time as Unix milliseconds. When the directory cannot be made it writes
// nothing, and write failures are ignored.
void saveLastPromptTs() {
  std::string path = lastPromptStatePath();
  if (!platform::makeDirs(platform::dirName(path), 0755)) return;
  std::string text = std::to_string(platform::now().unixMillis());
  (void)platform::writeFileAtomic(path, text, 0644);
}

// A missing file, empty text or trailing characters give nothing. " +1500\n" trims to "+1500" and
// reads as 1500 ms, while "+-5" keeps its '+' and fails to parse.
std::optional<platform::Time> loadLastPromptTs() {
  auto text = platform::readStateFile(lastPromptStatePath());
  if (!text) return std::nullopt;
  std::string_view s = platform::trimSpace(*text);
  // A leading '+' is accepted as an integer sign, which from_chars alone rejects.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return platform::Time::fromUnixMillis(ms);
}

}  // namespace qt::codex
