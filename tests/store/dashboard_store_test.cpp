// The dashboard's JSON API on both store backends, through the real service binary: the same
// events give the same answers on SQLite and PostgreSQL, and on PostgreSQL several instances
// inserting at once still show every event once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/ingest_server.h"
#include "store_backends.h"
#include "support/dashboard_client.h"
#include "support/serve_process.h"

namespace qt::server {
namespace {

using testing::StoreBackend;

// kKey is the key for posting and kViewer the key for dashboard reads; the posting key is refused
// for reads.
constexpr const char* kKey = "QLE-DASH-STOR";
constexpr const char* kViewer = "viewer-dash-store-1";

// Turns a minute offset into a timestamp from 2026-03-01T00:00:00Z. For example, m=1500 gives day
// 2 and hour 25%24=1, which is 2026-03-02T01:00:00Z. The single-digit day holds only while m stays
// below 9*1440.
std::string minute(int m) {
  return fmt::format("2026-03-0{}T{:02d}:{:02d}:00Z", 1 + m / 1440, (m / 60) % 24, m % 60);
}

std::string eventBody(const std::string& id, int m, const std::string& conversation) {
  json::Object data = json::map({{"text", "hi " + id}});
  // The conversation goes in data.meta.ideSessionId, while every event shares one sessionId. The
  // session listing is then expected to split them by conversation: seven conversations give seven
  // sessions.
  data.set("meta", json::map({{"ideSessionId", conversation}}));
  return json::write(json::Value(json::record({{"id", id},
                                               {"sessionId", "dev-0123456789abcdef"},
                                               {"ts", minute(m)},
                                               {"kind", "prompt"},
                                               {"source", "claude-code"},
                                               {"v", 1},
                                               {"data", json::Value(std::move(data))}})))
      .value();
}

std::unique_ptr<testing::ServeProcess> serve(const std::string& db) {
  // Each call starts a separate service process on the given store. The second test runs two such
  // processes on one database.
  return std::make_unique<testing::ServeProcess>(
      QT_INGEST_BINARY,
      std::vector<std::string>{"--db", db, "--api-key", kKey, "--viewer-key", kViewer});
}

// Returns the HTTP status; 201 means the event was accepted.
int post(int port, const std::string& body, const std::string& deviceKey = "") {
  return testing::postEvent(port, kKey, body, deviceKey);
}

using Reply = testing::ApiReply;

Reply get(int port, const std::string& path, const std::string& key = kViewer) {
  return testing::viewerGet(port, path, key);
}

std::vector<std::string> walk(int port, const std::string& path, const std::string& list,
                              const std::string& idKey) {
  // Collects the idKey value of each entry in `list` across the pages, in the order given.
  return testing::walkPages(port, path, kViewer, list, idKey);
}

// A device's chain of five signed events; the same key and times every run, so that two runs
// answer alike.
std::vector<std::string> signedChain(std::string* pub) {
  // The fixed seed keeps the device key identical across runs; the events are s0 to s4 at minutes
  // 200 to 204.
  testing::SigningDevice device(7);
  *pub = device.pub();
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(device.sign({"s" + std::to_string(i), minute(200 + i), "prompt", "claude-code",
                                  json::map({{"text", "step"}})}));
  }
  return bodies;
}

// Posts the same events to a fresh store of the backend and returns the answers of every
// listing, after checking keys, paging and the chain page on the way.
std::map<std::string, std::string> answersOf(int port) {
  // 23 events of one conversation, sent out of time order, and 6 more conversations.
  for (int i = 0; i < 23; ++i) {
    // Because 7 and 23 share no factor, i*7 mod 23 visits every minute 0..22 exactly once, in the
    // order 0, 7, 14, 21, 5, 12, … .
    int m = (i * 7) % 23;
    EXPECT_EQ(post(port, eventBody("e" + std::to_string(m), m, "conv-main")), 201);
  }
  for (int c = 0; c < 6; ++c) {
    // These six conversations get minutes 100 to 105.
    EXPECT_EQ(post(port, eventBody("c" + std::to_string(c), 100 + c, "conv-" + std::to_string(c))),
              201);
  }
  // No key, a wrong key and the posting key all get the same 401 body.
  for (const char* wrong : {"", "wrong", kKey}) {
    Reply r = get(port, "/api/sessions", wrong);
    EXPECT_EQ(r.status, 401) << wrong;
    EXPECT_EQ(r.body, "{\"error\":\"viewer key required\"}\n");
  }
  // With three sessions per page, the seven sessions take three pages and must not repeat.
  std::vector<std::string> sessions = walk(port, "/api/sessions?limit=3", "sessions", "id");
  EXPECT_EQ(sessions.size(), 7u);
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), 7u);
  if (!sessions.empty()) {
    EXPECT_EQ(sessions.back(), "1");
  }
  // Session 1's events come back in time order e0..e22 despite the scrambled posting order.
  std::vector<std::string> timeline = walk(port, "/api/sessions/1/events?limit=5", "events", "id");
  std::vector<std::string> want;
  for (int m = 0; m < 23; ++m) want.push_back("e" + std::to_string(m));
  EXPECT_EQ(timeline, want);
  std::vector<std::string> all = walk(port, "/api/events?limit=4", "events", "id");
  // The total of 29 is the 23 events of conv-main plus the 6 single events.
  EXPECT_EQ(all.size(), 29u);

  // A signed chain with its middle event late: a gap, then whole.
  std::string pub;
  std::vector<std::string> chain = signedChain(&pub);
  // The chain is posted without s2. s0 starts the chain, s1 and s4 link, and s3 is the gap because
  // its predecessor is missing.
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(post(port, chain[static_cast<size_t>(i)], pub), 201);
  json::Value before = get(port, "/api/chain").json();
  EXPECT_EQ(json::write(before["devices"].at(0)["counts"]).value(),
            "{\"gap\":1,\"linked\":2,\"new chain\":1}");
  EXPECT_EQ(before["gaps"].at(0)["id"].asString(), "s3");
  // Once s2 arrives, s3 heals, so s1 to s4 all link and no gaps remain.
  EXPECT_EQ(post(port, chain[2], pub), 201);
  json::Value after = get(port, "/api/chain").json();
  EXPECT_EQ(json::write(after["devices"].at(0)["counts"]).value(),
            "{\"linked\":4,\"new chain\":1}");
  EXPECT_TRUE(after["gaps"].asArray()->empty());

  std::map<std::string, std::string> answers;
  // These bodies are compared byte for byte across backends, so every listed path has to answer
  // the same way on both.
  for (const char* path :
       {"/api/chain", "/api/sessions?limit=100", "/api/sessions/1", "/api/sessions/2/events",
        "/api/events?limit=100", "/api/events?kind=prompt&limit=10", "/api/devices",
        "/api/team?from=2026-03-01&to=2026-03-02", "/api/sessions?device=unkeyed&limit=2"}) {
    Reply r = get(port, path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    answers[path] = r.body;
  }
  return answers;
}

std::map<std::string, std::string> answersOn(StoreBackend backend, const testing::TempDir& dir,
                                             std::string* why) {
  // An empty location means the backend could not be prepared; `why` then says why.
  std::string location = testing::freshLocation(backend, dir, why);
  if (location.empty()) return {};
  auto instance = serve(location);
  if (!instance->listening()) {
    *why = "serve did not start: " + instance->output();
    return {};
  }
  auto answers = answersOf(instance->port());
  // A clean stop returns exit code 0.
  EXPECT_EQ(instance->stop(), 0) << instance->output();
  return answers;
}

// The same posts give the same answers, byte for byte.
TEST(DashboardStore, AnswersAlikeOnSQLiteAndPostgreSQL) {
  testing::TempDir dir;
  std::string why;
  auto onSqlite = answersOn(StoreBackend::kSqlite, dir, &why);
  ASSERT_FALSE(onSqlite.empty()) << why;
  auto onPostgres = answersOn(StoreBackend::kPostgres, dir, &why);
  // SQLite must work, but PostgreSQL is skipped when it could not be set up.
  if (onPostgres.empty() && !why.empty()) GTEST_SKIP() << why;
  for (const auto& [path, body] : onSqlite) {
    // operator[] yields an empty string for a path PostgreSQL did not answer, so that path shows
    // as a mismatch.
    std::string other = onPostgres[path];
    EXPECT_EQ(other, body) << path;
  }
}

// Two instances take posts at once while both keep answering (and so indexing); each event
// shows once, in either instance, whichever order the inserts committed in.
TEST(DashboardStore, TwoInstancesShowEveryEventOnce) {
  testing::TempDir dir;
  std::string why;
  std::string db = testing::freshLocation(StoreBackend::kPostgres, dir, &why);
  if (db.empty()) GTEST_SKIP() << why;
  auto a = serve(db);
  auto b = serve(db);
  ASSERT_TRUE(a->listening()) << a->output();
  ASSERT_TRUE(b->listening()) << b->output();
  const std::vector<int> ports = {a->port(), b->port()};
  constexpr int kClients = 6, kEach = 40;
  std::atomic<int> created{0};
  std::atomic<bool> posting{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = fmt::format("p{}-{}", c, i);
        // (c+i)%2 alternates the instance on every post, so each client writes to both.
        int port = ports[static_cast<size_t>((c + i) % 2)];
        // Each client has its own conversation, so it should end up as one session of kEach
        // events.
        if (post(port, eventBody(id, (i * 13 + c) % 600, fmt::format("conv-{}", c))) == 201) {
          ++created;
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int port : ports) {
    readers.emplace_back([&, port] {
      // The readers keep querying during the inserts and stop once the clients have finished,
      // capped at 400 requests each.
      for (int n = 0; n < 400 && posting; ++n) (void)get(port, "/api/events?limit=1");
    });
  }
  for (auto& t : clients) t.join();
  posting = false;
  for (auto& t : readers) t.join();
  // All 6*40=240 posts must have been accepted.
  ASSERT_EQ(created.load(), kClients * kEach);

  for (int port : ports) {
    // Each instance must list all 240 events exactly once and 6 sessions of 40 events each,
    // whichever instance stored them.
    std::vector<std::string> ids = walk(port, "/api/events?limit=50", "events", "id");
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kEach));
    EXPECT_EQ(distinct.size(), ids.size());
    json::Value sessions = get(port, "/api/sessions?limit=100").json();
    ASSERT_EQ(sessions["sessions"].asArray()->size(), static_cast<size_t>(kClients));
    for (const auto& s : *sessions["sessions"].asArray()) EXPECT_EQ(s["events"].asInt(), kEach);
  }
  EXPECT_EQ(a->stop(), 0) << a->output();
  EXPECT_EQ(b->stop(), 0) << b->output();
}

}  // namespace
}  // namespace qt::server
