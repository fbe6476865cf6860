/*
 * Replays each Claude Code transcript and Codex rollout through its processor on a fake clock,
 * then reads the same raw lines again with only the JSON reader to count what each activity should
 * have produced. Every tally helper adds into a named row: inLogs comes from the raw reading and
 * correct from the emitted events. Rows are keyed by name, so counts from many files add up.
 * Claude files feed tallyCalls, tallyTurns and tallyMessageTokens; Codex rollouts feed
 * tallyCodexAnswers and tallyCodexCalls. formatTally prints the rows.
 */
#include "support/capture_tally.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "claude/normalize_claude_jsonl.h"
#include "codex/normalize_codex.h"
#include "json/reader.h"
#include "support/claude_samples.h"
#include "support/codex_samples.h"

namespace qt::testing {

namespace fs = std::filesystem;
using json::Value;
using pipeline::Event;

namespace {

// Seconds passed to flushStale. Before flushing, the clock is moved exactly this far past the last
// line.
constexpr double kMaxAge = 10;

// Files come back sorted because directory iteration order is unspecified; sorting keeps runs and
// summed rows reproducible.
std::vector<fs::path> jsonlFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads end the walk when the directory is missing or unreadable, giving an
  // empty or partial list instead of throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Value> parsedLines(const std::vector<std::string>& lines) {
  std::vector<Value> out;
  for (const auto& l : lines) {
    auto v = json::parse(l);
    // A line that fails to parse, or is not an object, still gets a default Value, so the output
    // keeps one entry per raw line.
    out.push_back(v && v->isObject() ? std::move(*v) : Value());
  }
  return out;
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Empty or all-whitespace input gives "". For example, " a\n" gives b = 1 and e = 1, which
  // yields "a".
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// ---- Claude Code ------------------------------------------------------------------------------

struct ClaudeCall {
  std::string name;
  Value input;
  bool sidechain = false;
  bool answered = false;
  bool failed = false;
};

struct ClaudeFile {
  bool sidechainFile = false;
  std::vector<Value> lines;
  std::vector<Event> events;
};

// The clock starts at a fixed 1.8e9 seconds and advances half a second per line, so timestamps do
// not depend on when the test runs. Sidechain status and agent id are taken from the path.
ClaudeFile runClaude(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  std::vector<std::string> raw = splitTranscriptLines(buf.str());
  ClaudeFile f;
  f.sidechainFile = sampleIsSidechainFile(path);
  f.lines = parsedLines(raw);
  platform::Time now{1'800'000'000, 0};
  claude::claudeTranscriptProcessor p("dev-tally", f.sidechainFile,
                                      f.sidechainFile ? sampleAgentIDFromPath(path) : "",
                                      [&now] { return now; });
  for (const auto& line : raw) {
    for (auto& e : p.process(line)) f.events.push_back(std::move(e));
    now = platform::addSeconds(now, 0.5);
  }
  now = platform::addSeconds(now, kMaxAge);
  for (auto& e : p.flushStale(kMaxAge)) f.events.push_back(std::move(e));
  return f;
}

// String content is returned as is. In array content, any tool_result block makes the whole turn
// empty, so tool results never count as typed text. Text blocks are joined, each followed by a
// newline.
std::string userText(const Value& content) {
  if (content.isString()) return content.stringValue();
  std::string text;
  if (!content.isArray()) return text;
  for (const Value& b : content.arrayValue()) {
    if (b["type"].asString() == "tool_result") return {};
    if (b["type"].asString() == "text") text += std::string(b["text"].asString()) + "\n";
  }
  return text;
}

// Calls are keyed by tool_use id. Only the first non-meta tool_result for a known id answers a
// call. Results for unknown ids, or lines that come before their tool_use, are ignored. Every call
// in a sidechain file is marked sidechain.
std::map<std::string, ClaudeCall> claudeCalls(const ClaudeFile& f) {
  std::map<std::string, ClaudeCall> calls;
  for (const Value& v : f.lines) {
    bool side = f.sidechainFile || v["isSidechain"].asBool();
    const json::Array* content = v["message"]["content"].asArray();
    if (!content) continue;
    for (const Value& b : *content) {
      std::string id(b["id"].asString()), use(b["tool_use_id"].asString());
      if (v["type"].asString() == "assistant" && b["type"].asString() == "tool_use") {
        calls[id] = ClaudeCall{std::string(b["name"].asString()), b["input"], side, false, false};
      } else if (v["type"].asString() == "user" && b["type"].asString() == "tool_result" &&
                 !v["isMeta"].asBool() && calls.contains(use) && !calls[use].answered) {
        calls[use].answered = true;
        calls[use].failed = b["is_error"].asBool();
      }
    }
  }
  return calls;
}

// True for names in the fixed set or any name containing "Edit", such as "MultiEdit". Only
// failures of Bash or of tools outside this set go into the failed-results row.
bool isNamedClaudeTool(const std::string& name) {
  static const std::set<std::string> kNamed = {
      "Bash",       "Shell",      "Read",     "Glob",    "Grep",  "TodoWrite", "ExitPlanMode",
      "TodoRead",   "WebSearch",  "WebFetch", "Task",    "Agent", "LS",        "Delete",
      "TaskCreate", "TaskUpdate", "TaskList", "TaskGet", "Write", "StrReplace"};
  return kNamed.contains(name) || name.find("Edit") != std::string::npos;
}

// Log-side counts use answered calls only. The planning row needs a name longer than "Task", so
// "TaskCreate" counts and a plain "Task" dispatch does not.
void tallyCalls(Tally& t, const ClaudeFile& f) {
  for (const auto& [id, c] : claudeCalls(f)) {
    if (!c.answered) continue;
    if (c.sidechain) ++t["claude: subagent tool calls"].inLogs;
    if (c.name == "Agent" || c.name == "Task") ++t["claude: Agent/Task dispatches"].inLogs;
    if (c.name.starts_with("Task") && c.name.size() > 4)
      ++t["claude: task-list planning calls"].inLogs;
    if (c.name.starts_with("mcp__")) ++t["claude: mcp__server__tool calls"].inLogs;
    // A background start counts only when its result was not an error.
    if (c.name == "Bash" && c.input["run_in_background"].asBool() && !c.failed) {
      ++t["claude: background Bash starts"].inLogs;
    }
    if (c.failed && (c.name == "Bash" || !isNamedClaudeTool(c.name))) {
      ++t["claude: failed results (is_error)"].inLogs;
    }
  }
  // Event-side counts. In a sidechain file, a sidechain event must also carry an agentId to count.
  // subagent_usage events never count.
  for (const Event& e : f.events) {
    const Value& d = e.Data;
    if (e.Kind != "subagent_usage" && d["sidechain"].asBool() &&
        (!f.sidechainFile || !d["agentId"].asString().empty())) {
      ++t["claude: subagent tool calls"].correct;
    }
    if (e.Kind == "task_dispatch") ++t["claude: Agent/Task dispatches"].correct;
    if ((e.Kind == "planning" || e.Kind == "planning_read") &&
        d["toolName"].asString().starts_with("Task")) {
      ++t["claude: task-list planning calls"].correct;
    }
    if (e.Kind == "mcp_call" && !d["server"].asString().empty()) {
      ++t["claude: mcp__server__tool calls"].correct;
    }
    // A background command counts only while it has no exitCode, meaning it is still running.
    if (e.Kind == "command" && d["background"].asBool() && !d.get("exitCode")) {
      ++t["claude: background Bash starts"].correct;
    }
    // For tool_use and mcp_call events, a failure means "ok" is present and false. A missing "ok"
    // does not count as a failure.
    if ((e.Kind == "command" && d["exitCode"].asInt() != 0) ||
        ((e.Kind == "tool_use" || e.Kind == "mcp_call") && d.get("ok") && !d["ok"].asBool())) {
      ++t["claude: failed results (is_error)"].correct;
    }
  }
}

// Turns that are not the developer's words: interrupt markers, slash-command markup, and the
// agent's own notices written as assistant messages.
void tallyTurns(Tally& t, const ClaudeFile& f) {
  // Sidechain files are skipped whole; in a main file, sidechain lines are skipped one by one.
  if (f.sidechainFile) return;
  std::set<std::string> synthetic;
  int64_t interrupts = 0;
  for (const Value& v : f.lines) {
    if (v["isSidechain"].asBool()) continue;
    // Synthetic notices are counted by distinct message id, so several lines of one message count
    // once.
    if (v["type"].asString() == "assistant" && v["message"]["model"].asString() == "<synthetic>") {
      synthetic.insert(std::string(v["message"]["id"].asString()));
    }
    if (v["type"].asString() != "user" || v["isMeta"].asBool()) continue;
    std::string text = trimmed(userText(v["message"]["content"]));
    // Interrupt markers counted here are treated as right unless a prompt event still carries the
    // marker text; each such prompt lowers correct by one.
    if (text.starts_with("[Request interrupted by user")) ++interrupts;
    if (text.starts_with("<command-") && text.find("<command-name>") != std::string::npos) {
      ++t["claude: slash commands"].inLogs;
    }
  }
  t["claude: <synthetic> notices"].inLogs += static_cast<int64_t>(synthetic.size());
  int64_t wrongInterrupts = 0, wrongSynthetic = 0;
  for (const Event& e : f.events) {
    std::string_view text = e.Data["text"].asString();
    if (e.Kind == "prompt" && text.find("[Request interrupted by user") != std::string_view::npos) {
      ++wrongInterrupts;
    }
    // A slash command is right when the prompt event has a command, its text starts with "/", and
    // no "<command-" markup is left in it.
    if (e.Kind == "prompt" && !e.Data["command"].asString().empty() && text.starts_with("/") &&
        text.find("<command-") == std::string_view::npos) {
      ++t["claude: slash commands"].correct;
    }
    if (e.Kind == "ai_response" && e.Data["model"].asString() == "<synthetic>") ++wrongSynthetic;
  }
  t["claude: interrupt markers"].inLogs += interrupts;
  t["claude: interrupt markers"].correct += interrupts - wrongInterrupts;
  t["claude: <synthetic> notices"].correct +=
      static_cast<int64_t>(synthetic.size()) - wrongSynthetic;
}

// Output tokens of main-conversation messages: the last line of each message holds the count.
void tallyMessageTokens(Tally& t, const ClaudeFile& f) {
  // Each later line of a message overwrites the earlier count. For example, lines of message m1
  // with 5 and then 40 output tokens leave 40.
  if (f.sidechainFile) return;
  std::map<std::string, int64_t> last;
  for (const Value& v : f.lines) {
    if (v["isSidechain"].asBool() || v["type"].asString() != "assistant") continue;
    const Value& m = v["message"];
    if (m["id"].asString().empty() || !m["usage"].isObject() ||
        m["model"].asString() == "<synthetic>") {
      continue;
    }
    last[std::string(m["id"].asString())] = m["usage"]["output_tokens"].asInt();
  }
  TallyRow& row = t["claude: main output tokens (last lines)"];
  for (const auto& [id, n] : last) row.inLogs += n;
  for (const Event& e : f.events) {
    if (e.Kind == "ai_response") row.correct += e.Data["outputTokens"].asInt();
  }
}

// ---- Codex ------------------------------------------------------------------------------------

bool isExecName(std::string_view name) {
  return name == "shell" || name == "shell_command" || name == "exec_command" ||
         name == "local_shell_call";
}

// The exit code a command output states, read afresh: -1 for a command left running.
int64_t statedExitCode(const std::string& output) {
  auto v = json::parse(output);
  if (v && v->isObject() && (*v)["metadata"]["exit_code"].isNumber()) {
    return (*v)["metadata"]["exit_code"].asInt();
  }
  static const std::regex kCode(R"((?:exited with code|Exit code:?)\s*(\d+))", std::regex::icase);
  std::smatch m;
  if (std::regex_search(output, m, kCode)) return std::stoll(m[1].str());
  if (output.find("Process running with session ID") != std::string::npos) return -1;
  return 0;
}

// Counts every occurrence of each file header. The search resumes one byte after each hit, so an
// Add header and two Update headers give 3.
int64_t patchFiles(std::string_view envelope) {
  int64_t n = 0;
  for (std::string_view marker : {"*** Add File: ", "*** Update File: ", "*** Delete File: "}) {
    for (size_t at = envelope.find(marker); at != std::string_view::npos;
         at = envelope.find(marker, at + 1)) {
      ++n;
    }
  }
  return n;
}

struct CodexTurn {
  std::set<std::string> answers;  // each text that marks the turn's answer (the forms agree
                                  // in real logs; a sanitiser may have rewritten them apart)
  std::string unmarked;           // the latest agent_message with no phase
  int64_t outputTokens = 0;
  // Set by task_complete or turn_aborted, and afterwards for every turn that a later user_message
  // closed.
  bool ended = false;
};

// A turn begins with each user_message; its answer is what task_complete names or a message
// marked final, else (once the turn ended) the last unmarked message.
std::vector<CodexTurn> codexTurns(const std::vector<Value>& lines) {
  // Starts with one turn to hold lines before the first user_message.
  std::vector<CodexTurn> turns(1);
  Value lastTotal;
  for (const Value& v : lines) {
    const Value& p = v["payload"];
    std::string_view type = p["type"].asString();
    if (type == "user_message") turns.emplace_back();
    CodexTurn& turn = turns.back();
    if (type == "agent_message" && p["phase"].asString() == "final_answer") {
      turn.answers.insert(std::string(p["message"].asString()));
    } else if (type == "agent_message" && p["phase"].asString().empty()) {
      turn.unmarked = p["message"].asString();
    } else if (type == "message" && p["phase"].asString() == "final_answer") {
      std::string text;
      if (const json::Array* parts = p["content"].asArray()) {
        for (const Value& c : *parts) text += c["text"].asString();
      }
      turn.answers.insert(text);
      // When a final_answer "message" arrives, the preceding unmarked agent_message counts as
      // another acceptable answer text for the turn.
      if (!turn.unmarked.empty()) turn.answers.insert(turn.unmarked);  // its event form
    } else if (type == "task_complete" || type == "turn_aborted") {
      if (!p["last_agent_message"].asString().empty()) {
        turn.answers.insert(std::string(p["last_agent_message"].asString()));
        if (!turn.unmarked.empty()) turn.answers.insert(turn.unmarked);
      }
      turn.ended = true;
    } else if (type == "token_count" && p["info"]["total_token_usage"].isObject() &&
               !(p["info"]["total_token_usage"] == lastTotal)) {
      lastTotal = p["info"]["total_token_usage"];
      turn.outputTokens += p["info"]["last_token_usage"]["output_tokens"].asInt();
    }
  }
  // Every turn except the last was closed by a later user_message.
  for (size_t i = 0; i + 1 < turns.size(); ++i) turns[i].ended = true;
  for (CodexTurn& turn : turns) {
    if (turn.answers.empty() && turn.ended && !turn.unmarked.empty()) {
      turn.answers.insert(turn.unmarked);
    }
  }
  return turns;
}

// Produced answers are matched to turns in order with a cursor. A mismatch leaves the cursor for
// the next turn, and unmatched answers are subtracted at the end. For example, turns answering A
// and B with produced [A, B, C] give correct = 2 - 1 = 1.
void tallyCodexAnswers(Tally& t, const std::vector<Value>& lines,
                       const std::vector<Event>& events) {
  std::vector<std::string> produced;
  int64_t producedTokens = 0;
  for (const Event& e : events) {
    if (e.Kind != "ai_response") continue;
    // Tokens from every ai_response are summed. The log side counts only turns that ended.
    producedTokens += e.Data["outputTokens"].asInt();
    if (!e.Data["lastAssistantMessage"].asString().empty()) {
      produced.emplace_back(e.Data["lastAssistantMessage"].asString());
    }
  }
  TallyRow& answers = t["codex: final answers"];
  TallyRow& tokens = t["codex: output tokens of ended turns"];
  // Answers come out in turn order: each must be one of its turn's texts; one too many is wrong.
  size_t next = 0;
  for (const CodexTurn& turn : codexTurns(lines)) {
    if (turn.ended) tokens.inLogs += turn.outputTokens;
    if (turn.answers.empty()) continue;
    ++answers.inLogs;
    if (next < produced.size() && turn.answers.contains(produced[next])) {
      ++answers.correct;
      ++next;
    }
  }
  answers.correct -= static_cast<int64_t>(produced.size() - next);
  tokens.correct += producedTokens;
}

void tallyCodexCalls(Tally& t, const std::vector<Value>& lines, const std::vector<Event>& events) {
  // Maps call_id to the call's payload inside lines, which outlives this loop. Erasing the entry
  // on its first output makes any later output with that id ignored.
  std::map<std::string, const Value*> calls;
  std::vector<int64_t> wantCodes;
  int64_t wantFiles = 0, opaquePatches = 0;
  for (const Value& v : lines) {
    const Value& p = v["payload"];
    std::string_view type = p["type"].asString();
    std::string id(p["call_id"].asString());
    if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call") {
      calls[id] = &p;
    } else if ((type == "function_call_output" || type == "custom_tool_call_output") &&
               calls.contains(id)) {
      const Value& call = *calls[id];
      calls.erase(id);
      std::string name(call["type"].asString() == "local_shell_call" ? "local_shell_call"
                                                                     : call["name"].asString());
      if (isExecName(name))
        wantCodes.push_back(statedExitCode(std::string(p["output"].asString())));
      if (name != "apply_patch") continue;
      // Custom tool calls carry the patch in input; function calls carry it in the JSON arguments'
      // input field. A patch with no file headers counts as unreadable.
      std::string envelope(call["input"].asString());
      if (envelope.empty()) {
        auto args = json::parse(call["arguments"].asString());
        if (args) envelope = (*args)["input"].asString();
      }
      int64_t files = patchFiles(envelope);
      files > 0 ? wantFiles += files : ++opaquePatches;
    }
  }
  std::vector<int64_t> gotCodes;
  int64_t gotFiles = 0, gotOpaque = 0;
  for (const Event& e : events) {
    if (e.Kind == "command")
      gotCodes.push_back(e.Data.get("exitCode") ? e.Data["exitCode"].asInt() : -1);
    if (e.Kind == "file_diff") ++gotFiles;
    if (e.Kind == "tool_use" && e.Data["toolName"].asString() == "apply_patch") ++gotOpaque;
  }
  TallyRow& exec = t["codex: exec-like calls (exit code right)"];
  exec.inLogs += static_cast<int64_t>(wantCodes.size());
  // Codes are compared by position up to the shorter list, so one missing or extra command shifts
  // every later pair.
  for (size_t i = 0; i < std::min(wantCodes.size(), gotCodes.size()); ++i) {
    exec.correct += wantCodes[i] == gotCodes[i];
  }
  t["codex: apply_patch files"].inLogs += wantFiles;
  t["codex: apply_patch files"].correct += gotFiles;
  t["codex: apply_patch calls with unreadable input"].inLogs += opaquePatches;
  t["codex: apply_patch calls with unreadable input"].correct += gotOpaque;
}

}  // namespace

// Each file gets a fresh processor, and its three tallies add into one Tally.
Tally tallyClaudeTranscripts(const fs::path& projectsDir) {
  Tally t;
  for (const fs::path& path : jsonlFiles(projectsDir)) {
    ClaudeFile f = runClaude(path);
    tallyCalls(t, f);
    tallyTurns(t, f);
    tallyMessageTokens(t, f);
  }
  return t;
}

Tally tallyCodexRollouts(const fs::path& sessionsDir) {
  Tally t;
  for (const fs::path& path : jsonlFiles(sessionsDir)) {
    std::vector<std::string> raw = testsupport::readTrimmedLines(path);
    // Uses the same fixed start, half-second step and stale flush as the Claude replay.
    platform::Time now{1'800'000'000, 0};
    codex::codexRolloutProcessor proc("dev-tally", [&now] { return now; });
    std::vector<Event> events;
    for (const auto& line : raw) {
      for (auto& e : proc.process(line)) events.push_back(std::move(e));
      now = platform::addSeconds(now, 0.5);
    }
    now = platform::addSeconds(now, kMaxAge);
    for (auto& e : proc.flushStale(kMaxAge)) events.push_back(std::move(e));
    std::vector<Value> lines = parsedLines(raw);
    tallyCodexAnswers(t, lines, events);
    tallyCodexCalls(t, lines, events);
  }
  return t;
}

std::string formatTally(const Tally& tally) {
  std::string out;
  // Each row is the name padded to 48 columns followed by two counts right-aligned in 10 columns.
  // snprintf cuts off anything past 159 characters.
  char buf[160];
  for (const auto& [name, row] : tally) {
    std::snprintf(buf, sizeof buf, "  %-48s %10lld %10lld\n", name.c_str(),
                  static_cast<long long>(row.inLogs), static_cast<long long>(row.correct));
    out += buf;
  }
  return out;
}

}  // namespace qt::testing
