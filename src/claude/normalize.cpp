/*
 * Turns one finished tool call, given as the tool's name, its input object and its response
 * object, into a pipeline event. kindOf maps the name to an event kind, and
 * normalizePostToolUseByTool creates the event with that kind and the session. fillByKind then
 * dispatches on the kind to a filler that writes Data and, for some kinds, the actor or
 * provenance. Missing members read as empty text, 0 or a null array, so a sparse call still yields
 * an event. The file also builds unified-diff text for edits and new files, splits MCP tool names
 * into server and tool, and reads a skill name from a call's input.
 */
#include "claude/normalize.h"

#include <cstdint>
#include <vector>

#include "platform/fs.h"
#include "util/lines.h"

namespace qt::claude {

namespace {

using json::Object;
using json::Value;

// Character limits for previews of tool inputs and task descriptions, plan responses, and plan
// text.
constexpr size_t kPreviewLimit = 100;
constexpr size_t kPlanResponseLimit = 300;
constexpr size_t kPlanPreviewLimit = 1000;

// A missing key gives empty text, so callers cannot tell a missing member from an empty one.
std::string text(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v ? std::string(v->asString()) : std::string();
}

// A missing key gives 0.
int64_t number(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v ? v->asInt() : 0;
}

const json::Array* array(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  return v ? v->asArray() : nullptr;
}

// The first non-empty of two alternative members read as text.
std::string textOr(const Object& o, std::string_view key, std::string_view fallback) {
  // For example, {"file_path":"","path":"a.txt"} gives "a.txt", because an empty first member
  // counts as missing.
  std::string s = text(o, key);
  return s.empty() ? text(o, fallback) : s;
}

// Counts newlines plus one for an unterminated last line: "a\nb" gives 2, "a\n" gives 1 and ""
// gives 0.
int64_t lineCount(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += c == '\n';
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

// The caller fills the methods list; until then it is absent (null in the JSON form).
pipeline::Provenance withoutMethods(pipeline::Provenance p) {
  p.Methods.reset();
  return p;
}

void appendLine(std::string& out, std::string_view marker, std::string_view line) {
  out.append(marker);
  out.append(line);
  out.push_back('\n');
}

// For example, 3, 2, 3, 4 gives "@@ -3,2 +3,4 @@".
void appendHunkHeader(std::string& out, int64_t oldStart, int64_t oldLines, int64_t newStart,
                      int64_t newLines) {
  out += "@@ -" + std::to_string(oldStart) + "," + std::to_string(oldLines) + " +" +
         std::to_string(newStart) + "," + std::to_string(newLines) + " @@\n";
}

// Only the base name is written, so "src/app/main.cc" gives "--- a/main.cc" and "+++ b/main.cc".
void appendFileHeader(std::string& out, std::string_view path) {
  std::string name = platform::baseName(path);
  appendLine(out, "--- a/", name);
  appendLine(out, "+++ b/", name);
}

// Edits counted from the agent's own hunks: "+" and "-" lines over all hunk objects.
void countPatchLines(const json::Array& hunks, int64_t& added, int64_t& removed) {
  // Both counts are reset first, so the caller's initial values do not matter. Only the first
  // character of each string line counts; lines starting with a space and empty strings count as
  // neither.
  added = removed = 0;
  for (const Value& hunk : hunks) {
    const json::Array* lines = hunk["lines"].asArray();
    if (!hunk.isObject() || !lines) continue;
    for (const Value& line : *lines) {
      std::string_view s = line.asString();
      if (s.empty()) continue;
      added += s.front() == '+';
      removed += s.front() == '-';
    }
  }
}

void fillWrite(Object& data, std::string_view path, const Object& input) {
  std::string content = text(input, "content");
  // Missing or empty content adds nothing beyond path and attribution.
  if (content.empty()) return;
  data.set("contentLength", static_cast<int64_t>(content.size()));
  // A write counts all of its lines as added and none as removed; "a\nb\n" adds 2.
  data.set("linesAdded", lineCount(content));
  data.set("linesRemoved", int64_t{0});
  // The length and the diff are taken from content before it is moved into data.
  data.set("diff", buildNewFileDiff(path, content));
  data.set("content", std::move(content));
}

void fillEdit(Object& data, std::string_view path, const Object& input, const Object& response) {
  std::string oldText = text(input, "old_string");
  std::string newText = text(input, "new_string");
  bool haveStrings = !oldText.empty() || !newText.empty();
  const json::Array* hunks = array(response, "structuredPatch");
  if (hunks && !hunks->empty()) {
    int64_t added = 0, removed = 0;
    countPatchLines(*hunks, added, removed);
    data.set("diff", buildDiffFromStructuredPatch(path, *hunks));
    data.set("linesAdded", added);
    data.set("linesRemoved", removed);
  } else if (haveStrings) {
    data.set("linesRemoved", lineCount(oldText));
    data.set("linesAdded", lineCount(newText));
    data.set("diff", buildUnifiedDiff(path, oldText, newText));
  }
  // The strings are kept whenever either one is non-empty, even when the patch supplied the diff.
  // They are moved only after the diff has been built from them.
  if (haveStrings) {
    data.set("oldString", std::move(oldText));
    data.set("newString", std::move(newText));
  }
}

void fileDiff(pipeline::Event& e, std::string_view tool, const Object& input,
              const Object& response) {
  // Falls back from file_path to path, and stays empty when neither is set.
  std::string path = textOr(input, "file_path", "path");
  Object data = Object::map();
  data.set("path", path);
  data.set("attribution", "likely_ai");
  // Only the exact name Write builds a new-file diff; every other file_diff tool, including
  // StrReplace and any name containing Edit, goes through fillEdit.
  if (tool == "Write") {
    fillWrite(data, path, input);
  } else {
    fillEdit(data, path, input, response);
  }
  e.Data = std::move(data);
  e.Provenance = withoutMethods(pipeline::aiProvenance({}));
}

// A command started in the background has only been launched when its result is written: it
// has no exit status yet, and reporting 0 would claim it finished.
bool startedInBackground(const Object& input, const Object& response) {
  if (response.contains("exit_code")) return false;  // the start itself failed
  const Value* flag = input.find("run_in_background");
  // Otherwise, either the input's run_in_background flag or a non-empty backgroundTaskId in the
  // response marks the call as started in the background.
  return (flag && flag->asBool()) || !text(response, "backgroundTaskId").empty();
}

void command(pipeline::Event& e, const Object& input, const Object& response) {
  Object data = json::map({{"command", text(input, "command")},
                           {"stdout", text(response, "stdout")},
                           {"stderr", text(response, "stderr")}});
  // A background start carries background true instead of exitCode. A foreground result without
  // exit_code reports exitCode 0, because number defaults a missing member to 0.
  if (startedInBackground(input, response)) {
    data.set("background", true);
    if (std::string id = text(response, "backgroundTaskId"); !id.empty()) {
      data.set("backgroundTaskId", std::move(id));
    }
  } else {
    data.set("exitCode", number(response, "exit_code"));
  }
  e.Data = std::move(data);
  e.Provenance = withoutMethods(pipeline::aiProvenance({}));
}

void fileRead(pipeline::Event& e, const Object& input, const Object& response) {
  std::string path = textOr(input, "file_path", "path");
  int64_t length = 0, lines = 0;
  const Value* file = response.find("file");
  // A response with a file object supplies the length, the line count and, when non-empty, a
  // filePath that replaces the input's path. Otherwise the length comes from a top-level content
  // member and numLines stays 0.
  if (file && file->isObject()) {
    const Object& f = file->objectValue();
    length = static_cast<int64_t>(text(f, "content").size());
    lines = number(f, "numLines");
    if (std::string p = text(f, "filePath"); !p.empty()) path = std::move(p);
  } else {
    length = static_cast<int64_t>(text(response, "content").size());
  }
  e.Data = json::map({{"path", path}, {"contentLength", length}, {"numLines", lines}});
}

void fileSearch(pipeline::Event& e, std::string_view tool, const Object& input,
                const Object& response) {
  // filenames is preferred and results is the fallback; resultsCount is 0 when neither is found.
  const json::Array* found = array(response, "filenames");
  if (!found) found = array(response, "results");
  e.Data = json::map({{"toolName", tool},
                      {"pattern", textOr(input, "pattern", "glob_pattern")},
                      {"cwd", textOr(input, "path", "target_directory")},
                      {"resultsCount", static_cast<int64_t>(found ? found->size() : 0)}});
}

void planning(pipeline::Event& e, const Object& input) {
  const Value* todos = input.find("todos");
  e.Data = json::map({{"todos", todos && todos->isArray() ? *todos : Value()}});
}

void planDecision(pipeline::Event& e, const Object& input, const Object& response) {
  e.Data = json::map({{"planPreview", pipeline::cutPreview(text(input, "plan"), kPlanPreviewLimit)},
                      {"responsePreview", pipeline::jsonPreview(response, kPlanResponseLimit)}});
  // Of all the kinds, only this one sets the actor, to the human developer; the others keep what
  // newEvent gave them.
  e.Actor = pipeline::humanDeveloper();
  e.Provenance = withoutMethods(pipeline::planDecisionProvenance({}));
}

void webLookup(pipeline::Event& e, std::string_view tool, const Object& input) {
  Object data = Object::map();
  data.set("toolName", tool);
  // Only the two tools kindOf maps to web_lookup are handled, and each gets just its own member.
  if (tool == "WebSearch") data.set("query", text(input, "query"));
  if (tool == "WebFetch") data.set("url", text(input, "url"));
  e.Data = std::move(data);
}

// The task-list tools that replaced the todo list: the call's input is the planning step.
void taskList(pipeline::Event& e, std::string_view tool, const Object& input) {
  Object data = Object::map();
  // Every input member is copied as it is, then toolName is set last, so an input member with that
  // name is overwritten.
  for (const auto& [key, value] : input) data.set(key, value);
  data.set("toolName", tool);
  e.Data = std::move(data);
}

void mcpCall(pipeline::Event& e, std::string_view tool, const Object& input) {
  McpName name = splitMcpToolName(tool);
  // kindOf sends a tool here only when splitMcpToolName found a non-empty server, so server is
  // never empty. ok is always true, because the response is not consulted.
  e.Data = json::map({{"tool", tool},
                      {"server", name.server},
                      {"argsPreview", pipeline::jsonPreview(input, kPreviewLimit)},
                      {"ok", true}});
}

void otherTool(pipeline::Event& e, std::string_view tool, const Object& input) {
  Object data = json::map({{"toolName", tool},
                           {"tool", tool},
                           {"inputPreview", pipeline::jsonPreview(input, kPreviewLimit)},
                           {"ok", true}});
  // A Skill call also records its skill name when one can be read from skill or command.
  if (tool == "Skill") {
    if (std::string skill = skillNameFromInput(input); !skill.empty()) data.set("skill", skill);
  }
  e.Data = std::move(data);
}

// The event kind of a tool, by the first test on its name that holds.
std::string_view kindOf(std::string_view tool) {
  // The substring test catches every name containing Edit, not only exact names, and it runs
  // before the exact-name table.
  if (tool.find("Edit") != std::string_view::npos || tool == "Write" || tool == "StrReplace") {
    return "file_diff";
  }
  struct Entry {
    std::string_view tool, kind;
  };
  static constexpr Entry kTable[] = {
      {"Bash", "command"},
      {"Shell", "command"},
      {"Read", "file_read"},
      {"Glob", "file_search"},
      {"Grep", "file_search"},
      {"TodoWrite", "planning"},
      {"ExitPlanMode", "plan_decision"},
      {"TodoRead", "planning_read"},
      {"WebSearch", "web_lookup"},
      {"WebFetch", "web_lookup"},
      {"Task", "task_dispatch"},
      {"Agent", "task_dispatch"},
      {"LS", "dir_list"},
      {"Delete", "file_delete"},
      {"TaskCreate", "planning"},
      {"TaskUpdate", "planning"},
      {"TaskList", "planning_read"},
      {"TaskGet", "planning_read"},
  };
  // Matches are exact and case-sensitive, so a name like "bash" falls through to tool_use.
  for (const Entry& entry : kTable) {
    if (entry.tool == tool) return entry.kind;
  }
  // Names of the form mcp__server__tool with a non-empty server and tool become mcp_call;
  // everything else becomes tool_use.
  if (!splitMcpToolName(tool).server.empty()) return "mcp_call";
  return "tool_use";
}

// TaskCreate, TaskUpdate, TaskList and TaskGet pass. The bare name Task, which is a task_dispatch,
// does not.
bool isTaskListTool(std::string_view tool) { return tool.starts_with("Task") && tool.size() > 4; }

void fillByKind(pipeline::Event& e, std::string_view tool, const Object& input,
                const Object& response) {
  const std::string& kind = e.Kind;
  if (kind == "file_diff") return fileDiff(e, tool, input, response);
  if (kind == "command") return command(e, input, response);
  if (kind == "file_read") return fileRead(e, input, response);
  if (kind == "file_search") return fileSearch(e, tool, input, response);
  if ((kind == "planning" || kind == "planning_read") && isTaskListTool(tool)) {
    return taskList(e, tool, input);
  }
  if (kind == "planning") return planning(e, input);
  if (kind == "plan_decision") return planDecision(e, input, response);
  if (kind == "planning_read") {
    e.Data = Object::map();
    return;
  }
  if (kind == "mcp_call") return mcpCall(e, tool, input);
  if (kind == "web_lookup") return webLookup(e, tool, input);
  if (kind == "task_dispatch") {
    e.Data = json::map(
        {{"taskPreview", pipeline::cutPreview(text(input, "description"), kPreviewLimit)}});
    return;
  }
  if (kind == "dir_list" || kind == "file_delete") {
    e.Data = json::map({{"path", text(input, "path")}});
    return;
  }
  // tool_use, and any kind not tested above, ends here.
  otherTool(e, tool, input);
}

}  // namespace

pipeline::Event normalizePostToolUseByTool(std::string_view toolName, const json::Object& input,
                                           const json::Object& response, std::string_view sessionID,
                                           std::string_view rawPayload) {
  // Provenance is set only by the file_diff, command and plan_decision fillers; other kinds keep
  // what newEvent gives.
  pipeline::Event e = pipeline::newEvent(kindOf(toolName), sessionID);
  fillByKind(e, toolName, input, response);
  e.RawPayload = std::string(rawPayload);
  return e;
}

McpName splitMcpToolName(std::string_view tool) {
  static constexpr std::string_view kPrefix = "mcp__";
  if (!tool.starts_with(kPrefix)) return {};
  std::string_view rest = tool.substr(kPrefix.size());
  size_t sep = rest.find("__");
  // "mcp__github__create_issue" gives server "github" and the rest "create_issue", while
  // "mcp____x", "mcp__github" and "mcp__github__" give an empty result. The first "__" splits, so
  // the part after it may itself contain "__".
  if (sep == 0 || sep == std::string_view::npos || sep + 2 == rest.size()) return {};
  return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

std::string skillNameFromInput(const json::Object& input) {
  // A non-empty skill member wins: it is trimmed and one leading slash is dropped, so " /review "
  // gives "review".
  std::string skill = text(input, "skill");
  if (!skill.empty()) {
    std::string_view s = trimSpace(skill);
    if (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return std::string(s);
  }
  // Otherwise the first whitespace-separated word of command is used, with one leading slash
  // dropped: "/review src" gives "review". A missing or all-space command gives empty text.
  std::string command = text(input, "command");
  std::string_view c = trimSpace(command);
  if (c.empty()) return {};
  size_t end = 0;
  while (end < c.size() && !isAsciiSpace(c[end])) ++end;
  std::string_view first = c.substr(0, end);
  if (first.front() == '/') first.remove_prefix(1);
  return std::string(first);
}

std::string buildUnifiedDiff(std::string_view path, std::string_view oldText,
                             std::string_view newText) {
  auto oldLines = splitLines(oldText);
  auto newLines = splitLines(newText);
  std::string out;
  // The reservation covers the text plus a byte per line and room for the headers; it only sizes
  // the buffer.
  out.reserve(oldText.size() + newText.size() + oldLines.size() + newLines.size() + 64);
  appendFileHeader(out, path);
  appendHunkHeader(out, 1, static_cast<int64_t>(oldLines.size()), 1,
                   static_cast<int64_t>(newLines.size()));
  for (std::string_view line : oldLines) appendLine(out, "-", line);
  for (std::string_view line : newLines) appendLine(out, "+", line);
  return out;
}

std::string buildNewFileDiff(std::string_view path, std::string_view content) {
  auto lines = splitLines(content);
  std::string out;
  out.reserve(content.size() + lines.size() + 64);
  // appendLine with an empty line writes exactly "--- /dev/null\n". The hunk header then claims no
  // old lines and all new ones, e.g. "@@ -0,0 +1,3 @@" for three lines.
  appendLine(out, "--- /dev/null", "");
  appendLine(out, "+++ b/", platform::baseName(path));
  out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (std::string_view line : lines) appendLine(out, "+", line);
  return out;
}

std::string buildDiffFromStructuredPatch(std::string_view path, const json::Array& hunks) {
  std::string out;
  appendFileHeader(out, path);
  for (const Value& hunk : hunks) {
    // Non-object hunks are skipped, and missing numbers print as 0.
    const Object* h = hunk.asObject();
    if (!h) continue;
    appendHunkHeader(out, number(*h, "oldStart"), number(*h, "oldLines"), number(*h, "newStart"),
                     number(*h, "newLines"));
    const json::Array* lines = array(*h, "lines");
    if (!lines) continue;
    for (const Value& line : *lines) {
      // Patch lines already carry their +, - or space marker, so they are copied with an empty
      // marker. Non-string lines are dropped.
      if (line.isString()) appendLine(out, "", line.stringValue());
    }
  }
  return out;
}

}  // namespace qt::claude
