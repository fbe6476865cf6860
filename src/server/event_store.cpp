#include "server/event_store.h"

#include <array>

namespace qt::server {
namespace {

// WAL keeps readers (the report) off the writer's back; NORMAL syncs at checkpoints only,
// which loses at most the last commits on power loss, never corrupts.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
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
-- For the dashboard: the few events per device that are not linked, without reading the rest.
CREATE INDEX IF NOT EXISTS events_chain_device ON events(chain_status, device_key);
)sql";

constexpr const char* kColumns =
    "id, device_key, session_id, kind, source, ts, sig, prev_sig, chain_status, received_at, body";

// Rolls back an open transaction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction() {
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

StoredEvent readRow(const Statement& row) {
  return StoredEvent{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5),
                     row.text(6), row.text(7), row.text(8), row.text(9), row.text(10)};
}

}  // namespace

Result<std::unique_ptr<EventStore>> EventStore::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return db.error();
  std::unique_ptr<EventStore> store(new EventStore(std::move(*db)));
  if (auto st = store->db_.exec(kSchema); !st) return wrap("create schema", st.error());
  QT_TRY(store->prepareStatements());
  return store;
}

Result<std::unique_ptr<EventStore>> EventStore::openReadOnly(const std::string& path) {
  auto db = Database::open(path, /*readOnly=*/true);
  if (!db) return db.error();
  return std::unique_ptr<EventStore>(new EventStore(std::move(*db)));
}

Status EventStore::prepareStatements() {
  QT_TRY_ASSIGN(findID_, db_.prepare("SELECT 1 FROM events WHERE id = ?1"));
  QT_TRY_ASSIGN(findSig_,
                db_.prepare("SELECT 1 FROM events WHERE device_key = ?1 AND sig = ?2 LIMIT 1"));
  QT_TRY_ASSIGN(insert_, db_.prepare(std::string("INSERT INTO events (") + kColumns +
                                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  // An event that arrives after its successor (two senders racing) closes that gap.
  QT_TRY_ASSIGN(heal_, db_.prepare("UPDATE events SET chain_status = 'linked' WHERE device_key = "
                                   "?1 AND prev_sig = ?2 AND chain_status = 'gap'"));
  return ok();
}

Result<bool> EventStore::insert(StoredEvent& event) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  QT_TRY(tx.begin());
  QT_TRY_ASSIGN(bool stored, insertLocked(event));
  QT_TRY(tx.commit());
  return stored;
}

Result<bool> EventStore::insertLocked(StoredEvent& event) {
  findID_.bind(1, event.ID);
  auto seen = findID_.step();
  findID_.reset();
  if (!seen) return seen.error();
  if (*seen) return false;
  if (event.ChainStatus.empty()) {
    QT_TRY_ASSIGN(event.ChainStatus, chainStatus(event));
  }
  const std::array<const std::string*, 11> values = {
      &event.ID,  &event.DeviceKey, &event.SessionID,   &event.Kind,       &event.Source, &event.Ts,
      &event.Sig, &event.PrevSig,   &event.ChainStatus, &event.ReceivedAt, &event.Body};
  for (size_t i = 0; i < values.size(); ++i) insert_.bind(static_cast<int>(i + 1), *values[i]);
  QT_TRY(insert_.run());
  if (event.ChainStatus == kChainUnsigned || event.ChainStatus == kChainUnverified) return true;
  QT_TRY(heal_.bind(1, event.DeviceKey).bind(2, event.Sig).run());
  return true;
}

Result<std::string> EventStore::chainStatus(const StoredEvent& event) {
  if (event.PrevSig.empty()) return std::string(kChainNew);
  findSig_.bind(1, event.DeviceKey).bind(2, event.PrevSig);
  auto found = findSig_.step();
  findSig_.reset();
  if (!found) return found.error();
  return std::string(*found ? kChainLinked : kChainGap);
}

Result<std::vector<StoredEvent>> EventStore::events() {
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

Result<int64_t> EventStore::total() {
  std::lock_guard lock(mu_);
  QT_TRY_ASSIGN(Statement query, db_.prepare("SELECT COUNT(*) FROM events"));
  QT_TRY(query.step());
  return query.integer(0);
}

Result<std::vector<Count>> EventStore::countBy(std::string_view column) {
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

Result<std::vector<DeviceSummary>> EventStore::devices() {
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
