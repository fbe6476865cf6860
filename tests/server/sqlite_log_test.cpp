// The write-ahead log's writes are gathered per transaction: what a commit wrote must be in the
// file when the commit returns, whatever its size, for every other connection to read.
#include <gtest/gtest.h>

#include <string>

#include "server/sqlite.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

Database openWal(const std::string& path) {
  auto db = Database::open(path).value();
  EXPECT_TRUE(
      db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
              "PRAGMA wal_autocheckpoint = 0"));
  return db;
}

int64_t countRows(Database& db) {
  auto q = db.prepare("SELECT COUNT(*) FROM t").value();
  EXPECT_TRUE(q.step().value());
  return q.integer(0);
}

// Each commit is seen by a reader on another connection the moment it returns.
TEST(SqliteLog, EveryCommitIsReadableAtOnceByAnotherConnection) {
  testing::TempDir dir;
  Database writer = openWal(dir.file("log.db"));
  ASSERT_TRUE(writer.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  Database reader = Database::open(dir.file("log.db")).value();
  auto insert = writer.prepare("INSERT INTO t (n, body) VALUES (?1, ?2)").value();
  for (int64_t n = 1; n <= 60; ++n) {
    ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
    // Bodies from a few bytes to several pages, so that commits end at varied offsets.
    ASSERT_TRUE(insert.bind(1, n).bind(2, std::string(static_cast<size_t>(n * n * 7), 'a')).run());
    ASSERT_TRUE(writer.exec("COMMIT"));
    ASSERT_EQ(countRows(reader), n);
  }
  ASSERT_TRUE(reader.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(countRows(writer), 60);
}

// A transaction larger than the page cache and than what is gathered at once: pages spill to
// the log before the commit and are read back from it; a rolled-back one leaves no trace; the
// committed bytes come back exactly, on another connection and after reopening.
TEST(SqliteLog, LargeTransactionsSpillRollBackAndReadBackExactly) {
  testing::TempDir dir;
  const std::string path = dir.file("big.db");
  auto body = [](int64_t n) {
    std::string text(300 * 1024, static_cast<char>('a' + n % 26));
    text.replace(0, std::to_string(n).size(), std::to_string(n));
    return text;
  };
  auto fill = [&](Database& db, int64_t from, int64_t to) {
    auto insert = db.prepare("INSERT INTO t (n, body) VALUES (?1, ?2)").value();
    for (int64_t n = from; n < to; ++n) ASSERT_TRUE(insert.bind(1, n).bind(2, body(n)).run());
  };
  {
    Database db = openWal(path);
    ASSERT_TRUE(db.exec("PRAGMA cache_size = 64; CREATE TABLE t (n INTEGER PRIMARY KEY, body)"));
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    fill(db, 0, 20);  // 6 MiB through a cache of 64 pages
    EXPECT_EQ(countRows(db), 20);
    ASSERT_TRUE(db.exec("ROLLBACK"));
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    fill(db, 100, 120);
    ASSERT_TRUE(db.exec("COMMIT"));
    Database other = Database::open(path).value();
    EXPECT_EQ(countRows(other), 20);
  }
  Database reopened = Database::open(path).value();
  auto q = reopened.prepare("SELECT n, body FROM t ORDER BY n").value();
  int64_t want = 100;
  while (q.step().value()) {
    ASSERT_EQ(q.integer(0), want);
    ASSERT_TRUE(q.text(1) == body(want)) << "row " << want;
    ++want;
  }
  EXPECT_EQ(want, 120);
}

// A transaction that spilled frames and was rolled back leaves nothing gathered to be written
// later over the frames that the next writer commits at the same place in the log.
TEST(SqliteLog, ARolledBackSpillLeavesTheNextWritersFramesIntact) {
  testing::TempDir dir;
  const std::string path = dir.file("undo.db");
  Database second = openWal(path);
  ASSERT_TRUE(second.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, body TEXT)"));
  {
    Database first = Database::open(path).value();
    ASSERT_TRUE(first.exec("PRAGMA cache_size = 64; BEGIN IMMEDIATE"));
    auto spill = first.prepare("INSERT INTO t (n, body) VALUES (?1, ?2)").value();
    for (int64_t n = 0; n < 5; ++n) {
      ASSERT_TRUE(spill.bind(1, n).bind(2, std::string(300 * 1024, 'x')).run());
    }
    ASSERT_TRUE(first.exec("ROLLBACK"));
    ASSERT_TRUE(second.exec(
        "BEGIN IMMEDIATE; INSERT INTO t (n, body) VALUES (1, 'one'), (2, 'two'); COMMIT"));
  }  // the first connection closes after the second one's commit
  Database third = Database::open(path).value();
  auto check = third.prepare("PRAGMA integrity_check").value();
  ASSERT_TRUE(check.step().value());
  EXPECT_EQ(check.text(0), "ok");
  auto rows = third.prepare("SELECT group_concat(body, ',') FROM t ORDER BY n").value();
  ASSERT_TRUE(rows.step().value());
  EXPECT_EQ(rows.text(0), "one,two");
}

}  // namespace
}  // namespace qt::server
