/*
 * Exercises claudeTranscriptProcessor, which turns one transcript JSONL line per process call into
 * pipeline events. Assistant lines that share a message id are gathered into accum until a later
 * line closes them, a clock-based flushStale call finds them old enough, or flushAccum or
 * flushSubagent is called. Tool calls are recorded in pendingTools and paired with later
 * tool_result blocks. Results of the gathered message's own calls are held until it closes, so its
 * ai_response comes first. Sidechain usage is gathered separately in pendingSubagent, and lane and
 * attribution fields come from the first line that has them. The tests read these internal fields
 * directly to check what is held between calls.
 */
#include "claude/normalize_claude_jsonl.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace qt::claude {
namespace {

using Events = claudeTranscriptProcessor::Events;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at a fixed instant so ages depend only on advance calls.
  platform::Time now{1'700'000'000, 0};
  // The returned clock captures this, so the FakeClock must outlive the processor using it.
  // Fixture declares clock before p for that reason.
  claudeTranscriptProcessor::Clock fn() {
    return [this] { return now; };
  }
  void advance(double seconds) { now = platform::addSeconds(now, seconds); }
};

struct Fixture {
  FakeClock clock;
  claudeTranscriptProcessor p;
  explicit Fixture(bool usageOnly = false, std::string agentID = {})
      : p("dev-0123456789abcdef", usageOnly, std::move(agentID), clock.fn()) {}
};

// Reduces events to their kinds so tests can compare order compactly.
std::vector<std::string> kinds(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

// Written JSON text for comparing Data; a value that cannot be written shows as "<unwritable>" and
// fails the comparison.
std::string compact(const json::Value& v) {
  auto text = json::write(v);
  return text ? *text : "<unwritable>";
}

// Records a test failure on bad JSON but returns a null value so the loop goes on.
json::Value parseOrDie(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(v).value() : json::Value();
}

// An assistant line of message id with the given content blocks and output count.
std::string assistant(std::string_view id, std::string_view blocks, int outputTokens = 1,
                      std::string_view extra = "") {
  // Every line built here has requestId "req_<id>", model "claude-x", 10 input tokens and the
  // given output tokens. extra is appended after the message object, at the top level of the line.
  return std::string(
             R"({"type":"assistant","timestamp":"2025-06-01T10:00:00.500Z","requestId":"req_)") +
         std::string(id) + R"(","message":{"id":")" + std::string(id) +
         R"(","model":"claude-x","usage":{"input_tokens":10,"output_tokens":)" +
         std::to_string(outputTokens) + R"(},"content":[)" + std::string(blocks) + "]}" +
         std::string(extra) + "}";
}

// Builds a text content block. The text is not escaped, so callers pass plain text.
std::string textBlock(std::string_view t) {
  return std::string(R"({"type":"text","text":")") + std::string(t) + "\"}";
}

// Builds a tool_use block; input is raw JSON and may be a non-object.
std::string toolUse(std::string_view id, std::string_view name, std::string_view input) {
  return std::string(R"({"type":"tool_use","id":")") + std::string(id) + R"(","name":")" +
         std::string(name) + R"(","input":)" + std::string(input) + "}";
}

// A plain prompt line. Processing it closes any gathered message, so that message's ai_response
// comes before the prompt.
const char kUserPrompt[] =
    R"({"type":"user","timestamp":"2025-06-01T10:01:00Z","message":{"content":"next"}})";

// Results of the gathered message's own calls wait for it to close (a later line of it may
// still come); a system line closes it. The events of both lines, in order.
Events processAndClose(claudeTranscriptProcessor& p, std::string_view line) {
  Events got = p.process(line);
  // A turn_duration system line closes the gathered message and releases its held tool results.
  for (auto& e : p.process(R"({"type":"system","subtype":"turn_duration"})")) {
    got.push_back(std::move(e));
  }
  return got;
}

TEST(ClaudeProcessor, NewTranscriptEventStamping) {
  Fixture f;
  // The offset time is converted to UTC, and the fraction .120 is written as .12.
  pipeline::Event prompt = f.p.newTranscriptEvent("prompt", "2025-01-02T03:04:05.120+01:00");
  EXPECT_EQ(prompt.Source, "claude-code");
  EXPECT_EQ(prompt.Ts, "2025-01-02T02:04:05.12Z");
  ASSERT_TRUE(prompt.Actor && prompt.Provenance);
  EXPECT_EQ(prompt.Actor->Type, "human");
  EXPECT_EQ(prompt.Actor->Role, "developer");
  EXPECT_EQ(prompt.Provenance->Attribution, "likely_human");
  EXPECT_EQ(prompt.Provenance->Confidence, 0.8);
  EXPECT_EQ(prompt.Provenance->Observability, "medium");
  EXPECT_EQ(prompt.Provenance->Methods, std::vector<std::string>{"transcript-jsonl"});

  // Empty, unparsable or date-only timestamps fall back to the current time, checked to the
  // second.
  for (const char* ts : {"", "yesterday", "2025-01-02"}) {
    std::string before = pipeline::nowTs();
    pipeline::Event other = f.p.newTranscriptEvent("ai_response", ts);
    EXPECT_GE(other.Ts, before.substr(0, 19)) << ts;  // the current time, not the line's
    ASSERT_TRUE(other.Actor);
    EXPECT_EQ(other.Actor->Type, "ai");
    EXPECT_EQ(other.Actor->Role, "assistant");
    EXPECT_FALSE(other.Provenance);
    EXPECT_EQ(other.Source, "claude-code");
  }
  // An empty session id is stamped as "unknown".
  claudeTranscriptProcessor anonymous("");
  EXPECT_EQ(anonymous.newTranscriptEvent("prompt", "").SessionID, "unknown");
}

TEST(ClaudeProcessor, AttachLane) {
  const struct {
    const char* name;
    std::string ide, cwd;
    json::Value data;
    const char* want;
  } kCases[] = {
      {"no lane", "", "", json::map({{"a", 1}}), R"({"a":1})"},
      {"not an object", "S", "/w", json::Value("text"), R"("text")"},
      {"null data", "S", "/w", json::Value(), "null"},
      {"both", "S", "/w", json::map({{"a", 1}}),
       R"({"a":1,"meta":{"cwd":"/w","ideSessionId":"S"}})"},
      {"only cwd", "", "/w", json::map({}), R"({"meta":{"cwd":"/w"}})"},
      {"own values stay", "S", "/w",
       json::map({{"meta", json::map({{"cwd", "/own"}, {"promptId", "p"}})}}),
       R"({"meta":{"cwd":"/own","ideSessionId":"S","promptId":"p"}})"},
      {"meta not an object", "S", "", json::map({{"meta", 5}}), R"({"meta":{"ideSessionId":"S"}})"},
  };
  // For each case, meta gets only the non-empty lane values and never overwrites keys meta already
  // has. A non-object meta is replaced, while non-object or null data is left as it is.
  for (const auto& c : kCases) {
    Fixture f;
    f.p.ideSessionID = c.ide;
    f.p.laneCwd = c.cwd;
    Events events(1);
    events[0].Data = c.data;
    // attachLane works on the events it is given and returns them; one event is enough here.
    EXPECT_EQ(compact(f.p.attachLane(events)[0].Data), c.want) << c.name;
  }
}

TEST(ClaudeProcessor, LaneAndAttributionComeFromFirstLineThatHasThem) {
  Fixture f;
  // The first prompt comes before any lane is known, so it carries no meta.
  Events first = f.p.process(R"({"type":"user","message":{"content":"one"}})");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].Data.get("meta"));
  // This line sets every lane and attribution field except attributionAgent, whose value 7 is not
  // a string. The next line's values are ignored, apart from the still-unset attributionAgent,
  // which takes "aa".
  f.p.process(
      R"({"type":"other","sessionId":"S1","cwd":"/a","agentId":"ag","attributionSkill":"sk","attributionAgent":7})");
  f.p.process(
      R"({"type":"other","sessionId":"S2","cwd":"/b","agentId":"ag2","attributionAgent":"aa"})");
  EXPECT_EQ(f.p.ideSessionID, "S1");
  EXPECT_EQ(f.p.laneCwd, "/a");
  EXPECT_EQ(f.p.agentID, "ag");
  EXPECT_EQ(f.p.attributionSkill, "sk");
  // Only a string fills attributionAgent, so the later "aa" is taken.
  EXPECT_EQ(f.p.attributionAgent, "aa");
  Events later = f.p.process(R"({"type":"user","message":{"content":"two"}})");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(compact(later[0].Data["meta"]), R"({"cwd":"/a","ideSessionId":"S1"})");
  // A subagent file keeps the id its name gave it.
  Fixture sub(true, "fromname");
  // An inline agentId does not replace the one given to the constructor.
  sub.p.process(R"({"type":"user","agentId":"inline"})");
  EXPECT_EQ(sub.p.agentID, "fromname");
}

TEST(ClaudeProcessor, Prompts) {
  const struct {
    const char* line;
    const char* wantText;     // nullptr: no prompt
    const char* wantCommand;  // "" when none
  } kCases[] = {
      {R"({"type":"user","message":{"content":"  why?  "}})", "  why?  ", ""},
      {R"({"type":"user","message":{"content":"   "}})", nullptr, ""},
      {R"({"type":"user","message":{"content":""}})", nullptr, ""},
      {R"({"type":"user","message":{"content":" <local-command-stdout>x</local-command-stdout>"}})",
       nullptr, ""},
      {R"({"type":"user","message":{"content":"<command-name>/compact</command-name>\n<command-args></command-args>"}})",
       "/compact", "compact"},
      {R"({"type":"user","message":{"content":"<command-message>orchestrator is running</command-message>\n<command-name>/orchestrator</command-name>"}})",
       "/orchestrator", "orchestrator"},
      {R"({"type":"user","message":{"content":"<command-name> </command-name>"}})", nullptr, ""},
      {R"({"type":"user","message":{"content":"<command-name>/x"}})", nullptr, ""},
      {R"({"type":"user","message":{"content":"see <command-name>/x</command-name>"}})",
       "see <command-name>/x</command-name>", ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"image"},"s",{"type":"text","text":"b"}]}})",
       "a\nb", ""},
      {R"({"type":"user","message":{"content":[{"type":"image"}]}})", nullptr, ""},
      {R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})", nullptr, ""},
      {R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})", nullptr, ""},
      {R"({"type":"user","isMeta":"true","message":{"content":"counts"}})", "counts", ""},
      {R"({"type":"user","message":"text"})", nullptr, ""},
      {R"({"type":"user","message":{"content":5}})", nullptr, ""},
      {R"({"type":"user","message":{"content":null}})", nullptr, ""},
      {R"({"type":"user"})", nullptr, ""},
  };
  // A prompt needs non-blank text. Several cases give none: a leading local-command-stdout tag
  // (even after blanks), a meta flag that is boolean true (the string "true" does not count), and
  // content that is neither a string nor text blocks. A leading command-name tag, possibly after a
  // command-message tag, turns into "/name" with the command stored without its slash. Text blocks
  // are joined with newlines, and the other block types are dropped.
  for (const auto& c : kCases) {
    Fixture f;
    Events got = f.p.process(c.line);
    ASSERT_EQ(got.size(), c.wantText ? 1u : 0u) << c.line;
    if (!c.wantText) continue;
    EXPECT_EQ(got[0].Kind, "prompt");
    EXPECT_EQ(got[0].Data["text"].asString(), c.wantText) << c.line;
    EXPECT_EQ(got[0].Data["command"].asString(), c.wantCommand) << c.line;
    // The command key is present only when a command was found.
    EXPECT_EQ(got[0].Data.get("command") != nullptr, *c.wantCommand != 0) << c.line;
    EXPECT_EQ(got[0].RawPayload, c.line);
  }
}

TEST(ClaudeProcessor, PromptMetaTimeAndRawPayload) {
  Fixture f;
  std::string line =
      R"({"type":"user","timestamp":"2025-06-01T10:00:00.250Z","sessionId":"S","permissionMode":"plan","promptSource":"","promptId":"P","cwd":"/w","message":{"content":")" +
      std::string(600, 'q') + R"("}})";
  // The empty promptSource is left out of meta; permissionMode and promptId go in beside the lane.
  Events got = f.p.process(line);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Ts, "2025-06-01T10:00:00.25Z");
  EXPECT_EQ(compact(got[0].Data["meta"]),
            R"({"cwd":"/w","ideSessionId":"S","permissionMode":"plan","promptId":"P"})");
  // The raw payload keeps the first 500 characters of the 600+ character line and adds "...".
  EXPECT_EQ(got[0].RawPayload, line.substr(0, 500) + "...");
  EXPECT_EQ(f.p.lastPromptTs, *platform::parseRFC3339("2025-06-01T10:00:00.25Z"));
  // A prompt without a readable time keeps the previous prompt time.
  f.p.process(R"({"type":"user","timestamp":"soon","message":{"content":"x"}})");
  EXPECT_EQ(f.p.lastPromptTs, *platform::parseRFC3339("2025-06-01T10:00:00.25Z"));
}

TEST(ClaudeProcessor, ToolResultPairing) {
  Fixture f;
  // Three calls are recorded; Glob's non-object input is kept as an empty input.
  f.p.process(assistant("m1", toolUse("t1", "Read", R"({"file_path":"/a"})") + "," +
                                  toolUse("t2", "LS", R"({"path":"/d"})") + "," +
                                  toolUse("t3", "Glob", R"("not an object")")));
  ASSERT_EQ(f.p.pendingTools.size(), 3u);
  EXPECT_TRUE(f.p.pendingTools["t3"].input.empty());
  const std::string two =
      R"({"type":"user","timestamp":"2025-06-01T10:00:02Z","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"t2","content":"ok"},{"type":"text","text":"ignored"},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"ok"}]},"toolUseResult":{"file":{"content":"abc","numLines":1}}})";
  Events got = processAndClose(f.p, two);
  // The gathered m1 comes first. Its results follow in the order of the result line's blocks (t2,
  // then t1), mapped as LS to dir_list and Read to file_read; the text block beside them is
  // ignored.
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "dir_list", "file_read"}));
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].RawPayload, two);
    EXPECT_EQ(got[i].Ts, "2025-06-01T10:00:02Z");
    EXPECT_EQ(got[i].Source, "claude-code");
    ASSERT_TRUE(got[i].Actor);
    EXPECT_EQ(got[i].Actor->Type, "ai");
  }
  // Answered calls leave pendingTools; only t3 remains.
  EXPECT_EQ(f.p.pendingTools.size(), 1u);
  // An answered id, an unknown id: no event, and the text blocks give no prompt.
  for (const char* id : {"t1", "never"}) {
    std::string line =
        std::string(
            R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":")") +
        id + R"("}]}})";
    EXPECT_TRUE(f.p.process(line).empty()) << id;
  }
  // A meta line does not answer the call; a later line does.
  EXPECT_TRUE(
      f.p.process(
             R"({"type":"user","isMeta":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t3"}]}})")
          .empty());
  // With no message open, this result goes out at once. The unparsable timestamp falls back to the
  // current time.
  Events later = f.p.process(
      R"({"type":"user","timestamp":"bad","message":{"content":[{"type":"tool_result","tool_use_id":"t3"}]}})");
  ASSERT_EQ(kinds(later), std::vector<std::string>{"file_search"});
  EXPECT_NE(later[0].Ts, "bad");
  EXPECT_TRUE(f.p.pendingTools.empty());
}

TEST(ClaudeProcessor, ToolEventStamping) {
  Fixture f;
  f.p.process(assistant(
      "m1", toolUse("e", "Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})") + "," +
                toolUse("p", "ExitPlanMode", R"({"plan":"go"})")));
  Events got = processAndClose(
      f.p,
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"e"},{"type":"tool_result","tool_use_id":"p"}]},"toolUseResult":{}})");
  // Edit becomes an ai-made file_diff; ExitPlanMode becomes a plan_decision stamped as human with
  // confidence 0.6.
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "file_diff", "plan_decision"}));
  ASSERT_TRUE(got[1].Provenance && got[2].Provenance && got[2].Actor);
  EXPECT_EQ(got[1].Provenance->Methods, std::vector<std::string>{"transcript-jsonl"});
  EXPECT_EQ(got[1].Actor->Type, "ai");
  EXPECT_EQ(got[2].Actor->Type, "human");
  EXPECT_EQ(got[2].Provenance->Confidence, 0.6);
  EXPECT_EQ(got[2].Provenance->Methods, std::vector<std::string>{"transcript-jsonl"});
}

TEST(ClaudeProcessor, ExitCodesFromResults) {
  const struct {
    const char* name;
    const char* isError;  // JSON
    const char* blockContent;
    const char* toolUseResult;  // "" for none
    int64_t want;
    const char* wantStderr;
  } kCases[] = {
      {"stated in the block", "true", R"("Error: EXIT CODE:3")", "", 3, ""},
      {"exited with", "true", R"("command exited with code  7\n")", R"({"stdout":"x"})", 7, ""},
      {"no code", "true", R"("blocked by hook")", "", 1, ""},
      {"kept", "true", R"("exit code 9")", R"({"exit_code":5})", 5, ""},
      {"success without code", "false", R"("exit code 9")", R"({"stdout":"x"})", 0, ""},
      {"string is not true", R"("true")", R"("exit code 9")", "", 0, ""},
      {"array content, string result", "true", R"([{"type":"text","text":"exit code 4"}])",
       R"("Error: Exit code 2\nboom")", 2, ""},
      {"array content, object result", "true", R"([])", R"({"stderr":"Exit code 6"})", 6,
       "Exit code 6"},
      {"too large, next candidate", "true", R"("exit code 99999999999999999999")",
       R"({"stdout":"exit code 007"})", 7, ""},
      {"leftmost match only", "true", R"("exit code 99999999999999999999 exit code 3")", "", 1, ""},
  };
  // Only a boolean is_error of true reports a failure. The exit code comes from an exit_code field
  // if the result object has one, otherwise from the first "exit code"/"exited with code" match,
  // case-insensitive with an optional colon. Array block content is not searched, but a string
  // toolUseResult or its stderr is. A number too large for int64 falls through to the next field,
  // for example "007" in stdout gives 7. Only the leftmost match in one text is tried, and a
  // failure with no usable code gives 1.
  for (const auto& c : kCases) {
    Fixture f;
    f.p.process(assistant("m", toolUse("b", "Bash", R"({"command":"make"})")));
    std::string line =
        std::string(
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","is_error":)") +
        c.isError + R"(,"content":)" + c.blockContent + "}]}" +
        (*c.toolUseResult ? std::string(R"(,"toolUseResult":)") + c.toolUseResult : "") + "}";
    // Each case opens one Bash call and closes the message, so the events are ai_response then
    // command.
    Events got = processAndClose(f.p, line);
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "command"})) << c.name;
    EXPECT_EQ(got[1].Data["exitCode"].asInt(), c.want) << c.name;
    EXPECT_EQ(got[1].Data["stderr"].asString(), c.wantStderr) << c.name;
  }
}

TEST(ClaudeProcessor, ResultsOfOneLineShareTheResultObject) {
  Fixture f;
  f.p.process(assistant("m", toolUse("a", "Bash", "{}") + "," + toolUse("b", "Bash", "{}")));
  Events got = processAndClose(
      f.p,
      R"({"type":"user","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"a","is_error":true,"content":"exit code: 12"},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"fine"}]},"toolUseResult":{"stdout":""}})");
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "command", "command"}));
  EXPECT_EQ(got[1].Data["exitCode"].asInt(), 12);
  // Both command events share the line's toolUseResult and read 12, although only the first block
  // reports is_error.
  EXPECT_EQ(got[2].Data["exitCode"].asInt(), 12);
}

TEST(ClaudeProcessor, ParseClaudeExitCode) {
  const struct {
    const char* result;
    const char* text;
    int64_t code;
    bool found;
  } kCases[] = {
      {"{}", "Exit code 1", 1, true},
      {"{}", "exit code:  42 more", 42, true},
      {"{}", "Exited With Code 0", 0, true},
      {"{}", "exit code: -3", 0, false},
      {"{}", "exitcode 3", 0, false},
      {"{}", "", 0, false},
      {R"({"content":"","error":"Exit code 8","stderr":"exit code 9"})", "", 8, true},
      {R"({"content":7,"stdout":"exit code 5"})", "nothing", 5, true},
      {"{}", "exit code 9223372036854775807", 9223372036854775807, true},
      {R"({"error":"exit code 1"})", "exit code 9223372036854775808", 1, true},
  };
  // Searches the result object's string fields and the text. Negative numbers, "exitcode" without
  // a space and empty input find nothing. The largest int64 is accepted; one more overflows, and
  // error's "exit code 1" is used instead. Non-string fields such as content 7 are skipped, and in
  // the object case the error field gives 8, not the 9 in stderr.
  for (const auto& c : kCases) {
    json::Value r = parseOrDie(c.result);
    auto [code, found] = parseClaudeExitCode(r.objectValue(), c.text);
    EXPECT_EQ(code, c.code) << c.text << " " << c.result;
    EXPECT_EQ(found, c.found) << c.text << " " << c.result;
  }
}

TEST(ClaudeProcessor, TagsAndCommandNames) {
  const struct {
    const char* text;
    const char* tag;
    const char* content;
    const char* command;
  } kCases[] = {
      {"<command-name>/init</command-name>", "command-name", "/init", "init"},
      {"  <command-message>m</command-message><command-name> /x y </command-name>", "command-name",
       "/x y", "x y"},
      {"<command-name>a</command-name><command-name>b</command-name>", "command-name", "a", "a"},
      {"<command-name>open", "command-name", "", ""},
      {"</command-name><command-name>z</command-name>", "command-name", "z", ""},
      {"text <command-name>/t</command-name>", "command-name", "/t", ""},
      {"<command-args>q</command-args>", "command-args", "q", ""},
      {"", "command-name", "", ""},
  };
  // extractTagContent returns the trimmed content of the first complete pair, and "" when the tag
  // is unclosed. leadingCommandName requires the text to open with command-name (a command-message
  // tag may come first) and strips the slash. So a stray closing tag first, or text before the
  // tag, gives "".
  for (const auto& c : kCases) {
    EXPECT_EQ(extractTagContent(c.text, c.tag), c.content) << c.text;
    EXPECT_EQ(leadingCommandName(c.text), c.command) << c.text;
  }
}

TEST(ClaudeProcessor, GathersOneMessageOverItsLines) {
  Fixture f;
  EXPECT_TRUE(f.p.process(assistant("m1", textBlock("Hello"), 1)).empty());
  // A second line of m1 with another time, model, requestId and 514 output tokens; its thinking
  // block adds no text.
  f.p.process(
      R"({"type":"assistant","timestamp":"2025-06-01T11:00:00Z","requestId":"other","message":{"id":"m1","model":"other","usage":{"input_tokens":10,"output_tokens":514},"content":[{"type":"thinking"},)" +
      textBlock("World") + "]}}");
  Events got = f.p.process(kUserPrompt);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "prompt"}));
  const pipeline::Event& r = got[0];
  EXPECT_EQ(r.Data["text"].asString(), "Hello\nWorld");
  EXPECT_EQ(r.Data["lastAssistantMessage"].asString(), "Hello\nWorld");
  EXPECT_EQ(r.RawPayload, "Hello\nWorld");
  // Time, model and requestId stay those of the first line; the output count is the latest line's.
  // Text blocks of all lines are joined with a newline.
  EXPECT_EQ(r.Ts, "2025-06-01T10:00:00.5Z");            // first line's
  EXPECT_EQ(r.Data["model"].asString(), "claude-x");    // first line's
  EXPECT_EQ(r.Data["requestId"].asString(), "req_m1");  // first line's
  EXPECT_EQ(r.Data["outputTokens"].asInt(), 514);       // latest line's
  EXPECT_EQ(r.Data["usageScope"].asString(), "request");
  ASSERT_TRUE(r.Provenance);
  EXPECT_EQ(r.Provenance->Attribution, "likely_ai");
  EXPECT_EQ(r.Provenance->Methods, std::vector<std::string>{"transcript-jsonl"});
  EXPECT_TRUE(f.p.emittedMsgIDs.contains("m1"));
}

TEST(ClaudeProcessor, ToolOnlyMessagesAndRepeatedIds) {
  Fixture f;
  // A message with only a tool call still produces an ai_response, with empty text and its 33
  // output tokens.
  f.p.process(assistant("m1", toolUse("t1", "Bash", "{}"), 33));
  // A different id closes m1.
  Events got = f.p.process(assistant("m2", textBlock("next"), 2));
  ASSERT_EQ(kinds(got), std::vector<std::string>{"ai_response"});
  EXPECT_EQ(got[0].Data["text"].asString(), "");
  EXPECT_EQ(got[0].RawPayload, "");
  EXPECT_EQ(got[0].Data["outputTokens"].asInt(), 33);
  // m1 again: nothing gathered, its tool call still recorded; it closes m2.
  got = f.p.process(assistant("m1", textBlock("late") + "," + toolUse("t9", "Read", "{}"), 99));
  ASSERT_EQ(kinds(got), std::vector<std::string>{"ai_response"});
  EXPECT_EQ(got[0].Data["text"].asString(), "next");
  EXPECT_TRUE(f.p.pendingTools.contains("t9"));
  EXPECT_FALSE(f.p.accum);
  EXPECT_TRUE(f.p.process(kUserPrompt).size() == 1u);  // only the prompt
  // A message without an id is never gathered.
  EXPECT_TRUE(f.p.process(assistant("", textBlock("anon"))).empty());
  // A message with an empty id leaves accum empty and produces no ai_response.
  EXPECT_FALSE(f.p.accum);
}

TEST(ClaudeProcessor, WhatClosesTheGatheredMessage) {
  const struct {
    const char* line;
    bool closes;
  } kCases[] = {
      // Bookkeeping lines come between the lines of one message: they leave it open.
      {R"({"type":"progress","data":{"type":"hook_progress"}})", false},
      {R"({"type":"file-history-snapshot","snapshot":{}})", false},
      {R"({"type":"queue-operation","operation":"enqueue"})", false},
      {R"({"type":"summary","summary":"s","leafUuid":"u"})", false},
      {R"({"type":"last-prompt","lastPrompt":"x"})", true},
      {R"({"type":"system","subtype":"turn_duration"})", true},
      {R"({"type":"assistant","message":null})", true},
      {R"({"type":"user","message":null})", true},
      {R"({"parentUuid":null})", true},
      {"null", true},
      {"not json", false},
      {"[1,2]", false},
      {R"("text")", false},
      {"3", false},
      {"true", false},
      {R"({"type":"assistant","message":{"id":"m1"}} trailing)", false},
      {R"({"type":"assistant","isSidechain":true,"message":{"id":"s1","usage":{}}})", false},
  };
  // Each case opens m1 with text and feeds one line. Lines that close it include last-prompt and
  // system lines, any object without a bookkeeping type (even without a type at all), a null
  // message and JSON null. Bookkeeping types, input that is not JSON, JSON that is an array,
  // string, number or boolean, trailing text after the object, and a sidechain line all leave it
  // open.
  for (const auto& c : kCases) {
    Fixture f;
    f.p.process(assistant("m1", textBlock("hi")));
    Events got = f.p.process(c.line);
    // Closing shows as exactly one ai_response with accum cleared.
    EXPECT_EQ(got.size() == 1 && got[0].Kind == "ai_response", c.closes) << c.line;
    EXPECT_EQ(!f.p.accum, c.closes) << c.line;
  }
}

TEST(ClaudeProcessor, FlushStaleUsesTheClock) {
  Fixture f;
  // With nothing gathered there is nothing to flush.
  EXPECT_TRUE(f.p.flushStale(10).empty());
  f.p.process(R"({"type":"other","sessionId":"S","cwd":"/w"})");
  f.p.process(assistant("m1", textBlock("a")));
  f.clock.advance(9);
  // The age is counted from the latest line of the message, not from the first.
  f.p.process(assistant("m1", textBlock("b")));  // refreshes the age
  f.clock.advance(9.999);
  // 9.999 s after the latest line is still short of the 10 s limit.
  EXPECT_TRUE(f.p.flushStale(10).empty());
  // At exactly 10 s the message is stale: the limit is inclusive.
  f.clock.advance(0.001);
  Events got = f.p.flushStale(10);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"ai_response"});
  EXPECT_EQ(got[0].Data["text"].asString(), "a\nb");
  EXPECT_EQ(compact(got[0].Data["meta"]), R"({"cwd":"/w","ideSessionId":"S"})");
  // After a flush nothing is held, even with a zero limit.
  EXPECT_TRUE(f.p.flushStale(0).empty());
}

TEST(ClaudeProcessor, CompactBoundary) {
  const struct {
    const char* extra;
    const char* wantData;
    const char* wantRaw;
  } kCases[] = {
      {R"(,"compactMetadata":{"trigger":"manual","preTokens":1})", R"({"trigger":"manual"})",
       "compact boundary trigger=manual"},
      {"", "{}", "compact boundary trigger="},
      {R"(,"compactMetadata":{"trigger":""})", "{}", "compact boundary trigger="},
      {R"(,"compactMetadata":"auto")", "{}", "compact boundary trigger="},
  };
  // The boundary closes the open message first. Its data keeps only a non-empty string trigger, so
  // preTokens and non-object metadata are dropped.
  for (const auto& c : kCases) {
    Fixture f;
    f.p.process(assistant("m1", textBlock("hi")));
    Events got = f.p.process(
        std::string(
            R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-06-01T12:00:00Z")") +
        c.extra + "}");
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "context_compact"})) << c.extra;
    EXPECT_EQ(compact(got[1].Data), c.wantData);
    EXPECT_EQ(got[1].RawPayload, c.wantRaw);
    EXPECT_EQ(got[1].Ts, "2025-06-01T12:00:00Z");
    ASSERT_TRUE(got[1].Actor);
    EXPECT_EQ(got[1].Actor->Type, "system");
    EXPECT_EQ(got[1].Actor->Role, "session");
    EXPECT_FALSE(got[1].Provenance);
  }
  Fixture f;
  // The raw payload "compact boundary trigger=" (25 characters) plus the 200-character trigger is
  // cut to 100 characters plus "...", giving 103.
  std::string longTrigger(200, 't');
  Events got = f.p.process(
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":")" +
      longTrigger + "\"}}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RawPayload.size(), 103u);
}

TEST(ClaudeProcessor, UsageKeys) {
  const struct {
    const char* usage;
    const char* want;
  } kCases[] = {
      {R"({"input_tokens":3,"output_tokens":4.9,"cache_read_input_tokens":5,"cache_creation_input_tokens":6,"cache_creation":{"ephemeral_5m_input_tokens":7,"ephemeral_1h_input_tokens":"8"},"service_tier":"standard"})",
       R"({"cacheReadTokens":5,"cacheWrite1hTokens":0,"cacheWrite5mTokens":7,"cacheWriteTokens":6,"inputTokens":3,"outputTokens":4})"},
      {R"({"input_tokens":"3"})",
       R"({"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":0,"outputTokens":0})"},
      {R"({"cache_creation":null,"output_tokens":-2})",
       R"({"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":0,"outputTokens":-2})"},
  };
  // Only these keys are compared. The 5m and 1h cache keys appear only when cache_creation is an
  // object.
  const char* kUsageKeys[] = {"inputTokens",      "outputTokens",       "cacheReadTokens",
                              "cacheWriteTokens", "cacheWrite5mTokens", "cacheWrite1hTokens"};
  for (const auto& c : kCases) {
    for (bool sidechain : {false, true}) {
      // The first flag makes a usage-only processor, so the same usage goes through flushSubagent,
      // while the normal processor goes through flushAccum.
      Fixture f(sidechain, "a1");
      f.p.process(std::string(R"({"type":"assistant","message":{"id":"m","usage":)") + c.usage +
                  "}}");
      // Numbers are truncated (4.9 gives 4) and negatives are kept. String values count as 0.
      Events got = sidechain ? f.p.flushSubagent() : f.p.flushAccum();
      ASSERT_EQ(got.size(), 1u) << c.usage;
      json::Object only = json::Object::map();
      for (const char* key : kUsageKeys) {
        if (const json::Value* v = got[0].Data.get(key)) only.set(key, *v);
      }
      EXPECT_EQ(compact(only), c.want) << c.usage << " sidechain=" << sidechain;
    }
  }
  // A usage that is not an object adds no token keys at all.
  Fixture f;
  f.p.process(R"({"type":"assistant","message":{"id":"m","usage":"none"}})");
  Events got = f.p.flushAccum();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(compact(got[0].Data),
            R"({"lastAssistantMessage":"","text":"","usageScope":"request"})");
}

// A sidechain line with requestId "rs_<id>", model "claude-s" and the given output tokens; type
// may be changed to "user".
std::string sideLine(std::string_view id, int outputTokens, std::string_view type = "assistant") {
  return std::string(R"({"type":")") + std::string(type) +
         R"(","isSidechain":true,"timestamp":"2025-06-01T09:00:00Z","requestId":"rs_)" +
         std::string(id) + R"(","message":{"id":")" + std::string(id) +
         R"(","model":"claude-s","usage":{"output_tokens":)" + std::to_string(outputTokens) +
         R"(},"content":[{"type":"text","text":"sub"}]}})";
}

TEST(ClaudeProcessor, SidechainLinesInAMainTranscript) {
  Fixture f;
  f.p.process(R"({"type":"other","attributionSkill":"sk"})");
  f.p.process(assistant("m1", textBlock("main")));
  // Sidechain lines are gathered into pendingSubagent, apart from the main message, and produce no
  // event.
  EXPECT_TRUE(f.p.process(sideLine("s1", 1)).empty());
  EXPECT_TRUE(f.p.process(sideLine("s1", 40)).empty());
  // A user-type sidechain line of the same id does not change the count: the report below still
  // says 40.
  EXPECT_TRUE(f.p.process(sideLine("s1", 99, "user")).empty());
  ASSERT_TRUE(f.p.accum);  // the main message stays open
  // The prompt closes the main message but leaves the subagent usage pending.
  Events got = f.p.process(kUserPrompt);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "prompt"}));
  ASSERT_TRUE(f.p.pendingSubagent);  // and does not close the subagent message
  // A new sidechain id closes s1. The report carries s1's model, requestId and latest output
  // count, plus the attribution skill seen earlier.
  got = f.p.process(sideLine("s2", 5));
  ASSERT_EQ(kinds(got), std::vector<std::string>{"subagent_usage"});
  EXPECT_EQ(
      compact(got[0].Data),
      R"({"attributionSkill":"sk","cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":0,"model":"claude-s","outputTokens":40,"requestId":"rs_s1","sidechain":true,"usageScope":"request"})");
  EXPECT_EQ(got[0].RawPayload, "subagent usage msg=s1");
  EXPECT_EQ(got[0].Ts, "2025-06-01T09:00:00Z");
  ASSERT_TRUE(got[0].Provenance && got[0].Actor);
  EXPECT_EQ(got[0].Provenance->Confidence, 0.9);
  EXPECT_EQ(got[0].Actor->Type, "ai");
  // s1 again, and s2 closed by it, are each reported once.
  got = f.p.process(sideLine("s1", 77));
  EXPECT_EQ(kinds(got), std::vector<std::string>{"subagent_usage"});
  EXPECT_EQ(got[0].RawPayload, "subagent usage msg=s2");
  // s2 was reported too, and nothing is left to flush.
  EXPECT_TRUE(f.p.process(sideLine("s2", 6)).empty());
  EXPECT_TRUE(f.p.flushStale(0).empty());
}

TEST(ClaudeProcessor, SubagentFile) {
  Fixture f(true, "aac57f5");
  const std::string longID(120, 'i');
  // A usage-only processor produces no prompt, ai_response or compact event.
  EXPECT_TRUE(f.p.process(R"({"type":"user","message":{"content":"do the thing"}})").empty());
  EXPECT_TRUE(f.p.process(R"({"type":"assistant","message":{"id":")" + longID +
                          R"(","usage":{"output_tokens":1}}})")
                  .empty());
  // The compact boundary does not close the held subagent message.
  EXPECT_TRUE(f.p.process(R"({"type":"system","subtype":"compact_boundary"})").empty());
  EXPECT_TRUE(f.p.process(R"({"type":"assistant","message":{"id":")" + longID +
                          R"(","usage":{"output_tokens":250}}})")
                  .empty());
  f.clock.advance(9);
  EXPECT_TRUE(f.p.flushStale(10).empty());
  f.clock.advance(1);
  // The message is reported 10 s after its last line, with the latest output count and the agent
  // id given to the constructor.
  Events got = f.p.flushStale(10);
  ASSERT_EQ(kinds(got), std::vector<std::string>{"subagent_usage"});
  EXPECT_EQ(got[0].Data["outputTokens"].asInt(), 250);
  EXPECT_EQ(got[0].Data["agentId"].asString(), "aac57f5");
  // "subagent usage msg=" is 19 characters, so the 120-character id is cut to 81 to make 100, and
  // "..." is added.
  EXPECT_EQ(got[0].RawPayload, "subagent usage msg=" + longID.substr(0, 81) + "...");
  EXPECT_FALSE(f.p.accum);
  // A message without usage is not held; one with an empty id is ignored.
  EXPECT_TRUE(f.p.process(R"({"type":"assistant","message":{"id":"x"}})").empty());
  // Neither a message without usage nor one with an empty id leaves anything pending.
  EXPECT_TRUE(f.p.process(R"({"type":"assistant","message":{"id":"","usage":{}}})").empty());
  EXPECT_FALSE(f.p.pendingSubagent);
}

// ---- forms of current agent versions ---------------------------------------------------

std::string resultLine(std::string_view id, std::string_view extra = "",
                       std::string_view content = R"("ok")") {
  // A result line stamped 10:00:05; extra is appended inside the tool_result block, after its
  // content.
  return std::string(
             R"({"type":"user","timestamp":"2025-06-01T10:00:05Z","message":{"content":[{"type":"tool_result","tool_use_id":")") +
         std::string(id) + R"(","content":)" + std::string(content) + std::string(extra) + "}]}}";
}

// A message whose later line follows its own tool result (streamed tool execution) is reported
// once, with the last line's usage and all its text, and still before its calls' events.
TEST(ClaudeProcessor, MessageGoesOnAfterItsOwnToolResult) {
  Fixture f;
  std::vector<std::string> lines = {
      assistant("m1", textBlock("Let me look."), 1),
      assistant("m1", toolUse("t1", "Bash", R"({"command":"ls"})"), 1),
      R"({"type":"progress","data":{"type":"bash_progress"}})",
      resultLine("t1"),
      assistant("m1",
                textBlock("And the file.") + "," + toolUse("t2", "Read", R"({"file_path":"/a"})"),
                300),
      R"({"type":"file-history-snapshot","snapshot":{}})",
      resultLine("t2"),
  };
  // m1 spans lines before and after its own results, so every one of these lines yields nothing.
  for (const auto& line : lines) EXPECT_TRUE(f.p.process(line).empty()) << line;
  // m2 closes m1. The ai_response comes first, followed by the held results in the order their
  // lines came.
  Events got = f.p.process(assistant("m2", textBlock("Done."), 9));
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "command", "file_read"}));
  EXPECT_EQ(got[0].Data["outputTokens"].asInt(), 300);
  EXPECT_EQ(got[0].Data["text"].asString(), "Let me look.\nAnd the file.");
  EXPECT_EQ(got[1].Ts, "2025-06-01T10:00:05Z");
  // Held results also go out when the message goes stale.
  EXPECT_EQ(kinds(f.p.process(assistant("m3", toolUse("t3", "Bash", "{}")))),
            std::vector<std::string>{"ai_response"});
  // The result for m3's call is held while m3 is open.
  EXPECT_TRUE(f.p.process(resultLine("t3")).empty());
  f.clock.advance(10);
  // Once stale, m3 goes out with its held command.
  EXPECT_EQ(kinds(f.p.flushStale(10)), (std::vector<std::string>{"ai_response", "command"}));
}

// The form the Part describes (no line of a message after its results) gives the same events
// in the same order as before; only a later turn or line reports them.
TEST(ClaudeProcessor, PartFormKeepsItsEventsAndOrder) {
  // Every event is recorded as kind plus its text value; the command carries no text.
  Fixture f;
  std::vector<std::string> all;
  for (const std::string& line :
       {assistant("m1", textBlock("hi") + "," + toolUse("t1", "Bash", R"({"command":"ls"})"), 7),
        resultLine("t1"), assistant("m2", textBlock("bye"), 3), std::string(kUserPrompt)}) {
    for (auto& e : f.p.process(line)) all.push_back(e.Kind + ":" + compact(e.Data["text"]));
  }
  // A later assistant message or prompt releases m1's events. Each ai_response comes right before
  // the results of its own calls.
  EXPECT_EQ(all, (std::vector<std::string>{R"(ai_response:"hi")", "command:null",
                                           R"(ai_response:"bye")", R"(prompt:"next")"}));
  // A result line that answers an older message's call closes the gathered one at once.
  Fixture g;
  g.p.process(assistant("m1", toolUse("t1", "Bash", "{}")));
  g.p.process(assistant("m2", textBlock("x")));
  // The result answers m1, not the gathered m2, so it closes m2 at once and the command follows.
  EXPECT_EQ(kinds(g.p.process(resultLine("t1"))),
            (std::vector<std::string>{"ai_response", "command"}));
}

TEST(ClaudeProcessor, TurnsThatAreNotTheDevelopersWords) {
  const struct {
    const char* line;
    const char* wantText;  // nullptr: no prompt
    const char* wantCommand;
  } kCases[] = {
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", nullptr, ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
       nullptr, ""},
      {R"({"type":"user","message":{"content":" [Request interrupted by user for tool use]\n"}})",
       nullptr, ""},
      {R"({"type":"user","message":{"content":"[Request interrupted by user] but go on"}})",
       "[Request interrupted by user] but go on", ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>PR 12</command-args>"}]}})",
       "/review PR 12", "review"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<command-name>/model</command-name>"},{"type":"text","text":"<command-args> sonnet </command-args>"}]}})",
       "/model sonnet", "model"},
      {R"({"type":"user","message":{"content":"<command-name>/plugin:do</command-name>\n<command-message>plugin:do</command-message>\n<command-args></command-args>"}})",
       "/plugin:do", "plugin:do"},
  };
  // An interruption marker alone, trimmed or in a text block, is not a prompt; with words after it
  // the line is a prompt. Command args are trimmed and appended after a space, even from another
  // text block, and empty args add nothing.
  for (const auto& c : kCases) {
    Fixture f;
    Events got = f.p.process(c.line);
    ASSERT_EQ(got.size(), c.wantText ? 1u : 0u) << c.line;
    if (!c.wantText) continue;
    EXPECT_EQ(got[0].Data["text"].asString(), c.wantText) << c.line;
    EXPECT_EQ(got[0].Data["command"].asString(), c.wantCommand) << c.line;
  }
}

TEST(ClaudeProcessor, SyntheticNoticesAreNoResponses) {
  Fixture f;
  f.p.process(assistant("m1", textBlock("working")));
  // Its model is "<synthetic>".
  const std::string synthetic =
      R"({"type":"assistant","isApiErrorMessage":true,"message":{"id":"syn-1","model":"<synthetic>","usage":{"input_tokens":0,"output_tokens":0},"content":[{"type":"text","text":"Request timed out"}]}})";
  // The synthetic notice closes m1 but is not gathered itself.
  EXPECT_EQ(kinds(f.p.process(synthetic)), std::vector<std::string>{"ai_response"});  // closes m1
  EXPECT_FALSE(f.p.accum);
  EXPECT_TRUE(f.p.process(kUserPrompt).size() == 1u);  // only the prompt
  EXPECT_TRUE(f.p.flushStale(0).empty());
  // In a usage-only processor a synthetic message is not held either.
  Fixture side(true, "a1");
  side.p.process(
      R"({"type":"assistant","isSidechain":true,"message":{"id":"syn-2","model":"<synthetic>","usage":{"output_tokens":0}}})");
  EXPECT_TRUE(side.p.flushStale(0).empty());
}

TEST(ClaudeProcessor, FailedResultsAreNotOk) {
  const struct {
    const char* tool;
    const char* isError;
    bool wantOk;
  } kCases[] = {
      {"AskUserQuestion", "true", false},
      {"AskUserQuestion", "false", true},
      {"AskUserQuestion", R"("true")", true},
      {"mcp__github__get_issue", "true", false},
      {"Skill", "true", false},
  };
  for (const auto& c : kCases) {
    Fixture f;
    f.p.process(assistant("m", toolUse("t", c.tool, "{}")));
    // Each case closes the message so the result's event is the second one.
    Events got = processAndClose(f.p, resultLine("t", std::string(R"(,"is_error":)") + c.isError));
    ASSERT_EQ(got.size(), 2u) << c.tool;
    // Only a boolean is_error of true sets ok to false, whatever the tool.
    EXPECT_EQ(got[1].Data["ok"].asBool(), c.wantOk) << c.tool << " " << c.isError;
  }
}

TEST(ClaudeProcessor, SubagentToolCalls) {
  // A subagent file: its calls become the same events, marked with the agent id.
  Fixture f(true, "ad106947ff439c8f3");
  // Prefix that makes a line a sidechain line of the given agent.
  const std::string side = R"("isSidechain":true,"agentId":"ad106947ff439c8f3",)";
  EXPECT_TRUE(f.p.process("{" + side + R"("type":"user","message":{"content":"Search the repo"}})")
                  .empty());
  f.p.process("{" + side +
              R"("type":"assistant","message":{"id":"s1","usage":{"output_tokens":5},"content":[)" +
              toolUse("b1", "Bash", R"({"command":"grep -rn cfg src"})") + "]}}");
  // In a subagent file no main message holds the result, so the command goes out at once.
  Events got = f.p.process(
      "{" + side +
      R"("type":"user","timestamp":"2025-06-01T10:00:05Z","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"src/a.ts:1"}]},"toolUseResult":{"stdout":"src/a.ts:1","stderr":""}})");
  // The command is marked with sidechain and agentId, and exitCode 0 comes from a result that
  // reports no error.
  ASSERT_EQ(kinds(got), std::vector<std::string>{"command"});
  EXPECT_EQ(
      compact(got[0].Data),
      R"({"agentId":"ad106947ff439c8f3","command":"grep -rn cfg src","exitCode":0,"sidechain":true,"stderr":"","stdout":"src/a.ts:1"})");
  EXPECT_EQ(got[0].Ts, "2025-06-01T10:00:05Z");
  f.clock.advance(10);
  EXPECT_EQ(kinds(f.p.flushStale(10)), std::vector<std::string>{"subagent_usage"});

  // Inline subagent lines of a main file: marked too, without an id when the lines have none;
  // they wait behind results the main message holds back, keeping the order of the lines.
  Fixture m;
  // A main message with a Task call and a Bash call.
  m.p.process(assistant(
      "m1", toolUse("task", "Task", R"({"description":"d"})") + "," + toolUse("t0", "Bash", "{}")));
  // The Bash result is held behind the open m1.
  EXPECT_TRUE(m.p.process(resultLine("t0")).empty());
  m.p.process(R"({"isSidechain":true,"type":"assistant","message":{"id":"s1","content":[)" +
              toolUse("r1", "Read", R"({"file_path":"/x"})") + "]}}");
  EXPECT_TRUE(
      m.p.process(
             R"({"isSidechain":true,"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"r1"}]}})")
          .empty());
  // The Task's result is held as well, after the sidechain result that came before it.
  got = m.p.process(resultLine("task"));
  EXPECT_TRUE(got.empty());
  // The prompt closes m1. Its held results go out in line order, followed by the prompt.
  got = m.p.process(kUserPrompt);
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"ai_response", "command", "file_read",
                                                  "task_dispatch", "prompt"}));
  // The inline Read is marked as sidechain with no agentId; task_dispatch, from the main line,
  // carries no sidechain key.
  EXPECT_TRUE(got[2].Data["sidechain"].asBool());
  EXPECT_EQ(got[2].Data.get("agentId"), nullptr);
  EXPECT_EQ(got[3].Data.get("sidechain"), nullptr);
}

}  // namespace
}  // namespace qt::claude
