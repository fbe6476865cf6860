#include "server/event_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "server/sqlite.h"
#include "store/store_backends.h"

namespace qt::server {
namespace {

using testing::StoreBackend;

// An event as the handler hands it over: verified ones (a device key and no status) are
// chained by the store; others arrive with their status decided.
StoredEvent verified(const std::string& device, const std::string& id, const std::string& prev,
                     const std::string& body = "") {
  return StoredEvent{id,
                     device,
                     "s1",
                     "prompt",
                     "claude-code",
                     "2025-01-01T00:00:00Z",
                     "sig-" + id,
                     prev,
                     "",
                     "2025-01-01T00:00:01.000Z",
                     body.empty() ? "{\"id\":\"" + id + "\"}" : body};
}

StoredEvent unproven(const std::string& device, const std::string& id, std::string_view status,
                     const std::string& body) {
  StoredEvent e = verified(device, id, "", body);
  e.ChainStatus = std::string(status);
  if (status == kChainUnsigned) e.Sig.clear();
  return e;
}

class EventStoreTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  std::map<std::string, std::string> statusByID(EventStore& store) {
    std::map<std::string, std::string> out;
    const auto events = store.events().value();
    for (const auto& e : events) out[e.DeviceKey + "/" + e.ID] += e.ChainStatus;
    return out;
  }
  testing::TempDir dir_;
};

// The rules every backend follows, one event after another: chains per device, gaps healed,
// duplicates and conflicts by id and body, ids held per sender, fields a store cannot keep.
TEST_P(EventStoreTest, FollowsChainsDuplicatesAndConflicts) {
  QT_FRESH_LOCATION_OR_SKIP(location, GetParam(), dir_);
  auto store = EventStore::open(location).value();
  const StoredEvent a1 = verified("A", "a1", "");
  StoredEvent nul = verified("A", "n1", "");
  nul.SessionID = std::string("s\0x", 3);
  const struct {
    const char* name;
    StoredEvent event;
    InsertOutcome want;
    std::string status;  // after insert, for a stored event
  } kSteps[] = {
      {"first of a chain", a1, InsertOutcome::kStored, "new chain"},
      {"successor missing its predecessor", verified("A", "a3", "sig-a2"), InsertOutcome::kStored,
       "gap"},
      {"the missing predecessor", verified("A", "a2", "sig-a1"), InsertOutcome::kStored, "linked"},
      {"another device's chain", verified("B", "b1", "sig-a1"), InsertOutcome::kStored, "gap"},
      {"the same event again", a1, InsertOutcome::kDuplicate, ""},
      {"its id with another body", verified("A", "a1", "", "{\"other\":1}"),
       InsertOutcome::kConflict, ""},
      {"its body again without a key", unproven("", "a1", kChainUnverified, a1.Body),
       InsertOutcome::kDuplicate, ""},
      {"its id, unsigned, another body", unproven("A", "a1", kChainUnsigned, "{\"spoof\":1}"),
       InsertOutcome::kConflict, ""},
      {"an id taken first by an unsigned event naming A",
       unproven("A", "a4", kChainUnsigned, "{\"spoof\":2}"), InsertOutcome::kStored, "unsigned"},
      {"the real event of that id", verified("A", "a4", "sig-a3"),
       InsertOutcome::kStoredDespiteClash, "linked"},
      {"an id taken first by another device", verified("B", "a5", "", "{\"b\":5}"),
       InsertOutcome::kStored, "new chain"},
      {"the real event of that id", verified("A", "a5", "sig-a4"),
       InsertOutcome::kStoredDespiteClash, "linked"},
      {"a NUL in a field", nul, InsertOutcome::kInvalid, ""},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    StoredEvent e = step.event;
    auto outcome = store->insert(e);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, step.want);
    if (!step.status.empty()) {
      EXPECT_EQ(e.ChainStatus, step.status);
    }
  }
  const std::map<std::string, std::string> want = {
      {"A/a1", "new chain"}, {"A/a2", "linked"},    {"A/a3", "linked"}, {"A/a4", "unsigned"},
      {"B/b1", "gap"},       {"B/a5", "new chain"}, {"A/a5", "linked"}};
  auto got = statusByID(*store);
  // a4 is held twice: the unsigned event naming A and A's verified one.
  EXPECT_EQ(got.at("A/a4"), "unsignedlinked");
  got.erase("A/a4");
  auto rest = want;
  rest.erase("A/a4");
  EXPECT_EQ(got, rest);
  EXPECT_EQ(store->total().value(), 8);
}

// A batch is one transaction: later events see earlier ones, out-of-order ones heal.
TEST_P(EventStoreTest, WritesABatchInOrder) {
  QT_FRESH_LOCATION_OR_SKIP(location, GetParam(), dir_);
  auto store = EventStore::open(location).value();
  std::vector<StoredEvent> batch = {verified("A", "a2", "sig-a1"), verified("A", "a1", ""),
                                    verified("A", "a1", ""), verified("A", "a1", "", "{}"),
                                    verified("B", "b1", "")};
  auto outcomes = store->insertBatch(batch);
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  EXPECT_EQ(*outcomes,
            (std::vector<InsertOutcome>{InsertOutcome::kStored, InsertOutcome::kStored,
                                        InsertOutcome::kDuplicate, InsertOutcome::kConflict,
                                        InsertOutcome::kStored}));
  EXPECT_EQ(batch[0].ChainStatus, "gap");  // as decided then; the store heals it
  EXPECT_EQ(statusByID(*store),
            (std::map<std::string, std::string>{
                {"A/a1", "new chain"}, {"A/a2", "linked"}, {"B/b1", "new chain"}}));
}

// Requests offering events at once share transactions: each event is stored once with its
// chain, whether it was written by its own caller or by another that was writing already. Each
// caller offers a chain of events in turn, so batches hand over the writing many times (a
// caller left waiting would hang the test).
TEST_P(EventStoreTest, ConcurrentOffersAreEachStoredOnce) {
  QT_FRESH_LOCATION_OR_SKIP(location, GetParam(), dir_);
  auto store = EventStore::open(location).value();
  StoredEvent first = verified("A", "a0", "");
  auto stored = store->insert(first);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, InsertOutcome::kStored);
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::vector<std::optional<InsertOutcome>>> outcomes(
      kThreads, std::vector<std::optional<InsertOutcome>>(kEach));
  auto device = [](int t) { return "D" + std::to_string(t); };
  auto idOf = [](int t, int i) { return "e" + std::to_string(t) + "-" + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        StoredEvent e = verified(device(t), idOf(t, i), i == 0 ? "" : "sig-" + idOf(t, i - 1));
        auto outcome = store->insert(e);
        if (outcome) outcomes[static_cast<size_t>(t)][static_cast<size_t>(i)] = *outcome;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::string> want{{"A/a0", "new chain"}};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(outcomes[static_cast<size_t>(t)][static_cast<size_t>(i)], InsertOutcome::kStored)
          << t << "/" << i;
      want[device(t) + "/" + idOf(t, i)] = i == 0 ? "new chain" : "linked";
    }
  }
  EXPECT_EQ(statusByID(*store), want);
}

// What the report reads comes out alike from both backends: byte order of names, devices in
// order of arrival, bodies byte for byte.
TEST_P(EventStoreTest, ReadsBackWhatItStored) {
  QT_FRESH_LOCATION_OR_SKIP(location, GetParam(), dir_);
  auto store = EventStore::open(location).value();
  std::vector<StoredEvent> batch = {verified("K2", "e1", ""), verified("K1", "e2", ""),
                                    verified("K2", "e3", "sig-e1", "{\"x\":\"\xff\xfe\"}")};
  batch[0].Kind = "alpha";
  batch[1].Kind = "Zeta";
  batch[2].Kind = "alpha";
  batch[2].SessionID = "s2";
  batch[2].ReceivedAt = "2025-01-01T00:00:02.000Z";
  ASSERT_TRUE(store->insertBatch(batch));
  auto kinds = store->countBy("kind").value();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].Name, "Zeta");
  EXPECT_EQ(kinds[1].Name, "alpha");
  EXPECT_EQ(kinds[1].N, 2);
  auto devices = store->devices().value();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].DeviceKey, "K2");
  EXPECT_EQ(devices[0].Events, 2);
  EXPECT_EQ(devices[0].Sessions, 2);
  EXPECT_EQ(devices[0].LastReceived, "2025-01-01T00:00:02.000Z");
  auto events = store->events().value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Body, "{\"x\":\"\xff\xfe\"}");
  EXPECT_EQ(events[2].ChainStatus, "linked");
  EXPECT_FALSE(store->countBy("body; DROP TABLE events"));
}

// The schema version is recorded; opening again (for writing or reading) keeps the events.
TEST_P(EventStoreTest, RecordsItsSchemaVersionAndReopens) {
  QT_FRESH_LOCATION_OR_SKIP(location, GetParam(), dir_);
  {
    auto store = EventStore::open(location).value();
    EXPECT_EQ(store->schemaVersion().value(), kSchemaVersion);
    StoredEvent e = verified("A", "a1", "");
    ASSERT_EQ(store->insert(e).value(), InsertOutcome::kStored);
  }
  auto again = EventStore::open(location).value();
  EXPECT_EQ(again->schemaVersion().value(), kSchemaVersion);
  StoredEvent e = verified("A", "a1", "");
  EXPECT_EQ(again->insert(e).value(), InsertOutcome::kDuplicate);
  auto reader = EventStore::openReadOnly(location).value();
  EXPECT_EQ(reader->total().value(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, EventStoreTest,
                         ::testing::Values(StoreBackend::kSqlite, StoreBackend::kPostgres),
                         testing::backendName);

TEST(StoreLocation, NamesTheBackend) {
  const struct {
    const char* text;
    StoreLocation::Backend kind;
    const char* target;
    const char* display;
  } kCases[] = {
      {"ingest.db", StoreLocation::Backend::kSqlite, "ingest.db", "ingest.db"},
      {"sqlite:/var/lib/q.db", StoreLocation::Backend::kSqlite, "/var/lib/q.db", "/var/lib/q.db"},
      {"postgres://u:secret@db:5432/q", StoreLocation::Backend::kPostgres,
       "postgres://u:secret@db:5432/q", "postgres://u:***@db:5432/q"},
      {"postgresql://db/q?password=secret&sslmode=require", StoreLocation::Backend::kPostgres,
       "postgresql://db/q?password=secret&sslmode=require",
       "postgresql://db/q?password=***&sslmode=require"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto where = parseStoreLocation(c.text).value();
    EXPECT_EQ(where.Kind, c.kind);
    EXPECT_EQ(where.Target, c.target);
    EXPECT_EQ(where.display(), c.display);
  }
  EXPECT_FALSE(parseStoreLocation("sqlite:"));
}

}  // namespace
}  // namespace qt::server
