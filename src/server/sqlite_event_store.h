// The event store in one SQLite file: the embedded default, for one service process (or a few
// on one machine, serialized by SQLite's write lock).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "server/event_store.h"
#include "server/sqlite.h"

namespace qt::server {

class SqliteEventStore final : public EventStore {
 public:
  // Opens or creates the file and migrates its schema to the current version.
  static Result<std::unique_ptr<SqliteEventStore>> open(const std::string& path);
  static Result<std::unique_ptr<SqliteEventStore>> openReadOnly(const std::string& path);
  ~SqliteEventStore() override;

  Result<int> schemaVersion() override;
  Result<std::vector<StoredEvent>> events() override;
  Result<int64_t> total() override;
  Result<std::vector<Count>> countBy(std::string_view column) override;
  Result<std::vector<DeviceSummary>> devices() override;

 protected:
  Status beginWrite(std::span<const StoredEvent> events) override;
  Status commitWrite() override;
  void rollbackWrite() override;
  bool retryable(const Error&) const override { return false; }
  Result<std::vector<StoredCopy>> copiesOf(const std::string& id) override;
  Result<bool> hasSignature(const std::string& owner, const std::string& sig) override;
  Status insertRow(const StoredEvent& event, const std::string& owner) override;
  Status healGaps(const std::string& owner, const std::string& sig) override;

 private:
  SqliteEventStore(Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Status migrate();
  Status prepareStatements();
  void startCheckpointer();
  void checkpointLoop(Database db);

  std::mutex mu_;  // one user of the connection at a time
  std::unique_lock<std::mutex> writeLock_;
  Database db_;
  std::string path_;
  Statement copies_, findSig_, insert_, findGap_, heal_, begin_, commit_;

  // Moves the write-ahead log into the file on its own connection, off the request path.
  std::thread checkpointer_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace qt::server
