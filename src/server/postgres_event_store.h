// The event store in a PostgreSQL database, shared by any number of service processes. Each
// write transaction first takes advisory locks on the devices and ids it writes, so that two
// instances never decide a chain status or an id from the same stale view.
#pragma once

#include <memory>
#include <mutex>

#include "server/event_store.h"
#include "server/postgres.h"

namespace qt::server {

class PostgresEventStore final : public EventStore {
 public:
  // Connects and migrates the schema to the current version (creating it in an empty database).
  static Result<std::unique_ptr<PostgresEventStore>> open(const std::string& conninfo);
  // Connects for reading only; the database must hold a store already.
  static Result<std::unique_ptr<PostgresEventStore>> openReadOnly(const std::string& conninfo);

  Result<int> schemaVersion() override;
  Result<std::vector<StoredEvent>> events() override;
  Result<int64_t> total() override;
  Result<std::vector<Count>> countBy(std::string_view column) override;
  Result<std::vector<DeviceSummary>> devices() override;

 protected:
  Status beginWrite(std::span<const StoredEvent> events) override;
  Status commitWrite() override;
  void rollbackWrite() override;
  bool retryable(const Error& error) const override;
  Result<std::vector<StoredCopy>> copiesOf(const std::string& id) override;
  Result<bool> hasSignature(const std::string& owner, const std::string& sig) override;
  Status insertRow(const StoredEvent& event, const std::string& owner) override;
  Status healGaps(const std::string& owner, const std::string& sig) override;

 private:
  explicit PostgresEventStore(PgConnection conn) : conn_(std::move(conn)) {}
  Status migrate();
  Status prepareStatements();
  Status ensureConnected();
  Result<std::vector<Count>> countRows(const std::string& sql);

  std::mutex mu_;  // one user of the connection at a time
  std::unique_lock<std::mutex> writeLock_;
  PgConnection conn_;
};

// The advisory lock keys of a batch, sorted so that every writer takes them in the same order:
// one per verified device (its chain) and one per id (who holds it).
std::vector<int64_t> writeLockKeys(std::span<const StoredEvent> events);

}  // namespace qt::server
