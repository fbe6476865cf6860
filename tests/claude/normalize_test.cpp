/*
 * Tests the hook normalizer that turns one tool call's input and response objects into a pipeline
 * event, plus the unified-diff builders it relies on. The small helpers parse JSON literals and
 * write the event's Data back to text, so each table case compares a single string. The expected
 * strings list keys alphabetically, so the writer's key order is part of what is checked. Each
 * table carries a name or input that is streamed into the failure message, so a failing row can be
 * identified.
 */
#include "claude/normalize.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace qt::claude {
namespace {

// A parse failure is recorded as a non-fatal expectation, and a default Value is returned. The
// test keeps running, and later comparisons fail visibly instead of aborting the loop.
json::Value parseOrDie(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(v).value() : json::Value();
}

// Any non-object result, including a failed parse, becomes an empty map. The literal "{}" and
// malformed input therefore reach the normalizer the same way.
json::Object objectOf(std::string_view text) {
  json::Value v = parseOrDie(text);
  return v.isObject() ? v.objectValue() : json::Object::map();
}

// When writing fails, this returns a marker that can never equal a JSON literal, so the mismatch
// shows in the failure output.
std::string compact(const json::Value& v) {
  auto text = json::write(v);
  return text ? *text : "<unwritable>";
}

// Text is split on "\n" only, and no common lines are detected: every old piece is removed and
// every new one added. For example, "a" against "a\nb" gives old 1 and new 2, so the header is "@@
// -1,1 +1,2 @@", and "a" appears as both removed and added. A trailing "\n" yields an extra empty
// piece, and "\r" stays inside its piece. The header keeps only the last path component after
// trailing separators are dropped: "/repo/dir/" gives "dir", "" gives ".", and "///" gives "/".
TEST(ClaudeDiff, UnifiedAndNewFile) {
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } kCases[] = {
      {"replacement", buildUnifiedDiff("/src/app.ts", "a", "a\nb"),
       "--- a/app.ts\n+++ b/app.ts\n@@ -1,1 +1,2 @@\n-a\n+a\n+b\n"},
      {"pure insertion keeps one removed line", buildUnifiedDiff("x", "", "n"),
       "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-\n+n\n"},
      {"final line feed is an extra piece", buildUnifiedDiff("f", "x\n", "y"),
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n-x\n-\n+y\n"},
      {"carriage returns stay", buildUnifiedDiff("f", "a\r\nb", "c\r"),
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n-a\r\n-b\n+c\r\n"},
      {"empty path", buildUnifiedDiff("", "a", "b"), "--- a/.\n+++ b/.\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"trailing separators", buildUnifiedDiff("/repo/dir/", "a", "b"),
       "--- a/dir\n+++ b/dir\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"only separators", buildUnifiedDiff("///", "a", "b"),
       "--- a//\n+++ b//\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"new file with final line feed", buildNewFileDiff("/p/new.txt", "x\n"),
       "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+x\n+\n"},
      {"new empty file", buildNewFileDiff("a", ""), "--- /dev/null\n+++ b/a\n@@ -0,0 +1,1 @@\n+\n"},
      {"new file no path", buildNewFileDiff("", "q"),
       "--- /dev/null\n+++ b/.\n@@ -0,0 +1,1 @@\n+q\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Non-object hunks are skipped, and a missing or non-numeric count becomes 0. A fraction is
// truncated and a negative start is printed as-is, so 12.7, "3", -2 and 3.9 give "@@ -12,0 +-2,3
// @@". A non-array "lines" gives a bare hunk header. Inside lines, non-strings are skipped, and an
// empty string becomes an empty line.
TEST(ClaudeDiff, StructuredPatch) {
  // The hunks are built for "/repo/main.go", so the header names only "main.go".
  const std::string header = "--- a/main.go\n+++ b/main.go\n";
  const struct {
    const char* hunks;
    std::string want;
  } kCases[] = {
      {R"([])", header},
      {R"([1, "s", null, [], true])", header},
      {R"([{}])", header + "@@ -0,0 +0,0 @@\n"},
      {R"([{"oldStart":12.7,"oldLines":"3","newStart":-2,"newLines":3.9}])",
       header + "@@ -12,0 +-2,3 @@\n"},
      {R"([{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":"-a"}])",
       header + "@@ -1,1 +1,1 @@\n"},
      {R"([{"oldStart":4,"oldLines":2,"newStart":4,"newLines":3,"lines":[" k","-a",7,"","+b","+c"]},
          "junk",
          {"oldStart":20,"oldLines":1,"newStart":21,"newLines":1,"lines":["-x","+y"]}])",
       header + "@@ -4,2 +4,3 @@\n k\n-a\n\n+b\n+c\n@@ -20,1 +21,1 @@\n-x\n+y\n"},
  };
  for (const auto& c : kCases) {
    json::Value hunks = parseOrDie(c.hunks);
    // Each literal has to be an array before its elements are handed over as the hunk list.
    ASSERT_TRUE(hunks.isArray()) << c.hunks;
    EXPECT_EQ(buildDiffFromStructuredPatch("/repo/main.go", hunks.arrayValue()), c.want) << c.hunks;
  }
}

// Dispatch is case-sensitive: "edit", "bash" and "read" fall through to the generic tool_use kind.
// Edit-like and shell tools carry likely_ai provenance at 0.9. ExitPlanMode is the only row with a
// human actor, and it has likely_human at 0.6. Every other kind has neither. "mcp__db" lacks a
// second separator, so it is not an mcp_call.
TEST(ClaudeNormalize, DispatchByToolName) {
  const struct {
    const char* tool;
    const char* kind;
    const char* actorType;    // nullptr: none
    const char* attribution;  // nullptr: no provenance
    // Confidence is compared exactly, which works because both sides come from the same literal
    // constants.
    double confidence;
  } kCases[] = {
      {"Edit", "file_diff", nullptr, "likely_ai", 0.9},
      {"MultiEdit", "file_diff", nullptr, "likely_ai", 0.9},
      {"NotebookEdit", "file_diff", nullptr, "likely_ai", 0.9},
      {"mcp__ide__EditRange", "file_diff", nullptr, "likely_ai", 0.9},
      {"Write", "file_diff", nullptr, "likely_ai", 0.9},
      {"StrReplace", "file_diff", nullptr, "likely_ai", 0.9},
      {"edit", "tool_use", nullptr, nullptr, 0},
      {"Bash", "command", nullptr, "likely_ai", 0.9},
      {"Shell", "command", nullptr, "likely_ai", 0.9},
      {"bash", "tool_use", nullptr, nullptr, 0},
      {"Read", "file_read", nullptr, nullptr, 0},
      {"read", "tool_use", nullptr, nullptr, 0},
      {"Glob", "file_search", nullptr, nullptr, 0},
      {"Grep", "file_search", nullptr, nullptr, 0},
      {"TodoWrite", "planning", nullptr, nullptr, 0},
      {"ExitPlanMode", "plan_decision", "human", "likely_human", 0.6},
      {"TodoRead", "planning_read", nullptr, nullptr, 0},
      {"WebSearch", "web_lookup", nullptr, nullptr, 0},
      {"WebFetch", "web_lookup", nullptr, nullptr, 0},
      {"Task", "task_dispatch", nullptr, nullptr, 0},
      {"LS", "dir_list", nullptr, nullptr, 0},
      {"Delete", "file_delete", nullptr, nullptr, 0},
      {"Skill", "tool_use", nullptr, nullptr, 0},
      {"Agent", "task_dispatch", nullptr, nullptr, 0},
      {"TaskCreate", "planning", nullptr, nullptr, 0},
      {"TaskList", "planning_read", nullptr, nullptr, 0},
      {"mcp__db__query", "mcp_call", nullptr, nullptr, 0},
      {"mcp__db", "tool_use", nullptr, nullptr, 0},
      {"", "tool_use", nullptr, nullptr, 0},
  };
  for (const auto& c : kCases) {
    pipeline::Event e = normalizePostToolUseByTool(c.tool, json::Object::map(), json::Object::map(),
                                                   "dev-1", "raw line");
    EXPECT_EQ(e.Kind, c.kind) << c.tool;
    EXPECT_EQ(e.Source, "hook") << c.tool;
    EXPECT_EQ(e.SessionID, "dev-1");
    EXPECT_EQ(e.RawPayload, "raw line");
    EXPECT_TRUE(e.Data.isObject()) << c.tool;
    EXPECT_EQ(e.Actor.has_value(), c.actorType != nullptr) << c.tool;
    if (e.Actor && c.actorType) {
      EXPECT_EQ(e.Actor->Type, c.actorType) << c.tool;
    }
    ASSERT_EQ(e.Provenance.has_value(), c.attribution != nullptr) << c.tool;
    if (e.Provenance) {
      EXPECT_EQ(e.Provenance->Attribution, c.attribution) << c.tool;
      EXPECT_EQ(e.Provenance->Confidence, c.confidence) << c.tool;
      EXPECT_FALSE(e.Provenance->Methods.has_value()) << c.tool;  // the caller fills it
    }
  }
  // An empty session id is replaced by "unknown", and brace-initialized empty objects are accepted
  // for input and response.
  EXPECT_EQ(normalizePostToolUseByTool("X", {}, {}, "", "").SessionID, "unknown");
}

// The line counts differ from the diff pieces. "x\n" counts 1 added line but shows two "+" rows;
// "a\nb" counts 2 and "c\nd\ne\n" counts 3. Content of "" produces only path and attribution. An
// empty file_path falls back to "path". An empty structuredPatch falls back to diffing the old and
// new strings. A non-empty structuredPatch supplies both the diff and the counts: rows starting
// with "+" or "-" are counted, so "+b" and "+" give 2 added lines. NotebookEdit does not read
// notebook_path. contentLength counts UTF-8 bytes, so "héllo" is 6. A top-level "content" is used
// when "file" is not an object.
TEST(ClaudeNormalize, DataByTool) {
  const struct {
    const char* tool;
    const char* input;
    const char* response;
    const char* want;
  } kCases[] = {
      {"Write", R"({"file_path":"/r/a.txt","content":"x\n"})", "{}",
       R"({"attribution":"likely_ai","content":"x\n","contentLength":2,"diff":"--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,2 @@\n+x\n+\n","linesAdded":1,"linesRemoved":0,"path":"/r/a.txt"})"},
      {"Write", R"({"file_path":"/r/empty.txt","content":""})", "{}",
       R"({"attribution":"likely_ai","path":"/r/empty.txt"})"},
      {"Edit", R"({"file_path":"/r/b.go","old_string":"a\nb","new_string":"c\nd\ne\n"})", "{}",
       R"({"attribution":"likely_ai","diff":"--- a/b.go\n+++ b/b.go\n@@ -1,2 +1,4 @@\n-a\n-b\n+c\n+d\n+e\n+\n","linesAdded":3,"linesRemoved":2,"newString":"c\nd\ne\n","oldString":"a\nb","path":"/r/b.go"})"},
      {"Edit", R"({"file_path":"","path":"p/x.go","old_string":"","new_string":"n"})",
       R"({"structuredPatch":[]})",
       R"({"attribution":"likely_ai","diff":"--- a/x.go\n+++ b/x.go\n@@ -1,1 +1,1 @@\n-\n+n\n","linesAdded":1,"linesRemoved":0,"newString":"n","oldString":"","path":"p/x.go"})"},
      {"Edit", R"({"file_path":"/r/c.go","old_string":"a","new_string":"b"})",
       R"({"structuredPatch":[{"oldStart":3,"oldLines":2,"newStart":3,"newLines":2,"lines":[" k","-a","+b","",5,"+"]},7]})",
       R"({"attribution":"likely_ai","diff":"--- a/c.go\n+++ b/c.go\n@@ -3,2 +3,2 @@\n k\n-a\n+b\n\n+\n","linesAdded":2,"linesRemoved":1,"newString":"b","oldString":"a","path":"/r/c.go"})"},
      {"NotebookEdit", R"({"notebook_path":"/r/n.ipynb"})", "{}",
       R"({"attribution":"likely_ai","path":""})"},
      {"MultiEdit", R"({"file_path":"/r/m.ts","edits":[]})",
       R"({"structuredPatch":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-q","+r"]}]})",
       R"({"attribution":"likely_ai","diff":"--- a/m.ts\n+++ b/m.ts\n@@ -1,1 +1,1 @@\n-q\n+r\n","linesAdded":1,"linesRemoved":1,"path":"/r/m.ts"})"},
      {"Bash", R"({"command":"ls"})", R"({"stdout":"a","stderr":""})",
       R"({"command":"ls","exitCode":0,"stderr":"","stdout":"a"})"},
      {"Shell", R"({"command":7})", R"({"exit_code":2.0,"stdout":null,"stderr":"bad"})",
       R"({"command":"","exitCode":2,"stderr":"bad","stdout":""})"},
      {"Read", R"({"file_path":"/in.txt"})",
       R"({"file":{"filePath":"/real.txt","content":"héllo","numLines":3.0}})",
       R"({"contentLength":6,"numLines":3,"path":"/real.txt"})"},
      {"Read", R"({"path":"/in.txt"})", R"({"file":{"content":"ab"}})",
       R"({"contentLength":2,"numLines":0,"path":"/in.txt"})"},
      {"Read", R"({"file_path":"/in.txt"})", R"({"content":"abc","file":"not an object"})",
       R"({"contentLength":3,"numLines":0,"path":"/in.txt"})"},
      {"Glob", R"({"pattern":"**/*.go","path":"/r"})", R"({"filenames":["a","b","c"]})",
       R"({"cwd":"/r","pattern":"**/*.go","resultsCount":3,"toolName":"Glob"})"},
      {"Grep", R"({"glob_pattern":"*.h","target_directory":"/t"})", R"({"results":[1,2]})",
       R"({"cwd":"/t","pattern":"*.h","resultsCount":2,"toolName":"Grep"})"},
      {"Grep", R"({"pattern":"x"})", R"({"filenames":"nope"})",
       R"({"cwd":"","pattern":"x","resultsCount":0,"toolName":"Grep"})"},
      {"TodoWrite", R"({"todos":[{"content":"a","status":"pending"}]})", "{}",
       R"({"todos":[{"content":"a","status":"pending"}]})"},
      {"TodoWrite", R"({"todos":{}})", "{}", R"({"todos":null})"},
      {"ExitPlanMode", R"({"plan":"do it"})", R"({"plan":"do it","filePath":"/p.md"})",
       R"({"planPreview":"do it","responsePreview":"{\"filePath\":\"/p.md\",\"plan\":\"do it\"}"})"},
      {"TodoRead", R"({"x":1})", "{}", "{}"},
      {"WebSearch", R"({"query":"re2 syntax","url":"u"})", "{}",
       R"({"query":"re2 syntax","toolName":"WebSearch"})"},
      {"WebFetch", R"({"url":"https://example.org","query":"q"})", "{}",
       R"({"toolName":"WebFetch","url":"https://example.org"})"},
      {"Task", R"({"description":"Explore code"})", "{}", R"({"taskPreview":"Explore code"})"},
      {"LS", R"({"path":"/r"})", "{}", R"({"path":"/r"})"},
      {"Delete", R"({"path":"/r/old"})", "{}", R"({"path":"/r/old"})"},
      {"Skill", R"({"skill":" /commit "})", "{}",
       R"({"inputPreview":"{\"skill\":\" /commit \"}","ok":true,"skill":"commit","tool":"Skill","toolName":"Skill"})"},
      {"Skill", R"({"skill":"  "})", "{}",
       R"({"inputPreview":"{\"skill\":\"  \"}","ok":true,"tool":"Skill","toolName":"Skill"})"},
      {"mcp__db__query", R"({"sql":"select 1"})", "{}",
       R"({"argsPreview":"{\"sql\":\"select 1\"}","ok":true,"server":"db","tool":"mcp__db__query"})"},
      {"AskUserQuestion", R"({"q":1})", "{}",
       R"({"inputPreview":"{\"q\":1}","ok":true,"tool":"AskUserQuestion","toolName":"AskUserQuestion"})"},
  };
  for (const auto& c : kCases) {
    pipeline::Event e =
        normalizePostToolUseByTool(c.tool, objectOf(c.input), objectOf(c.response), "s", "r");
    EXPECT_EQ(compact(e.Data), c.want) << c.tool << " " << c.input;
  }
}

// A preview longer than its limit is cut and gets "...", so its length is the limit plus 3. The
// limits are 1000 bytes for plan, 100 for task description and for argument or input previews, and
// 300 for the response preview. An input of exactly the limit is left untouched: 1000 stays 1000,
// while 1001 becomes 1003.
TEST(ClaudeNormalize, PreviewCuts) {
  const struct {
    const char* tool;
    const char* key;
    size_t inputBytes;
    const char* dataKey;
    size_t wantBytes;
  } kCases[] = {
      {"ExitPlanMode", "plan", 1000, "planPreview", 1000},
      {"ExitPlanMode", "plan", 1001, "planPreview", 1003},
      {"Task", "description", 100, "taskPreview", 100},
      {"Task", "description", 101, "taskPreview", 103},
  };
  for (const auto& c : kCases) {
    json::Object input = json::Object::map();
    input.set(c.key, std::string(c.inputBytes, 'p'));
    pipeline::Event e = normalizePostToolUseByTool(c.tool, input, {}, "s", "r");
    std::string_view got = e.Data[c.dataKey].asString();
    EXPECT_EQ(got.size(), c.wantBytes) << c.tool << " " << c.inputBytes;
    // An ellipsis is expected only when the output grew, which happens only when a cut took place.
    EXPECT_EQ(got.ends_with("..."), c.wantBytes > c.inputBytes) << c.tool;
  }
  json::Object big = json::Object::map();
  big.set("blob", std::string(500, 'z'));
  pipeline::Event e = normalizePostToolUseByTool("mcp__x__y", big, {}, "s", "r");
  // The 500-byte object is serialized and then cut to 100 bytes plus "...".
  EXPECT_EQ(e.Data["argsPreview"].asString().size(), 103u);
  EXPECT_TRUE(e.Data["argsPreview"].asString().ends_with("..."));
  e = normalizePostToolUseByTool("AskUserQuestion", big, {}, "s", "r");
  EXPECT_EQ(e.Data["inputPreview"].asString().size(), 103u);
  EXPECT_TRUE(e.Data["inputPreview"].asString().ends_with("..."));
  json::Object response = json::Object::map();
  response.set("plan", std::string(400, 'q'));
  e = normalizePostToolUseByTool("ExitPlanMode", {}, response, "s", "r");
  // Here the response, not the input, is previewed: 400 bytes of plan are serialized and cut to
  // 300 plus the ellipsis.
  EXPECT_EQ(e.Data["responsePreview"].asString().size(), 303u);
}

// A string "skill" is trimmed and loses only one leading "/", so "//double" becomes "/double". If
// a string skill is empty after that, the result is "" without consulting "command". A non-string
// skill falls back to the first whitespace-separated word of "command", with its slash dropped: "
// /review-pr 12 now" gives "review-pr", and a tab also separates words.
TEST(ClaudeNormalize, SkillNameFromInput) {
  const struct {
    const char* input;
    const char* want;
  } kCases[] = {
      {R"({"skill":"  /commit \t"})", "commit"},
      {R"({"skill":"review"})", "review"},
      {R"({"skill":"//double"})", "/double"},
      {R"({"skill":"/","command":"/other"})", ""},
      {R"({"skill":"   ","command":"/other"})", ""},
      {R"({"command":"  /review-pr 12 now"})", "review-pr"},
      {R"({"command":"plain\targ"})", "plain"},
      {R"({"command":"   "})", ""},
      {R"({"skill":5,"command":"/x"})", "x"},
      {R"({})", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(skillNameFromInput(objectOf(c.input)), c.want) << c.input;
}

}  // namespace
}  // namespace qt::claude

namespace qt::claude {
namespace {

// Tools of current agent versions; the Part's own tools keep their events (tests above).
TEST(ClaudeNormalize, ToolsOfCurrentVersions) {
  // Each row checks both the kind and the Data. Agent uses only "description" as taskPreview and
  // ignores the subagent type and prompt. The TaskCreate, TaskUpdate and TaskGet rows copy their
  // input fields and add toolName. TaskList ignores its response. TaskOutput gets the generic
  // preview.
  const struct {
    const char* tool;
    const char* input;
    const char* response;
    const char* kind;
    const char* data;
  } kCases[] = {
      {"Agent", R"({"subagent_type":"Explore","description":"Find the loader","prompt":"p"})", "{}",
       "task_dispatch", R"({"taskPreview":"Find the loader"})"},
      {"TaskCreate", R"({"subject":"s","description":"d","activeForm":"a"})", "{}", "planning",
       R"({"activeForm":"a","description":"d","subject":"s","toolName":"TaskCreate"})"},
      {"TaskUpdate", R"({"taskId":"1","status":"completed"})", "{}", "planning",
       R"({"status":"completed","taskId":"1","toolName":"TaskUpdate"})"},
      {"TaskList", "{}", R"({"tasks":[]})", "planning_read", R"({"toolName":"TaskList"})"},
      {"TaskGet", R"({"taskId":"1"})", "{}", "planning_read",
       R"({"taskId":"1","toolName":"TaskGet"})"},
      {"TodoRead", R"({"x":1})", "{}", "planning_read", "{}"},
      {"TaskOutput", R"({"task_id":"b1"})", "{}", "tool_use",
       R"({"inputPreview":"{\"task_id\":\"b1\"}","ok":true,"tool":"TaskOutput","toolName":"TaskOutput"})"},
      {"mcp__github__get_issue", R"({"issue_number":4})", "{}", "mcp_call",
       R"({"argsPreview":"{\"issue_number\":4}","ok":true,"server":"github","tool":"mcp__github__get_issue"})"},
      {"mcp__claude_ai_Linear__list_issues", "{}", "{}", "mcp_call",
       R"({"argsPreview":"{}","ok":true,"server":"claude_ai_Linear","tool":"mcp__claude_ai_Linear__list_issues"})"},
      {"mcp__solo", "{}", "{}", "tool_use",
       R"({"inputPreview":"{}","ok":true,"tool":"mcp__solo","toolName":"mcp__solo"})"},
      {"mcp____tool", "{}", "{}", "tool_use",
       R"({"inputPreview":"{}","ok":true,"tool":"mcp____tool","toolName":"mcp____tool"})"},
      {"mcp__ide__EditFile", R"({"path":"/a"})", "{}", "file_diff",
       R"({"attribution":"likely_ai","path":"/a"})"},
      {"Bash", R"({"command":"npm run dev","run_in_background":true})",
       R"({"stdout":"","stderr":"","interrupted":false,"backgroundTaskId":"b7k2m9"})", "command",
       R"({"background":true,"backgroundTaskId":"b7k2m9","command":"npm run dev","stderr":"","stdout":""})"},
      {"Bash", R"({"command":"serve","run_in_background":true})", R"({"stdout":""})", "command",
       R"({"background":true,"command":"serve","stderr":"","stdout":""})"},
      {"Bash", R"({"command":"serve","run_in_background":true})", R"({"exit_code":127})", "command",
       R"({"command":"serve","exitCode":127,"stderr":"","stdout":""})"},
      {"Bash", R"({"command":"ls","run_in_background":false})", R"({"stdout":"a"})", "command",
       R"({"command":"ls","exitCode":0,"stderr":"","stdout":"a"})"},
  };
  // For Bash run in the background, a response without an exit code yields background:true and no
  // exitCode, and backgroundTaskId is copied only when present. An exit_code of 127 gives an
  // ordinary result with no background flag, and run_in_background:false behaves as a plain
  // command.
  for (const auto& c : kCases) {
    pipeline::Event e =
        normalizePostToolUseByTool(c.tool, objectOf(c.input), objectOf(c.response), "s", "raw");
    EXPECT_EQ(e.Kind, c.kind) << c.tool << " " << c.input;
    EXPECT_EQ(compact(e.Data), c.data) << c.tool << " " << c.input;
  }
}

// The name must start with "mcp__". The server runs up to the next "__", and everything after it
// is the tool, which may itself contain "__", as in "c__d". An empty server or an empty tool
// yields both parts empty, as does a missing second separator or a prefix that does not start the
// name.
TEST(ClaudeNormalize, SplitMcpToolName) {
  const struct {
    const char* name;
    const char* server;
    const char* tool;
  } kCases[] = {
      {"mcp__github__get_issue", "github", "get_issue"},
      {"mcp__a-b__c__d", "a-b", "c__d"},
      {"mcp__s__", "", ""},
      {"mcp__s", "", ""},
      {"mcp____t", "", ""},
      {"xmcp__s__t", "", ""},
  };
  for (const auto& c : kCases) {
    // These cases match the dispatch rows above: names that split to an empty server here are the
    // ones normalized as tool_use rather than mcp_call.
    McpName got = splitMcpToolName(c.name);
    EXPECT_EQ(got.server, c.server) << c.name;
    EXPECT_EQ(got.tool, c.tool) << c.name;
  }
}

}  // namespace
}  // namespace qt::claude
