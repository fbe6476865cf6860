// The two store backends as a test parameter: each test gets a fresh, empty store of the kind,
// a SQLite file in a temporary directory or a new database on the shared scratch cluster.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/event_store.h"
#include "support/postgres_cluster.h"
#include "support/temp_dir.h"

namespace qt::testing {

enum class StoreBackend { kSqlite, kPostgres };

inline std::string backendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param == StoreBackend::kSqlite ? "SQLite" : "PostgreSQL";
}

// A new empty database of the backend, or "" with the reason in *why.
inline std::string freshLocation(StoreBackend backend, const TempDir& dir, std::string* why) {
  if (backend == StoreBackend::kSqlite) return dir.file("events.db");
  PgCluster* cluster = sharedPgCluster(why);
  if (cluster == nullptr) return "";
  std::string uri = cluster->createDatabase();
  if (uri.empty()) *why = "cannot create a database on the scratch cluster";
  return uri;
}

// Skips the test (with the reason) when the backend cannot run here.
#define QT_FRESH_LOCATION_OR_SKIP(var, backend, dir)            \
  std::string var;                                              \
  {                                                             \
    std::string qt_why_;                                        \
    var = ::qt::testing::freshLocation(backend, dir, &qt_why_); \
    if (var.empty()) GTEST_SKIP() << qt_why_;                   \
  }

}  // namespace qt::testing
