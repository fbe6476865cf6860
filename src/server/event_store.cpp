#include "server/event_store.h"

#include "server/postgres.h"
#include "server/postgres_event_store.h"
#include "server/sqlite_event_store.h"

namespace qt::server {
namespace {

constexpr int kMaxAttempts = 5;
// Large enough to take in every waiting request, small enough to keep a transaction short.
constexpr size_t kMaxBatch = 256;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Texts the store keeps must not hold NUL: PostgreSQL's text type cannot, and a store that
// kept it in one backend and refused it in the other would answer differently.
bool storable(const StoredEvent& e) {
  for (const std::string* s : {&e.ID, &e.DeviceKey, &e.SessionID, &e.Kind, &e.Source, &e.Ts, &e.Sig,
                               &e.PrevSig, &e.ChainStatus, &e.ReceivedAt}) {
    if (s->find('\0') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string StoreLocation::display() const {
  return Kind == Backend::kPostgres ? redactConnInfo(Target) : Target;
}

Result<StoreLocation> parseStoreLocation(std::string_view text) {
  if (startsWith(text, "postgres://") || startsWith(text, "postgresql://")) {
    return StoreLocation{StoreLocation::Backend::kPostgres, std::string(text)};
  }
  if (startsWith(text, "sqlite:")) text.remove_prefix(7);
  if (text.empty()) return Error(ErrorKind::kInvalidArgument, "empty database location");
  return StoreLocation{StoreLocation::Backend::kSqlite, std::string(text)};
}

Result<std::unique_ptr<EventStore>> EventStore::open(const std::string& location) {
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(location));
  if (where.Kind == StoreLocation::Backend::kPostgres) {
    QT_TRY_ASSIGN(auto store, PostgresEventStore::open(where.Target));
    return std::unique_ptr<EventStore>(std::move(store));
  }
  QT_TRY_ASSIGN(auto store, SqliteEventStore::open(where.Target));
  return std::unique_ptr<EventStore>(std::move(store));
}

Result<std::unique_ptr<EventStore>> EventStore::openReadOnly(const std::string& location) {
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(location));
  if (where.Kind == StoreLocation::Backend::kPostgres) {
    QT_TRY_ASSIGN(auto store, PostgresEventStore::openReadOnly(where.Target));
    return std::unique_ptr<EventStore>(std::move(store));
  }
  QT_TRY_ASSIGN(auto store, SqliteEventStore::openReadOnly(where.Target));
  return std::unique_ptr<EventStore>(std::move(store));
}

std::string EventStore::ownerOf(const StoredEvent& event) {
  return event.ChainStatus.empty() ? event.DeviceKey : std::string();
}

// One request waiting for its event to be written.
struct EventStore::Pending {
  StoredEvent* Event = nullptr;
  std::optional<Result<InsertOutcome>> Outcome;
};

Result<InsertOutcome> EventStore::insert(StoredEvent& event) {
  Pending me{&event, std::nullopt};
  std::unique_lock lock(queueMu_);
  queue_.push_back(&me);
  while (!me.Outcome) {
    if (writing_) {
      queueCv_.wait(lock);
      continue;
    }
    // Nobody is writing: this caller writes everything waiting, its own event included. It
    // waits for nobody still on the way: a commit is the longest step, and the events that
    // queue up during it make the next batch.
    writing_ = true;
    size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    lock.unlock();
    writePending(std::move(batch));
    lock.lock();
    writing_ = false;
    queueCv_.notify_all();
  }
  return std::move(*me.Outcome);
}

EventStore::WriteStats EventStore::writeStats() const {
  return WriteStats{transactions_.load(), eventsWritten_.load()};
}

void EventStore::writePending(std::vector<Pending*> batch) {
  std::vector<StoredEvent> events;
  events.reserve(batch.size());
  for (Pending* p : batch) events.push_back(std::move(*p->Event));
  auto outcomes = insertBatch(events);
  std::lock_guard lock(queueMu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    *batch[i]->Event = std::move(events[i]);
    if (outcomes)
      batch[i]->Outcome = (*outcomes)[i];
    else
      batch[i]->Outcome = outcomes.error();
  }
}

Result<std::vector<InsertOutcome>> EventStore::insertBatch(std::span<StoredEvent> events) {
  // A retry starts from what the caller gave, not from a half-decided attempt.
  std::vector<std::string> given;
  for (const auto& e : events) given.push_back(e.ChainStatus);
  for (int attempt = 1;; ++attempt) {
    auto outcomes = writeBatch(events);
    if (outcomes || attempt == kMaxAttempts || !retryable(outcomes.error())) return outcomes;
    for (size_t i = 0; i < events.size(); ++i) events[i].ChainStatus = given[i];
  }
}

Result<std::vector<InsertOutcome>> EventStore::writeBatch(std::span<StoredEvent> events) {
  QT_TRY(beginWrite(events));
  std::vector<InsertOutcome> outcomes;
  for (auto& e : events) {
    auto outcome = insertOne(e);
    if (!outcome) {
      rollbackWrite();
      return outcome.error();
    }
    outcomes.push_back(*outcome);
  }
  if (auto st = commitWrite(); !st) {
    rollbackWrite();
    return st.error();
  }
  transactions_.fetch_add(1, std::memory_order_relaxed);
  eventsWritten_.fetch_add(events.size(), std::memory_order_relaxed);
  return outcomes;
}

// The rules for one event, inside the batch's transaction.
Result<InsertOutcome> EventStore::insertOne(StoredEvent& event) {
  if (!storable(event)) return InsertOutcome::kInvalid;
  const std::string owner = ownerOf(event);
  QT_TRY_ASSIGN(auto copies, copiesOf(event.ID));
  bool sameBody = false, otherBody = false;
  for (const auto& c : copies) {
    if (c.Owner == owner)
      return c.Body == event.Body ? InsertOutcome::kDuplicate : InsertOutcome::kConflict;
    (c.Body == event.Body ? sameBody : otherBody) = true;
  }
  // An unproven sender cannot take an id another sender holds; the same body sent again
  // without its device key is a resend of what is stored.
  if (owner.empty() && (sameBody || otherBody)) {
    return sameBody ? InsertOutcome::kDuplicate : InsertOutcome::kConflict;
  }
  if (event.ChainStatus.empty()) {
    QT_TRY_ASSIGN(event.ChainStatus, chainStatus(event, owner));
  }
  QT_TRY(insertRow(event, owner));
  if (!owner.empty()) QT_TRY(healGaps(owner, event.Sig));
  return otherBody ? InsertOutcome::kStoredDespiteClash : InsertOutcome::kStored;
}

Result<std::string> EventStore::chainStatus(const StoredEvent& event, const std::string& owner) {
  if (event.PrevSig.empty()) return std::string(kChainNew);
  QT_TRY_ASSIGN(bool found, hasSignature(owner, event.PrevSig));
  return std::string(found ? kChainLinked : kChainGap);
}

}  // namespace qt::server
