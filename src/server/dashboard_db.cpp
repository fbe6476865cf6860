/*
 * Implements one dashboard connection interface over two backends, SQLite and PostgreSQL. Each
 * backend caches prepared statements keyed by their exact SQL text and binds the string or integer
 * values in order. Every result cell is copied into an SqlRows as text, and SqlRows::integer
 * parses a cell only when it is read. For PostgreSQL, statements are first rewritten by
 * numberedPlaceholders into "$N" form and prepared under generated names.
 */
#include "server/dashboard_db.h"

#include <charconv>
#include <unordered_map>

#include "server/postgres.h"
#include "server/sqlite.h"

namespace qt::server {
namespace {

class SqliteDashboardDb final : public DashboardDb {
 public:
  explicit SqliteDashboardDb(Database db) : db_(std::move(db)) {}
  bool postgres() const override { return false; }
  Status exec(const std::string& sql) override { return db_.exec(sql); }
  Status begin() override { return db_.exec("BEGIN IMMEDIATE"); }

  Result<SqlRows> query(const std::string& sql, const std::vector<SqlValue>& values) override {
    // Statements stay cached for the connection's lifetime, keyed by SQL text. SQL built with
    // values written inline would add a new cached statement for every distinct text.
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      QT_TRY_ASSIGN(Statement q, db_.prepare(sql));
      found = prepared_.emplace(sql, std::move(q)).first;
    }
    Statement& q = found->second;
    // SQLite parameters are numbered from 1, and each value takes the next number in order, so a
    // "?N" in the text refers to the Nth value.
    int i = 1;
    for (const auto& v : values) {
      if (const auto* s = std::get_if<std::string>(&v))
        q.bind(i++, *s);
      else
        q.bind(i++, std::get<int64_t>(v));
    }
    // reset runs after collect whether collect succeeded or failed, so the cached statement is
    // back at its start before the next call rebinds it.
    auto rows = collect(q);
    q.reset();
    return rows;
  }

 private:
  static Result<SqlRows> collect(Statement& q) {
    SqlRows out;
    for (;;) {
      QT_TRY_ASSIGN(bool row, q.step());
      if (!row) break;
      int n = q.columns();
      std::vector<std::string> cells;
      cells.reserve(static_cast<size_t>(n));
      // Cells are read as text, integers included, matching the PostgreSQL backend.
      for (int c = 0; c < n; ++c) cells.push_back(q.text(c));
      out.add(std::move(cells));
    }
    return out;
  }

  Database db_;
  std::unordered_map<std::string, Statement> prepared_;
};

class PostgresDashboardDb final : public DashboardDb {
 public:
  explicit PostgresDashboardDb(PgConnection conn) : conn_(std::move(conn)) {}
  bool postgres() const override { return true; }
  Status exec(const std::string& sql) override { return conn_.exec(sql); }
  Status begin() override { return conn_.exec("BEGIN"); }

  Result<SqlRows> query(const std::string& sql, const std::vector<SqlValue>& values) override {
    auto found = names_.find(sql);
    if (found == names_.end()) {
      // The generated names "dash0", "dash1" and so on grow with the map, so each distinct SQL
      // text gets its own statement name on this connection.
      std::string name = "dash" + std::to_string(names_.size());
      QT_TRY(conn_.prepare(name, numberedPlaceholders(sql)));
      found = names_.emplace(sql, std::move(name)).first;
    }
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const auto& v : values) {
      if (const auto* s = std::get_if<std::string>(&v))
        texts.push_back(*s);
      else
        texts.push_back(std::to_string(std::get<int64_t>(v)));
    }
    std::vector<PgParam> params;
    for (const auto& t : texts) params.push_back(PgParam{t});
    QT_TRY_ASSIGN(PgResult r, conn_.run(found->second, params));
    SqlRows out;
    for (int row = 0; row < r.rows(); ++row) {
      std::vector<std::string> cells;
      for (int c = 0; c < r.columns(); ++c) {
        // Binary columns are read through bytes(); the hex output set in openPostgres fixes their
        // format.
        cells.push_back(r.isBytes(c) ? r.bytes(row, c) : r.text(row, c));
      }
      out.add(std::move(cells));
    }
    return out;
  }

 private:
  PgConnection conn_;
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace

const std::string& SqlRows::text(int row, int column) const {
  return cells_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

int64_t SqlRows::integer(int row, int column) const {
  const std::string& value = text(row, column);
  int64_t n = 0;
  // from_chars leaves n at 0 when the cell does not start with a digit or '-', so an empty cell
  // reads 0 and "42abc" reads 42.
  std::from_chars(value.data(), value.data() + value.size(), n);
  return n;
}

Result<std::unique_ptr<DashboardDb>> DashboardDb::openSqlite(const std::string& path) {
  QT_TRY_ASSIGN(Database db, Database::open(path));
  return std::unique_ptr<DashboardDb>(new SqliteDashboardDb(std::move(db)));
}

Result<std::unique_ptr<DashboardDb>> DashboardDb::openPostgres(const std::string& conninfo) {
  QT_TRY_ASSIGN(PgConnection conn, PgConnection::connect(conninfo));
  QT_TRY(conn.exec("SET bytea_output = 'hex'"));
  return std::unique_ptr<DashboardDb>(new PostgresDashboardDb(std::move(conn)));
}

std::string numberedPlaceholders(std::string_view sql) {
  std::string out;
  int next = 1;
  bool quoted = false;
  // Worked example: "a = ? AND b = '?' AND c = ?3" becomes "a = $1 AND b = '?' AND c = $3".
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // A doubled quote inside a literal flips the flag twice, so the quoting state is unchanged
    // after it.
    if (c == '\'') quoted = !quoted;
    if (c != '?' || quoted) {
      out.push_back(c);
      continue;
    }
    out.push_back('$');
    bool numbered = i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9';
    // For "?N" only '$' is written here; the following iterations copy the digits, and next is not
    // advanced.
    if (!numbered) out += std::to_string(next++);
  }
  return out;
}

}  // namespace qt::server
