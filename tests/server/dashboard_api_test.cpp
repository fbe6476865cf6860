// The dashboard's JSON API over real HTTP against the real service binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/commands.h"
#include "server/dashboard_index.h"
#include "support/dashboard_client.h"
#include "support/ingest_process.h"

namespace qt::server {
namespace {

using testing::IngestProcess;
using testing::kProcessDeveloperKey;
using testing::kProcessViewerKey;

using Sent = testing::SentEvent;

// Serialises a sent event into a plain ingest body with a fixed sessionId and version 1. When
// posted through IngestProcess::post without a public key, such a body is filed under the
// "unkeyed" device, as the chain counts in SumsSessionsTeamDaysFilesAndChains show.
std::string body(const Sent& e) {
  return json::write(json::Value(json::record({{"id", e.id},
                                               {"sessionId", "dev-0123456789abcdef"},
                                               {"ts", e.ts},
                                               {"kind", e.kind},
                                               {"source", e.source},
                                               {"v", 1},
                                               {"data", e.data}})))
      .value();
}

// A signing device that posts to the service under test and names itself as the dashboard does.
class Device : public testing::SigningDevice {
 public:
  // deviceLabel derives this label from the public key. It is the value the API puts in each
  // "device" field and accepts in device= filters, so the raw key is never needed in a query.
  std::string label() const { return deviceLabel(pub()); }
  // Signs the event with this device's key and sends the public key with it; the service answers
  // 201 when it stores the event.
  int post(const IngestProcess& p, const Sent& s) { return p.post(sign(s), pub()); }
};

// Puts the conversation id at data.meta.ideSessionId, where the indexer reads it to group events
// into sessions. The data is taken by value, so the caller's map is unchanged.
json::Value inConversation(json::Object data, const std::string& conversation) {
  data.set("meta", json::map({{"ideSessionId", conversation}}));
  return data;
}

// Turns a minute offset into a UTC timestamp. For minute(1500): the day is 1 + 1500/1440 = 2, the
// hour is (1500/60) % 24 = 1 and the minute is 0, giving 01:00 on day 02. The day is one digit
// after a literal 0, so m must stay below 9 × 1440 = 12960.
std::string minute(int m) {
  return fmt::format("2026-03-0{}T{:02d}:{:02d}:00Z", 1 + m / 1440, (m / 60) % 24, m % 60);
}

using Reply = testing::ApiReply;

// Sends exactly the given headers and adds no key, so tests can try missing or wrong credentials.
Reply get(const IngestProcess& p, const std::string& path, const httplib::Headers& headers) {
  return testing::apiGet(p.port(), path, headers);
}

Reply view(const IngestProcess& p, const std::string& path) {
  return testing::viewerGet(p.port(), path, kProcessViewerKey);
}

// Returns the idKey value of each entry in the named list, across every page that
// testing::walkPages follows from path.
std::vector<std::string> walk(const IngestProcess& p, const std::string& path,
                              const std::string& list, const std::string& idKey) {
  return testing::walkPages(p.port(), path, kProcessViewerKey, list, idKey);
}

TEST(DashboardApi, RefusesEveryRequestWithoutTheViewerKey) {
  IngestProcess p;
  // Only the exact viewer key passes, in either header form. The developer key, a wrong value, and
  // the viewer key with one character appended are all refused.
  const struct {
    httplib::Headers headers;
    int want;
  } kCases[] = {
      {{}, 401},
      {{{"X-Viewer-Key", "wrong"}}, 401},
      {{{"X-Viewer-Key", kProcessDeveloperKey}}, 401},
      {{{"Authorization", std::string("Bearer ") + kProcessDeveloperKey}}, 401},
      {{{"X-Viewer-Key", std::string(kProcessViewerKey) + "x"}}, 401},
      {{{"X-Viewer-Key", kProcessViewerKey}}, 200},
      {{{"Authorization", std::string("Bearer ") + kProcessViewerKey}}, 200},
  };
  for (const char* path : {"/api/sessions", "/api/events", "/api/team", "/api/chain",
                           "/api/devices", "/api/sessions/1/events"}) {
    for (const auto& c : kCases) {
      Reply r = get(p, path, c.headers);
      // With a good key, session 1 does not exist in the empty store, so that route answers 404. A
      // bad key on the same path still gets 401, which shows the key is checked before the lookup.
      int want = c.want == 200 && std::string(path) == "/api/sessions/1/events" ? 404 : c.want;
      EXPECT_EQ(r.status, want) << path << " "
                                << (c.headers.empty() ? "" : c.headers.begin()->second);
      if (c.want == 401) {
        // The refusal body is compared exactly, trailing newline included.
        EXPECT_EQ(r.body, "{\"error\":\"viewer key required\"}\n");
      }
    }
  }
}

TEST(DashboardApi, EveryAnswerCarriesAStrictContentSecurityPolicy) {
  IngestProcess p;
  // An unknown API path is included to show that error answers carry the same headers.
  for (const char* path : {"/dashboard/", "/dashboard/app.js", "/api/sessions", "/api/nope"}) {
    Reply r = view(p, path);
    std::string csp = r.header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    // No source expression containing "unsafe" is allowed anywhere in the policy.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // The page itself needs no key: it is fetched with no headers and still answers 200.
  Reply page = get(p, "/dashboard/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The page's only script is a file of this origin; inline scripts would be refused anyway.
  EXPECT_NE(page.body.find("<script src=\"app.js\" defer></script>"), std::string::npos);
  // A dot-dot segment under the dashboard prefix answers 404.
  EXPECT_EQ(get(p, "/dashboard/../keys", {}).status, 404);
}

TEST(DashboardApi, RefusesAViewerKeyThatIsAlsoADeveloperKey) {
  ServeOptions options;
  ApiKeys keys;
  // The viewer key has a leading blank and is still refused as equal to the developer key, so the
  // comparison ignores that blank.
  auto st = parseServeArgs({"--api-key", "QLE-AAAA-BBBB", "--viewer-key", " QLE-AAAA-BBBB"},
                           options, keys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a viewer key must differ from every developer key");
  ServeOptions good;
  ApiKeys goodKeys;
  // Repeating --viewer-key adds each value to ViewerKeys, and the developer key stays out of the
  // set.
  ASSERT_TRUE(parseServeArgs(
      {"--api-key", "QLE-AAAA-BBBB", "--viewer-key", "V1", "--viewer-key", "V2"}, good, goodKeys));
  EXPECT_TRUE(good.ViewerKeys.contains("V2"));
  EXPECT_FALSE(good.ViewerKeys.contains("QLE-AAAA-BBBB"));
}

TEST(DashboardApi, PagesWalkEveryRowOnceInOrder) {
  IngestProcess p;
  // 23 events of one conversation, sent out of time order, and 6 more conversations.
  for (int i = 0; i < 23; ++i) {
    // Because 7 and 23 share no factor, i from 0 to 22 yields each minute 0..22 once, out of order
    // (0, 7, 14, 21, 5, 12, ...). Any ordering seen below must therefore come from ts, not from
    // arrival.
    int m = (i * 7) % 23;
    ASSERT_EQ(p.post(body({"e" + std::to_string(m), minute(m), "prompt", "claude-code",
                           inConversation(json::map({{"text", "hi"}}), "conv-main")})),
              201);
  }
  for (int c = 0; c < 6; ++c) {
    ASSERT_EQ(
        p.post(body({"c" + std::to_string(c), minute(100 + c), "prompt", "claude-code",
                     inConversation(json::map({{"text", "x"}}), "conv-" + std::to_string(c))})),
        201);
  }
  // With limit 3 the seven sessions come back as pages of 3, 3 and 1. The set check shows that no
  // session repeats across a page boundary.
  std::vector<std::string> sessions = walk(p, "/api/sessions?limit=3", "sessions", "id");
  ASSERT_EQ(sessions.size(), 7u);
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), 7u);
  // Session "1" is the main conversation, the first one indexed. Its latest event, at minute 22,
  // is older than the others' minutes 100 to 105, so it sorts last.
  EXPECT_EQ(sessions.back(), "1");  // least recent activity last

  // A session's timeline runs oldest first, five events per page, and yields e0..e22 even though
  // they were posted scrambled.
  std::vector<std::string> timeline = walk(p, "/api/sessions/1/events?limit=5", "events", "id");
  std::vector<std::string> want;
  for (int m = 0; m < 23; ++m) want.push_back("e" + std::to_string(m));
  EXPECT_EQ(timeline, want);

  // The flat event list runs newest first: 23 + 6 = 29 events over eight pages of 4, from c5 at
  // minute 105 down to e0 at minute 0.
  std::vector<std::string> all = walk(p, "/api/events?limit=4", "events", "id");
  ASSERT_EQ(all.size(), 29u);
  EXPECT_EQ(all.front(), "c5");
  EXPECT_EQ(all.back(), "e0");
}

TEST(DashboardApi, FiltersNarrowEventsAndSessions) {
  IngestProcess p;
  // Device A posts on day 1 at minutes 1 and 2. Device B posts on day 3: minute 3000 is 02:00 and
  // minute 3001 is 02:01.
  Device devA, devB;
  ASSERT_EQ(devA.post(p, {"a1", minute(1), "command", "claude-code",
                          json::map({{"command", "make"}, {"exitCode", 2}})}),
            201);
  ASSERT_EQ(devA.post(p, {"a2", minute(2), "prompt", "claude-code", json::map({{"text", "go"}})}),
            201);
  ASSERT_EQ(devB.post(p, {"b1", minute(3000), "command", "codex",
                          json::map({{"command", "ls"}, {"exitCode", 0}})}),
            201);
  ASSERT_EQ(devB.post(p, {"b2", minute(3001), "presence", "quorlin-teams", json::map({})}), 201);
  std::string a = devA.label(), b = devB.label();
  // A date-only to bound covers its whole day, since a2 at 00:02 passes. In the full range, a2
  // sits exactly at the from bound and b1 exactly at the to bound, and b2 one minute later is
  // dropped, so both bounds are inclusive. All filters must match at once, so the last case is
  // empty.
  const struct {
    std::string query;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {"b2", "b1", "a2", "a1"}},
      {"kind=command", {"b1", "a1"}},
      {"source=codex", {"b1"}},
      {"device=" + a, {"a2", "a1"}},
      {"device=" + b + "&kind=command", {"b1"}},
      {"from=2026-03-02", {"b2", "b1"}},
      {"to=2026-03-01", {"a2", "a1"}},
      {"from=2026-03-01T00:02:00Z&to=2026-03-03T02:00:00Z", {"b1", "a2"}},
      {"source=claude-code&kind=presence", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(walk(p, "/api/events?" + c.query, "events", "id"), c.want) << c.query;
  }
  // Session listing takes the same filters; only device B's session has a command from that
  // source.
  json::Value sessions = view(p, "/api/sessions?kind=command&source=codex").json();
  ASSERT_EQ(sessions["sessions"].asArray()->size(), 1u);
  EXPECT_EQ(sessions["sessions"].at(0)["device"].asString(), b);
  // An unparsable date, a limit of 0 or 501, and the cursor value 12 are each answered 400 rather
  // than ignored.
  for (const char* bad : {"/api/events?from=yesterday", "/api/events?limit=0",
                          "/api/events?limit=501", "/api/events?cursor=12", "/api/sessions?to=x"}) {
    Reply r = view(p, bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
  }
}

TEST(DashboardApi, ShowsHostileTextAsEscapedDataAndNeverAKeyOrSecret) {
  IngestProcess p;
  const std::string hostile = "<script>alert(1)</script>\"><img src=x onerror=alert(2)>";
  // Assembled here so that no live-looking credential sits in the source.
  const std::string awsLike = std::string("AKIA") + "TESTONLY" + "QQQQZZZZ";
  const std::string developerKey = std::string("QLE-") + "WXYZ-" + "ABCD";
  Device dev;
  ASSERT_EQ(dev.post(p, {"h1", minute(1), "prompt", "claude-code",
                         json::map({{"text", hostile + " key " + awsLike + " " + developerKey}})}),
            201);
  // The same markup is placed in a file path and a diff, fields shown outside the prompt text.
  ASSERT_EQ(dev.post(p, {"h2", minute(2), "file_diff", "claude-code",
                         json::map({{"path", "src/\"><img src=x onerror=alert(3)>.js"},
                                    {"diff", "@@ -1 +1 @@\n-<b>\n+" + hostile + "\n"},
                                    {"linesAdded", 1},
                                    {"linesRemoved", 1}})}),
            201);
  // Outside the payload too: a path shows in the team's most-changed files.
  ASSERT_EQ(dev.post(p, {"h3", minute(3), "file_diff", "claude-code",
                         json::map({{"path", "conf/" + awsLike + ".env"}})}),
            201);
  for (const char* path : {"/api/events", "/api/sessions", "/api/sessions/1/events", "/api/team",
                           "/api/chain", "/api/devices"}) {
    Reply r = view(p, path);
    ASSERT_EQ(r.status, 200) << path;
    // No raw angle bracket appears in any answer, so the writer escapes them; the parsed value
    // below still holds the markup.
    EXPECT_EQ(r.body.find('<'), std::string::npos) << path;
    EXPECT_EQ(r.body.find('>'), std::string::npos) << path;
    // The secret-like strings are absent from every route, including the team's file list where
    // h3's path would show. The device's public key never appears, only its label.
    EXPECT_EQ(r.body.find(awsLike), std::string::npos) << path;
    EXPECT_EQ(r.body.find(developerKey), std::string::npos) << path;
    EXPECT_EQ(r.body.find(dev.pub()), std::string::npos) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  json::Value events = view(p, "/api/sessions/1/events").json();
  std::string text(events["events"].at(0)["data"]["text"].asString());
  // Once parsed, the text begins with the exact markup, so escaping loses nothing. Later in the
  // text, the secrets are replaced by a marker that starts "[REDACTED".
  EXPECT_EQ(text.substr(0, hostile.size()), hostile);
  EXPECT_NE(text.find("[REDACTED"), std::string::npos) << text;
  EXPECT_EQ(events["events"].at(1)["data"]["path"].asString(),
            "src/\"><img src=x onerror=alert(3)>.js");
}

TEST(DashboardApi, SumsSessionsTeamDaysFilesAndChains) {
  IngestProcess p;
  // cacheWriteTokens is fixed at 1 and counts toward the cache total together with the read
  // tokens.
  auto usage = [](int in, int out, int cache) {
    return inConversation(json::map({{"text", "ok"},
                                     {"inputTokens", in},
                                     {"outputTokens", out},
                                     {"cacheReadTokens", cache},
                                     {"cacheWriteTokens", 1}}),
                          "conv-t");
  };
  auto diff = [](const char* path) {
    return inConversation(json::map({{"path", path}, {"linesAdded", 3}, {"linesRemoved", 1}}),
                          "conv-t");
  };
  // Seven signed events of one conversation: t1 to t6 fall on day 1, and t7, at minute 1500, on
  // day 2.
  const Sent sent[] = {
      {"t1", minute(1), "prompt", "claude-code",
       inConversation(json::map({{"text", "go"}}), "conv-t")},
      {"t2", minute(2), "ai_response", "claude-code", usage(10, 20, 30)},
      {"t3", minute(3), "command", "claude-code",
       inConversation(json::map({{"command", "false"}, {"exitCode", 1}}), "conv-t")},
      {"t4", minute(4), "file_diff", "claude-code", diff("a.cpp")},
      {"t5", minute(5), "file_diff", "claude-code", diff("a.cpp")},
      {"t6", minute(6), "file_diff", "claude-code", diff("b.cpp")},
      {"t7", minute(1500), "ai_response", "claude-code", usage(1, 2, 3)},
  };
  Device dev;
  for (const auto& e : sent) ASSERT_EQ(dev.post(p, e), 201);
  ASSERT_EQ(p.post(body({"u1", minute(7), "prompt", "codex", json::map({{"text", "x"}})})), 201);
  // A signed event sent without a device key is stored as unverified.
  std::string signedBody = body({"s1", minute(8), "prompt", "codex", json::map({})});
  // Inserts a sig field before the body's closing brace, giving a signed event that arrives with
  // no key.
  signedBody.insert(signedBody.size() - 1, ",\"sig\":\"00\"");
  ASSERT_EQ(p.post(signedBody), 201);

  json::Value s = view(p, "/api/sessions/1").json();
  // All seven events share conv-t, so they stay one session even across the day break.
  EXPECT_EQ(s["session"]["events"].asInt(), 7);
  EXPECT_EQ(s["session"]["prompts"].asInt(), 1);
  EXPECT_EQ(s["session"]["commands"].asInt(), 1);
  // The command's exitCode of 1 is not zero, so it counts as failed.
  EXPECT_EQ(s["session"]["failedCommands"].asInt(), 1);
  EXPECT_EQ(s["session"]["fileDiffs"].asInt(), 3);
  // The three diffs touch two distinct paths: a.cpp twice and b.cpp once.
  EXPECT_EQ(s["session"]["filesChanged"].asInt(), 2);
  // Tokens are summed over both responses: input 10 + 1 = 11, output 20 + 2 = 22, cache 30 + 1 + 3
  // + 1 = 35, reads and writes together.
  EXPECT_EQ(s["session"]["inputTokens"].asInt(), 11);
  EXPECT_EQ(s["session"]["outputTokens"].asInt(), 22);
  EXPECT_EQ(s["session"]["cacheTokens"].asInt(), 35);
  EXPECT_EQ(s["kinds"]["file_diff"].asInt(), 3);

  json::Value team = view(p, "/api/team?device=" + dev.label()).json();
  // For this device, t1 to t6 fall on the first day (six events, output 20) and t7 on the second
  // (input 1).
  ASSERT_EQ(team["days"].asArray()->size(), 2u);
  EXPECT_EQ(team["days"].at(0)["day"].asString(), "2026-03-01");
  EXPECT_EQ(team["days"].at(0)["events"].asInt(), 6);
  EXPECT_EQ(team["days"].at(0)["outputTokens"].asInt(), 20);
  EXPECT_EQ(team["days"].at(1)["inputTokens"].asInt(), 1);
  // The most-changed file comes first: a.cpp, changed twice, with 3 + 3 = 6 lines added.
  EXPECT_EQ(team["files"].at(0)["path"].asString(), "a.cpp");
  EXPECT_EQ(team["files"].at(0)["changes"].asInt(), 2);
  EXPECT_EQ(team["files"].at(0)["linesAdded"].asInt(), 6);
  json::Value mix = view(p, "/api/team").json();
  // Unfiltered, agents are ordered by event count: the signed source has seven, then the other
  // source has two, u1 and s1.
  EXPECT_EQ(mix["agents"].at(0)["source"].asString(), "claude-code");
  EXPECT_EQ(mix["agents"].at(1)["events"].asInt(), 2);
  EXPECT_EQ(view(p, "/api/team?from=2026-03-02").json()["days"].asArray()->size(), 1u);

  json::Value chain = view(p, "/api/chain").json();
  std::map<std::string, std::string> counts;
  for (const auto& d : *chain["devices"].asArray()) {
    counts[std::string(d["device"].asString())] = json::write(d["counts"]).value();
  }
  // The device's first event starts a new chain and the other six are linked. The two unkeyed
  // events count as one unsigned and one unverified.
  EXPECT_EQ(counts[dev.label()], "{\"linked\":6,\"new chain\":1}");
  EXPECT_EQ(counts["unkeyed"], "{\"unsigned\":1,\"unverified\":1}");
}

// Statuses other than linked are counted in the store; linked is the rest, and follows a gap
// that closes when its missing event arrives.
TEST(DashboardApi, ChainIntegrityFollowsAGapUntilItCloses) {
  IngestProcess p;
  Device dev;
  std::string pub = dev.pub();
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(dev.sign({"s" + std::to_string(i), minute(i), "prompt", "claude-code",
                               json::map({{"text", "step"}})}));
  }
  // The third body is held back, so s3 arrives while its predecessor is missing.
  for (int i : {0, 1, 3, 4}) ASSERT_EQ(p.post(bodies[static_cast<size_t>(i)], pub), 201);
  auto chain = [&] { return view(p, "/api/chain").json(); };
  json::Value before = chain();
  ASSERT_EQ(before["devices"].asArray()->size(), 1u);
  EXPECT_EQ(before["devices"].at(0)["device"].asString(), deviceLabel(pub));
  // s0 starts the chain, s1 and s4 are linked, and s3 is a gap: 1 + 2 + 1 covers the four posted
  // events.
  EXPECT_EQ(json::write(before["devices"].at(0)["counts"]).value(),
            "{\"gap\":1,\"linked\":2,\"new chain\":1}");
  ASSERT_EQ(before["gaps"].asArray()->size(), 1u);
  EXPECT_EQ(before["gaps"].at(0)["id"].asString(), "s3");

  // Posting s2 late links both s2 and s3, so linked rises to 4 and the gap list empties.
  ASSERT_EQ(p.post(bodies[2], pub), 201);
  json::Value after = chain();
  EXPECT_EQ(json::write(after["devices"].at(0)["counts"]).value(),
            "{\"linked\":4,\"new chain\":1}");
  EXPECT_TRUE(after["gaps"].asArray()->empty());
}

}  // namespace
}  // namespace qt::server
