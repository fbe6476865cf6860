// The processor over the real transcripts: every line of every sample, token usage against the
// lines themselves, golden events of two conversations, and the odd lines agents really write.
#include "support/claude_samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "claude/normalize_claude_jsonl.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/collecting_tail.h"
#include "support/watch_fixture.h"
#include "watch/delivery.h"
#include "watch/tail.h"

namespace qt::claude {
namespace {

using Events = claudeTranscriptProcessor::Events;
using testing::SampleTranscript;

constexpr double kMaxAge = 10;

// One event and the 1-based line that produced it (0: the final flushStale).
struct Produced {
  size_t line;
  pipeline::Event event;
};

// Feeds a transcript through one processor as the tailing would, then lets it go stale.
std::vector<Produced> runTranscript(const SampleTranscript& t) {
  platform::Time now{1'800'000'000, 0};
  claudeTranscriptProcessor p("dev-0123456789abcdef", t.sidechain, t.agentID,
                              [&now] { return now; });
  std::vector<Produced> out;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    for (auto& e : p.process(t.lines[i])) out.push_back({i + 1, std::move(e)});
    now = platform::addSeconds(now, 0.5);
  }
  now = platform::addSeconds(now, kMaxAge);
  for (auto& e : p.flushStale(kMaxAge)) out.push_back({0, std::move(e)});
  return out;
}

TEST(ClaudeSamples, EveryLineOfEveryTranscript) {
  QT_REQUIRE_SAMPLES();
  const std::set<std::string> kKinds = {
      "prompt",     "ai_response",   "context_compact", "subagent_usage",
      "file_diff",  "command",       "planning",        "tool_use",
      "file_read",  "file_search",   "plan_decision",   "planning_read",
      "web_lookup", "task_dispatch", "dir_list",        "file_delete"};
  auto samples = testing::loadClaudeSamples();
  ASSERT_GE(samples.size(), 11u) << "samples not found under " << testing::samplesRoot();
  std::map<std::string, int> byKind;
  for (const auto& t : samples) {
    auto produced = runTranscript(t);
    EXPECT_FALSE(produced.empty()) << t.path;
    for (const auto& [line, e] : produced) {
      SCOPED_TRACE(t.path + ":" + std::to_string(line));
      ++byKind[e.Kind];
      EXPECT_TRUE(kKinds.contains(e.Kind)) << e.Kind;
      EXPECT_EQ(e.Source, "claude-code");
      EXPECT_EQ(e.SessionID, "dev-0123456789abcdef");
      EXPECT_TRUE(platform::parseRFC3339(e.Ts)) << e.Ts;
      EXPECT_TRUE(e.Data.isObject());
      EXPECT_TRUE(e.Actor);
      EXPECT_LE(e.RawPayload.size(), 503u);
      // A subagent's file gives its usage and its tool calls, each marked as its work.
      if (t.sidechain && e.Kind != "subagent_usage") {
        EXPECT_TRUE(e.Data["sidechain"].asBool()) << e.Kind;
        EXPECT_EQ(e.Data["agentId"].asString(), t.agentID) << e.Kind;
        EXPECT_NE(e.Kind, "prompt") << "a subagent's turns are not the developer's";
      }
      // The buffer line is the text of the event's record (the golden form below).
      auto text = pipeline::marshalEvent(e);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, *json::write(pipeline::eventToValue(e)));
    }
  }
  // The samples exercise every kind Claude Code transcripts produce but the two retired tools.
  for (const char* kind : {"prompt", "ai_response", "context_compact", "subagent_usage",
                           "file_diff", "command", "planning", "tool_use", "file_read",
                           "file_search", "plan_decision", "web_lookup", "task_dispatch"}) {
    EXPECT_GT(byKind[kind], 0) << kind;
  }
}

// Output tokens per line of each message id, as the processor's two paths see them.
struct UsageLine {
  size_t line;
  int64_t outputTokens;
};

struct MessageUsage {
  std::map<std::string, std::vector<UsageLine>> byMsgID;
  std::map<std::string, std::string> msgIDByRequest;
};

MessageUsage usageByMessage(const SampleTranscript& t) {
  MessageUsage u;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    auto v = json::parse(t.lines[i]);
    if (!v || (*v)["type"].asString() != "assistant") continue;
    const json::Value& m = (*v)["message"];
    std::string id(m["id"].asString());
    if (id.empty() || !m["usage"].isObject()) continue;
    auto [it, added] = u.msgIDByRequest.emplace(std::string((*v)["requestId"].asString()), id);
    EXPECT_EQ(it->second, id) << "request id maps to two messages in " << t.path;
    u.byMsgID[id].push_back({i + 1, m["usage"]["output_tokens"].asInt()});
  }
  return u;
}

TEST(ClaudeSamples, UsageIsTheLastLineReadBeforeTheMessageClosed) {
  QT_REQUIRE_SAMPLES();
  int64_t reported = 0, firstLines = 0;
  int messages = 0;
  for (const auto& t : testing::loadClaudeSamples()) {
    MessageUsage u = usageByMessage(t);
    std::set<std::string> seen;
    for (const auto& [line, e] : runTranscript(t)) {
      if (e.Kind != "ai_response" && e.Kind != "subagent_usage") continue;
      std::string id = e.Kind == "subagent_usage"
                           ? e.RawPayload.substr(std::string("subagent usage msg=").size())
                           : u.msgIDByRequest[std::string(e.Data["requestId"].asString())];
      SCOPED_TRACE(t.path + " message " + id);
      EXPECT_TRUE(seen.insert(id).second) << "reported twice";
      const auto& lines = u.byMsgID[id];
      ASSERT_FALSE(lines.empty());
      size_t closedAt = line == 0 ? t.lines.size() + 1 : line;
      const UsageLine* last = nullptr;
      for (const auto& l : lines) {
        if (l.line < closedAt) last = &l;
      }
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(e.Data["outputTokens"].asInt(), last->outputTokens) << "closed at line " << line;
      reported += e.Data["outputTokens"].asInt();
      firstLines += lines.front().outputTokens;
      ++messages;
    }
  }
  EXPECT_GT(messages, 100);
  // On these samples the first lines hold 60% of the final output counts.
  EXPECT_GT(reported * 2, firstLines * 3) << "first-line counts are placeholders";
  std::printf("[ usage    ] %d messages: %lld output tokens reported, %lld on first lines\n",
              messages, static_cast<long long>(reported), static_cast<long long>(firstLines));
}

// The golden form of an event: one JSON line with its id and any current time masked.
std::string goldenLine(const Produced& p, const std::string& runStart) {
  pipeline::Event e = p.event;
  e.ID = "MASKED";
  if (e.Ts >= runStart) e.Ts = "NOW";  // sample times all lie before the run
  json::Object o = json::Object::record();
  o.set("line", static_cast<int64_t>(p.line));
  o.set("event", pipeline::eventToValue(e));
  auto text = json::write(o);
  return text ? *text : "<unwritable>";
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Set QT_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate change; review the diff.
void checkGolden(const std::string& transcript, const std::string& golden) {
  std::string runStart = pipeline::nowTs().substr(0, 19);
  std::vector<std::string> got;
  for (const auto& p : runTranscript(testing::loadSampleTranscript(transcript))) {
    got.push_back(goldenLine(p, runStart));
  }
  std::string path = std::string(QT_SOURCE_DIR) + "/tests/fixtures/claude/" + golden;
  const char* update = std::getenv("QT_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : got) out << line << '\n';
  }
  std::vector<std::string> want = readLines(path);
  ASSERT_FALSE(want.empty()) << path;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    EXPECT_EQ(got[i], want[i]) << golden << " event " << i + 1;
  }
  EXPECT_EQ(got.size(), want.size()) << golden;
}

TEST(ClaudeSamples, GoldenShortConversation) {
  QT_REQUIRE_SAMPLES();
  checkGolden("-spotter-test-fixtures/short.jsonl", "short.events.jsonl");
}

TEST(ClaudeSamples, GoldenConversationWithSubagents) {
  QT_REQUIRE_SAMPLES();
  const std::string dir = "-home-marco-projects-spotter-worktrees-spotter-4te/";
  const std::string session = "ae4a77f8-aedd-4bc1-888f-c94edc91af04";
  checkGolden(dir + session + ".jsonl", "compact-session.events.jsonl");
  checkGolden(dir + session + "/subagents/agent-aac57f5.jsonl", "agent-aac57f5.events.jsonl");
  checkGolden(dir + session + "/subagents/agent-acompact-946d2b.jsonl",
              "agent-acompact-946d2b.events.jsonl");
}

// The first line of the given type (and subtype) in any sample.
std::string sampleLineOfType(std::string_view type) {
  for (const auto& t : testing::loadClaudeSamples()) {
    for (const auto& line : t.lines) {
      auto v = json::parse(line);
      if (v && (*v)["type"].asString() == type) return line;
    }
  }
  ADD_FAILURE() << "no sample line of type " << type;
  return "{}";
}

// Bookkeeping lines fall between the lines of one message: they yield nothing and leave it
// open; the next turn closes it.
TEST(ClaudeSamples, BookkeepingLinesYieldNothingAndLeaveTheMessageOpen) {
  QT_REQUIRE_SAMPLES();
  for (const char* type : {"progress", "file-history-snapshot", "queue-operation", "summary"}) {
    platform::Time now{1'800'000'000, 0};
    claudeTranscriptProcessor p("s", false, "", [&now] { return now; });
    p.process(
        R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"t"}]}})");
    EXPECT_TRUE(p.process(sampleLineOfType(type)).empty()) << type;
    EXPECT_TRUE(p.accum) << type;
    Events got = p.process(R"({"type":"user","message":{"content":"next"}})");
    ASSERT_EQ(got.size(), 2u) << type;
    EXPECT_EQ(got[0].Kind, "ai_response") << type;
    EXPECT_EQ(got[0].Data["text"].asString(), "t") << type;
    EXPECT_FALSE(p.accum) << type;
  }
}

TEST(ClaudeSamples, OddLinesAgentsWrite) {
  QT_REQUIRE_SAMPLES();
  const std::string big(5 << 20, 'x');
  const struct {
    const char* name;
    std::string line;
    const char* wantKind;  // nullptr: nothing
    const char* key;
    std::string want;  // JSON text of data[key]
  } kCases[] = {
      {"null members",
       R"({"type":"user","parentUuid":null,"timestamp":null,"cwd":null,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":null,"is_error":null}]},"toolUseResult":{"stdout":null,"exitCode":null}})",
       "command", "stdout", R"("")"},
      {"result as a string",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","is_error":true,"content":"Error: Exit code 1"}]},"toolUseResult":"Error: Exit code 127\nnot found"})",
       "command", "exitCode", "1"},
      {"content as an array",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"ok"}]}]},"toolUseResult":{"stdout":"ok"}})",
       "command", "stdout", R"("ok")"},
      {"lone surrogate in a result",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","content":"cut \ud83d"}]},"toolUseResult":{"stdout":"cut \ud83d"}})",
       "command", "stdout", "\"cut \xEF\xBF\xBD\""},
      {"lone surrogate in a prompt", R"({"type":"user","message":{"content":"why \udc00?"}})",
       "prompt", "text", "\"why \xEF\xBF\xBD?\""},
      {"several MB of result",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","content":"x"}]},"toolUseResult":{"stdout":")" +
           big + R"("}})",
       "command", "stdout", '"' + big + '"'},
      {"several MB of prompt", R"({"type":"user","message":{"content":")" + big + R"("}})",
       "prompt", "text", '"' + big + '"'},
      {"several MB, not JSON", "{" + big, nullptr, "", ""},
  };
  for (const auto& c : kCases) {
    claudeTranscriptProcessor p("s");
    p.process(
        R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"b","name":"Bash","input":{"command":"ls"}}]}})");
    Events got = p.process(c.line);
    if (!c.wantKind) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // A result of the message's own call waits for the message to close.
    for (auto& e : p.process(R"({"type":"system","subtype":"turn_duration"})")) {
      got.push_back(std::move(e));
    }
    ASSERT_EQ(got.size(), 2u) << c.name;  // the closed message, then the line's own event
    EXPECT_EQ(got[1].Kind, c.wantKind) << c.name;
    auto value = json::write(got[1].Data[c.key]);
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_TRUE(*value == c.want) << c.name << ": " << value->substr(0, 200);
    EXPECT_LE(got[1].RawPayload.size(), 503u) << c.name;
    EXPECT_TRUE(pipeline::marshalEvent(got[1]).has_value()) << c.name;
  }
}

// The tail of one transcript file through a processor, collecting what it offers.
struct SampleTail {
  const SampleTranscript& t;
  std::string path;
  std::string journal;  // the progress record whose journal records the reading; "" for none
  claudeTranscriptProcessor processor{"s", t.sidechain, t.agentID};
  std::vector<pipeline::Event> offered = {};

  void read(watch::claudeWatchProgress& progress) {
    watch::TailHandlers handlers = testing::collectingHandlers(
        [this](const std::string& line) { return processor.process(line); }, offered, journal,
        [this] { return processor.holdsState(); });
    watch::tailFile("test", path, progress, platform::Time{}, handlers);
  }
  // What the processor still holds, as the end of a conversation lets it go.
  void finish() {
    for (auto& e : processor.flushStale(0)) offered.push_back(std::move(e));
  }
};

// Events compared by what the service stores of them (their ids are drawn anew each time).
std::multiset<std::string> eventSet(const std::vector<pipeline::Event>& events) {
  std::multiset<std::string> out;
  for (const auto& e : events) {
    out.insert(e.Kind + " " + e.Ts + " " + json::write(e.Data).value_or("?"));
  }
  return out;
}

std::string linesText(const SampleTranscript& t, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += t.lines[i] + "\n";
  return text;
}

// A watcher stopped after any line of a real transcript - or killed inside a line of several
// events after buffering the first of them - between polls or inside one, and started again
// with a fresh processor and the progress record (and journal) it left, captures exactly what
// one uninterrupted run does: nothing lost, nothing doubled, no event made differently (a
// message gathered over lines on both sides of the stop, a tool result whose call came before
// it).
TEST(ClaudeSamples, AStopAnywhereCapturesWhatAnUninterruptedRunDoes) {
  QT_REQUIRE_SAMPLES();
  testing::TempDir dir;
  const std::string root = testing::realDir(dir);
  const std::string progressPath = root + "/progress.json";
  const std::string bufferPath = root + "/buffer.jsonl";
  testing::ScopedEnv buffer("QUORLIN_BUFFER_PATH", bufferPath);
  // The stopped run reads a copy of the transcript that grows line by line; the restarted one
  // reads the whole transcript with the stopped run's record moved over to it.
  const std::string path = root + "/t.jsonl";
  const std::string partial = root + "/partial.jsonl";
  size_t stops = 0, inside = 0;
  for (const auto& t : testing::loadClaudeSamples()) {
    SampleTail whole{t, path, ""};
    testing::writeText(path, linesText(t, 0, t.lines.size()));
    watch::claudeWatchProgress all;
    all.Offsets[path] = 0;
    whole.read(all);
    whole.finish();
    const std::multiset<std::string> want = eventSet(whole.offered);

    // Starts again from what a stopped run left (its record, read back from the files) and
    // checks that both runs together captured what the uninterrupted one did.
    auto restart = [&](const std::vector<pipeline::Event>& before, bool midPoll,
                       const std::string& what) {
      SCOPED_TRACE(t.path + " stopped " + what + (midPoll ? ", inside a poll" : ""));
      watch::claudeWatchProgress left = watch::loadWatchProgress(progressPath);
      watch::claudeWatchProgress moved;
      moved.Offsets[path] = left.Offsets[partial];
      moved.Files[path] = left.Files[partial];
      moved.Files[path].ID.clear();
      SampleTail second{t, path, ""};
      second.read(moved);
      second.finish();
      std::vector<pipeline::Event> got = before;
      got.insert(got.end(), second.offered.begin(), second.offered.end());
      EXPECT_EQ(eventSet(got), want);
    };

    // midPoll: killed before the poll saved the record, which the journal then brings up to
    // date, rather than stopped (or killed) after the save.
    for (bool midPoll : {false, true}) {
      // Stops between lines.
      {
        SampleTail first{t, partial, midPoll ? progressPath : ""};
        watch::claudeWatchProgress progress;
        progress.Offsets[partial] = 0;
        testing::writeText(partial, "");
        const watch::claudeWatchProgress start = progress;
        ASSERT_TRUE(watch::saveWatchProgress(progressPath, start).has_value());
        // Every point is tested, each with one of the two kinds of stop, alternately.
        for (size_t stopAt = 1; stopAt < t.lines.size(); ++stopAt) {
          testing::writeText(partial, t.lines[stopAt - 1] + "\n", true);
          first.read(progress);
          if (stopAt % 2 != (midPoll ? 1u : 0u)) continue;
          if (!midPoll) {
            ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
          }
          restart(first.offered, midPoll, "after line " + std::to_string(stopAt));
          ++stops;
        }
      }
      // Stops inside a line of several events, after its first event reached the buffer.
      claudeTranscriptProcessor lines("s", t.sidechain, t.agentID);
      for (size_t i = 0; i < t.lines.size(); ++i) {
        if (lines.process(t.lines[i]).size() < 2) continue;
        SampleTail first{t, partial, midPoll ? progressPath : ""};
        watch::claudeWatchProgress progress;
        progress.Offsets[partial] = 0;
        testing::writeText(partial, linesText(t, 0, i));
        const watch::claudeWatchProgress start = progress;
        ASSERT_TRUE(watch::saveWatchProgress(progressPath, start).has_value());
        first.read(progress);
        std::vector<pipeline::Event> made =
            first.processor.process(watch::prepareWatchLine(t.lines[i]));
        ASSERT_GT(made.size(), 1u);
        const auto lineEnd = static_cast<int64_t>(linesText(t, 0, i + 1).size());
        first.offered.push_back(made[0]);
        if (midPoll) {
          // The line's intent, and its first event in the buffer.
          std::vector<std::string> ids;
          for (const auto& e : made) ids.push_back(e.ID);
          ASSERT_TRUE(watch::journalWatchIntent(progressPath, partial, lineEnd, ids).has_value());
          testing::writeText(bufferPath,
                             "{\"id\":\"" + made[0].ID + "\",\"kind\":\"" + made[0].Kind + "\"}\n");
        } else {
          // What settling that intent records.
          watch::FileMark& mark = progress.Files[partial];
          mark.ReplayEnd = lineEnd;
          mark.ReplayDone.push_back(made[0].Kind);
          ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
        }
        restart(first.offered, midPoll, "inside line " + std::to_string(i + 1));
        ++inside;
      }
    }
  }
  EXPECT_GT(inside, 0u);
  std::printf("stops between lines: %zu, inside lines of several events: %zu\n", stops, inside);
}

}  // namespace
}  // namespace qt::claude
