#include "server/postgres_event_store.h"

#include <algorithm>
#include <array>

#include "server/dashboard_schema.h"

namespace qt::server {
namespace {

// Held while the schema is checked and migrated, so that instances starting together take
// turns. Any fixed number works; this one spells "qtschema".
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(8175998893150544225)";

// Version 2 is the first schema on PostgreSQL: an id is unique per owner (the verified device,
// or "" for unproven events); the body is kept as the bytes received.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE events (
  seq          BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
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
  body         BYTEA NOT NULL,
  UNIQUE (owner_key, id)
);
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
CREATE INDEX events_chain_device ON events(chain_status, device_key);
)sql";

// The dashboard's derived tables, and the mark of the events indexed into them (version 4);
// then fewer indexes (version 5).
constexpr std::array<Migration, 4> kMigrations = {
    {{2, kSchemaV2}, {3, kSchemaV3}, {4, kDashboardSchemaPostgres}, {5, kLeanIndexSchema}}};

constexpr const char* kColumns =
    "id, device_key, session_id, kind, source, ts, sig, prev_sig, chain_status, received_at, body";

// FNV-1a: the same key for the same text in every instance and every build.
int64_t lockKey(std::string_view tag, std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(tag);
  mix(text);
  return static_cast<int64_t>(h);
}

// A PostgreSQL array literal of integers: "{1,2,3}".
std::string arrayLiteral(const std::vector<int64_t>& keys) {
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(keys[i]);
  }
  return out + "}";
}

Result<int> readVersion(PgConnection& conn) {
  QT_TRY_ASSIGN(PgResult has, conn.query("SELECT to_regclass('schema_migrations') IS NOT NULL"));
  if (has.text(0, 0) != "t") return 0;
  QT_TRY_ASSIGN(PgResult v, conn.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  return static_cast<int>(v.integer(0, 0));
}

}  // namespace

std::vector<int64_t> writeLockKeys(std::span<const StoredEvent> events) {
  std::vector<int64_t> keys;
  for (const auto& e : events) {
    keys.push_back(lockKey("id:", e.ID));
    if (e.ChainStatus.empty()) keys.push_back(lockKey("device:", e.DeviceKey));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Result<std::unique_ptr<PostgresEventStore>> PostgresEventStore::open(const std::string& conninfo) {
  QT_TRY_ASSIGN(PgConnection conn, PgConnection::connect(conninfo));
  std::unique_ptr<PostgresEventStore> store(new PostgresEventStore(std::move(conn)));
  QT_TRY(store->conn_.exec("SET bytea_output = 'hex'"));
  if (auto st = store->migrate(); !st) {
    return wrap("migrate " + redactConnInfo(conninfo), st.error());
  }
  QT_TRY(store->prepareStatements());
  return store;
}

Result<std::unique_ptr<PostgresEventStore>> PostgresEventStore::openReadOnly(
    const std::string& conninfo) {
  QT_TRY_ASSIGN(PgConnection conn, PgConnection::connect(conninfo));
  std::unique_ptr<PostgresEventStore> store(new PostgresEventStore(std::move(conn)));
  QT_TRY(store->conn_.exec("SET bytea_output = 'hex'; SET default_transaction_read_only = on"));
  QT_TRY_ASSIGN(int version, readVersion(store->conn_));
  if (version == 0) {
    return Error(ErrorKind::kNotFound, "no event store in " + redactConnInfo(conninfo));
  }
  return store;
}

Status PostgresEventStore::migrate() {
  QT_TRY(conn_.exec("BEGIN"));
  auto applyAll = [&]() -> Status {
    QT_TRY(conn_.exec(kMigrationLock));
    QT_TRY(
        conn_.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY "
                   "KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT now())"));
    QT_TRY_ASSIGN(int current, readVersion(conn_));
    if (current > kSchemaVersion) {
      return Error(ErrorKind::kInvalidArgument,
                   "schema version " + std::to_string(current) + " is newer than this build");
    }
    for (const auto& m : kMigrations) {
      if (m.Version <= current) continue;
      QT_TRY(conn_.exec(m.Sql));
      std::string version = std::to_string(m.Version);
      const PgParam params[] = {{version}};
      QT_TRY(conn_.query("INSERT INTO schema_migrations (version) VALUES ($1)", params));
    }
    return ok();
  };
  if (auto st = applyAll(); !st) {
    (void)conn_.exec("ROLLBACK");
    return st;
  }
  return conn_.exec("COMMIT");
}

Status PostgresEventStore::prepareStatements() {
  QT_TRY(conn_.prepare("lock", "SELECT pg_advisory_xact_lock(k) FROM unnest($1::bigint[]) AS k"));
  QT_TRY(conn_.prepare("copies", "SELECT owner_key, body FROM events WHERE id = $1"));
  QT_TRY(
      conn_.prepare("find_sig", "SELECT 1 FROM events WHERE owner_key = $1 AND sig = $2 LIMIT 1"));
  QT_TRY(
      conn_.prepare("insert", std::string("INSERT INTO events (owner_key, ") + kColumns +
                                  ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"));
  QT_TRY(conn_.prepare("heal",
                       "UPDATE events SET chain_status = 'linked' WHERE owner_key = $1 "
                       "AND prev_sig = $2 AND chain_status = 'gap'"));
  return ok();
}

Status PostgresEventStore::ensureConnected() {
  if (conn_.healthy()) return ok();
  QT_TRY(conn_.reconnect());
  QT_TRY(conn_.exec("SET bytea_output = 'hex'"));
  return prepareStatements();
}

// The locks are taken in one order by every writer (keys sorted), released at commit.
Status PostgresEventStore::beginWrite(std::span<const StoredEvent> events) {
  writeLock_ = std::unique_lock(mu_);
  auto begin = [&]() -> Status {
    QT_TRY(ensureConnected());
    QT_TRY(conn_.exec("BEGIN"));
    std::string keys = arrayLiteral(writeLockKeys(events));
    const PgParam params[] = {{keys}};
    QT_TRY(conn_.run("lock", params));
    return ok();
  };
  if (auto st = begin(); !st) {
    rollbackWrite();
    return st;
  }
  return ok();
}

Status PostgresEventStore::commitWrite() {
  QT_TRY(conn_.exec("COMMIT"));
  writeLock_.unlock();
  return ok();
}

void PostgresEventStore::rollbackWrite() {
  if (!writeLock_.owns_lock()) return;
  if (conn_.healthy()) (void)conn_.exec("ROLLBACK");
  writeLock_.unlock();
}

bool PostgresEventStore::retryable(const Error& error) const {
  return error.code() == kPgRetryable;
}

Result<std::vector<EventStore::StoredCopy>> PostgresEventStore::copiesOf(const std::string& id) {
  const PgParam params[] = {{id}};
  QT_TRY_ASSIGN(PgResult r, conn_.run("copies", params));
  std::vector<StoredCopy> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(StoredCopy{r.text(i, 0), r.bytes(i, 1)});
  return out;
}

Result<bool> PostgresEventStore::hasSignature(const std::string& owner, const std::string& sig) {
  const PgParam params[] = {{owner}, {sig}};
  QT_TRY_ASSIGN(PgResult r, conn_.run("find_sig", params));
  return r.rows() > 0;
}

Status PostgresEventStore::insertRow(const StoredEvent& e, const std::string& owner) {
  const PgParam params[] = {{owner},     {e.ID},          {e.DeviceKey},  {e.SessionID},
                            {e.Kind},    {e.Source},      {e.Ts},         {e.Sig},
                            {e.PrevSig}, {e.ChainStatus}, {e.ReceivedAt}, {e.Body, true}};
  QT_TRY(conn_.run("insert", params));
  return ok();
}

Status PostgresEventStore::healGaps(const std::string& owner, const std::string& sig) {
  const PgParam params[] = {{owner}, {sig}};
  QT_TRY(conn_.run("heal", params));
  return ok();
}

Result<int> PostgresEventStore::schemaVersion() {
  std::lock_guard lock(mu_);
  return readVersion(conn_);
}

Result<std::vector<StoredEvent>> PostgresEventStore::events() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(PgResult r,
                conn_.query(std::string("SELECT ") + kColumns + " FROM events ORDER BY seq"));
  std::vector<StoredEvent> out;
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back(StoredEvent{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                              r.text(i, 5), r.text(i, 6), r.text(i, 7), r.text(i, 8), r.text(i, 9),
                              r.bytes(i, 10)});
  }
  return out;
}

Result<int64_t> PostgresEventStore::total() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(PgResult r, conn_.query("SELECT COUNT(*) FROM events"));
  return r.integer(0, 0);
}

Result<std::vector<Count>> PostgresEventStore::countBy(std::string_view column) {
  // The column name is one of ours, never outside input; check it all the same.
  if (column != "kind" && column != "source" && column != "chain_status") {
    return Error(ErrorKind::kInvalidArgument, "count by: unknown column " + std::string(column));
  }
  // Byte order, as SQLite sorts, whatever the database's collation.
  return countRows("SELECT " + std::string(column) + ", COUNT(*) FROM events GROUP BY 1 ORDER BY " +
                   std::string(column) + " COLLATE \"C\"");
}

Result<std::vector<Count>> PostgresEventStore::countRows(const std::string& sql) {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(PgResult r, conn_.query(sql));
  std::vector<Count> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(Count{r.text(i, 0), r.integer(i, 1)});
  return out;
}

Result<std::vector<DeviceSummary>> PostgresEventStore::devices() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(PgResult r,
                conn_.query("SELECT device_key, COUNT(*), COUNT(DISTINCT session_id), "
                            "MIN(received_at COLLATE \"C\"), MAX(received_at COLLATE \"C\") "
                            "FROM events WHERE device_key != '' GROUP BY device_key "
                            "ORDER BY MIN(seq)"));
  std::vector<DeviceSummary> out;
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back(
        DeviceSummary{r.text(i, 0), r.integer(i, 1), r.integer(i, 2), r.text(i, 3), r.text(i, 4)});
  }
  return out;
}

}  // namespace qt::server
