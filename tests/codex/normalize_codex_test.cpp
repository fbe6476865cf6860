/*
 * Exercises the rollout-line processor, which turns each JSON line of an agent session log into
 * zero or more pipeline events, along with its standalone parsing helpers and the last-prompt
 * timestamp file. Small builders assemble rollout, function-call and call-output lines. feed
 * pushes lines through one processor in order, so state carried across lines is visible: pending
 * calls keyed by call_id, the latest token totals, and an answer held until its turn ends. Most
 * tests are tables run in a loop. Fixture tests run inside a temporary state directory set through
 * the environment, so the prompt file never touches a real one.
 */
#include "codex/normalize_codex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "support/codex_samples.h"
#include "support/temp_dir.h"

namespace qt::codex {
namespace {

namespace fs = std::filesystem;
using pipeline::Event;

// Reads the process umask, which POSIX exposes only through umask itself: the call installs a new
// mask and returns the old one, so the old one is written straight back. Tests use the result to
// predict file modes; a 022 mask leaves 0755 and 0644 unchanged, while a 077 mask turns them into
// 0700 and 0600.
mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A fresh state directory per test, with no buffer override.
struct ScopedStateDir {
  // Declared before the two environment overrides, so it is built first and destroyed last. The
  // variables therefore name the directory only while it exists.
  qt::testing::TempDir dir;
  qt::testing::ScopedEnv stateDir{"QUORLIN_STATE_DIR", dir.path()};
  // Passing nullopt clears the buffer override for the test, so last_prompt.ts lands in the state
  // directory, as LastPromptPathFollowsBufferPath expects on its first check.
  qt::testing::ScopedEnv bufferPath{"QUORLIN_BUFFER_PATH", std::nullopt};
  const std::string& path() const { return dir.path(); }
};

class CodexProcessor : public ::testing::Test {
 protected:
  // Declared before proc_, and members are constructed in declaration order and destroyed in
  // reverse. The environment is therefore in place for the processor's whole lifetime.
  ScopedStateDir state_;
  // Its session id matches the restarted processor in TurnDurationSurvivesNewProcessor. The table
  // tests build their own "dev-1" processors per case, so no state leaks between rows.
  codexRolloutProcessor proc_{"dev-0123456789abcdef"};
};

// In stamped events the trailing zero of the fraction is dropped: .120 comes out as .12, which the
// first table test checks on every event it inspects.
constexpr const char* kTs = "2025-01-02T03:04:05.120Z";

// Wraps a payload in the timestamp, type and payload envelope. The payload is pasted verbatim, so
// callers must pass JSON text; passing something else produces the malformed lines that some tests
// want.
std::string rolloutLine(std::string_view type, std::string_view payload,
                        std::string_view ts = kTs) {
  return "{\"timestamp\":\"" + std::string(ts) + "\",\"type\":\"" + std::string(type) +
         "\",\"payload\":" + std::string(payload) + "}";
}

// Function-call arguments are a JSON string that holds JSON, so argsJson is encoded once more as a
// string value: {"command":["ls"]} becomes a quoted string with escaped inner quotes.
std::string callLine(std::string_view name, std::string_view callID, std::string_view argsJson) {
  std::string args = *json::write(json::Value(std::string(argsJson)));
  return rolloutLine("response_item", R"({"type":"function_call","name":")" + std::string(name) +
                                          R"(","call_id":")" + std::string(callID) +
                                          R"(","arguments":)" + args + "}");
}

// Output is encoded as a JSON string, so newlines and quotes in command output survive. ts lets a
// test give the output its own time, distinct from the time of its call.
std::string outputLine(std::string_view callID, std::string_view output,
                       std::string_view ts = kTs) {
  std::string out = *json::write(json::Value(std::string(output)));
  return rolloutLine("response_item",
                     R"({"type":"function_call_output","call_id":")" + std::string(callID) +
                         R"(","output":)" + out + "}",
                     ts);
}

// Runs the lines through one processor in order and gathers every event. Pending calls and held
// answers carry from one line to the next, which is what the multi-line cases rely on.
std::vector<Event> feed(codexRolloutProcessor& proc, const std::vector<std::string>& lines) {
  std::vector<Event> all;
  for (const auto& line : lines) {
    for (auto& e : proc.process(line)) all.push_back(std::move(e));
  }
  return all;
}

// Every expected data string below lists its keys in sorted order, so these comparisons depend on
// the writer emitting object members in that order.
std::string dataJson(const Event& e) { return *json::write(e.Data); }

// ---- line dispatch and stamping ---------------------------------------------------------

TEST_F(CodexProcessor, EachLineAndPayloadTypeOfTheSummary) {
  // A patch_apply_end with a single update entry, so it yields exactly one file_diff event for the
  // table.
  const std::string patch =
      R"({"type":"patch_apply_end","changes":{"/a.txt":{"type":"update","unified_diff":"@@\n+x\n"}}})";
  // Each row feeds its leading lines for setup, and only the last line's events are judged. This
  // lets a pairing row feed its call first and check the output on its own.
  const struct {
    const char* name;
    std::vector<std::string> lines;  // the events of the last line are checked
    const char* kind;                // "" when the last line yields nothing
    const char* actorType;
    const char* actorRole;
    const char* attribution;  // "" when no provenance
    // When set, the raw payload must equal the whole last line. It is false where the raw payload
    // is a diff, or where the event records an earlier line than the one that released it.
    bool rawIsLine;
  } kCases[] = {
      {"session_meta",
       {rolloutLine("session_meta", R"({"id":"s1"})")},
       "session_start",
       "system",
       "session",
       "",
       true},
      {"token_count",
       {rolloutLine("event_msg", R"({"type":"token_count","info":null})")},
       "",
       "",
       "",
       "",
       false},
      {"user_message",
       {rolloutLine("event_msg", R"({"type":"user_message","message":"hi"})")},
       "prompt",
       "human",
       "developer",
       "likely_human",
       true},
      // The answer waits for its turn's token count, which reports it.
      {"final_answer",
       {rolloutLine("event_msg",
                    R"({"type":"agent_message","message":"ok","phase":"final_answer"})"),
        rolloutLine("event_msg",
                    R"({"type":"token_count","info":{"total_token_usage":{"output_tokens":5}}})")},
       "ai_response",
       "ai",
       "assistant",
       "",
       false},
      {"commentary",
       {rolloutLine("event_msg",
                    R"({"type":"agent_message","message":"ok","phase":"commentary"})")},
       "",
       "",
       "",
       "",
       false},
      {"no phase",
       {rolloutLine("event_msg", R"({"type":"agent_message","message":"ok"})")},
       "",
       "",
       "",
       "",
       false},
      {"patch_apply_end",
       {rolloutLine("event_msg", patch)},
       "file_diff",
       "ai",
       "assistant",
       "likely_ai",
       false},
      {"other event_msg",
       {rolloutLine("event_msg", R"({"type":"task_started"})")},
       "",
       "",
       "",
       "",
       false},
      {"function_call", {callLine("shell", "c1", R"({"command":["ls"]})")}, "", "", "", "", false},
      {"custom_tool_call",
       {rolloutLine("response_item",
                    R"({"type":"custom_tool_call","name":"grep","call_id":"c1","input":"x"})")},
       "",
       "",
       "",
       "",
       false},
      {"shell output",
       {callLine("shell", "c1", R"({"command":["ls"]})"), outputLine("c1", "x")},
       "command",
       "ai",
       "assistant",
       "likely_ai",
       true},
      {"custom output",
       {rolloutLine("response_item",
                    R"({"type":"custom_tool_call","name":"grep","call_id":"c1","input":"x"})"),
        rolloutLine("response_item",
                    R"({"type":"custom_tool_call_output","call_id":"c1","output":"y"})")},
       "tool_use",
       "ai",
       "assistant",
       "",
       true},
      {"plan output",
       {callLine("update_plan", "c1", "{}"), outputLine("c1", "ok")},
       "planning",
       "ai",
       "assistant",
       "",
       true},
      {"mcp output",
       {callLine("mcp__db__query", "c1", "{}"), outputLine("c1", "ok")},
       "mcp_call",
       "ai",
       "assistant",
       "",
       true},
      {"message item",
       {rolloutLine("response_item", R"({"type":"message","role":"user"})")},
       "",
       "",
       "",
       "",
       false},
      {"turn_context", {rolloutLine("turn_context", R"({"cwd":"/x"})")}, "", "", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh processor per row keeps pending calls and held answers from leaking into the next
    // row.
    codexRolloutProcessor proc("dev-1");
    // Everything but the last line. Each row therefore needs at least one line, since end() - 1 on
    // an empty vector is undefined.
    std::vector<std::string> prefix(c.lines.begin(), c.lines.end() - 1);
    feed(proc, prefix);
    std::vector<Event> events = proc.process(c.lines.back());
    // An empty kind means the last line must produce no event at all, for example token_count with
    // null info, or a commentary message.
    if (std::string_view(c.kind).empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Source, "codex");
    EXPECT_EQ(e.SessionID, "dev-1");
    EXPECT_EQ(e.V, 1);
    EXPECT_EQ(e.Ts, "2025-01-02T03:04:05.12Z");
    ASSERT_TRUE(e.Actor.has_value());
    EXPECT_EQ(e.Actor->Type, c.actorType);
    EXPECT_EQ(e.Actor->Role, c.actorRole);
    if (std::string_view(c.attribution).empty()) {
      EXPECT_FALSE(e.Provenance.has_value());
    } else {
      ASSERT_TRUE(e.Provenance.has_value());
      EXPECT_EQ(e.Provenance->Attribution, c.attribution);
      // Every row that expects provenance also expects the single method "hook".
      EXPECT_EQ(e.Provenance->Methods, std::vector<std::string>{"hook"});
    }
    if (c.rawIsLine) {
      EXPECT_EQ(e.RawPayload, c.lines.back());
    }
  }
}

// Prompts carry confidence 0.8 with medium observability, while commands carry 0.9 with high.
TEST_F(CodexProcessor, ProvenanceValues) {
  auto prompt = proc_.process(rolloutLine("event_msg", R"({"type":"user_message","message":"x"})"));
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(prompt[0].Provenance->Confidence, 0.8);
  EXPECT_EQ(prompt[0].Provenance->Observability, "medium");
  // The exec_command call alone yields nothing. Only the events produced by its output are
  // inspected.
  feed(proc_, {callLine("exec_command", "c", R"({"cmd":"ls"})")});
  auto cmd = proc_.process(outputLine("c", "x"));
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].Provenance->Confidence, 0.9);
  EXPECT_EQ(cmd[0].Provenance->Observability, "high");
}

// An empty session id is replaced by "unknown" on the event rather than left blank.
TEST_F(CodexProcessor, EmptySessionIdBecomesUnknown) {
  codexRolloutProcessor proc("");
  auto events = proc.process(rolloutLine("session_meta", "{}"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SessionID, "unknown");
}

TEST_F(CodexProcessor, Timestamps) {
  const struct {
    const char* in;
    const char* want;  // "" means the current time
  } kCases[] = {
      {"2025-01-02T03:04:05.000+01:00", "2025-01-02T02:04:05Z"},
      {"2026-02-23T23:59:59.999Z", "2026-02-23T23:59:59.999Z"},
      {"yesterday", ""},
      {"", ""},
  };
  // Each row runs on the shared proc_; session_meta keeps no state that would affect the next row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // Text that is not RFC 3339, including empty text, is replaced by the current time. The result
    // is therefore bounded by clock reads taken just before and after the call. The first row
    // shows folding into UTC: the +01:00 offset moves hour 03 back to 02, and the all-zero
    // fraction disappears.
    platform::Time before = platform::now();
    auto events = proc_.process(rolloutLine("session_meta", "{}", c.in));
    platform::Time after = platform::now();
    ASSERT_EQ(events.size(), 1u);
    if (*c.want) {
      EXPECT_EQ(events[0].Ts, c.want);
      continue;
    }
    auto ts = platform::parseRFC3339(events[0].Ts);
    ASSERT_TRUE(ts.has_value());
    EXPECT_GE(ts->unixMillis(), before.unixMillis());
    EXPECT_LE(ts->unixMillis(), after.unixMillis());
  }
  // A timestamp of the wrong JSON type reads as absent.
  auto events = proc_.process(R"({"timestamp":5,"type":"session_meta","payload":{}})");
  ASSERT_EQ(events.size(), 1u);
  // Only parsability is checked, since the fallback time cannot be predicted exactly.
  EXPECT_TRUE(platform::parseRFC3339(events[0].Ts).has_value());
}

// Raw payloads longer than 500 bytes keep their first 500 bytes plus "...", so a stored payload is
// at most 503 bytes. A line of exactly 500 bytes is kept whole.
TEST_F(CodexProcessor, RawPayloadIsCutAt500Bytes) {
  for (size_t size : {499u, 500u, 501u, 600u}) {
    SCOPED_TRACE(size);
    std::string line = rolloutLine("event_msg", R"({"type":"user_message","message":""})");
    // Measures the envelope with an empty message, then pads the message so the line is exactly
    // size bytes. If the empty-message line is L bytes, size - L letters are added. Every size
    // must be at least L, or the unsigned subtraction wraps.
    size_t pad = size - line.size();
    line = rolloutLine("event_msg",
                       R"({"type":"user_message","message":")" + std::string(pad, 'a') + "\"}");
    ASSERT_EQ(line.size(), size);
    auto events = proc_.process(line);
    ASSERT_EQ(events.size(), 1u);
    if (size <= 500) {
      EXPECT_EQ(events[0].RawPayload, line);
    } else {
      EXPECT_EQ(events[0].RawPayload, line.substr(0, 500) + "...");
    }
  }
}

// ---- handlers -----------------------------------------------------------------------------

TEST_F(CodexProcessor, SessionMetaData) {
  // Members are renamed on the way in: id becomes ideSessionId, originator becomes source,
  // model_provider becomes model and cli_version becomes cliVersion. The payload's own source
  // member is not carried over.
  auto events = proc_.process(rolloutLine(
      "session_meta",
      R"({"id":"019a","cwd":"/w","originator":"codex_cli_rs","cli_version":"0.58.0","model_provider":"openai","source":"cli"})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      dataJson(events[0]),
      R"({"cliVersion":"0.58.0","cwd":"/w","ideSessionId":"019a","model":"openai","source":"codex_cli_rs"})");
  // Missing members and members of the wrong type read as empty text.
  events = proc_.process(rolloutLine("session_meta", R"({"id":7,"cwd":null,"originator":[]})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dataJson(events[0]),
            R"({"cliVersion":"","cwd":"","ideSessionId":"","model":"","source":""})");
}

TEST_F(CodexProcessor, PromptText) {
  const struct {
    const char* payload;
    const char* want;
  } kCases[] = {
      {R"({"type":"user_message","message":"fix it"})", R"({"text":"fix it"})"},
      {R"({"type":"user_message"})", R"({"text":""})"},
      {R"({"type":"user_message","message":{"a":1}})", R"({"text":""})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    // A message that is absent, or is an object, yields empty text, yet the prompt event is still
    // emitted.
    auto events = proc_.process(rolloutLine("event_msg", c.payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(dataJson(events[0]), c.want);
  }
}

TEST_F(CodexProcessor, TokenAttachmentRules) {
  // Builds a token_count line whose total_token_usage is the given JSON text, wrapped in info as
  // in real lines.
  auto tokens = [](const char* usage) {
    return rolloutLine(
        "event_msg",
        std::string(R"({"type":"token_count","info":{"total_token_usage":)") + usage + "}}");
  };
  const std::string answer = rolloutLine(
      "event_msg", R"({"type":"agent_message","message":"done","phase":"final_answer"})");
  // task_complete ends the turn and releases the held answer, so each row produces exactly one
  // ai_response.
  const std::string done = rolloutLine("event_msg", R"({"type":"task_complete"})");
  const std::string full =
      R"({"input_tokens":1200,"output_tokens":30,"cached_input_tokens":1000,"reasoning_output_tokens":7})";
  const std::string grown =
      R"({"input_tokens":1500,"output_tokens":50,"cached_input_tokens":1100,"reasoning_output_tokens":9})";
  // The rows show when token fields attach. All-zero totals attach nothing. A nonzero input alone
  // attaches all four counts, with zeros for the rest. Fractions truncate and non-numbers read as
  // 0, so 10.9 gives 10 and "5" gives 0. Null info leaves the stored totals untouched. Repeated
  // identical totals add nothing, and growth counts: 1200 then 1500 input tokens reports 1500.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* want;  // data of the turn's answer, turnDurationMs removed
  } kCases[] = {
      {"no token_count", {answer, done}, R"({"lastAssistantMessage":"done"})"},
      {"zero totals",
       {tokens(R"({"input_tokens":0,"output_tokens":0})"), answer, done},
       R"({"lastAssistantMessage":"done"})"},
      {"input only",
       {tokens(R"({"input_tokens":1200,"output_tokens":0})"), answer, done},
       R"({"cacheReadTokens":0,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":0,"reasoningTokens":0})"},
      {"all four",
       {tokens(full.c_str()), answer, done},
       R"({"cacheReadTokens":1000,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":30,"reasoningTokens":7})"},
      {"written after the answer",
       {answer, tokens(full.c_str()), done},
       R"({"cacheReadTokens":1000,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":30,"reasoningTokens":7})"},
      {"fractions truncate",
       {tokens(R"({"input_tokens":10.9,"output_tokens":"5"})"), answer, done},
       R"({"cacheReadTokens":0,"inputTokens":10,"lastAssistantMessage":"done","outputTokens":0,"reasoningTokens":0})"},
      {"one answer per turn",
       {tokens(full.c_str()), answer, answer, done},
       R"({"cacheReadTokens":1000,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":30,"reasoningTokens":7})"},
      {"null info changes nothing",
       {tokens(full.c_str()), rolloutLine("event_msg", R"({"type":"token_count","info":null})"),
        answer, done},
       R"({"cacheReadTokens":1000,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":30,"reasoningTokens":7})"},
      {"repeated totals count once",
       {tokens(full.c_str()), tokens(full.c_str()), answer, tokens(full.c_str()), done},
       R"({"cacheReadTokens":1000,"inputTokens":1200,"lastAssistantMessage":"done","outputTokens":30,"reasoningTokens":7})"},
      {"growing totals add their growth",
       {tokens(full.c_str()), tokens(grown.c_str()), answer, done},
       R"({"cacheReadTokens":1100,"inputTokens":1500,"lastAssistantMessage":"done","outputTokens":50,"reasoningTokens":9})"},
  };
  // A fresh processor per row. The turn duration depends on the prompt file and wall time, so it
  // is erased before the exact string comparison.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codexRolloutProcessor proc("dev-1");
    std::vector<Event> events = feed(proc, c.lines);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back().Kind, "ai_response");
    json::Value data = events.back().Data;
    data.asObject()->erase("turnDurationMs");
    EXPECT_EQ(*json::write(data), c.want);
  }
  // The token_count line itself emits nothing and stores the object.
  EXPECT_TRUE(proc_.process(tokens(full.c_str())).empty());
  // lastTokenUsage holds the whole usage object as written, four members in this case.
  ASSERT_TRUE(proc_.lastTokenUsage.has_value());
  EXPECT_EQ((*proc_.lastTokenUsage).size(), 4u);
}

TEST_F(CodexProcessor, PatchApplyEnd) {
  // One removed line and two added lines after the headers. The --- and +++ header lines are not
  // counted, giving linesRemoved 1 and linesAdded 2.
  const std::string diff = "--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-old\n+new\n+more\n";
  std::string diffJson = *json::write(json::Value(diff));
  // Four entries: an update with a diff, an add with no diff, an update carrying move_path, and a
  // non-object that is skipped. A success of false does not suppress the events.
  auto events = proc_.process(rolloutLine(
      "event_msg", R"({"type":"patch_apply_end","success":false,"changes":{)"
                   R"("/w/a.txt":{"type":"update","unified_diff":)" +
                       diffJson +
                       R"(},)"
                       R"("/w/b.txt":{"type":"add"},)"
                       R"("/w/c.txt":{"type":"update","unified_diff":"","move_path":"/w/d.txt"},)"
                       R"("/w/skip":"not an object"}})"));
  ASSERT_EQ(events.size(), 3u);
  // Events are keyed by path, so the checks do not depend on the order in which changes are
  // emitted.
  std::map<std::string, const Event*> byPath;
  for (const auto& e : events) byPath[std::string(e.Data["path"].asString())] = &e;
  ASSERT_EQ(byPath.size(), 3u);
  EXPECT_EQ(dataJson(*byPath["/w/a.txt"]),
            R"({"attribution":"likely_ai","changeType":"update","diff":)" + diffJson +
                R"(,"linesAdded":2,"linesRemoved":1,"path":"/w/a.txt"})");
  // A file_diff's raw payload is the diff text itself, not the rollout line.
  EXPECT_EQ(byPath["/w/a.txt"]->RawPayload, diff);
  EXPECT_EQ(
      dataJson(*byPath["/w/b.txt"]),
      R"({"attribution":"likely_ai","changeType":"add","diff":"","linesAdded":0,"linesRemoved":0,"path":"/w/b.txt"})");
  EXPECT_EQ((*byPath["/w/c.txt"]).Data["movePath"].asString(), "/w/d.txt");
  // movePath is present only when the change carries move_path.
  EXPECT_EQ((*byPath["/w/a.txt"]).Data.get("movePath"), nullptr);

  // Empty or missing changes yield nothing; a long diff is cut in rawPayload only.
  EXPECT_TRUE(proc_.process(rolloutLine("event_msg", R"({"type":"patch_apply_end","changes":{}})"))
                  .empty());
  EXPECT_TRUE(proc_.process(rolloutLine("event_msg", R"({"type":"patch_apply_end","changes":[1]})"))
                  .empty());
  // A 701-byte diff. The raw payload is cut to 500 bytes plus "...", while data.diff keeps every
  // byte. An entry without a type still produces an event.
  std::string big = "+" + std::string(700, 'x');
  auto cut = proc_.process(rolloutLine(
      "event_msg",
      R"({"type":"patch_apply_end","changes":{"/f":{"unified_diff":")" + big + "\"}}}"));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].RawPayload, big.substr(0, 500) + "...");
  EXPECT_EQ(cut[0].Data["diff"].asString(), big);
}

// ---- pending calls ------------------------------------------------------------------------

TEST_F(CodexProcessor, PendingCallPairing) {
  // Each row counts emitted events and calls still waiting. An output arriving before its call is
  // dropped, and the later call then waits forever. An empty call_id is never stored. An unknown
  // id leaves the real call waiting. A second output for an answered call finds nothing. An
  // apply_patch call naming no file ends with no event and nothing pending.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    size_t wantEvents;
    size_t wantPending;
  } kCases[] = {
      {"paired", {callLine("shell", "c1", "{}"), outputLine("c1", "x")}, 1, 0},
      {"output before its call", {outputLine("c1", "x"), callLine("shell", "c1", "{}")}, 0, 1},
      {"empty call_id", {callLine("shell", "", "{}"), outputLine("", "x")}, 0, 0},
      {"unknown id", {callLine("shell", "c1", "{}"), outputLine("c2", "x")}, 0, 1},
      {"apply_patch",
       {rolloutLine(
            "response_item",
            R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":"*** Begin Patch"})"),
        rolloutLine("response_item",
                    R"({"type":"custom_tool_call_output","call_id":"p1","output":"Success"})")},
       0,
       0},
      {"answered once",
       {callLine("shell", "c1", "{}"), outputLine("c1", "x"), outputLine("c1", "x")},
       1,
       0},
      {"interleaved",
       {callLine("shell", "a", "{}"), callLine("shell", "b", "{}"), outputLine("b", "x"),
        outputLine("a", "x")},
       2,
       0},
      {"never answered", {callLine("shell", "a", "{}")}, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codexRolloutProcessor proc("dev-1");
    EXPECT_EQ(feed(proc, c.lines).size(), c.wantEvents);
    // pending is keyed by call_id, so its size is the number of calls still awaiting output.
    EXPECT_EQ(proc.pending.size(), c.wantPending);
  }
}

// Calls are keyed by call_id alone. A second call with the same id overwrites the first, so the
// output is classified by the later tool name, update_plan here.
TEST_F(CodexProcessor, LaterCallWithSameIdReplacesEarlier) {
  feed(proc_, {callLine("shell", "c1", "{}"), callLine("update_plan", "c1", R"({"plan":[]})")});
  auto events = proc_.process(outputLine("c1", "ok", "2026-01-01T00:00:00Z"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "planning");
  // ts comes from the output line, not the call.
  EXPECT_EQ(events[0].Ts, "2026-01-01T00:00:00Z");
}

// ---- tool families ------------------------------------------------------------------------

TEST_F(CodexProcessor, ToolFamilies) {
  // Shell-like names become command, update_plan becomes planning, and names starting with mcp__
  // become mcp_call. Anything else becomes tool_use with ok true, including the case variant Shell
  // and an empty name. For update_plan, plan wins over steps, a null plan stays null, and neither
  // gives empty data.
  const struct {
    const char* name;
    const char* args;
    const char* output;
    const char* kind;
    const char* data;
  } kCases[] = {
      {"shell", R"({"command":["bash","-lc","ls"]})",
       "Exit code: 2\nWall time: 0.1 seconds\nOutput:\nx\n", "command",
       R"({"command":"bash -lc ls","exitCode":2,"stdout":"x\n"})"},
      {"exec_command", R"({"cmd":"cargo test","workdir":"/w"})",
       "Process exited with code 127\nno such file", "command",
       R"({"command":"cargo test","exitCode":127,"stdout":"Process exited with code 127\nno such file"})"},
      {"local_shell", R"({"command":"ls -la"})", "fine", "command",
       R"({"command":"ls -la","exitCode":0,"stdout":"fine"})"},
      {"unified_exec", "{}", "", "command", R"({"command":"","exitCode":0,"stdout":""})"},
      {"container.exec", R"({"command":["a",1,"b"]})", "", "command",
       R"({"command":"a b","exitCode":0,"stdout":""})"},
      {"local_shell_call", R"({"cmd":"pwd"})", "", "command",
       R"({"command":"pwd","exitCode":0,"stdout":""})"},
      {"update_plan", R"({"plan":[{"step":"a"}],"steps":["b"]})", "", "planning",
       R"({"todos":[{"step":"a"}]})"},
      {"update_plan", R"({"steps":["b"]})", "", "planning", R"({"todos":["b"]})"},
      {"update_plan", R"({"plan":null})", "", "planning", R"({"todos":null})"},
      {"update_plan", R"({"explanation":"x"})", "", "planning", "{}"},
      {"mcp__db__query", R"({"sql":"select 1"})", "", "mcp_call",
       R"({"argsPreview":"{\"sql\":\"select 1\"}","tool":"mcp__db__query"})"},
      {"write_stdin", R"({"chars":"y"})", "", "tool_use",
       R"({"inputPreview":"{\"chars\":\"y\"}","ok":true,"toolName":"write_stdin"})"},
      {"Shell", "{}", "", "tool_use", R"({"inputPreview":"{}","ok":true,"toolName":"Shell"})"},
      {"", "{}", "", "tool_use", R"({"inputPreview":"{}","ok":true,"toolName":""})"},
  };
  // Rows share proc_ and the call id "id". Each output consumes its call, so nothing carries into
  // the next row. Exit codes come from the output text, and non-string command elements are
  // dropped before joining, so ["a",1,"b"] gives "a b".
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto events = feed(proc_, {callLine(c.name, "id", c.args), outputLine("id", c.output)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, c.kind);
    EXPECT_EQ(dataJson(events[0]), c.data);
  }
}

// The preview is the argument JSON text cut to its first 100 bytes plus "...". Here the 208-byte
// text keeps 100.
TEST_F(CodexProcessor, ArgumentPreviewIsCutAt100Bytes) {
  std::string args = R"({"q":")" + std::string(200, 'z') + "\"}";
  auto events = feed(proc_, {callLine("mcp__s__t", "id", args), outputLine("id", "")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data["argsPreview"].asString(), args.substr(0, 100) + "...");
}

// ---- parsing helpers ----------------------------------------------------------------------

TEST(CodexParsing, ExecOutput) {
  // The text rules: a phrase such as "exit code" or "exited with code", in any case and with or
  // without a colon, sets the code from the digits after it, and the first match wins. Digits too
  // large for int64 give 0. stdout is everything after the first "Output:" line or, when there is
  // none, the whole text.
  const struct {
    const char* in;
    int64_t code;
    const char* out;
  } kCases[] = {
      {"Exit code: 2\nWall time: 0.2 seconds\nOutput:\nx\n", 2, "x\n"},
      {"Process exited with code 127", 127, "Process exited with code 127"},
      {"EXIT CODE 3\nOutput:\n", 3, ""},
      {"exit code:   9 and Exit code: 4", 9, "exit code:   9 and Exit code: 4"},
      {"no phrase here\nOutput:\nhello\nOutput:\nagain", 0, "hello\nOutput:\nagain"},
      {"", 0, ""},
      {"exit code: 99999999999999999999999", 0, "exit code: 99999999999999999999999"},
      // The JSON-encoded form of older Codex versions.
      {R"({"output":"boom\n","metadata":{"exit_code":2,"duration_seconds":0.1}})", 2, "boom\n"},
      {R"( {"output":"ok","metadata":{"exit_code":0.0}} )", 0, "ok"},
      {R"({"output":"x","metadata":{"exit_code":-1.7}})", -1, "x"},
      {R"({"output":5,"metadata":{"exit_code":1}})", 1,
       R"({"output":5,"metadata":{"exit_code":1}})"},
      // Not the JSON form: parsed as text.
      {R"({"output":"Exit code: 7","metadata":{"exit_code":"1"}})", 7,
       R"({"output":"Exit code: 7","metadata":{"exit_code":"1"}})"},
      {R"({"output":"a","metadata":null} exit code 5)", 5,
       R"({"output":"a","metadata":null} exit code 5)"},
      {R"(["exit code 6"])", 6, R"(["exit code 6"])"},
  };
  // A whole-text JSON object with a string output and a numeric metadata.exit_code is unwrapped,
  // with surrounding spaces allowed and fractional codes truncated toward zero, so -1.7 gives -1.
  // When output is not a string, or text follows the object, stdout stays the whole text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    CodexExecOutput got = parseCodexExecOutput(c.in);
    EXPECT_EQ(got.exitCode, c.code);
    EXPECT_EQ(got.stdoutText, c.out);
  }
}

TEST(CodexParsing, CommandString) {
  const struct {
    const char* args;
    const char* want;
  } kCases[] = {
      {R"({"cmd":"make","command":"ignored"})", "make"},
      {R"({"cmd":"","command":["bash","-lc","echo 'a b'"]})", "bash -lc echo 'a b'"},
      {R"({"command":["x",null,{"y":1},"z"]})", "x z"},
      {R"({"command":[]})", ""},
      {R"({"command":"git status"})", "git status"},
      {R"({"cmd":5,"command":7})", ""},
      {"{}", ""},
  };
  // cmd wins when it is a nonempty string. Otherwise a command string is used as is, or a command
  // array is joined with spaces after non-string elements are dropped. Elements are not quoted, so
  // "echo 'a b'" passes through as its own text. Wrong types give empty text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(codexCommandString(json::parse(c.args)->objectValue()), c.want);
  }
}

TEST(CodexParsing, Args) {
  const struct {
    const char* payload;
    const char* want;
  } kCases[] = {
      {R"({"arguments":"{\"cmd\":\"ls\"}","input":"x"})", R"({"cmd":"ls"})"},
      {R"({"arguments":{"a":1}})", R"({"a":1})"},
      {R"({"arguments":"[1,2]","input":"free text"})", R"({"input":"free text"})"},
      {R"({"arguments":"not json","input":"free"})", R"({"input":"free"})"},
      {R"({"arguments":"","input":""})", "{}"},
      {R"({"arguments":5})", "{}"},
      {"{}", "{}"},
  };
  // arguments may be an object or a string holding a JSON object. When the string holds anything
  // else, such as an array or plain text, a nonempty input is kept under the key input. When both
  // are unusable the result is an empty object.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    json::Object args = parseCodexArgs(json::parse(c.payload)->objectValue());
    EXPECT_EQ(*json::write(json::Value(args)), c.want);
  }
}

TEST(CodexParsing, DiffLines) {
  const struct {
    const char* diff;
    int64_t added;
    int64_t removed;
  } kCases[] = {
      {"--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-old\n+new\n+more\n", 2, 1},
      {"", 0, 0},
      {"+a\n+b\n-c", 2, 1},
      {"++++ x\n---- y\n+\n-\n context\n", 1, 1},
      {"\n\n+x\r\n", 1, 0},
  };
  // Lines starting with + or - count, except headers starting with +++ or ---. A bare + or -
  // counts, a final line without a newline counts, and a trailing \r is tolerated. In the fourth
  // row, ++++ and ---- are headers while the bare + and - count one each.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.diff);
    CodexDiffCounts got = countDiffLines(c.diff);
    EXPECT_EQ(got.added, c.added);
    EXPECT_EQ(got.removed, c.removed);
  }
}

// ---- last-prompt file and turn duration ---------------------------------------------------

TEST_F(CodexProcessor, LastPromptPathFollowsBufferPath) {
  // Without a buffer override, the file sits in the state directory.
  EXPECT_EQ(lastPromptStatePath(), state_.path() + "/last_prompt.ts");
  std::string bufferDir = state_.path() + "/buf/dir";
  // With the buffer path set, the file moves next to the buffer file, whose directory does not
  // exist yet at this point.
  qt::testing::ScopedEnv buffer("QUORLIN_BUFFER_PATH", bufferDir + "/events.jsonl");
  EXPECT_EQ(lastPromptStatePath(), bufferDir + "/last_prompt.ts");

  platform::Time before = platform::now();
  // Saving creates the missing parent directories, which is why buf/dir is checked with stat
  // afterwards.
  saveLastPromptTs();
  struct stat st {};
  ASSERT_EQ(stat(bufferDir.c_str(), &st), 0);
  // Modes are compared after masking with the current umask, so the check holds under any umask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  ASSERT_EQ(stat((bufferDir + "/last_prompt.ts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());
  std::ifstream in(bufferDir + "/last_prompt.ts");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds only decimal milliseconds since the epoch, with no trailing newline.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  int64_t ms = std::stoll(text);
  EXPECT_GE(ms, before.unixMillis());
  EXPECT_LE(ms, platform::now().unixMillis());
  // Once a buffer path is set, the copy in the state directory is not written.
  EXPECT_FALSE(fs::exists(state_.path() + "/last_prompt.ts"));
}

TEST_F(CodexProcessor, LoadLastPromptTs) {
  // Parsing accepts surrounding whitespace and a single leading sign. It rejects empty text,
  // trailing characters, a doubled sign, decimals and values beyond int64.
  const struct {
    const char* content;  // nullptr: no file
    std::optional<int64_t> want;
  } kCases[] = {
      {nullptr, std::nullopt},
      {"1700000000123", 1700000000123},
      {"  1700000000123\n", 1700000000123},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  std::string path = lastPromptStatePath();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    // Removing the file first makes the nullptr row mean "no file", whatever an earlier row wrote.
    fs::remove(path);
    // The temporary stream is flushed and closed at the end of this statement, before
    // loadLastPromptTs reads the file.
    if (c.content) std::ofstream(path) << c.content;
    auto got = loadLastPromptTs();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->unixMillis(), *c.want);
    }
  }
}

TEST_F(CodexProcessor, TurnDurationSurvivesNewProcessor) {
  const std::string prompt = rolloutLine("event_msg", R"({"type":"user_message","message":"go"})");
  const std::string answer = rolloutLine(
      "event_msg", R"({"type":"agent_message","message":"done","phase":"final_answer"})");

  const std::string done = rolloutLine("event_msg", R"({"type":"task_complete"})");
  // Each call: one turn's answer, reported when the turn completes.
  auto turn = [&](codexRolloutProcessor& proc) { return feed(proc, {answer, done}); };
  // No prompt recorded yet: no duration.
  auto first = turn(proc_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Data.get("turnDurationMs"), nullptr);

  platform::Time before = platform::now();
  // The prompt saves its time to the file. That file is the only link a new processor with the
  // same session id has to the turn's start, as the rows below confirm by writing it directly.
  ASSERT_EQ(proc_.process(prompt).size(), 1u);
  codexRolloutProcessor restarted("dev-0123456789abcdef");
  auto events = turn(restarted);
  platform::Time after = platform::now();
  ASSERT_EQ(events.size(), 1u);
  const json::Value* ms = events[0].Data.get("turnDurationMs");
  ASSERT_NE(ms, nullptr);
  ASSERT_EQ(ms->type(), json::Type::kInt);
  EXPECT_GE(ms->intValue(), 0);
  // The duration cannot exceed the span between the clock reads around the prompt and the answer.
  // The +1 leaves one millisecond of slack for rounding.
  EXPECT_LE(ms->intValue(), after.unixMillis() - before.unixMillis() + 1);

  // A prompt recorded an hour ago by another process counts too.
  std::ofstream(lastPromptStatePath()) << (platform::now().unixMillis() - 3600000);
  events = turn(restarted);
  ASSERT_EQ(events.size(), 1u);
  // The upper bound of 3,700,000 ms leaves room for the time the test itself takes.
  EXPECT_GE(events[0].Data["turnDurationMs"].asInt(), 3600000);
  EXPECT_LT(events[0].Data["turnDurationMs"].asInt(), 3700000);

  // An unreadable record leaves the duration out; an absurd one does not overflow.
  std::ofstream(lastPromptStatePath()) << "garbage";
  EXPECT_EQ(turn(restarted)[0].Data.get("turnDurationMs"), nullptr);
  // The smallest int64: now minus this value does not fit in int64, so the expected result is no
  // duration rather than a wrapped number.
  std::ofstream(lastPromptStatePath()) << "-9223372036854775808";
  EXPECT_EQ(turn(restarted)[0].Data.get("turnDurationMs"), nullptr);
}

TEST_F(CodexProcessor, PromptIsEmittedWhenTheStateDirCannotBeCreated) {
  // A regular file placed where a directory must go makes creating the buffer directory fail.
  std::string blocker = state_.path() + "/file";
  std::ofstream(blocker) << "x";
  qt::testing::ScopedEnv buffer("QUORLIN_BUFFER_PATH", blocker + "/sub/buffer.jsonl");
  // The prompt event still comes out, but no timestamp is stored, so loading through the same
  // blocked path finds nothing.
  auto events = proc_.process(rolloutLine("event_msg", R"({"type":"user_message","message":"x"})"));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(loadLastPromptTs().has_value());
}

// ---- bad lines ----------------------------------------------------------------------------

TEST_F(CodexProcessor, UnusableLinesYieldNothingAndChangeNothing) {
  // Sets up one pending call and stored totals, so each bad line can be shown to leave both
  // exactly as they were.
  feed(proc_,
       {callLine("shell", "keep", "{}"),
        rolloutLine("event_msg",
                    R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":1}}})")});
  const json::Object usage = *proc_.lastTokenUsage;
  // Covers text that is not a JSON object, a payload that is a string or array or absent, an
  // unknown or non-string type, text trailing the object, usage that is not an object, and
  // brackets nested 20000 levels deep.
  const std::string kLines[] = {
      "not json",
      "",
      "[1,2,3]",
      R"("a string")",
      R"({"type":"event_msg","payload":"{\"type\":\"user_message\"}"})",
      R"({"type":"event_msg","payload":[{"type":"user_message"}]})",
      R"({"type":"event_msg"})",
      R"({"type":"weird","payload":{"type":"user_message"}})",
      R"({"type":["event_msg"],"payload":{"type":"user_message"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"keep"}} x)",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":[1]}}})",
      R"({"type":"event_msg","payload":{"type":7}})",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const auto& line : kLines) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_TRUE(proc_.process(line).empty());
    EXPECT_EQ(proc_.pending.size(), 1u);
    EXPECT_TRUE(proc_.pending.contains("keep"));
    EXPECT_EQ(*proc_.lastTokenUsage, usage);
  }
  // No bad line wrote the last-prompt file, even those naming user_message.
  EXPECT_FALSE(fs::exists(lastPromptStatePath()));
}

TEST_F(CodexProcessor, LineOfSeveralMegabytes) {
  // A 6 MiB output. stdout keeps every byte, while the raw payload is still cut to 500 bytes plus
  // "...", and the event can still be marshalled.
  std::string big(6 * 1024 * 1024, 'q');
  feed(proc_, {callLine("exec_command", "c", R"({"cmd":"cat big"})")});
  std::string line = outputLine("c", "Exit code: 1\nOutput:\n" + big);
  auto events = proc_.process(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data["exitCode"].asInt(), 1);
  EXPECT_EQ(events[0].Data["stdout"].asString().size(), big.size());
  EXPECT_EQ(events[0].RawPayload, line.substr(0, 500) + "...");
  ASSERT_TRUE(pipeline::marshalEvent(events[0]).has_value());
}

TEST_F(CodexProcessor, LoneSurrogateBecomesReplacementCharacter) {
  // The two surrogate halves are separated by text, so neither forms a pair. Each lone half
  // becomes U+FFFD, which is EF BF BD in UTF-8, and the marshalled line parses again.
  auto events = proc_.process(
      rolloutLine("event_msg", R"({"type":"user_message","message":"smile \ud83d and \ude00!"})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data["text"].asString(), "smile \xEF\xBF\xBD and \xEF\xBF\xBD!");
  auto line = pipeline::marshalEvent(events[0]);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(json::parse(*line).has_value());
}

TEST_F(CodexProcessor, InvalidUtf8InRawPayloadStaysWritable) {
  // Byte 0xFF is never valid in UTF-8. After marshalling, the output contains the escaped
  // replacement character, so the written line stays valid JSON.
  std::string line = rolloutLine("event_msg", "{\"type\":\"user_message\",\"message\":\"a\xff\"}");
  auto events = proc_.process(line);
  ASSERT_EQ(events.size(), 1u);
  auto text = pipeline::marshalEvent(events[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\\ufffd"), std::string::npos);
}

// ---- real rollouts ------------------------------------------------------------------------

TEST_F(CodexProcessor, EverySampleRolloutLine) {
  // Runs every sample file through a fresh processor and checks each event's source, a raw payload
  // of at most 503 bytes, and successful marshalling. The totals per kind pin behaviour on the
  // sample set, so any change in classification shows up as a count difference.
  QT_REQUIRE_SAMPLES();
  auto files = testsupport::codexRolloutFiles();
  ASSERT_GE(files.size(), 7u);
  std::map<std::string, int> kinds;
  size_t lines = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    codexRolloutProcessor proc("dev-0123456789abcdef");
    for (const auto& line : testsupport::readTrimmedLines(file)) {
      ++lines;
      for (const auto& e : proc.process(line)) {
        ++kinds[e.Kind];
        EXPECT_EQ(e.Source, "codex");
        EXPECT_LE(e.RawPayload.size(), 503u);
        EXPECT_TRUE(pipeline::marshalEvent(e).has_value());
      }
    }
  }
  EXPECT_EQ(lines, 1694u);
  EXPECT_EQ(kinds["session_start"], 7);
  EXPECT_EQ(kinds["prompt"], 15);
  EXPECT_EQ(kinds["ai_response"], 11);  // every turn that ended, in all three forms
  EXPECT_EQ(kinds["mcp_call"], 11);
  EXPECT_EQ(kinds["planning"], 2);
  EXPECT_EQ(kinds["command"], 234);
  EXPECT_EQ(kinds["tool_use"], 43);  // 28 of them apply_patch calls whose patch text is redacted
  // The operator[] lookups above insert any missing key, so a size of seven means no kind other
  // than those seven occurred; in particular, no file_diff event appears.
  EXPECT_EQ(kinds.size(), 7u);
}

// Codex 0.58 writes shell outputs as JSON text; failed commands must keep their exit code.
TEST_F(CodexProcessor, JsonEncodedShellOutputsKeepExitCodes) {
  QT_REQUIRE_SAMPLES();
  fs::path file = testsupport::codexSamplesDir() / "2025/11/17" /
                  "rollout-2025-11-17T15-30-28-019a93b9-f380-7600-98ff-940e6b99603c.jsonl";
  // Only command events count. Exactly two distinct codes may appear, 0 and 2, and no stdout may
  // still contain the JSON metadata wrapper.
  std::map<int64_t, int> codes;
  for (const auto& e : feed(proc_, testsupport::readTrimmedLines(file))) {
    if (e.Kind != "command") continue;
    ++codes[e.Data["exitCode"].asInt()];
    EXPECT_EQ(e.Data["stdout"].asString().find("\"metadata\""), std::string_view::npos);
  }
  EXPECT_EQ(codes.size(), 2u);
  // These lookups run after the size check, so any key they might insert cannot affect it.
  EXPECT_GT(codes[0], 0);
  EXPECT_GT(codes[2], 0);
}

// The events of one real rollout, ids masked, one JSON line each. Run with
// QT_UPDATE_GOLDEN=1 to rewrite the file after an intended change, then review the diff.
TEST_F(CodexProcessor, GoldenRollout) {
  QT_REQUIRE_SAMPLES();
  fs::path file = testsupport::codexSamplesDir() / "2026/02/23" /
                  "rollout-2026-02-23T20-34-25-019c8bfe-ec25-79e0-97d7-bda6a9c575ff.jsonl";
  fs::path golden = fs::path(QT_SOURCE_DIR) / "tests/fixtures/codex/rollout-20-34-25.golden.jsonl";
  std::string got;
  for (Event e : feed(proc_, testsupport::readTrimmedLines(file))) {
    e.ID = "masked";
    // The turn duration depends on the prompt file and wall time, so its value is replaced by the
    // text "masked" while the key is kept.
    if (json::Object* data = e.Data.asObject(); data && data->contains("turnDurationMs")) {
      data->set("turnDurationMs", "masked");
    }
    got += *pipeline::marshalEvent(e) + "\n";
  }
  // With QT_UPDATE_GOLDEN=1 the fresh output is written first, so the comparison that follows
  // passes trivially. Both streams use binary mode, so line endings are compared byte for byte.
  if (platform::getEnv("QT_UPDATE_GOLDEN") == "1") {
    std::ofstream(golden, std::ios::binary) << got;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << golden;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
}

// ---- forms of current agent versions ------------------------------------------------------

std::string eventLine(std::string_view payload) { return rolloutLine("event_msg", payload); }

// Builds the message-item form of an assistant answer carrying text and phase. The text is pasted
// raw, so it must need no JSON escaping.
std::string answerItem(std::string_view text, std::string_view phase) {
  return rolloutLine(
      "response_item",
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
          std::string(text) + R"("}],"phase":")" + std::string(phase) + "\"}");
}

// Each totals line carries both total and last usage with the same output count. The expected
// counts in the cases are sums of the last usage within a turn.
std::string totals(int output) {
  return eventLine(
      R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"output_tokens":)" +
      std::to_string(output) + R"(},"last_token_usage":{"input_tokens":100,"output_tokens":)" +
      std::to_string(output) + "}}}");
}

// One answer per turn, whatever form marks it, with its own turn's output tokens.
TEST_F(CodexProcessor, TurnAnswersInEveryForm) {
  const std::string marked =
      eventLine(R"({"type":"agent_message","message":"A","phase":"final_answer"})");
  const std::string unmarkedA = eventLine(R"({"type":"agent_message","message":"A"})");
  const std::string unmarkedB = eventLine(R"({"type":"agent_message","message":"B"})");
  const std::string commentary =
      eventLine(R"({"type":"agent_message","message":"C","phase":"commentary"})");
  // task_complete may name the last agent message; null names none.
  const std::string done = eventLine(R"({"type":"task_complete","last_agent_message":null})");
  const std::string doneNamingB = eventLine(R"({"type":"task_complete","last_agent_message":"B"})");
  const std::string aborted = eventLine(R"({"type":"turn_aborted","reason":"interrupted"})");
  const std::string prompt = eventLine(R"({"type":"user_message","message":"next"})");
  // Rows show how the answer is chosen. A final_answer phase on either form wins. Otherwise the
  // last unmarked message, or the text named by task_complete, is used. A next prompt or
  // turn_aborted also ends a turn. Output tokens sum per turn: 3 then 4 give 7, and the two-turn
  // row reports 2 and then 9 rather than 9 minus 2.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // kind:text:outputTokens of each event
    size_t rawLine;                 // index of the line the answer's rawPayload is, or npos
  } kCases[] = {
      {"marked, its token count after it",
       {marked, answerItem("A", "final_answer"), totals(7), done},
       {"ai_response:A:7"},
       0},
      {"marked only on the message item",
       {unmarkedB, unmarkedA, answerItem("A", "final_answer"), totals(7), doneNamingB},
       {"ai_response:A:7"},
       1},
      {"unmarked, the last one at the turn's end",
       {unmarkedA, totals(3), unmarkedB, totals(4), done},
       {"ai_response:B:7"},
       2},
      {"named by task_complete", {unmarkedA, totals(3), doneNamingB}, {"ai_response:B:3"}, 2},
      {"ended by the next prompt",
       {totals(3), unmarkedA, prompt},
       {"ai_response:A:3", "prompt:next:0"},
       1},
      {"commentary is no answer", {commentary, done}, {}, std::string::npos},
      {"aborted after spending tokens", {totals(5), aborted}, {"ai_response::5"}, 1},
      {"two turns",
       {marked, totals(2), done, prompt, totals(9), unmarkedB, done},
       {"ai_response:A:2", "prompt:next:0", "ai_response:B:9"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codexRolloutProcessor proc("dev-1");
    std::vector<std::string> got;
    const Event* first = nullptr;
    std::vector<Event> events = feed(proc, c.lines);
    for (const Event& e : events) {
      // Prompts report their text and answers report lastAssistantMessage. outputTokens reads 0
      // where absent, as on the prompt rows.
      std::string text(e.Kind == "prompt" ? e.Data["text"].asString()
                                          : e.Data["lastAssistantMessage"].asString());
      got.push_back(e.Kind + ":" + text + ":" + std::to_string(e.Data["outputTokens"].asInt()));
      if (!first && e.Kind == "ai_response") first = &e;
    }
    EXPECT_EQ(got, c.want);
    if (first) {
      // The first answer's raw payload is the agent_message line carrying the chosen text when one
      // exists; otherwise it is the line that ended the turn, such as task_complete or
      // turn_aborted.
      EXPECT_EQ(first->RawPayload, c.lines[c.rawLine]);
    }
  }
}

TEST(CodexAnswers, HeldAnswerGoesOutAfterAQuietTime) {
  platform::Time now{1'800'000'000, 0};
  // The lambda captures now by reference, so moving now forward below moves the processor's clock
  // too.
  codexRolloutProcessor proc("dev-1", [&now] { return now; });
  EXPECT_TRUE(
      proc.process(eventLine(R"({"type":"agent_message","message":"A","phase":"final_answer"})"))
          .empty());
  // A held answer stays held while its quiet time is shorter than the limit passed to flushStale.
  // It goes out once the time reaches the limit, and a second flush finds nothing.
  now = platform::addSeconds(now, 9.9);
  EXPECT_TRUE(proc.flushStale(10).empty());
  now = platform::addSeconds(now, 0.1);
  std::vector<Event> got = proc.flushStale(10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data["lastAssistantMessage"].asString(), "A");
  EXPECT_TRUE(proc.flushStale(0).empty());
  // The turn has its answer: its end and a later token count add none.
  EXPECT_TRUE(proc.process(totals(4)).empty());
  EXPECT_TRUE(
      proc.process(eventLine(R"({"type":"task_complete","last_agent_message":"A"})")).empty());
}

TEST(CodexParsing, ApplyPatchEnvelope) {
  const std::string patch =
      "*** Begin Patch\n"
      "*** Add File: app/hoge.py\n+print(1 + 1)\n+\n"
      "*** Update File: /abs/main.py\n*** Move to: lib/main.py\n@@ def main():\n-    run()\n+    "
      "run(fast=True)\n context\n*** End of File\n"
      "*** Delete File: NOTES.txt\n"
      "*** Update File: b.txt\r\n-x\r\n+y\r\n"
      "*** End Patch";
  // Relative paths are joined to the working directory, while absolute ones stay as written. Move
  // to sets movePath. Add diffs get a /dev/null header and an @@ range counting their lines.
  // Delete diffs are headers only. An update without an @@ line gets a bare @@. *** End of File is
  // dropped, and \r\n endings become \n.
  std::vector<CodexPatchFile> files = parseApplyPatch(patch, "/w");
  ASSERT_EQ(files.size(), 4u);
  const struct {
    const char* path;
    const char* type;
    const char* move;
    const char* diff;
  } kWant[] = {
      {"/w/app/hoge.py", "add", "",
       "--- /dev/null\n+++ b/app/hoge.py\n@@ -0,0 +1,2 @@\n+print(1 + 1)\n+\n"},
      {"/abs/main.py", "update", "/w/lib/main.py",
       "--- /abs/main.py\n+++ b/lib/main.py\n@@ def main():\n-    run()\n+    run(fast=True)\n "
       "context\n"},
      {"/w/NOTES.txt", "delete", "", "--- a/NOTES.txt\n+++ /dev/null\n"},
      {"/w/b.txt", "update", "", "--- a/b.txt\n+++ b/b.txt\n@@\n-x\n+y\n"},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, kWant[i].path);
    EXPECT_EQ(files[i].changeType, kWant[i].type);
    EXPECT_EQ(files[i].movePath, kWant[i].move);
    EXPECT_EQ(files[i].diff, kWant[i].diff);
  }
  EXPECT_EQ(parseApplyPatch("*** Add File: a\n+x", "").size(), 0u);  // no envelope
  // Without *** End Patch, files up to the end of the text are still returned. An empty working
  // directory leaves the path unchanged.
  EXPECT_EQ(parseApplyPatch("*** Begin Patch\n*** Add File: a\n+x", "")[0].path, "a");
}

TEST_F(CodexProcessor, ApplyPatchCallsGiveOneDiffPerFile) {
  const std::string envelope =
      "*** Begin Patch\n*** Add File: a.py\n+x = 1\n*** Delete File: b.py\n*** End Patch";
  // The envelope is JSON-encoded once so it can sit in a string member. The same text is reused
  // inside function arguments and inside the shell command array.
  std::string input = *json::write(json::Value(envelope));
  const std::string custom = rolloutLine(
      "response_item",
      R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":)" + input + "}");
  // Builds a custom output for call p1 carrying any text, used for both success and failure.
  auto output = [](std::string_view text) {
    return rolloutLine("response_item",
                       R"({"type":"custom_tool_call_output","call_id":"p1","output":)" +
                           *json::write(json::Value(std::string(text))) + "}");
  };
  // The output reports success through exit code 0, so each file named in the patch becomes a
  // diff.
  const std::string ok = output(
      "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the following files:\nA "
      "a.py\nD b.py\n");
  // A patch_apply_end for the same call. Whichever arrives first, each file is reported once. When
  // it arrives first, its entries, which carry content rather than unified_diff, give linesAdded
  // 0.
  const std::string applied = eventLine(
      R"({"type":"patch_apply_end","call_id":"p1","success":true,"changes":{"/w/a.py":{"type":"add","content":"x = 1\n"},"/w/b.py":{"type":"delete","content":""}}})");
  const std::string session = rolloutLine("session_meta", R"({"id":"s","cwd":"/w"})");
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // kind:path:changeType:linesAdded, or kind:toolName:ok
  } kCases[] = {
      {"custom call",
       {session, custom, ok},
       {"file_diff:/w/a.py:add:1", "file_diff:/w/b.py:delete:0"}},
      {"patch_apply_end first",
       {session, custom, applied, ok},
       {"file_diff:/w/a.py:add:0", "file_diff:/w/b.py:delete:0"}},
      {"patch_apply_end after",
       {session, custom, ok, applied},
       {"file_diff:/w/a.py:add:1", "file_diff:/w/b.py:delete:0"}},
      {"function form",
       {session, callLine("apply_patch", "p1", R"({"input":)" + input + "}"),
        outputLine("p1", "Done!")},
       {"file_diff:/w/a.py:add:1", "file_diff:/w/b.py:delete:0"}},
      {"shell form",
       {session, callLine("shell", "p1", R"({"command":["apply_patch",)" + input + "]}"),
        outputLine("p1", "Done!")},
       {"file_diff:/w/a.py:add:1", "file_diff:/w/b.py:delete:0"}},
      {"failed",
       {session, custom, output("Exit code: 1\nOutput:\napply_patch verification failed")},
       {"tool_use:apply_patch:false"}},
      {"unreadable input",
       {rolloutLine(
            "response_item",
            R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":"[REDACTED_INPUT len=9]"})"),
        ok},
       {"tool_use:apply_patch:true"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codexRolloutProcessor proc("dev-1");
    std::vector<std::string> got;
    for (const Event& e : feed(proc, c.lines)) {
      // The session_start event is skipped. session_meta supplies the cwd /w that the relative
      // patch paths are joined to.
      if (e.Kind == "session_start") continue;
      if (e.Kind == "file_diff") {
        got.push_back(e.Kind + ":" + std::string(e.Data["path"].asString()) + ":" +
                      std::string(e.Data["changeType"].asString()) + ":" +
                      std::to_string(e.Data["linesAdded"].asInt()));
        ASSERT_TRUE(e.Provenance.has_value());
        // A file_diff's raw payload is its diff text, whichever line produced it.
        EXPECT_EQ(e.RawPayload, e.Data["diff"].asString());
      } else {
        got.push_back(e.Kind + ":" + std::string(e.Data["toolName"].asString()) + ":" +
                      (e.Data["ok"].asBool() ? "true" : "false"));
      }
    }
    // Sorted because the order in which files come out is not part of what is checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    // Every row ends with the call consumed, including when patch_apply_end arrives after the
    // output.
    EXPECT_TRUE(proc.pending.empty());
  }
}

TEST_F(CodexProcessor, EveryExecLikeCallIsACommand) {
  // Rows cover other exec forms. A local_shell_call item is matched by call_id, or by its item id
  // when call_id is missing. Output from a process left running yields background true and no exit
  // code. A list of input_text items is read together as one text. An object output is handled as
  // the JSON form.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* data;
  } kCases[] = {
      {"shell_command",
       {callLine("shell_command", "c", R"({"command":"python hoge.py","workdir":"/w"})"),
        outputLine("c", "Exit code: 1\nWall time: 0.1 seconds\nOutput:\nno file\n")},
       R"({"command":"python hoge.py","exitCode":1,"stdout":"no file\n"})"},
      {"local_shell_call",
       {rolloutLine(
            "response_item",
            R"({"type":"local_shell_call","id":"lsh","call_id":"c","status":"completed","action":{"type":"exec","command":["bash","-lc","ls"]}})"),
        outputLine("c", R"({"output":"a\n","metadata":{"exit_code":0,"duration_seconds":0.1}})")},
       R"({"command":"bash -lc ls","exitCode":0,"stdout":"a\n"})"},
      {"local_shell_call by item id",
       {rolloutLine(
            "response_item",
            R"({"type":"local_shell_call","id":"c","status":"completed","action":{"type":"exec","command":["make"]}})"),
        outputLine("c", "Exit code: 2\nOutput:\nerr")},
       R"({"command":"make","exitCode":2,"stdout":"err"})"},
      {"left running",
       {callLine("exec_command", "c", R"({"cmd":"npm run watch"})"),
        outputLine("c",
                   "Chunk ID: 1\nWall time: 1.0 seconds\nProcess running with session ID "
                   "41\nOriginal token count: 3\nOutput:\nwatching\n")},
       R"({"background":true,"command":"npm run watch","stdout":"watching\n"})"},
      {"output as content items",
       {callLine("shell", "c", R"({"command":["ls"]})"),
        rolloutLine(
            "response_item",
            R"({"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"Exit code: 3"},{"type":"input_text","text":"Output:\nx"}]})")},
       R"({"command":"ls","exitCode":3,"stdout":"x"})"},
      {"output as an object",
       {callLine("shell", "c", R"({"command":["ls"]})"),
        rolloutLine(
            "response_item",
            R"({"type":"function_call_output","call_id":"c","output":{"output":"y","metadata":{"exit_code":4}}})")},
       R"({"command":"ls","exitCode":4,"stdout":"y"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    codexRolloutProcessor proc("dev-1");
    std::vector<Event> events = feed(proc, c.lines);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, "command");
    EXPECT_EQ(dataJson(events[0]), c.data);
    // The raw payload is the output line, since the command event is produced when the output
    // arrives.
    EXPECT_EQ(events[0].RawPayload, c.lines.back());
  }
}

}  // namespace
}  // namespace qt::codex
