#include "server/dashboard_index.h"

#include "json/reader.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace qt::server {
namespace {

// Plain SQL that PostgreSQL accepts as well, apart from INTEGER PRIMARY KEY (a BIGSERIAL there).
constexpr const char* kDashboardSchema = R"sql(
CREATE TABLE IF NOT EXISTS dash_state (
  name  TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dash_sessions (
  id            INTEGER PRIMARY KEY,
  device        TEXT NOT NULL,
  source        TEXT NOT NULL,
  conversation  TEXT NOT NULL,
  first_ms      INTEGER NOT NULL,
  last_ms       INTEGER NOT NULL,
  events        INTEGER NOT NULL DEFAULT 0,
  prompts       INTEGER NOT NULL DEFAULT 0,
  responses     INTEGER NOT NULL DEFAULT 0,
  commands      INTEGER NOT NULL DEFAULT 0,
  failures      INTEGER NOT NULL DEFAULT 0,
  diffs         INTEGER NOT NULL DEFAULT 0,
  files         INTEGER NOT NULL DEFAULT 0,
  input_tokens  INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_tokens  INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS dash_sessions_last ON dash_sessions(last_ms, id);
CREATE INDEX IF NOT EXISTS dash_sessions_device ON dash_sessions(device, last_ms, id);
CREATE INDEX IF NOT EXISTS dash_sessions_source ON dash_sessions(source, last_ms, id);
CREATE INDEX IF NOT EXISTS dash_sessions_key ON dash_sessions(device, source, conversation, last_ms);
CREATE INDEX IF NOT EXISTS dash_sessions_recent ON dash_sessions(device, source, last_ms);
CREATE TABLE IF NOT EXISTS dash_session_kinds (
  session_ref INTEGER NOT NULL,
  kind        TEXT NOT NULL,
  n           INTEGER NOT NULL,
  PRIMARY KEY (session_ref, kind)
);
CREATE TABLE IF NOT EXISTS dash_session_files (
  session_ref INTEGER NOT NULL,
  path        TEXT NOT NULL,
  PRIMARY KEY (session_ref, path)
);
CREATE TABLE IF NOT EXISTS dash_events (
  seq         INTEGER PRIMARY KEY,
  session_ref INTEGER NOT NULL,
  device      TEXT NOT NULL,
  source      TEXT NOT NULL,
  kind        TEXT NOT NULL,
  ts_ms       INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS dash_events_session ON dash_events(session_ref, ts_ms, seq);
CREATE INDEX IF NOT EXISTS dash_events_time ON dash_events(ts_ms, seq);
CREATE INDEX IF NOT EXISTS dash_events_device ON dash_events(device, ts_ms, seq);
CREATE INDEX IF NOT EXISTS dash_events_source ON dash_events(source, ts_ms, seq);
CREATE INDEX IF NOT EXISTS dash_events_kind ON dash_events(kind, ts_ms, seq);
CREATE TABLE IF NOT EXISTS dash_daily (
  day           TEXT NOT NULL,
  device        TEXT NOT NULL,
  source        TEXT NOT NULL,
  events        INTEGER NOT NULL,
  input_tokens  INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_tokens  INTEGER NOT NULL,
  PRIMARY KEY (day, device, source)
);
CREATE TABLE IF NOT EXISTS dash_file_daily (
  day     TEXT NOT NULL,
  device  TEXT NOT NULL,
  source  TEXT NOT NULL,
  path    TEXT NOT NULL,
  changes INTEGER NOT NULL,
  added   INTEGER NOT NULL,
  removed INTEGER NOT NULL,
  PRIMARY KEY (day, device, source, path)
);
)sql";

class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    QT_TRY(db_.exec("BEGIN IMMEDIATE"));
    open_ = true;
    return ok();
  }
  Status commit() {
    open_ = false;
    return db_.exec("COMMIT");
  }

 private:
  Database& db_;
  bool open_ = false;
};

struct IndexStatements {
  Statement next, byConversation, recent, adopt, open, touch, insertEvent, kind, file, fileCount,
      daily, fileDaily, saveSeq;
};

Status prepareIndex(Database& db, IndexStatements& s) {
  QT_TRY_ASSIGN(s.next, db.prepare("SELECT seq, device_key, source, kind, ts, received_at, body "
                                   "FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
  QT_TRY_ASSIGN(s.byConversation,
                db.prepare("SELECT id FROM dash_sessions WHERE device = ?1 AND source = ?2 AND "
                           "conversation = ?3 ORDER BY last_ms DESC LIMIT 1"));
  QT_TRY_ASSIGN(s.recent, db.prepare("SELECT id, conversation FROM dash_sessions WHERE device = ?1 "
                                     "AND source = ?2 AND last_ms >= ?3 AND first_ms <= ?4 "
                                     "ORDER BY last_ms DESC LIMIT 1"));
  QT_TRY_ASSIGN(s.adopt, db.prepare("UPDATE dash_sessions SET conversation = ?2 WHERE id = ?1"));
  QT_TRY_ASSIGN(s.open, db.prepare("INSERT INTO dash_sessions (device, source, conversation, "
                                   "first_ms, last_ms) VALUES (?1, ?2, ?3, ?4, ?4) RETURNING id"));
  QT_TRY_ASSIGN(
      s.touch,
      db.prepare("UPDATE dash_sessions SET "
                 "first_ms = CASE WHEN ?2 < first_ms THEN ?2 ELSE first_ms END, "
                 "last_ms = CASE WHEN ?2 > last_ms THEN ?2 ELSE last_ms END, "
                 "events = events + 1, prompts = prompts + ?3, responses = responses + ?4, "
                 "commands = commands + ?5, failures = failures + ?6, diffs = diffs + ?7, "
                 "input_tokens = input_tokens + ?8, output_tokens = output_tokens + ?9, "
                 "cache_tokens = cache_tokens + ?10 WHERE id = ?1"));
  QT_TRY_ASSIGN(s.insertEvent,
                db.prepare("INSERT INTO dash_events (seq, session_ref, device, source, kind, "
                           "ts_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  QT_TRY_ASSIGN(s.kind, db.prepare("INSERT INTO dash_session_kinds (session_ref, kind, n) VALUES "
                                   "(?1, ?2, 1) ON CONFLICT (session_ref, kind) DO UPDATE SET "
                                   "n = dash_session_kinds.n + 1"));
  QT_TRY_ASSIGN(s.file, db.prepare("INSERT INTO dash_session_files (session_ref, path) VALUES "
                                   "(?1, ?2) ON CONFLICT (session_ref, path) DO NOTHING"));
  QT_TRY_ASSIGN(s.fileCount,
                db.prepare("UPDATE dash_sessions SET files = files + 1 WHERE id = ?1"));
  QT_TRY_ASSIGN(
      s.daily,
      db.prepare("INSERT INTO dash_daily (day, device, source, events, input_tokens, "
                 "output_tokens, cache_tokens) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) "
                 "ON CONFLICT (day, device, source) DO UPDATE SET "
                 "events = dash_daily.events + 1, "
                 "input_tokens = dash_daily.input_tokens + excluded.input_tokens, "
                 "output_tokens = dash_daily.output_tokens + excluded.output_tokens, "
                 "cache_tokens = dash_daily.cache_tokens + excluded.cache_tokens"));
  QT_TRY_ASSIGN(s.fileDaily,
                db.prepare("INSERT INTO dash_file_daily (day, device, source, path, changes, "
                           "added, removed) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6) "
                           "ON CONFLICT (day, device, source, path) DO UPDATE SET "
                           "changes = dash_file_daily.changes + 1, "
                           "added = dash_file_daily.added + excluded.added, "
                           "removed = dash_file_daily.removed + excluded.removed"));
  QT_TRY_ASSIGN(s.saveSeq, db.prepare("INSERT INTO dash_state (name, value) VALUES "
                                      "('indexed_seq', ?1) ON CONFLICT (name) DO UPDATE SET "
                                      "value = excluded.value"));
  return ok();
}

Result<int64_t> indexedSeq(Database& db) {
  QT_TRY_ASSIGN(Statement q, db.prepare("SELECT value FROM dash_state WHERE name = 'indexed_seq'"));
  QT_TRY_ASSIGN(bool row, q.step());
  return row ? q.integer(0) : int64_t{0};
}

Result<int64_t> storedSeq(Database& db) {
  QT_TRY_ASSIGN(Statement q, db.prepare("SELECT MAX(seq) FROM events"));
  QT_TRY(q.step());
  return q.integer(0);
}

// The first column of the statement's first row, or 0 when it has none.
Result<int64_t> firstId(Statement& q) {
  auto row = q.step();
  int64_t id = row && *row ? q.integer(0) : 0;
  q.reset();
  if (!row) return row.error();
  return id;
}

// The session the event belongs to: the one of its conversation when the event names one;
// otherwise the device and agent's session that was active within the gap. A session found
// by time that has no conversation yet takes the event's.
Result<int64_t> sessionFor(IndexStatements& s, const EventFacts& f) {
  if (!f.Conversation.empty()) {
    s.byConversation.bind(1, f.Device).bind(2, f.Source).bind(3, f.Conversation);
    QT_TRY_ASSIGN(int64_t id, firstId(s.byConversation));
    if (id != 0) return id;
  }
  s.recent.bind(1, f.Device).bind(2, f.Source).bind(3, f.TsMs - kSessionGapMs);
  s.recent.bind(4, f.TsMs + kSessionGapMs);
  auto row = s.recent.step();
  int64_t id = row && *row ? s.recent.integer(0) : 0;
  bool unnamed = row && *row && s.recent.text(1).empty();
  s.recent.reset();
  if (!row) return row.error();
  if (id != 0 && (f.Conversation.empty() || unnamed)) {
    if (!f.Conversation.empty()) QT_TRY(s.adopt.bind(1, id).bind(2, f.Conversation).run());
    return id;
  }
  s.open.bind(1, f.Device).bind(2, f.Source).bind(3, f.Conversation).bind(4, f.TsMs);
  return firstId(s.open);
}

Status addToSession(IndexStatements& s, int64_t id, const EventFacts& f) {
  auto flag = [](bool b) { return static_cast<int64_t>(b ? 1 : 0); };
  s.touch.bind(1, id).bind(2, f.TsMs).bind(3, flag(f.Kind == "prompt"));
  s.touch.bind(4, flag(f.Kind == "ai_response")).bind(5, flag(f.Kind == "command"));
  s.touch.bind(6, flag(f.Failed)).bind(7, flag(f.Kind == "file_diff"));
  s.touch.bind(8, f.InputTokens).bind(9, f.OutputTokens).bind(10, f.CacheTokens);
  QT_TRY(s.touch.run());
  QT_TRY(s.kind.bind(1, id).bind(2, f.Kind).run());
  QT_TRY(s.daily.bind(1, f.Day).bind(2, f.Device).bind(3, f.Source).bind(4, f.InputTokens)
             .bind(5, f.OutputTokens).bind(6, f.CacheTokens).run());
  return ok();
}

Status addFile(Database& db, IndexStatements& s, int64_t id, const EventFacts& f) {
  if (f.Path.empty()) return ok();
  QT_TRY(s.file.bind(1, id).bind(2, f.Path).run());
  // The insert adds a row only for a path new to the session.
  if (db.changes() == 1) QT_TRY(s.fileCount.bind(1, id).run());
  return s.fileDaily.bind(1, f.Day).bind(2, f.Device).bind(3, f.Source).bind(4, f.Path)
      .bind(5, f.LinesAdded).bind(6, f.LinesRemoved).run();
}

Status indexOne(Database& db, IndexStatements& s, int64_t seq, const EventFacts& f) {
  QT_TRY_ASSIGN(int64_t id, sessionFor(s, f));
  QT_TRY(s.insertEvent.bind(1, seq).bind(2, id).bind(3, f.Device).bind(4, f.Source)
             .bind(5, f.Kind).bind(6, f.TsMs).run());
  QT_TRY(addToSession(s, id, f));
  return addFile(db, s, id, f);
}

std::string dayOf(int64_t ms) {
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return platform::formatRFC3339(platform::Time{sec, 0}).substr(0, 10);
}

void readTokens(const json::Value& data, EventFacts& f) {
  f.InputTokens = data["inputTokens"].asInt();
  f.OutputTokens = data["outputTokens"].asInt();
  f.CacheTokens = data["cacheReadTokens"].asInt() + data["cacheWriteTokens"].asInt();
}

void readData(const json::Value& data, EventFacts& f) {
  std::string_view conversation = data["meta"]["ideSessionId"].asString();
  if (f.Kind == "session_start") conversation = data["ideSessionId"].asString();
  f.Conversation = std::string(conversation);
  if (f.Kind == "ai_response" || f.Kind == "subagent_usage") readTokens(data, f);
  if (f.Kind == "file_diff" || f.Kind == "file_delete") {
    f.Path = std::string(data["path"].asString());
    f.LinesAdded = data["linesAdded"].asInt();
    f.LinesRemoved = data["linesRemoved"].asInt();
  }
  if (f.Kind == "command") f.Failed = data["exitCode"].asInt() != 0;
}

}  // namespace

std::string deviceLabel(std::string_view deviceKey) {
  if (deviceKey.empty()) return "unkeyed";
  return "d-" + platform::sha256Hex(deviceKey).substr(0, 12);
}

EventFacts extractFacts(std::string_view deviceKey, std::string_view source,
                        std::string_view kind, std::string_view ts, std::string_view receivedAt,
                        std::string_view body) {
  EventFacts f;
  f.Device = deviceLabel(deviceKey);
  f.Source = std::string(source);
  f.Kind = std::string(kind);
  auto when = platform::parseRFC3339(ts);
  if (!when) when = platform::parseRFC3339(receivedAt);
  f.TsMs = when ? when->unixMillis() : 0;
  f.Day = dayOf(f.TsMs);
  auto parsed = json::parse(body);
  if (parsed && parsed->isObject()) readData((*parsed)["data"], f);
  return f;
}

Status createDashboardSchema(Database& db) {
  if (auto st = db.exec(kDashboardSchema); !st) return wrap("create dashboard tables", st.error());
  return ok();
}

Result<int64_t> indexNewEvents(Database& db, int64_t maxEvents) {
  // Looked at first without the write lock, which the store's writer would wait for.
  QT_TRY_ASSIGN(int64_t indexed, indexedSeq(db));
  QT_TRY_ASSIGN(int64_t stored, storedSeq(db));
  if (stored <= indexed) return int64_t{0};
  WriteTransaction tx(db);
  QT_TRY(tx.begin());
  IndexStatements s;
  QT_TRY(prepareIndex(db, s));
  QT_TRY_ASSIGN(int64_t last, indexedSeq(db));
  s.next.bind(1, last).bind(2, maxEvents);
  int64_t done = 0;
  for (;;) {
    QT_TRY_ASSIGN(bool row, s.next.step());
    if (!row) break;
    int64_t seq = s.next.integer(0);
    EventFacts f = extractFacts(s.next.text(1), s.next.text(2), s.next.text(3), s.next.text(4),
                                s.next.text(5), s.next.text(6));
    QT_TRY(indexOne(db, s, seq, f));
    last = seq;
    ++done;
  }
  if (done == 0) return done;
  QT_TRY(s.saveSeq.bind(1, last).run());
  QT_TRY(tx.commit());
  return done;
}

}  // namespace qt::server
