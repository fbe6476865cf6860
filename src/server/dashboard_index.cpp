/*
 * Fills the dashboard's derived tables from stored events that have not been indexed yet.
 * indexNewEvents picks the backend path. Both paths read a batch of pending rows in seq order
 * inside one WriteTransaction and turn each row into EventFacts with extractFacts. indexOne then
 * assigns each event a session, records the event and adds to the session, daily and per-file
 * totals. SQLite tracks progress with a single high-water seq in dash_state. PostgreSQL marks each
 * row and serialises indexers with a transaction-scoped advisory lock.
 */
#include "server/dashboard_index.h"

#include "json/reader.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "server/dashboard_schema.h"

namespace qt::server {
namespace {

// A write transaction rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(DashboardDb& db) : db_(db) {}
  ~WriteTransaction() {
    if (open_) db_.rollback();
  }
  // open_ is set only after BEGIN succeeds, so a failed begin is never followed by a rollback.
  Status begin() {
    QT_TRY(db_.begin());
    open_ = true;
    return ok();
  }
  Status commit() {
    // open_ is cleared before COMMIT is sent, so the destructor does not issue a ROLLBACK after a
    // failed commit.
    open_ = false;
    return db_.commit();
  }

 private:
  DashboardDb& db_;
  bool open_ = false;
};

constexpr const char* kByConversation =
    "SELECT id FROM dash_sessions WHERE device = ?1 AND source = ?2 AND conversation = ?3 "
    "ORDER BY last_ms DESC LIMIT 1";
// The match is by overlap within the gap on both sides. For an event at 10:00 with a 30-minute
// gap, a session spanning 9:00 to 9:40 matches because 9:40 is at or after 9:30.
constexpr const char* kRecent =
    "SELECT id, conversation FROM dash_sessions WHERE device = ?1 AND source = ?2 AND "
    "last_ms >= ?3 AND first_ms <= ?4 ORDER BY last_ms DESC LIMIT 1";
constexpr const char* kAdopt = "UPDATE dash_sessions SET conversation = ?2 WHERE id = ?1";
constexpr const char* kOpen =
    "INSERT INTO dash_sessions (device, source, conversation, first_ms, last_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?4) RETURNING id";
// Both ends of the span can widen because events may be indexed out of time order. The 0/1 flags
// and token counts are added to the running totals.
constexpr const char* kTouch =
    "UPDATE dash_sessions SET "
    "first_ms = CASE WHEN ?2 < first_ms THEN ?2 ELSE first_ms END, "
    "last_ms = CASE WHEN ?2 > last_ms THEN ?2 ELSE last_ms END, "
    "events = events + 1, prompts = prompts + ?3, responses = responses + ?4, "
    "commands = commands + ?5, failures = failures + ?6, diffs = diffs + ?7, "
    "input_tokens = input_tokens + ?8, output_tokens = output_tokens + ?9, "
    "cache_tokens = cache_tokens + ?10 WHERE id = ?1";
constexpr const char* kInsertEvent =
    "INSERT INTO dash_events (seq, session_ref, device, source, kind, ts_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kKind =
    "INSERT INTO dash_session_kinds (session_ref, kind, n) VALUES (?1, ?2, 1) "
    "ON CONFLICT (session_ref, kind) DO UPDATE SET n = dash_session_kinds.n + 1";
// Returns a row only for a path new to the session.
constexpr const char* kFile =
    "INSERT INTO dash_session_files (session_ref, path) VALUES (?1, ?2) "
    "ON CONFLICT (session_ref, path) DO NOTHING RETURNING 1";
constexpr const char* kFileCount = "UPDATE dash_sessions SET files = files + 1 WHERE id = ?1";
// excluded holds the values of the row that failed to insert, so a repeat of the same day, device
// and source adds this event's tokens to the existing row.
constexpr const char* kDaily =
    "INSERT INTO dash_daily (day, device, source, events, input_tokens, output_tokens, "
    "cache_tokens) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) "
    "ON CONFLICT (day, device, source) DO UPDATE SET "
    "events = dash_daily.events + 1, "
    "input_tokens = dash_daily.input_tokens + excluded.input_tokens, "
    "output_tokens = dash_daily.output_tokens + excluded.output_tokens, "
    "cache_tokens = dash_daily.cache_tokens + excluded.cache_tokens";
constexpr const char* kFileDaily =
    "INSERT INTO dash_file_daily (day, device, source, path, changes, added, removed) "
    "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6) "
    "ON CONFLICT (day, device, source, path) DO UPDATE SET "
    "changes = dash_file_daily.changes + 1, "
    "added = dash_file_daily.added + excluded.added, "
    "removed = dash_file_daily.removed + excluded.removed";

// SQLite has one writer, so rows commit in seq order and a high-water mark says what is
// indexed.
constexpr const char* kSqliteIndexed = "SELECT value FROM dash_state WHERE name = 'indexed_seq'";
// MAX over an empty table gives NULL, which reads as 0 through firstInteger.
constexpr const char* kSqliteStored = "SELECT MAX(seq) FROM events";
constexpr const char* kSqliteNext =
    "SELECT seq, device_key, source, kind, ts, received_at, body FROM events WHERE seq > ?1 "
    "ORDER BY seq LIMIT ?2";
constexpr const char* kSqliteSave =
    "INSERT INTO dash_state (name, value) VALUES ('indexed_seq', ?1) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";

// On PostgreSQL several instances insert at once and a lower seq may commit after a higher
// one, so each row carries its own mark, set in the transaction that indexes it. The lock
// keeps two instances from indexing the same rows; any fixed number works, this one spells
// "qtdashix".
constexpr const char* kPgPending = "SELECT 1 FROM events WHERE NOT dash_indexed LIMIT 1";
// A transaction-scoped advisory lock is released automatically at commit or rollback.
constexpr const char* kPgLock = "SELECT pg_advisory_xact_lock(8175996380445010296)";
constexpr const char* kPgNext =
    "SELECT seq, device_key, source, kind, ts, received_at, body FROM events "
    "WHERE NOT dash_indexed ORDER BY seq LIMIT ?1";
constexpr const char* kPgMark = "UPDATE events SET dash_indexed = true WHERE seq = ?1";

Result<int64_t> firstInteger(DashboardDb& db, const char* sql, const std::vector<SqlValue>& v) {
  QT_TRY_ASSIGN(SqlRows rows, db.query(sql, v));
  // Returns 0 when there is no row. The callers here read 0 as "nothing found" or "nothing
  // indexed".
  return rows.rows() > 0 ? rows.integer(0, 0) : int64_t{0};
}

// The session the event belongs to: the one of its conversation when the event names one;
// otherwise the device and agent's session that was active within the gap. A session found
// by time that has no conversation yet takes the event's.
Result<int64_t> sessionFor(DashboardDb& db, const EventFacts& f) {
  if (!f.Conversation.empty()) {
    QT_TRY_ASSIGN(int64_t id,
                  firstInteger(db, kByConversation, {f.Device, f.Source, f.Conversation}));
    if (id != 0) return id;
  }
  QT_TRY_ASSIGN(SqlRows recent, db.query(kRecent, {f.Device, f.Source, f.TsMs - kSessionGapMs,
                                                   f.TsMs + kSessionGapMs}));
  int64_t id = recent.rows() > 0 ? recent.integer(0, 0) : 0;
  // An empty conversation column marks a session opened by time alone.
  bool unnamed = recent.rows() > 0 && recent.text(0, 1).empty();
  // An event naming a conversation joins a recent session only if that session has no conversation
  // yet. If the session already belongs to another conversation, a new session is opened below.
  if (id != 0 && (f.Conversation.empty() || unnamed)) {
    if (!f.Conversation.empty()) QT_TRY(db.query(kAdopt, {id, f.Conversation}));
    return id;
  }
  // Reached when nothing matches, or when the recent session belongs to another conversation. The
  // new session starts and ends at this event's time.
  return firstInteger(db, kOpen, {f.Device, f.Source, f.Conversation, f.TsMs});
}

Status addToSession(DashboardDb& db, int64_t id, const EventFacts& f) {
  // Each flag is 1 or 0, so kTouch can add it straight onto a counter.
  auto flag = [](bool b) { return SqlValue(static_cast<int64_t>(b ? 1 : 0)); };
  QT_TRY(db.query(kTouch, {id, f.TsMs, flag(f.Kind == "prompt"), flag(f.Kind == "ai_response"),
                           flag(f.Kind == "command"), flag(f.Failed), flag(f.Kind == "file_diff"),
                           f.InputTokens, f.OutputTokens, f.CacheTokens}));
  QT_TRY(db.query(kKind, {id, f.Kind}));
  QT_TRY(
      db.query(kDaily, {f.Day, f.Device, f.Source, f.InputTokens, f.OutputTokens, f.CacheTokens}));
  return ok();
}

Status addFile(DashboardDb& db, int64_t id, const EventFacts& f) {
  if (f.Path.empty()) return ok();
  QT_TRY_ASSIGN(SqlRows added, db.query(kFile, {id, f.Path}));
  // Only a path new to the session returns a row, so the session's file count rises once per
  // distinct path.
  if (added.rows() == 1) QT_TRY(db.query(kFileCount, {id}));
  QT_TRY(db.query(kFileDaily, {f.Day, f.Device, f.Source, f.Path, f.LinesAdded, f.LinesRemoved}));
  return ok();
}

Status indexOne(DashboardDb& db, int64_t seq, const EventFacts& f) {
  // The session is resolved first because the event row and every total refer to its id.
  QT_TRY_ASSIGN(int64_t id, sessionFor(db, f));
  QT_TRY(db.query(kInsertEvent, {seq, id, f.Device, f.Source, f.Kind, f.TsMs}));
  QT_TRY(addToSession(db, id, f));
  return addFile(db, id, f);
}

// Indexes the rows (seq, device_key, source, kind, ts, received_at, body); returns the last seq.
Result<int64_t> indexRows(DashboardDb& db, const SqlRows& rows) {
  int64_t last = 0;
  for (int r = 0; r < rows.rows(); ++r) {
    int64_t seq = rows.integer(r, 0);
    EventFacts f = extractFacts(rows.text(r, 1), rows.text(r, 2), rows.text(r, 3), rows.text(r, 4),
                                rows.text(r, 5), rows.text(r, 6));
    QT_TRY(indexOne(db, seq, f));
    // The PostgreSQL mark is set in the same transaction as the derived rows, so both commit
    // together or neither does.
    if (db.postgres()) QT_TRY(db.query(kPgMark, {seq}));
    // Rows come in seq order, so last ends as the batch's highest seq.
    last = seq;
  }
  return last;
}

Result<int64_t> indexSqlite(DashboardDb& db, int64_t maxEvents) {
  // Looked at first without the write lock, which the store's writer would wait for.
  QT_TRY_ASSIGN(int64_t indexed, firstInteger(db, kSqliteIndexed, {}));
  QT_TRY_ASSIGN(int64_t stored, firstInteger(db, kSqliteStored, {}));
  // Nothing new to index, so no write lock is taken.
  if (stored <= indexed) return int64_t{0};
  WriteTransaction tx(db);
  QT_TRY(tx.begin());
  // The mark is read again under the lock because another writer may have advanced it after the
  // first read.
  QT_TRY_ASSIGN(int64_t from, firstInteger(db, kSqliteIndexed, {}));
  QT_TRY_ASSIGN(SqlRows rows, db.query(kSqliteNext, {from, maxEvents}));
  // Returning here leaves the transaction open, and the WriteTransaction destructor rolls it back.
  if (rows.rows() == 0) return int64_t{0};
  QT_TRY_ASSIGN(int64_t last, indexRows(db, rows));
  // The high-water mark is saved in the same transaction as the rows it covers.
  QT_TRY(db.query(kSqliteSave, {last}));
  QT_TRY(tx.commit());
  return int64_t{rows.rows()};
}

Result<int64_t> indexPostgres(DashboardDb& db, int64_t maxEvents) {
  // This cheap check runs outside any transaction, so an up-to-date store costs one query.
  QT_TRY_ASSIGN(SqlRows pending, db.query(kPgPending, {}));
  if (pending.rows() == 0) return int64_t{0};
  WriteTransaction tx(db);
  QT_TRY(tx.begin());
  QT_TRY(db.query(kPgLock, {}));
  // Read after the lock: rows another instance indexed meanwhile are marked by now.
  QT_TRY_ASSIGN(SqlRows rows, db.query(kPgNext, {maxEvents}));
  if (rows.rows() == 0) return int64_t{0};
  // The last seq is not needed here because each row carries its own mark.
  QT_TRY(indexRows(db, rows));
  QT_TRY(tx.commit());
  return int64_t{rows.rows()};
}

std::string dayOf(int64_t ms) {
  // Floors toward the earlier second for negative times: ms = -1 gives (-1 - 999) / 1000 = -1,
  // which is 1969-12-31; ms = 1500 gives 1.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  // The first ten characters of an RFC 3339 timestamp are its "YYYY-MM-DD" date.
  return platform::formatRFC3339(platform::Time{sec, 0}).substr(0, 10);
}

void readTokens(const json::Value& data, EventFacts& f) {
  f.InputTokens = data["inputTokens"].asInt();
  f.OutputTokens = data["outputTokens"].asInt();
  f.CacheTokens = data["cacheReadTokens"].asInt() + data["cacheWriteTokens"].asInt();
}

void readData(const json::Value& data, EventFacts& f) {
  // Most kinds carry the conversation in data.meta.ideSessionId, while session_start carries it
  // directly in data.
  std::string_view conversation = data["meta"]["ideSessionId"].asString();
  if (f.Kind == "session_start") conversation = data["ideSessionId"].asString();
  f.Conversation = std::string(conversation);
  // Tokens are read only for ai_response and subagent_usage events; other kinds keep zero.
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

EventFacts extractFacts(std::string_view deviceKey, std::string_view source, std::string_view kind,
                        std::string_view ts, std::string_view receivedAt, std::string_view body) {
  EventFacts f;
  f.Device = deviceLabel(deviceKey);
  f.Source = std::string(source);
  f.Kind = std::string(kind);
  auto when = platform::parseRFC3339(ts);
  // When the event's own time does not parse, the receive time is used. If neither parses, TsMs is
  // 0 and Day is 1970-01-01.
  if (!when) when = platform::parseRFC3339(receivedAt);
  f.TsMs = when ? when->unixMillis() : 0;
  f.Day = dayOf(f.TsMs);
  auto parsed = json::parse(body);
  // A body that is not a JSON object leaves only the column-derived facts.
  if (parsed && parsed->isObject()) readData((*parsed)["data"], f);
  return f;
}

Status createDashboardSchema(DashboardDb& db) {
  // On PostgreSQL the tables come with the store's schema, created under its migration lock.
  if (db.postgres()) return ok();
  if (auto st = db.exec(kDashboardSchemaSqlite); !st) {
    return wrap("create dashboard tables", st.error());
  }
  return ok();
}

Result<int64_t> indexNewEvents(DashboardDb& db, int64_t maxEvents) {
  // Both paths return the number of rows indexed in this call.
  return db.postgres() ? indexPostgres(db, maxEvents) : indexSqlite(db, maxEvents);
}

}  // namespace qt::server
