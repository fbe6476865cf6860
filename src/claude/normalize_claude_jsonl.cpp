/*
 * Implements the transcript processor: each line is parsed, its lane fields are captured once, and
 * it is routed by its sidechain flag and its type. Assistant lines are gathered into one open
 * message keyed by message id (text joined, latest usage kept, tool calls recorded in
 * pendingTools), which becomes an ai_response event when a line of another message, a user turn,
 * an unknown line type or staleness closes it. User lines give prompt events or resolve tool
 * results against pendingTools; results of the open message's own calls wait in heldEvents and
 * follow its event. Subagent lines give held subagent_usage events and tool events marked as
 * sidechain work. emittedMsgIDs reports each message id at most once, and attachLane stamps the
 * lane into every outgoing event's meta.
 */
#include "claude/normalize_claude_jsonl.h"

#include "claude/normalize.h"
#include "json/reader.h"
#include "pipeline/exit_code.h"

namespace qt::claude {

namespace {

using json::Object;
using json::Value;
using Events = claudeTranscriptProcessor::Events;

// kRawLimit bounds previews cut from real prompt text or raw lines; kMadeUpRawLimit bounds
// previews built from a short summary string such as "compact boundary trigger=...".
constexpr size_t kRawLimit = 500;
constexpr size_t kMadeUpRawLimit = 100;
const char kMethod[] = "transcript-jsonl";

// Copies the member as an owned string; callers treat an empty result as absent.
std::string text(const Value& v, std::string_view key) { return std::string(v[key].asString()); }

void append(Events& out, Events more) {
  for (auto& e : more) out.push_back(std::move(e));
}

// The token keys of a usage object; the two cache-write splits only when the object has them.
void addUsage(Object& data, const Object& usage) {
  // A missing key counts as 0. Example: usage {"input_tokens":12,"output_tokens":3} gives
  // inputTokens 12, outputTokens 3, cacheReadTokens 0 and cacheWriteTokens 0, and no 5m or 1h keys
  // because there is no cache_creation object.
  auto count = [&](std::string_view key) {
    const Value* v = usage.find(key);
    return v ? v->asInt() : int64_t{0};
  };
  data.set("inputTokens", count("input_tokens"));
  data.set("outputTokens", count("output_tokens"));
  data.set("cacheReadTokens", count("cache_read_input_tokens"));
  data.set("cacheWriteTokens", count("cache_creation_input_tokens"));
  const Value* creation = usage.find("cache_creation");
  if (creation && creation->isObject()) {
    data.set("cacheWrite5mTokens", (*creation)["ephemeral_5m_input_tokens"].asInt());
    data.set("cacheWrite1hTokens", (*creation)["ephemeral_1h_input_tokens"].asInt());
  }
}

// Keeps optional fields out of the data entirely instead of writing empty strings.
void setIfNonEmpty(Object& o, std::string key, std::string_view value) {
  if (!value.empty()) o.set(std::move(key), value);
}

// Lines Claude Code writes for its own bookkeeping, between the lines of one message as often
// as not (progress of hooks, commands and subagents; file snapshots; the input queue). They
// are not turns of the conversation and leave the gathered message open.
bool isBookkeepingLine(std::string_view type) {
  return type == "progress" || type == "file-history-snapshot" || type == "queue-operation" ||
         type == "summary";
}

// The agent's own notices (API errors, time-outs) are written as assistant messages of this
// model; no model produced them.
bool isSyntheticMessage(const Value& message) {
  return message["model"].asString() == "<synthetic>";
}

// A slash command as the developer typed it: "/name" and its arguments, without the markup.
std::string typedSlashCommand(std::string_view markup, std::string_view name) {
  std::string typed = "/" + std::string(name);
  // Arguments are added only when the command-args tag holds non-blank text; for the name "review"
  // and markup holding "<command-args> 42 </command-args>" the result is "/review 42".
  if (std::string args = extractTagContent(markup, "command-args"); !args.empty()) {
    typed += " " + args;
  }
  return typed;
}

}  // namespace

// A null clock falls back to platform::now, so clock() can always be called by the age checks.
claudeTranscriptProcessor::claudeTranscriptProcessor(std::string session, bool subagentFile,
                                                     std::string agent, Clock clockFn)
    : sessionID(std::move(session)),
      usageOnly(subagentFile),
      agentID(std::move(agent)),
      clock(clockFn ? std::move(clockFn) : Clock(platform::now)) {}

// Every event leaving the processor passes through attachLane, so the lane reaches events made
// from earlier held lines too.
Events claudeTranscriptProcessor::process(std::string_view line) {
  return attachLane(processLine(line));
}

Events claudeTranscriptProcessor::flushStale(double maxAgeSeconds) {
  Events out;
  platform::Time now = clock();
  // The open message and the held subagent message age separately, by local clock time since their
  // latest line: with maxAgeSeconds 10, one last touched 12 s ago is reported and one touched 8 s
  // ago stays. flushAccum also releases heldEvents, which come after the message event and before
  // the subagent usage.
  if (accum && platform::secondsBetween(accum->updatedAt, now) >= maxAgeSeconds) {
    out = flushAccum();
  }
  if (pendingSubagent &&
      platform::secondsBetween(pendingSubagent->updatedAt, now) >= maxAgeSeconds) {
    append(out, flushSubagent());
  }
  return attachLane(std::move(out));
}

void claudeTranscriptProcessor::captureLane(const Value& line) {
  struct Field {
    std::string* field;
    std::string_view key;
  };
  // The first non-empty value of each field wins and later lines never overwrite it; an agentID
  // given to the constructor is kept.
  const Field fields[] = {{&ideSessionID, "sessionId"},
                          {&laneCwd, "cwd"},
                          {&agentID, "agentId"},
                          {&attributionSkill, "attributionSkill"},
                          {&attributionAgent, "attributionAgent"}};
  for (const Field& f : fields) {
    if (f.field->empty()) *f.field = text(line, f.key);
  }
}

Events claudeTranscriptProcessor::processLine(std::string_view line) {
  auto parsed = json::parse(line);
  // An unparseable line yields nothing; a JSON null becomes an empty object, whose empty type
  // closes the open message like any unknown line type.
  if (!parsed) return {};
  Value v = std::move(parsed).value();
  if (v.isNull()) v = Object::map();
  if (!v.isObject()) return {};
  captureLane(v);
  // A usageOnly file sends every line down the subagent path, whatever its isSidechain flag says.
  if (usageOnly || v["isSidechain"].asBool()) return handleSidechain(v, line);
  std::string_view type = v["type"].asString();
  // Bookkeeping lines are tested after assistant lines and return without flushing, so they never
  // split one message's lines into two events.
  if (type == "assistant") return handleAssistant(v);
  if (isBookkeepingLine(type)) return {};
  if (type == "user") return handleUserTurn(v, line);
  // Any other line type, including system lines, closes the open message; a compact boundary's
  // event is placed after the flushed events.
  Events out = flushAccum();
  if (type == "system" && v["subtype"].asString() == "compact_boundary") {
    out.push_back(compactBoundaryEvent(v));
  }
  return out;
}

Events claudeTranscriptProcessor::handleUserTurn(Value& line, std::string_view raw) {
  // These results' events wait so that they are reported after the ai_response of the message
  // whose calls they answer.
  if (answersGatheredMessage(line)) {
    append(heldEvents, handleUser(line, raw));
    return {};
  }
  Events out = flushAccum();
  append(out, handleUser(line, raw));
  return out;
}

bool claudeTranscriptProcessor::answersGatheredMessage(const Value& line) const {
  // Meta and compact-summary lines never hold events back; at least one tool_result must answer a
  // call that the open message announced and that is still pending.
  if (!accum || line["isMeta"].asBool() || line["isCompactSummary"].asBool()) return false;
  const json::Array* content = line["message"]["content"].asArray();
  if (!content) return false;
  for (const Value& block : *content) {
    if (block["type"].asString() != "tool_result") continue;
    std::string_view id = block["tool_use_id"].asString();
    if (accum->toolIDs.contains(id) && pendingTools.contains(id)) return true;
  }
  return false;
}

// Subagent lines never close the main conversation's message, but while that message holds
// events back, theirs queue behind them so that events keep the order of the lines.
Events claudeTranscriptProcessor::handleSidechain(Value& line, std::string_view raw) {
  Events out;
  std::string_view type = line["type"].asString();
  if (type == "assistant") {
    out = sidechainUsage(line);
    const Value& message = line["message"];
    if (message.isObject()) gatherBlocks(message, message["id"].asString());
  } else if (type == "user") {
    out = subagentToolEvents(line, raw);
  }
  // With nothing held, subagent events go out at once; otherwise they queue behind the held ones.
  if (heldEvents.empty()) return out;
  append(heldEvents, std::move(out));
  return {};
}

// The subagent's completed tool calls, as in the main conversation, marked as its work.
Events claudeTranscriptProcessor::subagentToolEvents(Value& line, std::string_view raw) {
  // The line's own agentId wins over the processor's; prompts are off because a subagent's turns
  // are not the developer's.
  std::string agent = text(line, "agentId");
  if (agent.empty()) agent = agentID;
  Events events = handleUser(line, raw, false);
  for (pipeline::Event& e : events) {
    Object* data = e.Data.asObject();
    if (!data) continue;
    data->set("sidechain", true);
    if (!agent.empty()) data->set("agentId", agent);
  }
  return events;
}

void claudeTranscriptProcessor::startAccum(const Value& line, const Value& message,
                                           std::string id) {
  // Timestamp, model and request id come from the message's first line only.
  claudeMsgAccum a;
  a.msgID = std::move(id);
  a.ts = text(line, "timestamp");
  a.model = text(message, "model");
  a.requestID = text(line, "requestId");
  accum = std::move(a);
}

void claudeTranscriptProcessor::recordToolUse(const Value& block, std::string_view msgID) {
  // A call without an id is ignored. Only calls of the open message join its toolIDs, but every
  // call becomes pending, and a repeated id replaces the earlier entry.
  std::string toolID = text(block, "id");
  if (toolID.empty()) return;
  if (accum && accum->msgID == msgID) accum->toolIDs.insert(toolID);
  const Object* input = block["input"].asObject();
  pendingTools[toolID] = claudePendingTool{text(block, "name"), input ? *input : Object::map()};
}

void claudeTranscriptProcessor::gatherBlocks(const Value& message, std::string_view id) {
  const json::Array* content = message["content"].asArray();
  if (!content) return;
  for (const Value& block : *content) {
    if (!block.isObject()) continue;
    std::string_view type = block["type"].asString();
    // Text is kept only for the open message with the same id; tool calls are recorded whatever
    // the id, so results of synthetic or subagent calls can still be resolved.
    if (type == "text" && accum && accum->msgID == id) {
      if (!accum->text.empty()) accum->text.push_back('\n');
      accum->text.append(block["text"].asString());
    } else if (type == "tool_use") {
      recordToolUse(block, id);
    }
  }
}

Events claudeTranscriptProcessor::handleAssistant(const Value& line) {
  const Value& message = line["message"];
  // A line without a message object closes the open message.
  if (!message.isObject()) return flushAccum();
  // The notice closes the open message; its blocks are gathered with an empty id, so its text is
  // dropped while its tool calls still become pending.
  if (isSyntheticMessage(message)) {
    Events out = flushAccum();
    gatherBlocks(message, {});
    return out;
  }
  std::string id = text(message, "id");
  Events out;
  // A different id closes the open message: lines A, A, B report A on B's first line. A new
  // message opens only for a non-empty id not reported before, so a late repeat of an already
  // reported message never reopens it.
  if (accum && accum->msgID != id) out = flushAccum();
  if (!accum && !id.empty() && !emittedMsgIDs.contains(id)) startAccum(line, message, id);
  if (accum && accum->msgID == id) {
    accum->updatedAt = clock();
    // Every line repeats the usage; the first one's output count is a streaming placeholder,
    // so the latest line's figures are the ones to report.
    if (const Object* usage = message["usage"].asObject()) accum->usage = *usage;
  }
  gatherBlocks(message, id);
  return out;
}

Events claudeTranscriptProcessor::flushAccum() {
  Events out;
  if (accum) {
    // The message is moved out and accum reset before the event is made, so the processor holds no
    // open message afterwards; held events are released even when no message was open.
    claudeMsgAccum a = std::move(*accum);
    accum.reset();
    if (std::optional<pipeline::Event> e = messageEvent(a)) out.push_back(std::move(*e));
  }
  append(out, std::exchange(heldEvents, {}));
  return out;
}

std::optional<pipeline::Event> claudeTranscriptProcessor::messageEvent(const claudeMsgAccum& a) {
  // An empty id or an id already reported gives no event; the id is marked at once so a later
  // flush cannot report it twice.
  if (a.msgID.empty() || emittedMsgIDs.contains(a.msgID)) return std::nullopt;
  emittedMsgIDs.insert(a.msgID);
  pipeline::Event e = newTranscriptEvent("ai_response", a.ts);
  e.Provenance = pipeline::aiProvenance({kMethod});
  Object data = Object::map();
  data.set("lastAssistantMessage", a.text);
  data.set("text", a.text);
  data.set("usageScope", "request");
  setIfNonEmpty(data, "model", a.model);
  setIfNonEmpty(data, "requestId", a.requestID);
  if (a.usage) addUsage(data, *a.usage);
  e.Data = std::move(data);
  // The preview is cut from the gathered text, not from the raw lines.
  e.RawPayload = pipeline::cutPreview(a.text, kRawLimit);
  return e;
}

// A subagent message is held until a line of another message arrives (or it goes stale), so
// that its usage is the one of its last line rather than the streaming placeholder of its first.
Events claudeTranscriptProcessor::sidechainUsage(const Value& line) {
  if (line["type"].asString() != "assistant") return {};
  const Value& message = line["message"];
  std::string_view id = message["id"].asString();
  // A message without an id, or a synthetic notice, reports no usage.
  if (id.empty() || isSyntheticMessage(message)) return {};
  Events out;
  // Lines X (output 1), X (output 250), Y report X on Y's first line with output 250, since each
  // later line of X replaces the held usage.
  if (pendingSubagent && pendingSubagent->msgID != id) out = flushSubagent();
  const Object* usage = message["usage"].asObject();
  // A message is held only when its first seen line carries usage and its id was not reported
  // before.
  if (!pendingSubagent && usage && !emittedMsgIDs.contains(id)) {
    pendingSubagent = ClaudeSubagentPending{std::string(id),
                                            text(line, "timestamp"),
                                            text(message, "model"),
                                            text(line, "requestId"),
                                            *usage,
                                            {}};
  } else if (pendingSubagent && usage && pendingSubagent->msgID == id) {
    pendingSubagent->usage = *usage;
  }
  // Any line of the held message, with or without usage, refreshes its age for flushStale.
  if (pendingSubagent && pendingSubagent->msgID == id) pendingSubagent->updatedAt = clock();
  return out;
}

Events claudeTranscriptProcessor::flushSubagent() {
  if (!pendingSubagent) return {};
  ClaudeSubagentPending p = std::move(*pendingSubagent);
  pendingSubagent.reset();
  // The id is checked again because the same id may have been reported since it was held.
  if (emittedMsgIDs.contains(p.msgID)) return {};
  emittedMsgIDs.insert(p.msgID);
  pipeline::Event e = newTranscriptEvent("subagent_usage", p.ts);
  e.Provenance = pipeline::aiProvenance({kMethod});
  Object data = Object::map();
  data.set("usageScope", "request");
  data.set("sidechain", true);
  addUsage(data, p.usage);
  setIfNonEmpty(data, "model", p.model);
  setIfNonEmpty(data, "requestId", p.requestID);
  // The agent id is the processor's, from the constructor or from the first line that carried one,
  // not from the line being flushed.
  setIfNonEmpty(data, "agentId", agentID);
  setIfNonEmpty(data, "attributionSkill", attributionSkill);
  setIfNonEmpty(data, "attributionAgent", attributionAgent);
  e.Data = std::move(data);
  e.RawPayload = pipeline::cutPreview("subagent usage msg=" + p.msgID, kMadeUpRawLimit);
  Events out;
  out.push_back(std::move(e));
  return out;
}

pipeline::Event claudeTranscriptProcessor::compactBoundaryEvent(const Value& line) {
  pipeline::Event e = newTranscriptEvent("context_compact", text(line, "timestamp"));
  // Replaces the AI assistant actor that newTranscriptEvent sets for every kind other than
  // "prompt".
  e.Actor = pipeline::systemSession();
  std::string trigger = text(line["compactMetadata"], "trigger");
  Object data = Object::map();
  setIfNonEmpty(data, "trigger", trigger);
  e.Data = std::move(data);
  e.RawPayload = pipeline::cutPreview("compact boundary trigger=" + trigger, kMadeUpRawLimit);
  return e;
}

Events claudeTranscriptProcessor::handleUser(Value& line, std::string_view raw, bool prompts) {
  const Value& message = line["message"];
  if (!message.isObject()) return {};
  // Meta and compact-summary lines give nothing at all, neither prompts nor tool results.
  if (line["isMeta"].asBool() || line["isCompactSummary"].asBool()) return {};
  std::string ts = text(line, "timestamp");
  const Value& content = message["content"];
  // String content can only be a prompt; with prompts off it gives nothing.
  if (content.isString()) {
    return prompts ? promptEvent(content.stringValue(), line, ts, raw) : Events{};
  }
  if (!content.isArray()) return {};
  Events out;
  std::string texts;
  bool sawText = false, toolResultLine = false;
  for (const Value& block : content.arrayValue()) {
    std::string_view type = block["type"].asString();
    if (type == "text") {
      // Text blocks join with line feeds: blocks "a" and "b" give the prompt "a\nb".
      if (sawText) texts.push_back('\n');
      texts.append(block["text"].asString());
      sawText = true;
    } else if (type == "tool_result") {
      // A result that answers no pending call gives no event but still marks the line as a
      // tool-result line.
      auto [event, matched] = resolveToolResult(line, block, ts, raw);
      if (matched) out.push_back(std::move(*event));
      toolResultLine = true;
    }
  }
  // A line holding any tool_result block is never a prompt, even when none of its results matched.
  if (prompts && !toolResultLine && sawText) return promptEvent(texts, line, ts, raw);
  return out;
}

Events claudeTranscriptProcessor::promptEvent(std::string_view prompt, const Value& line,
                                              std::string_view ts, std::string_view raw) {
  std::string_view t = trimSpace(prompt);
  // Blank prompts, local-command output and interrupt markers give no event, and command markup
  // without a command name is dropped too.
  if (t.empty() || t.starts_with("<local-command") || isInterruptMarker(t)) return {};
  std::string command;
  if (t.starts_with("<command-")) {
    command = leadingCommandName(t);
    if (command.empty()) return {};
  }
  pipeline::Event e = newTranscriptEvent("prompt", ts);
  Object data = Object::map();
  if (command.empty()) {
    // A plain prompt keeps its untrimmed text; a command is rewritten as the developer typed it.
    data.set("text", prompt);
  } else {
    data.set("text", typedSlashCommand(t, command));
  }
  setIfNonEmpty(data, "command", command);
  Object meta = Object::map();
  setIfNonEmpty(meta, "ideSessionId", line["sessionId"].asString());
  setIfNonEmpty(meta, "permissionMode", line["permissionMode"].asString());
  setIfNonEmpty(meta, "promptSource", line["promptSource"].asString());
  setIfNonEmpty(meta, "promptId", line["promptId"].asString());
  setIfNonEmpty(meta, "cwd", line["cwd"].asString());
  if (!meta.empty()) data.set("meta", std::move(meta));
  e.Data = std::move(data);
  // lastPromptTs moves only when the timestamp parses.
  if (auto when = platform::parseRFC3339(ts)) lastPromptTs = *when;
  e.RawPayload = pipeline::cutPreview(raw, kRawLimit);
  Events out;
  out.push_back(std::move(e));
  return out;
}

std::pair<std::optional<pipeline::Event>, bool> claudeTranscriptProcessor::resolveToolResult(
    Value& line, const Value& block, std::string_view ts, std::string_view raw) {
  auto it = pendingTools.find(block["tool_use_id"].asString());
  if (it == pendingTools.end()) return {std::nullopt, false};
  // The entry is erased, so a second result with the same id finds nothing.
  claudePendingTool call = std::move(it->second);
  pendingTools.erase(it);
  bool isError = block["is_error"].asBool();
  // Results of one line share its object, so an exit code added for one is seen by the next.
  Object made = Object::map();
  Object* result = &made;
  // An object toolUseResult is used in place and changed inside the line; a string is wrapped as
  // content (and as error when the block failed); anything else leaves an empty result.
  Value* shared = line.objectValue().find("toolUseResult");
  if (shared && shared->isObject()) {
    result = &shared->objectValue();
  } else if (shared && shared->isString()) {
    made.set("content", shared->stringValue());
    if (isError) made.set("error", shared->stringValue());
  }
  // A failed result without an exit_code gets the code stated in its texts, or 1 when none is
  // stated.
  if (isError && !result->contains("exit_code")) {
    auto [code, found] = parseClaudeExitCode(*result, block["content"].asString());
    result->set("exit_code", found ? code : int64_t{1});
  }
  pipeline::Event e = normalizePostToolUseByTool(call.name, call.input, *result, sessionID,
                                                 pipeline::cutPreview(raw, kRawLimit));
  e.Source = "claude-code";
  // The timestamp replaces the one from normalizePostToolUseByTool only when it parses.
  if (std::string when = pipeline::parseCodexTs(ts); !when.empty()) e.Ts = std::move(when);
  if (!e.Actor) e.Actor = pipeline::aiAssistant();
  if (e.Provenance) e.Provenance->Methods = std::vector<std::string>{kMethod};
  // A failed block forces ok to false, but only where the tool's data already has an ok field.
  if (Object* data = e.Data.asObject(); data && isError && data->contains("ok")) {
    data->set("ok", false);
  }
  return {std::move(e), true};
}

pipeline::Event claudeTranscriptProcessor::newTranscriptEvent(std::string_view kind,
                                                              std::string_view timestamp) const {
  pipeline::Event e = pipeline::newEvent(kind, sessionID);
  e.Source = "claude-code";
  // Prompts get the human developer and prompt provenance; every other kind gets the AI assistant
  // and no provenance, which its callers add.
  if (kind == "prompt") {
    e.Actor = pipeline::humanDeveloper();
    e.Provenance = pipeline::promptProvenance({kMethod});
  } else {
    e.Actor = pipeline::aiAssistant();
  }
  if (std::string when = pipeline::parseCodexTs(timestamp); !when.empty()) e.Ts = std::move(when);
  return e;
}

Events claudeTranscriptProcessor::attachLane(Events events) const {
  // Events whose data is not an object are left as they are; a meta value that is not an object is
  // replaced by a fresh map.
  if (ideSessionID.empty() && laneCwd.empty()) return events;
  for (pipeline::Event& e : events) {
    Object* data = e.Data.asObject();
    if (!data) continue;
    Value* existing = data->find("meta");
    Object meta =
        existing && existing->isObject() ? std::move(existing->objectValue()) : Object::map();
    // Values already in meta, such as those set by promptEvent, win over the lane.
    if (!ideSessionID.empty() && !meta.contains("ideSessionId")) {
      meta.set("ideSessionId", ideSessionID);
    }
    if (!laneCwd.empty() && !meta.contains("cwd")) meta.set("cwd", laneCwd);
    data->set("meta", std::move(meta));
  }
  return events;
}

bool isInterruptMarker(std::string_view text) {
  // Example: "[Request interrupted by user for tool use]" matches, since after trimming it starts
  // with the marker prefix and ends in "]".
  std::string_view t = trimSpace(text);
  return t.starts_with("[Request interrupted by user") && t.ends_with("]");
}

std::string leadingCommandName(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (!t.starts_with("<command-")) return {};
  std::string name = extractTagContent(t, "command-name");
  // "<command-name>/review</command-name>" gives "review"; only one leading "/" is dropped.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

std::string extractTagContent(std::string_view text, std::string_view tag) {
  std::string open("<");
  open.append(tag).push_back('>');
  std::string close("</");
  close.append(tag).push_back('>');
  size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  // The closing tag is searched only after the opening one: "<a> x </a>" with tag "a" gives "x".
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(trimSpace(text.substr(start, end - start)));
}

std::pair<int64_t, bool> parseClaudeExitCode(const json::Object& result, std::string_view text) {
  // The block's own text is tried first, then the result's non-empty strings in key order; the
  // first candidate stating a code wins, and {0, false} means none did.
  std::vector<std::string_view> candidates{text};
  for (std::string_view key : {"content", "error", "stderr", "stdout"}) {
    const Value* v = result.find(key);
    if (v && v->isString() && !v->stringValue().empty()) candidates.push_back(v->stringValue());
  }
  for (std::string_view candidate : candidates) {
    if (auto code = pipeline::exitCodeInText(candidate)) return {*code, true};
  }
  return {0, false};
}

}  // namespace qt::claude
