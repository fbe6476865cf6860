// A thin owning layer over libpq: a connection, commands with positional parameters sent apart
// from the SQL, results read as text, and errors as values. Nothing else in the service includes
// libpq-fe.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

struct pg_conn;
struct pg_result;

namespace qt::server {

// Error code of a transaction the server gave up on (serialization failure or deadlock): running
// it again may succeed.
inline constexpr int kPgRetryable = 40001;

// One parameter: text, or raw bytes (bytea) sent in binary form.
struct PgParam {
  std::string_view Value;
  bool Bytes = false;
};

class PgResult {
 public:
  PgResult() = default;

  int rows() const;
  int columns() const;
  // True for a bytea column, which bytes() reads.
  bool isBytes(int column) const;
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;
  // A bytea column as the bytes it holds.
  std::string bytes(int row, int column) const;

 private:
  friend class PgConnection;
  struct Clearer {
    void operator()(pg_result* result) const;
  };
  explicit PgResult(pg_result* result) : result_(result) {}
  std::unique_ptr<pg_result, Clearer> result_;
};

class PgConnection {
 public:
  // Connects with a libpq connection string or URI ("postgres://user@host:port/db?...").
  static Result<PgConnection> connect(const std::string& conninfo);

  // Runs one or more statements separated by semicolons, without parameters or results.
  Status exec(const std::string& sql);
  // Runs one statement with $1.. parameters and returns its rows.
  Result<PgResult> query(std::string_view sql, std::span<const PgParam> params = {});
  // Prepares a named statement once per connection and runs it.
  Status prepare(const std::string& name, std::string_view sql);
  Result<PgResult> run(const std::string& name, std::span<const PgParam> params);
  // False once the connection is lost (the server restarted, the network failed).
  bool healthy() const;
  // Connects again with the same parameters; prepared statements must be prepared again.
  Status reconnect();

 private:
  struct Closer {
    void operator()(pg_conn* conn) const;
  };
  Result<PgResult> check(pg_result* raw, std::string_view context) const;
  std::unique_ptr<pg_conn, Closer> conn_;
};

// The connection string with any password replaced by "***", for messages and logs.
std::string redactConnInfo(std::string_view conninfo);

}  // namespace qt::server
