// The service's store: one table of accepted events with the columns a reader filters on, and
// the per-device chain bookkeeping done atomically with each insert. Two implementations share
// the rules written here: SQLite (an embedded file, the default) and PostgreSQL (a database
// server several service instances can share).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace qt::server {

// How an event relates to the chain of its device.
inline constexpr std::string_view kChainLinked = "linked";      // follows a stored event
inline constexpr std::string_view kChainNew = "new chain";      // starts a chain
inline constexpr std::string_view kChainGap = "gap";            // its predecessor is missing
inline constexpr std::string_view kChainUnsigned = "unsigned";  // carries no signature
inline constexpr std::string_view kChainUnverified =
    "unverified";  // signed, but no device key sent

// The schema version this build writes; older stores are migrated when opened for writing.
inline constexpr int kSchemaVersion = 5;

// Both backends' step to version 5: every index costs each insert a page write, so keep those
// a question of the service's asks. Gaps are looked up by owner and missing predecessor only to
// be healed, so that index holds the gaps alone; counts and lists by chain status use the
// (chain_status, device_key) index; session, event time and arrival time were asked by nobody.
inline constexpr const char* kLeanIndexSchema = R"sql(
DROP INDEX IF EXISTS events_owner_prev_sig;
CREATE INDEX events_gap_prev_sig ON events(owner_key, prev_sig) WHERE chain_status = 'gap';
DROP INDEX IF EXISTS events_chain_status;
DROP INDEX IF EXISTS events_session;
DROP INDEX IF EXISTS events_ts;
DROP INDEX IF EXISTS events_received_at;
)sql";

// One event as the service keeps it.
struct StoredEvent {
  std::string ID;
  std::string DeviceKey;  // base64 device public key; empty when the request had none
  std::string SessionID;
  std::string Kind;
  std::string Source;
  std::string Ts;
  std::string Sig;
  std::string PrevSig;
  std::string ChainStatus;  // left empty for a verified event: the store decides
  std::string ReceivedAt;
  std::string Body;  // the request body as received
};

// What became of one event offered to the store.
enum class InsertOutcome {
  kStored,              // new: stored, its chain status set
  kDuplicate,           // the same event is already stored; nothing stored
  kConflict,            // the id is taken by a different event of this sender; nothing stored
  kStoredDespiteClash,  // stored for its verified device, though another sender holds the id
  kInvalid,             // a field the store cannot keep (a NUL character); nothing stored
};

struct Count {
  std::string Name;
  int64_t N = 0;
};

struct DeviceSummary {
  std::string DeviceKey;
  int64_t Events = 0;
  int64_t Sessions = 0;
  std::string FirstReceived;
  std::string LastReceived;
};

// Where a store lives: a SQLite file or a PostgreSQL connection string.
struct StoreLocation {
  enum class Backend { kSqlite, kPostgres };
  Backend Kind = Backend::kSqlite;
  std::string Target;  // the file path, or the connection string as given
  // The path, or the connection string without its password.
  std::string display() const;
};

// "postgres://..." and "postgresql://..." name a PostgreSQL database; "sqlite:PATH" and any
// other text a SQLite file.
Result<StoreLocation> parseStoreLocation(std::string_view text);

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Opens or creates the store and brings its schema to the current version.
  static Result<std::unique_ptr<EventStore>> open(const std::string& location);
  // Opens an existing store for reading only; its schema is left as it is.
  static Result<std::unique_ptr<EventStore>> openReadOnly(const std::string& location);

  // Offers one event. Requests arriving together are written in one transaction: a caller
  // waits while another writes, then the first of those waiting writes its own event and
  // everyone else's queued meanwhile.
  Result<InsertOutcome> insert(StoredEvent& event);
  // Offers several events in one transaction, in order; each gets its outcome, and a stored
  // one its chain status. A failure leaves none of them stored.
  Result<std::vector<InsertOutcome>> insertBatch(std::span<StoredEvent> events);

  // Write transactions committed and the events offered in them, since the store was opened.
  struct WriteStats {
    uint64_t Transactions = 0;
    uint64_t Events = 0;
  };
  WriteStats writeStats() const;

  virtual Result<int> schemaVersion() = 0;
  virtual Result<std::vector<StoredEvent>> events() = 0;
  virtual Result<int64_t> total() = 0;
  // Event counts grouped by one of "kind", "source" or "chain_status", in name order.
  virtual Result<std::vector<Count>> countBy(std::string_view column) = 0;
  virtual Result<std::vector<DeviceSummary>> devices() = 0;

 protected:
  // A copy of an id already stored: whose it is and its body.
  struct StoredCopy {
    std::string Owner;
    std::string Body;
  };

  // The primitives the insert rules are written against; all run inside beginWrite/commitWrite.
  // beginWrite is told the owners and ids about to be written so that a shared database can
  // lock them against other writers.
  virtual Status beginWrite(std::span<const StoredEvent> events) = 0;
  virtual Status commitWrite() = 0;
  virtual void rollbackWrite() = 0;
  // True when a failed write transaction may succeed if run again.
  virtual bool retryable(const Error& error) const = 0;
  virtual Result<std::vector<StoredCopy>> copiesOf(const std::string& id) = 0;
  virtual Result<bool> hasSignature(const std::string& owner, const std::string& sig) = 0;
  virtual Status insertRow(const StoredEvent& event, const std::string& owner) = 0;
  // Marks as linked the gaps whose missing predecessor is the event with this signature.
  virtual Status healGaps(const std::string& owner, const std::string& sig) = 0;

  // Whose chain and ids an event belongs to: its device when the signature was verified,
  // nobody ("") otherwise, so that an unproven event never stands in a device's name.
  static std::string ownerOf(const StoredEvent& event);

 private:
  struct Pending;
  Result<std::vector<InsertOutcome>> writeBatch(std::span<StoredEvent> events);
  Result<InsertOutcome> insertOne(StoredEvent& event);
  Result<std::string> chainStatus(const StoredEvent& event, const std::string& owner);
  void writePending(std::vector<Pending*> batch);

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<Pending*> queue_;
  bool writing_ = false;
  std::atomic<uint64_t> transactions_{0}, eventsWritten_{0};
};

}  // namespace qt::server
