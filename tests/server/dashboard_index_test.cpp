/*
 * Checks the dashboard index. sessionsOf writes rows to a temporary EventStore as one device's
 * events, opens the same file as a DashboardDb, creates the schema, indexes in batches of three
 * until nothing is left, then reads listSessions. The cases show how a long pause, a session
 * start, a named conversation and distinct sources decide where sessions begin and end.
 * extractFacts is also called directly, to check the label, time, day, conversation, failure flag,
 * token counts and diff fields it reads from a stored body.
 */
#include "server/dashboard_index.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "server/dashboard_queries.h"
#include "server/event_store.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

// One stored event to be indexed: its agent source, kind, timestamp and conversation id.
struct Row {
  const char* source;
  const char* kind;
  const char* ts;
  const char* conversation;  // "" for none; in meta, or the session start's own id
};

// A session_start names its conversation at data.ideSessionId, and any other kind at
// data.meta.ideSessionId. An empty conversation adds neither, and the body holds only kind and
// data.
std::string bodyOf(const Row& r) {
  json::Object data = json::map({});
  std::string conversation = r.conversation;
  if (!conversation.empty() && std::string(r.kind) == "session_start") {
    data.set("ideSessionId", conversation);
  } else if (!conversation.empty()) {
    data.set("meta", json::map({{"ideSessionId", conversation}}));
  }
  return json::write(json::Value(json::record({{"kind", r.kind}, {"data", data}}))).value();
}

// Stores the rows as one device's events, indexes them and returns the sessions as
// "source conversation events", oldest first.
std::vector<std::string> sessionsOf(const std::vector<Row>& rows) {
  testing::TempDir dir;
  std::string path = dir.file("e.db");
  auto store = EventStore::open(path).value();
  int n = 0;
  for (const auto& r : rows) {
    // The ids e0, e1, ... keep each insert distinct. Every row shares the same key and "dev-1", so
    // all rows form one device, and ts is passed in two positions.
    StoredEvent e{"e" + std::to_string(n++),
                  "KEY",
                  "dev-1",
                  r.kind,
                  r.source,
                  r.ts,
                  "",
                  "",
                  "unsigned",
                  r.ts,
                  bodyOf(r)};
    EXPECT_EQ(store->insert(e).value(), InsertOutcome::kStored);
  }
  auto opened = DashboardDb::openSqlite(path).value();
  DashboardDb& db = *opened;
  EXPECT_TRUE(createDashboardSchema(db));
  // A batch takes at most three events, min(3, n): three for a three-row case and two for the
  // two-row case.
  EXPECT_EQ(indexNewEvents(db, 3).value(), std::min<int64_t>(3, n));
  // Repeats until a batch finds nothing. The check after it shows that an exhausted index returns
  // zero rather than reindexing.
  while (indexNewEvents(db, 3).value() > 0) {
  }
  EXPECT_EQ(indexNewEvents(db, 3).value(), 0);
  std::vector<std::string> out;
  auto listed = listSessions(db, {}, {}, 100);  // kept alive: the loop reads into it
  for (const auto& s : listed.value()) {
    // Inserting at the front reverses the listing into oldest first. An event with no conversation
    // leaves an empty field, which shows as two blanks in a row.
    out.insert(out.begin(), s.Source + " " + s.Conversation + " " + std::to_string(s.Events));
  }
  return out;
}

TEST(DashboardIndex, GroupsEventsIntoSessions) {
  const struct {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> want;
  } kCases[] = {
      {"a pause of more than 30 minutes starts a new session",
       {{"quorlin-teams", "presence", "2026-01-01T10:00:00Z", ""},
        {"quorlin-teams", "presence", "2026-01-01T10:25:00Z", ""},
        {"quorlin-teams", "presence", "2026-01-01T10:56:00Z", ""}},
       {"quorlin-teams  2", "quorlin-teams  1"}},
      {"events after a session start join its conversation",
       {{"codex", "session_start", "2026-01-01T10:00:00Z", "rollout-1"},
        {"codex", "command", "2026-01-01T10:01:00Z", ""},
        {"codex", "ai_response", "2026-01-01T10:02:00Z", ""}},
       {"codex rollout-1 3"}},
      {"a named conversation adopts the unnamed events before it",
       {{"claude-code", "ai_response", "2026-01-01T10:00:00Z", ""},
        {"claude-code", "prompt", "2026-01-01T10:01:00Z", "conv-a"}},
       {"claude-code conv-a 2"}},
      {"two conversations at once stay apart, each agent apart",
       {{"claude-code", "prompt", "2026-01-01T10:00:00Z", "conv-a"},
        {"claude-code", "prompt", "2026-01-01T10:00:30Z", "conv-b"},
        {"codex", "prompt", "2026-01-01T10:00:40Z", ""},
        {"claude-code", "command", "2026-01-01T12:00:00Z", "conv-a"}},
       {"claude-code conv-b 1", "codex  1", "claude-code conv-a 2"}},
  };
  // A 25-minute pause keeps one session, while a 31-minute pause opens another. A named
  // conversation stays one session across a two-hour pause, and another conversation or another
  // source gets its own session. Sessions are ordered by latest activity.
  for (const auto& c : kCases) EXPECT_EQ(sessionsOf(c.rows), c.want) << c.name;
}

TEST(DashboardIndex, ReadsFactsFromTheBody) {
  EventFacts f = extractFacts("KEY", "claude-code", "command", "2026-01-02T03:04:05.5Z", "",
                              R"({"data":{"exitCode":3,"meta":{"ideSessionId":"c1"}}})");
  EXPECT_EQ(f.Device, deviceLabel("KEY"));
  EXPECT_EQ(f.Device.size(), 14u);
  // The fraction .5 becomes 500 in the millisecond value.
  EXPECT_EQ(f.TsMs, 1767323045500);
  EXPECT_EQ(f.Day, "2026-01-02");
  EXPECT_EQ(f.Conversation, "c1");
  // exitCode 3 is not zero, so the command counts as failed.
  EXPECT_TRUE(f.Failed);
  // An empty key is labelled "unkeyed", and the unparsable ts "bad" forces the fallback to the
  // fifth argument.
  EventFacts usage = extractFacts("", "codex", "ai_response", "bad", "2026-01-02T00:00:00Z",
                                  R"({"data":{"inputTokens":7,"outputTokens":8,)"
                                  R"("cacheReadTokens":9,"cacheWriteTokens":1}})");
  EXPECT_EQ(usage.Device, "unkeyed");
  EXPECT_EQ(usage.Day, "2026-01-02");  // from the time received when ts does not parse
  // The sum is 7 + 8 + (9 + 1) = 25, because the cache figure adds reads and writes.
  EXPECT_EQ(usage.InputTokens + usage.OutputTokens + usage.CacheTokens, 25);
  EventFacts diff = extractFacts("K", "codex", "file_diff", "2026-01-02T00:00:00Z", "",
                                 R"({"data":{"path":"a.go","linesAdded":4,"linesRemoved":2}})");
  EXPECT_EQ(diff.Path, "a.go");
  EXPECT_EQ(diff.LinesAdded - diff.LinesRemoved, 2);
  // A body that is not JSON still yields the kind that was passed in and an empty conversation,
  // not an error.
  EventFacts broken = extractFacts("K", "codex", "prompt", "2026-01-02T00:00:00Z", "", "{nope");
  EXPECT_EQ(broken.Kind, "prompt");
  EXPECT_TRUE(broken.Conversation.empty());
}

}  // namespace
}  // namespace qt::server
