// Page queries of the dashboard at a million stored events. The rows are generated directly in
// SQLite (20 devices, 2000 conversations, every kind, 60 days), indexed once into the derived
// tables, and kept in the build directory so later runs start at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "server/dashboard_api.h"
#include "server/dashboard_index.h"
#include "server/dashboard_queries.h"
#include "server/event_store.h"
#include "server/sqlite.h"

namespace qt::server {
namespace {

// Bound as ?1 in the generator, whose recursive CTE counts i from 0 to kEvents - 1; at 500 events
// per conversation that gives 2000 conversations, 100 on each of 20 devices.
constexpr int64_t kEvents = 1000000;
// A relative path, so the database lands in the working directory. It is generated only when the
// file is absent, so a file left by an earlier run is reused as it stands even if kEvents has
// changed.
const char* kPath = "bench-dashboard-1m.db";

// Kinds in a realistic mix; every event belongs to one of 2000 conversations (100 on each of 20
// devices), 500 events each, 4 seconds apart, conversations starting 43 minutes apart.
constexpr const char* kGenerate = R"sql(
INSERT INTO events (id, device_key, session_id, kind, source, ts, sig, prev_sig, chain_status,
                    received_at, body)
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1),
e AS (
  SELECT i, i / 500 AS conv, (i / 500) % 20 AS dev,
         CASE i % 10 WHEN 0 THEN 'prompt' WHEN 1 THEN 'ai_response' WHEN 2 THEN 'ai_response'
                     WHEN 3 THEN 'command' WHEN 4 THEN 'file_diff' WHEN 5 THEN 'file_read'
                     WHEN 6 THEN 'file_search' WHEN 7 THEN 'planning' WHEN 8 THEN 'tool_use'
                     ELSE 'subagent_usage' END AS kind,
         strftime('%Y-%m-%dT%H:%M:%SZ', 1760000000 + (i / 500) * 2580 + (i % 500) * 4,
                  'unixepoch') AS ts
  FROM n)
SELECT 'ev-' || i, 'DEVICEKEY' || dev || '=', 'dev-00000000000000' || dev, kind,
       CASE WHEN conv % 3 = 0 THEN 'codex' ELSE 'claude-code' END, ts, 'sig' || i,
       CASE WHEN i % 500 = 0 THEN '' ELSE 'sig' || (i - 1) END,
       CASE WHEN i % 500 = 0 THEN 'new chain' WHEN i % 9973 = 0 THEN 'gap' ELSE 'linked' END,
       ts,
       '{"id":"ev-' || i || '","kind":"' || kind || '","data":{"meta":{"ideSessionId":"conv-' ||
       conv || '"},"inputTokens":' || (i % 97) || ',"outputTokens":' || (i % 389) ||
       ',"cacheReadTokens":' || (i % 5000) || ',"path":"src/file' || (i % 300) ||
       '.cpp","linesAdded":3,"linesRemoved":1,"exitCode":' || (i % 7 = 0) ||
       ',"command":"make test","text":"a prompt of some length to make the body realistic"}}'
FROM e
)sql";

// Built once per process by the static lambda. Every failed open, prepare, generate or index step
// aborts the process, so no benchmark runs against a half-built database.
DashboardDb& benchDatabase() {
  static DashboardDb* db = [] {
    // Taken before any open, since opening may create the file and existence would then no longer
    // tell a new database from a filled one.
    bool fresh = !std::filesystem::exists(kPath);
    auto store = EventStore::open(kPath);
    if (!store) std::abort();
    auto opened = DashboardDb::openSqlite(kPath);
    if (!opened) std::abort();
    // The handle gives up ownership here; the static keeps the pointer and never deletes it, so
    // the database lives until the process exits.
    DashboardDb* d = opened->release();
    if (fresh) {
      auto start = std::chrono::steady_clock::now();
      auto writer = Database::open(kPath);
      if (!writer) std::abort();
      auto q = writer->prepare(kGenerate);
      if (!q || !q->bind(1, kEvents).run()) std::abort();
      auto generated = std::chrono::steady_clock::now();
      // The derived tables are indexed in batches of 20000 until a call adds nothing: 1,000,000
      // events take 50 productive calls and one empty call.
      if (!createDashboardSchema(*d)) std::abort();
      for (;;) {
        auto n = indexNewEvents(*d, 20000);
        if (!n) std::abort();
        if (*n == 0) break;
      }
      auto indexed = std::chrono::steady_clock::now();
      using S = std::chrono::duration<double>;
      // The rate divides by the indexing time alone; generation time is reported separately.
      std::fprintf(stderr,
                   "generated %lld events in %.1fs, indexed them in %.1fs (%.0f events/s)\n",
                   static_cast<long long>(kEvents), S(generated - start).count(),
                   S(indexed - generated).count(),
                   static_cast<double>(kEvents) / S(indexed - generated).count());
    }
    return d;
  }();
  return *db;
}

template <typename F>
void runQuery(benchmark::State& state, F query) {
  // Called before the timed loop, so a first run's generation and indexing never count toward
  // iteration times.
  DashboardDb& db = benchDatabase();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = query(db);
    if (!r) state.SkipWithError(r.error().message().c_str());
    rows = r ? r->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  // Holds the row count of the last iteration only.
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_DashboardSessionsFirstPage(benchmark::State& state) {
  runQuery(state, [](DashboardDb& db) { return listSessions(db, {}, {}, 50); });
}

void BM_DashboardSessionsDeepPage(benchmark::State& state) {
  // A cursor in the middle of the listing: keyset paging costs the same at any depth.
  PageCursor middle{true, (1760000000LL + 1000 * 2580 + 499 * 4) * 1000, 1000};
  runQuery(state, [&](DashboardDb& db) { return listSessions(db, {}, middle, 50); });
}

void BM_DashboardSessionsOfDeviceWithKind(benchmark::State& state) {
  DashboardFilter f;
  // Conversations with conv % 20 == 7 belong to this device, 100 of them, and 'command' is every
  // event with i % 10 == 3, so 50 in each conversation.
  f.Device = deviceLabel("DEVICEKEY7=");
  f.Kind = "command";
  runQuery(state, [&](DashboardDb& db) { return listSessions(db, f, {}, 50); });
}

void BM_DashboardSessionTimelinePage(benchmark::State& state) {
  runQuery(state, [](DashboardDb& db) { return sessionEvents(db, 1200, "", {}, 100); });
}

void BM_DashboardEventsOfKindPage(benchmark::State& state) {
  DashboardFilter f;
  // One event in ten is a command, so 100,000 rows match and the page returns 50.
  f.Kind = "command";
  runQuery(state, [&](DashboardDb& db) { return listEvents(db, f, {}, 50); });
}

void BM_DashboardEventsDeviceSourceRange(benchmark::State& state) {
  DashboardFilter f;
  f.Device = deviceLabel("DEVICEKEY3=");
  f.Source = "codex";
  // A 7-day window from 20 days after the first timestamp. Conversations start 2580 s apart, so it
  // covers conversations 670 to 904; device 3 and codex need conv % 20 == 3 and conv % 3 == 0,
  // which leaves 723, 783, 843 and 903, or 2000 events.
  f.FromMs = (1760000000LL + 20 * 86400) * 1000;
  f.ToMs = f.FromMs + 7 * 86400 * 1000LL;
  runQuery(state, [&](DashboardDb& db) { return listEvents(db, f, {}, 50); });
}

void BM_DashboardTeam30Days(benchmark::State& state) {
  // The rows counter counts dailyTotals alone; the agentMix and topFiles results are discarded.
  runQuery(state, [](DashboardDb& db) -> Result<std::vector<DayRow>> {
    // The 30-day window lies inside the generated span, which starts at 1760000000 and runs 2000 *
    // 2580 s, about 59.7 days.
    QT_TRY_ASSIGN(auto days, dailyTotals(db, {}, "2025-10-20", "2025-11-18"));
    QT_TRY(agentMix(db, {}, "2025-10-20", "2025-11-18"));
    QT_TRY(topFiles(db, {}, "2025-10-20", "2025-11-18", 15));
    return days;
  });
}

void BM_DashboardChainIntegrity(benchmark::State& state) {
  // Generated statuses: 2000 'new chain' rows, one per conversation start, and 100 'gap' rows.
  // These are the nonzero multiples of 9973 below 1,000,000, none of which is also a multiple of
  // 500. The remaining 997,900 rows are 'linked'.
  runQuery(state, [](DashboardDb& db) -> Result<std::vector<ChainRow>> {
    QT_TRY_ASSIGN(auto counts, chainCounts(db));
    QT_TRY(deviceTotals(db));
    QT_TRY(chainGaps(db, 200));
    return counts;
  });
}

// The whole answer of the timeline endpoint: query, body parsing, redaction and JSON.
void BM_DashboardApiTimelineAnswer(benchmark::State& state) {
  // Runs the whole handler for session 1200, limit 100. A non-200 answer skips the benchmark with
  // its body as the message, and the counter keeps the last body's size.
  DashboardDb& db = benchDatabase();
  HttpRequest req;
  req.Method = "GET";
  req.Path = "/api/sessions/1200/events";
  req.Query = "limit=100";
  size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse res = handleDashboardApi(req, db);
    if (res.Status != 200) state.SkipWithError(res.Body.c_str());
    bytes = res.Body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_DashboardSessionsFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardSessionsDeepPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardSessionsOfDeviceWithKind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardSessionTimelinePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardEventsOfKindPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardEventsDeviceSourceRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardTeam30Days)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardChainIntegrity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardApiTimelineAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qt::server
