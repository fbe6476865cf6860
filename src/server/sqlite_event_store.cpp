#include "server/sqlite_event_store.h"

#include <array>
#include <chrono>

#include "platform/clock.h"
#include "server/dashboard_schema.h"

namespace qt::server {
namespace {

// WAL keeps readers (the report) off the writer's back; NORMAL syncs at checkpoints only,
// which loses at most the last commits on power loss, never corrupts. Checkpoints run on
// their own thread, so the writer never pays for one. The cache (32 MiB) keeps the inner pages
// of the indexes keyed by id and signature, where every insert lands somewhere else, in memory.
constexpr const char* kPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA wal_autocheckpoint = 0;
PRAGMA cache_size = -32768;
)sql";

// The first schema: the id alone was unique, and chains were followed by the device key sent.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS events (
  seq          INTEGER PRIMARY KEY,
  id           TEXT NOT NULL UNIQUE,
  device_key   TEXT NOT NULL,
  session_id   TEXT NOT NULL,
  kind         TEXT NOT NULL,
  source       TEXT NOT NULL,
  ts           TEXT NOT NULL,
  sig          TEXT NOT NULL,
  prev_sig     TEXT NOT NULL,
  chain_status TEXT NOT NULL,
  received_at  TEXT NOT NULL,
  body         TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_device_sig ON events(device_key, sig);
CREATE INDEX IF NOT EXISTS events_device_prev_sig ON events(device_key, prev_sig);
CREATE INDEX IF NOT EXISTS events_session ON events(session_id);
CREATE INDEX IF NOT EXISTS events_kind ON events(kind);
CREATE INDEX IF NOT EXISTS events_source ON events(source);
CREATE INDEX IF NOT EXISTS events_ts ON events(ts);
CREATE INDEX IF NOT EXISTS events_chain_status ON events(chain_status);
CREATE INDEX IF NOT EXISTS events_received_at ON events(received_at);
)sql";

// Version 2: an id is unique per owner (the verified device, or "" for unproven events), so
// that an id taken first by someone else cannot shut out the real device's event.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE events_v2 (
  seq          INTEGER PRIMARY KEY,
  id           TEXT NOT NULL,
  owner_key    TEXT NOT NULL,
  device_key   TEXT NOT NULL,
  session_id   TEXT NOT NULL,
  kind         TEXT NOT NULL,
  source       TEXT NOT NULL,
  ts           TEXT NOT NULL,
  sig          TEXT NOT NULL,
  prev_sig     TEXT NOT NULL,
  chain_status TEXT NOT NULL,
  received_at  TEXT NOT NULL,
  body         TEXT NOT NULL,
  UNIQUE (owner_key, id)
);
INSERT INTO events_v2 (seq, id, owner_key, device_key, session_id, kind, source, ts, sig,
                       prev_sig, chain_status, received_at, body)
  SELECT seq, id,
         CASE WHEN chain_status IN ('linked', 'new chain', 'gap') THEN device_key ELSE '' END,
         device_key, session_id, kind, source, ts, sig, prev_sig, chain_status, received_at, body
  FROM events;
DROP TABLE events;
ALTER TABLE events_v2 RENAME TO events;
CREATE INDEX events_id ON events(id);
CREATE INDEX events_owner_sig ON events(owner_key, sig);
CREATE INDEX events_owner_prev_sig ON events(owner_key, prev_sig);
CREATE INDEX events_device ON events(device_key);
CREATE INDEX events_session ON events(session_id);
CREATE INDEX events_kind ON events(kind);
CREATE INDEX events_source ON events(source);
CREATE INDEX events_ts ON events(ts);
CREATE INDEX events_chain_status ON events(chain_status);
CREATE INDEX events_received_at ON events(received_at);
)sql";

struct Migration {
  int Version;
  const char* Sql;
};
// For the dashboard: the few events per device that are not linked, without reading the rest.
constexpr const char* kSchemaV3 = R"sql(
CREATE INDEX IF NOT EXISTS events_chain_device ON events(chain_status, device_key);
)sql";

// The dashboard's derived tables (version 4), then fewer indexes (version 5).
constexpr std::array<Migration, 5> kMigrations = {{{1, kSchemaV1},
                                                   {2, kSchemaV2},
                                                   {3, kSchemaV3},
                                                   {4, kDashboardSchemaSqlite},
                                                   {5, kLeanIndexSchema}}};

constexpr const char* kColumns =
    "id, device_key, session_id, kind, source, ts, sig, prev_sig, chain_status, received_at, body";

constexpr std::chrono::milliseconds kCheckpointPeriod{500};

StoredEvent readRow(const Statement& row) {
  return StoredEvent{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5),
                     row.text(6), row.text(7), row.text(8), row.text(9), row.text(10)};
}

Result<bool> hasTable(Database& db, std::string_view name) {
  QT_TRY_ASSIGN(Statement q,
                db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  q.bind(1, name);
  return q.step();
}

// The recorded version; a file from before versions were recorded is version 1.
Result<int> readVersion(Database& db) {
  QT_TRY_ASSIGN(bool recorded, hasTable(db, "schema_migrations"));
  if (!recorded) {
    QT_TRY_ASSIGN(bool legacy, hasTable(db, "events"));
    return legacy ? 1 : 0;
  }
  QT_TRY_ASSIGN(Statement q, db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  QT_TRY(q.step());
  return static_cast<int>(q.integer(0));
}

Status recordVersion(Database& db, int version) {
  QT_TRY(
      db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
              "applied_at TEXT NOT NULL)"));
  QT_TRY_ASSIGN(Statement q, db.prepare("INSERT OR IGNORE INTO schema_migrations "
                                        "(version, applied_at) VALUES (?1, ?2)"));
  q.bind(1, int64_t{version}).bind(2, platform::formatRFC3339(platform::now()));
  return q.run();
}

}  // namespace

Result<std::unique_ptr<SqliteEventStore>> SqliteEventStore::open(const std::string& path) {
  QT_TRY_ASSIGN(Database db, Database::open(path));
  std::unique_ptr<SqliteEventStore> store(new SqliteEventStore(std::move(db), path));
  if (auto st = store->db_.exec(kPragmas); !st) return wrap("open " + path, st.error());
  if (auto st = store->migrate(); !st) return wrap("migrate " + path, st.error());
  QT_TRY(store->prepareStatements());
  store->startCheckpointer();
  return store;
}

Result<std::unique_ptr<SqliteEventStore>> SqliteEventStore::openReadOnly(const std::string& path) {
  QT_TRY_ASSIGN(Database db, Database::open(path, /*readOnly=*/true));
  return std::unique_ptr<SqliteEventStore>(new SqliteEventStore(std::move(db), path));
}

SqliteEventStore::~SqliteEventStore() {
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  checkpointer_.join();
}

// Each step runs in the same write transaction as the version it records; a second process
// opening the file meanwhile waits and then finds the work done.
Status SqliteEventStore::migrate() {
  QT_TRY(db_.exec("BEGIN IMMEDIATE"));
  auto applyAll = [&]() -> Status {
    QT_TRY_ASSIGN(int current, readVersion(db_));
    if (current > kSchemaVersion) {
      return Error(ErrorKind::kInvalidArgument,
                   "schema version " + std::to_string(current) + " is newer than this build");
    }
    for (const auto& m : kMigrations) {
      if (m.Version <= current) continue;
      QT_TRY(db_.exec(m.Sql));
      QT_TRY(recordVersion(db_, m.Version));
    }
    return ok();
  };
  if (auto st = applyAll(); !st) {
    (void)db_.exec("ROLLBACK");
    return st;
  }
  return db_.exec("COMMIT");
}

Status SqliteEventStore::prepareStatements() {
  QT_TRY_ASSIGN(copies_, db_.prepare("SELECT owner_key, body FROM events WHERE id = ?1"));
  QT_TRY_ASSIGN(findSig_,
                db_.prepare("SELECT 1 FROM events WHERE owner_key = ?1 AND sig = ?2 LIMIT 1"));
  QT_TRY_ASSIGN(insert_,
                db_.prepare(std::string("INSERT INTO events (owner_key, ") + kColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  // An event that arrives after its successor (two senders racing) closes that gap. Gaps are
  // rare: looking for one reads the small gap index alone, where an update would also open
  // every index the status is in.
  QT_TRY_ASSIGN(findGap_, db_.prepare("SELECT 1 FROM events WHERE owner_key = ?1 AND prev_sig = "
                                      "?2 AND chain_status = 'gap' LIMIT 1"));
  QT_TRY_ASSIGN(heal_, db_.prepare("UPDATE events SET chain_status = 'linked' WHERE owner_key = "
                                   "?1 AND prev_sig = ?2 AND chain_status = 'gap'"));
  // Every batch begins and ends a transaction: compiled once, not per batch.
  QT_TRY_ASSIGN(begin_, db_.prepare("BEGIN IMMEDIATE"));
  QT_TRY_ASSIGN(commit_, db_.prepare("COMMIT"));
  return ok();
}

void SqliteEventStore::startCheckpointer() {
  auto db = Database::open(path_);
  if (!db) {
    // Without a second connection the writer checkpoints as SQLite does by default.
    (void)db_.exec("PRAGMA wal_autocheckpoint = 1000");
    return;
  }
  checkpointer_ = std::thread(&SqliteEventStore::checkpointLoop, this, std::move(*db));
}

void SqliteEventStore::checkpointLoop(Database db) {
  std::unique_lock lock(stopMu_);
  while (!stopping_) {
    stopCv_.wait_for(lock, kCheckpointPeriod, [&] { return stopping_; });
    lock.unlock();
    (void)db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    lock.lock();
  }
}

Status SqliteEventStore::beginWrite(std::span<const StoredEvent>) {
  writeLock_ = std::unique_lock(mu_);
  if (auto st = begin_.run(); !st) {
    writeLock_.unlock();
    return st;
  }
  return ok();
}

Status SqliteEventStore::commitWrite() {
  QT_TRY(commit_.run());
  writeLock_.unlock();
  return ok();
}

void SqliteEventStore::rollbackWrite() {
  if (!writeLock_.owns_lock()) return;
  (void)db_.exec("ROLLBACK");
  writeLock_.unlock();
}

Result<std::vector<EventStore::StoredCopy>> SqliteEventStore::copiesOf(const std::string& id) {
  copies_.bind(1, id);
  std::vector<StoredCopy> out;
  for (;;) {
    auto row = copies_.step();
    if (!row) {
      copies_.reset();
      return row.error();
    }
    if (!*row) break;
    out.push_back(StoredCopy{copies_.text(0), copies_.text(1)});
  }
  copies_.reset();
  return out;
}

Result<bool> SqliteEventStore::hasSignature(const std::string& owner, const std::string& sig) {
  findSig_.bind(1, owner).bind(2, sig);
  auto found = findSig_.step();
  findSig_.reset();
  return found;
}

Status SqliteEventStore::insertRow(const StoredEvent& e, const std::string& owner) {
  const std::array<const std::string*, 12> values = {
      &owner, &e.ID,  &e.DeviceKey, &e.SessionID,   &e.Kind,       &e.Source,
      &e.Ts,  &e.Sig, &e.PrevSig,   &e.ChainStatus, &e.ReceivedAt, &e.Body};
  for (size_t i = 0; i < values.size(); ++i) insert_.bind(static_cast<int>(i + 1), *values[i]);
  return insert_.run();
}

Status SqliteEventStore::healGaps(const std::string& owner, const std::string& sig) {
  findGap_.bind(1, owner).bind(2, sig);
  auto found = findGap_.step();
  findGap_.reset();
  if (!found) return found.error();
  if (!*found) return ok();
  return heal_.bind(1, owner).bind(2, sig).run();
}

Result<int> SqliteEventStore::schemaVersion() {
  std::lock_guard lock(mu_);
  return readVersion(db_);
}

Result<std::vector<StoredEvent>> SqliteEventStore::events() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(Statement query,
                db_.prepare(std::string("SELECT ") + kColumns + " FROM events ORDER BY seq"));
  std::vector<StoredEvent> out;
  for (;;) {
    QT_TRY_ASSIGN(bool row, query.step());
    if (!row) break;
    out.push_back(readRow(query));
  }
  return out;
}

Result<int64_t> SqliteEventStore::total() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(Statement query, db_.prepare("SELECT COUNT(*) FROM events"));
  QT_TRY(query.step());
  return query.integer(0);
}

Result<std::vector<Count>> SqliteEventStore::countBy(std::string_view column) {
  // The column name is one of ours, never outside input; check it all the same.
  if (column != "kind" && column != "source" && column != "chain_status") {
    return Error(ErrorKind::kInvalidArgument, "count by: unknown column " + std::string(column));
  }
  std::string sql =
      "SELECT " + std::string(column) + ", COUNT(*) FROM events GROUP BY 1 ORDER BY 1";
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(Statement query, db_.prepare(sql));
  std::vector<Count> out;
  for (;;) {
    QT_TRY_ASSIGN(bool row, query.step());
    if (!row) break;
    out.push_back(Count{query.text(0), query.integer(1)});
  }
  return out;
}

Result<std::vector<DeviceSummary>> SqliteEventStore::devices() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(Statement query,
                db_.prepare("SELECT device_key, COUNT(*), COUNT(DISTINCT session_id), "
                            "MIN(received_at), MAX(received_at) FROM events WHERE device_key != '' "
                            "GROUP BY device_key ORDER BY MIN(seq)"));
  std::vector<DeviceSummary> out;
  for (;;) {
    QT_TRY_ASSIGN(bool row, query.step());
    if (!row) break;
    out.push_back(DeviceSummary{query.text(0), query.integer(1), query.integer(2), query.text(3),
                                query.text(4)});
  }
  return out;
}

}  // namespace qt::server
