// The connection the dashboard reads and indexes through, on either store backend. Statements
// are written once with "?" or "?N" placeholders; each backend runs them in its own form and
// keeps them prepared, and rows come back as text (integers parsed on reading).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace qt::server {

using SqlValue = std::variant<std::string, int64_t>;

class SqlRows {
 public:
  int rows() const { return static_cast<int>(cells_.size()); }
  const std::string& text(int row, int column) const;
  // 0 for an empty (NULL) cell.
  int64_t integer(int row, int column) const;
  void add(std::vector<std::string> row) { cells_.push_back(std::move(row)); }

 private:
  std::vector<std::vector<std::string>> cells_;
};

class DashboardDb {
 public:
  // "sqlite:PATH" style locations are resolved by the caller: a file path or a libpq URI.
  static Result<std::unique_ptr<DashboardDb>> openSqlite(const std::string& path);
  static Result<std::unique_ptr<DashboardDb>> openPostgres(const std::string& conninfo);

  virtual ~DashboardDb() = default;
  virtual bool postgres() const = 0;
  // Runs statements without parameters or rows (";"-separated).
  virtual Status exec(const std::string& sql) = 0;
  virtual Result<SqlRows> query(const std::string& sql, const std::vector<SqlValue>& values) = 0;
  // A write transaction: the SQLite write lock is taken at once.
  virtual Status begin() = 0;
  Status commit() { return exec("COMMIT"); }
  void rollback() { (void)exec("ROLLBACK"); }
};

// "?N" becomes "$N" and each bare "?" the next number, outside quoted text.
std::string numberedPlaceholders(std::string_view sql);

}  // namespace qt::server
