// A thin owning layer over SQLite: a connection, prepared statements with positional binds,
// and errors as values. Nothing else in the service includes sqlite3.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qt::server {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Binds a text (bytes kept as they are) or an integer to the 1-based parameter.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  // Advances one row: true with a row, false when done, an error otherwise.
  Result<bool> step();
  // Runs to completion (for statements without rows).
  Status run();
  // Clears bindings and rewinds so the statement can run again.
  void reset();

  std::string text(int column) const;
  int columns() const;
  int64_t integer(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class Database {
 public:
  // Opens (and creates) the database file. Missing parent directories are an error.
  static Result<Database> open(const std::string& path, bool readOnly = false);

  // Runs one or more statements separated by semicolons, without results.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last insert, update or delete.
  int64_t changes() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
  Error lastError(std::string_view context) const;
};

}  // namespace qt::server
