// The service's store: one SQLite table of accepted events with the columns a reader filters
// on, and the per-device chain bookkeeping done atomically with each insert.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/sqlite.h"
#include "util/result.h"

namespace qt::server {

// How an event relates to the chain of its device.
inline constexpr std::string_view kChainLinked = "linked";      // follows a stored event
inline constexpr std::string_view kChainNew = "new chain";      // starts a chain
inline constexpr std::string_view kChainGap = "gap";            // its predecessor is missing
inline constexpr std::string_view kChainUnsigned = "unsigned";  // carries no signature
inline constexpr std::string_view kChainUnverified =
    "unverified";  // signed, but no device key sent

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
  std::string ChainStatus;
  std::string ReceivedAt;
  std::string Body;  // the request body as received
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

class EventStore {
 public:
  // Opens or creates the store at path and makes sure its table and indexes exist.
  static Result<std::unique_ptr<EventStore>> open(const std::string& path);
  // Opens an existing store for reading only.
  static Result<std::unique_ptr<EventStore>> openReadOnly(const std::string& path);

  // Stores a new event. A verified event (ChainStatus left empty) gets its chain status here,
  // and a stored gap it closes becomes linked. Returns false, storing nothing, when the id is
  // already stored.
  Result<bool> insert(StoredEvent& event);

  Result<std::vector<StoredEvent>> events();
  Result<int64_t> total();
  // Event counts grouped by one of "kind", "source" or "chain_status", in name order.
  Result<std::vector<Count>> countBy(std::string_view column);
  Result<std::vector<DeviceSummary>> devices();

 private:
  explicit EventStore(Database db) : db_(std::move(db)) {}
  Status prepareStatements();
  Result<bool> insertLocked(StoredEvent& event);
  Result<std::string> chainStatus(const StoredEvent& event);

  std::mutex mu_;
  Database db_;
  Statement findID_, findSig_, insert_, heal_;
};

}  // namespace qt::server
