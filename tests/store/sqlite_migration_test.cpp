#include <gtest/gtest.h>

#include "server/event_store.h"
#include "server/sqlite.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

// A file written by the previous release: no recorded version, the id alone unique.
void writeFirstVersionFile(const std::string& path) {
  auto db = Database::open(path).value();
  ASSERT_TRUE(db.exec(R"sql(
CREATE TABLE events (
  seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, device_key TEXT NOT NULL,
  session_id TEXT NOT NULL, kind TEXT NOT NULL, source TEXT NOT NULL, ts TEXT NOT NULL,
  sig TEXT NOT NULL, prev_sig TEXT NOT NULL, chain_status TEXT NOT NULL,
  received_at TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX events_device_sig ON events(device_key, sig);
INSERT INTO events (id, device_key, session_id, kind, source, ts, sig, prev_sig, chain_status,
                    received_at, body) VALUES
  ('e1', 'K1', 's', 'prompt', 'codex', '2025-01-01T00:00:00Z', 'sig-e1', '', 'new chain',
   '2025-01-01T00:00:01.000Z', '{"id":"e1"}'),
  ('e2', 'K1', 's', 'prompt', 'codex', '2025-01-01T00:00:00Z', '', '', 'unsigned',
   '2025-01-01T00:00:02.000Z', '{"id":"e2"}');
)sql"));
}

StoredEvent verified(const std::string& id, const std::string& prev) {
  return StoredEvent{id,
                     "K1",
                     "s",
                     "prompt",
                     "codex",
                     "2025-01-01T00:00:00Z",
                     "sig-" + id,
                     prev,
                     "",
                     "2025-01-01T00:00:03.000Z",
                     "{\"id\":\"" + id + "\",\"v\":2}"};
}

// The report reads an old file as it is; the service migrates it on start, keeping every event,
// after which ids are held per verified device.
TEST(SqliteMigration, OpensAndMigratesAFileOfThePreviousRelease) {
  testing::TempDir dir;
  const std::string path = dir.file("old.db");
  writeFirstVersionFile(path);
  {
    auto reader = EventStore::openReadOnly(path).value();
    EXPECT_EQ(reader->schemaVersion().value(), 1);
    EXPECT_EQ(reader->total().value(), 2);
  }
  auto store = EventStore::open(path).value();
  EXPECT_EQ(store->schemaVersion().value(), kSchemaVersion);
  auto events = store->events().value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, "e1");
  EXPECT_EQ(events[1].ChainStatus, "unsigned");
  EXPECT_EQ(events[1].Body, "{\"id\":\"e2\"}");
  const struct {
    StoredEvent event;
    InsertOutcome want;
    const char* status;
  } kCases[] = {
      // The old unsigned e2 named K1 without proof: K1's real e2 is stored beside it.
      {verified("e2", "sig-e1"), InsertOutcome::kStoredDespiteClash, "linked"},
      // e1 was verified for K1: the same id with another body is a conflict.
      {verified("e1", ""), InsertOutcome::kConflict, ""},
      {verified("e3", "sig-e2"), InsertOutcome::kStored, "linked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.event.ID);
    StoredEvent e = c.event;
    EXPECT_EQ(store->insert(e).value(), c.want);
    EXPECT_EQ(e.ChainStatus, c.status);
  }
  EXPECT_EQ(store->total().value(), 4);
}

TEST(SqliteMigration, RefusesAFileFromANewerRelease) {
  testing::TempDir dir;
  const std::string path = dir.file("new.db");
  ASSERT_TRUE(EventStore::open(path));
  ASSERT_TRUE(Database::open(path).value().exec(
      "INSERT INTO schema_migrations (version, applied_at) VALUES (99, 'later')"));
  auto store = EventStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("schema version 99 is newer than this build"),
            std::string::npos)
      << store.error().message();
}

}  // namespace
}  // namespace qt::server
