#include "codex/normalize_codex.h"

#include <charconv>

#include "json/reader.h"
#include "pipeline/exit_code.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/state_dir.h"

namespace qt::codex {

namespace {

constexpr size_t kRawPayloadLimit = 500;
constexpr size_t kPreviewLimit = 100;

std::vector<std::string> hookMethods() { return {"hook"}; }

std::string str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? std::string(v->asString()) : std::string();
}

const json::Object* obj(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->asObject() : nullptr;
}

int64_t integer(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->asInt() : 0;
}

bool isCommandTool(std::string_view name) {
  static constexpr std::string_view kNames[] = {"shell",          "local_shell",
                                                "exec_command",   "unified_exec",
                                                "container.exec", "local_shell_call"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string stdoutFromText(std::string_view output) {
  static constexpr std::string_view kMarker = "Output:\n";
  size_t at = output.find(kMarker);
  return std::string(at == std::string_view::npos ? output : output.substr(at + kMarker.size()));
}

// Codex 0.58 writes a shell output as a JSON text carrying metadata.exit_code; the plain-text
// exit phrase is absent there, so the code must come from the metadata.
std::optional<codexExecOutput> parseJsonExecOutput(std::string_view output) {
  size_t first = output.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || output[first] != '{') return std::nullopt;
  auto parsed = json::parse(output);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const json::Value& meta = (*parsed)["metadata"];
  const json::Value& code = meta["exit_code"];
  if (!meta.isObject() || !code.isNumber()) return std::nullopt;
  codexExecOutput out;
  out.exitCode = code.asInt();
  const json::Value& text = (*parsed)["output"];
  out.stdoutText = text.isString() ? text.stringValue() : stdoutFromText(output);
  return out;
}

int64_t exitCodeFromText(std::string_view output) {
  return pipeline::exitCodeInText(output).value_or(0);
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
  if (__builtin_mul_overflow(sec, int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, nsec / 1000000, &ms)) return std::nullopt;
  return ms;
}

}  // namespace

std::vector<pipeline::Event> codexRolloutProcessor::process(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->isObject()) return {};
  const json::Object& root = parsed->objectValue();
  const json::Object* payload = obj(root, "payload");
  if (!payload) return {};
  std::string timestamp = str(root, "timestamp");
  std::string raw = pipeline::cutPreview(line, kRawPayloadLimit);
  std::string type = str(root, "type");
  if (type == "session_meta") return sessionMeta(*payload, timestamp, raw);
  if (type == "event_msg") return eventMsg(*payload, timestamp, raw);
  if (type == "response_item") return responseItem(*payload, timestamp, raw);
  return {};
}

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
  if (type == "token_count") {
    const json::Object* info = obj(payload, "info");
    const json::Object* total = info ? obj(*info, "total_token_usage") : nullptr;
    if (total) lastTokenUsage = *total;
    return {};
  }
  if (type == "user_message") {
    pipeline::Event e = newCodexEvent("prompt", timestamp);
    e.Data = json::map({{"text", str(payload, "message")}});
    e.Provenance = pipeline::promptProvenance(hookMethods());
    e.RawPayload = std::string(raw);
    saveLastPromptTs();
    return {std::move(e)};
  }
  if (type == "agent_message") {
    if (str(payload, "phase") != "final_answer") return {};
    pipeline::Event e = newCodexEvent("ai_response", timestamp);
    json::Object data = json::map({{"lastAssistantMessage", str(payload, "message")}});
    attachTokenUsage(data);
    if (auto prompt = loadLastPromptTs()) {
      if (auto ms = millisBetween(*prompt, platform::now())) data.set("turnDurationMs", *ms);
    }
    e.Data = std::move(data);
    e.RawPayload = std::string(raw);
    return {std::move(e)};
  }
  if (type == "patch_apply_end") return patchApplyEnd(payload, timestamp);
  return {};
}

std::vector<pipeline::Event> codexRolloutProcessor::patchApplyEnd(
    const json::Object& payload, std::string_view timestamp) const {
  const json::Object* changes = obj(payload, "changes");
  if (!changes) return {};
  std::vector<pipeline::Event> events;
  for (const auto& [path, value] : *changes) {
    const json::Object* change = value.asObject();
    if (!change) continue;
    std::string diff = str(*change, "unified_diff");
    codexDiffCounts counts = countDiffLines(diff);
    json::Object data = json::map({{"path", path},
                                   {"linesAdded", counts.added},
                                   {"linesRemoved", counts.removed},
                                   {"attribution", "likely_ai"},
                                   {"changeType", str(*change, "type")}});
    if (std::string move = str(*change, "move_path"); !move.empty()) data.set("movePath", move);
    pipeline::Event e = newCodexEvent("file_diff", timestamp);
    e.Provenance = pipeline::aiProvenance(hookMethods());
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
  if (type == "function_call" || type == "custom_tool_call") {
    std::string name = str(payload, "name");
    // Patches are reported from their patch_apply_end message, with the real diff.
    if (name == "apply_patch") return {};
    std::string callID = str(payload, "call_id");
    if (callID.empty()) return {};
    pending[std::move(callID)] = codexPendingCall{std::move(name), parseCodexArgs(payload)};
    return {};
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    auto it = pending.find(str(payload, "call_id"));
    if (it == pending.end()) return {};
    codexPendingCall call = std::move(it->second);
    pending.erase(it);
    return {emitToolEvent(call.name, call.args, str(payload, "output"), timestamp, raw)};
  }
  return {};
}

pipeline::Event codexRolloutProcessor::emitToolEvent(std::string_view name,
                                                     const json::Object& args,
                                                     std::string_view output,
                                                     std::string_view timestamp,
                                                     std::string_view raw) const {
  pipeline::Event e;
  if (isCommandTool(name)) {
    e = newCodexEvent("command", timestamp);
    codexExecOutput exec = parseCodexExecOutput(output);
    e.Data = json::map({{"command", codexCommandString(args)},
                        {"exitCode", exec.exitCode},
                        {"stdout", std::move(exec.stdoutText)}});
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
    e.Data = json::map({{"tool", name}, {"argsPreview", pipeline::jsonPreview(args, kPreviewLimit)}});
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
  if (!lastTokenUsage) return;
  int64_t input = integer(*lastTokenUsage, "input_tokens");
  int64_t output = integer(*lastTokenUsage, "output_tokens");
  if (input < 1 && output < 1) return;
  data.set("inputTokens", input);
  data.set("outputTokens", output);
  data.set("cacheReadTokens", integer(*lastTokenUsage, "cached_input_tokens"));
  data.set("reasoningTokens", integer(*lastTokenUsage, "reasoning_output_tokens"));
}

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

codexExecOutput parseCodexExecOutput(std::string_view output) {
  if (auto fromJson = parseJsonExecOutput(output)) return std::move(*fromJson);
  codexExecOutput out;
  out.exitCode = exitCodeFromText(output);
  out.stdoutText = stdoutFromText(output);
  return out;
}

codexDiffCounts countDiffLines(std::string_view diff) {
  codexDiffCounts counts;
  size_t start = 0;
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
  std::string buffer = platform::getEnv("QUORLIN_BUFFER_PATH");
  std::string dir = buffer.empty() ? state::stateDir() : platform::dirName(buffer);
  return platform::joinPath(dir, "last_prompt.ts");
}

void saveLastPromptTs() {
  std::string path = lastPromptStatePath();
  if (!platform::makeDirs(platform::dirName(path), 0755)) return;
  std::string text = std::to_string(platform::now().unixMillis());
  (void)platform::writeFileAtomic(path, text, 0644);
}

std::optional<platform::Time> loadLastPromptTs() {
  auto text = platform::readFile(lastPromptStatePath());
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
